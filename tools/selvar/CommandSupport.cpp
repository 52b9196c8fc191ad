/*
 * Registers subcommands, turns an ended request into an exit code with its stderr line and
 * optional JSON document, and works out lock conditions and trailing-slash retries. The reporting
 * functions share one path: the failure line goes out first and yields the code, member lines may
 * follow, and the JSON document comes last. To name members of a multi-status answer, a request
 * that is no multi-status request needs keepMultiStatus before it runs. The lock and folder
 * helpers send depth-0 PROPFINDs of their own, so calling them costs round trips.
 */
#include <algorithm>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Resources.h"
#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVResourceRequests.h"
#include "dav/DAVXMLNode.h"
#include "platform/URL.h"
#include "platform/URLUtilities.h"

// The slot lives on the heap, so moving its pointer into commands leaves its address unchanged.
// The options bound to slot->common and the returned reference therefore do not depend on where
// the list keeps its pointers.
CommandSlot& addCommand(CLI::App& dav, Commands& commands, const std::string& name, const std::string& description,
                        bool ownTimeout) {
    auto slot = std::make_unique<CommandSlot>();
    slot->app = dav.add_subcommand(name, description);
    slot->app->footer(exitCodesHelp());
    addCommonOptions(*slot->app, slot->common, ownTimeout);
    commands.push_back(std::move(slot));
    return *commands.back();
}

// Both values are placeholders that hold the first two places; reportSuccess and printFailureJson
// set them again before printing.
Json newDocument() { return Json::object().set("ok", false).set("exit", 0); }

void printJson(const Json& document) { Console::shared().out(document.dump() + "\n"); }

// The code is raised to at least kExitRefused, so a request reported as failed cannot end with a
// lower one, such as 0 from an exchange that went through but whose answer tells of failures.
int announceFailure(Client& client, const KVX_DAVRequest& request) {
    Console::shared().error(failureLine(request, client.hasUser()));
    return std::max(exitCodeOf(request), static_cast<int>(kExitRefused));
}

int printFailureJson(Client& client, const KVX_DAVRequest& request, Json document, int code) {
    if (client.options().json) {
        document.set("ok", false);
        document.set("exit", code);
        document.set("error", failureJson(request));
        printJson(document);
    }
    return code;
}

int reportFailure(Client& client, const KVX_DAVRequest& request, Json document) {
    // announceFailure runs as an argument, hence before the JSON is printed. It does not touch
    // document, so the order in which the arguments are evaluated does not matter.
    return printFailureJson(client, request, std::move(document), announceFailure(client, request));
}

int reportSuccess(Client& client, Json document) {
    if (client.options().json) {
        document.set("ok", true);
        document.set("exit", 0);
        printJson(document);
    }
    return kExitOK;
}

namespace {

const char* const kKeptMultiStatusInfo = "selvarKeptMultiStatus";

// A multi-status request carries its own parsed list; other requests fall back to the reader
// stored by keepMultiStatus. Null means neither is there, and callers must check for it.
std::shared_ptr<const KVX_DAVMultiStatusResponseList> answeredResponses(const KVX_DAVRequest& request) {
    if (auto responses = KVX_DAVMultiStatusRequest::responsesOfRequest(request)) return responses;
    auto kept = keptReader<KVX_DAVMultiStatusBodyReader>(request, kKeptMultiStatusInfo);
    return kept ? kept->responses() : nullptr;
}

}  // namespace

// Call this before the request runs, since the reader has to be attached when the body arrives.
void keepMultiStatus(KVX_DAVRequest& request) {
    if (auto reader = KVX_DAVMultiStatusBodyReader::multiStatusBodyReader())
        keepReader(request, reader, kKeptMultiStatusInfo);
}

void reportMembers(const KVX_DAVRequest& request, const std::vector<std::string>& paths, Json& doc) {
    const auto responses = answeredResponses(request);
    Console& console = Console::shared();
    Json list = Json::array();
    for (const auto& path : paths) {
        // 0 stands for a path the answer does not mention: it is still listed, but without a
        // status. If several responses name the same path, the last one wins. For "/a/b" answered
        // 423 the line reads "/a/b: 423", indented, and the entry holds both values.
        int32_t status = 0;
        if (responses)
            for (const auto& response : *responses)
                if (response->href() && KVX__DAVPathOfHref(*response->href()) == path) status = response->statusCode();
        console.error("  " + printable(path) + (status ? ": " + std::to_string(status) : std::string()));
        Json entry = Json::object().set("path", path);
        if (status) entry.set("status", status);
        list.push(std::move(entry));
    }
    doc.set("dependencies", std::move(list));
}

void reportAnsweredMembers(const KVX_DAVRequest& request, Json& doc) {
    std::vector<std::string> paths;
    if (auto responses = answeredResponses(request))
        for (const auto& response : *responses)
            if (response->href()) paths.push_back(KVX__DAVPathOfHref(*response->href()));
    reportMembers(request, paths, doc);
}

int reportFailureNamingMembers(Client& client, const KVX_DAVRequest& request, Json document) {
    // Announced before the members so that their indented lines stand beneath the failure they
    // explain.
    const int code = announceFailure(client, request);
    const uint32_t status = request.httpStatusCode();
    // 207 lists a status per member and 424 means a dependency failed; with other statuses the
    // document gets no "dependencies".
    if (status == 207 || status == 424) reportAnsweredMembers(request, document);
    return printFailureJson(client, request, std::move(document), code);
}

// A plain 200 does not count, because the properties come in a multi-status body.
bool propfindSucceeded(const KVX_DAVRequest& request) {
    return !request.error() && request.httpStatusCode() == 207;
}

namespace {

// A depth-0 PROPFIND of the listing's properties, run, following a redirect to the folder's "/".
std::shared_ptr<KVX_DAVMultiStatusRequest> lookUpItself(Client& client, const Remote& remote) {
    return runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        return listingRequest(client.session(target), target.path, KVX_DAVZeroDepth);
    });
}

// Whether its 207 describes a collection.
bool answersCollection(KVX_DAVMultiStatusRequest& request) {
    if (!propfindSucceeded(request)) return false;
    const std::vector<ResourceInfo> infos = resourcesOfAnswer(request);
    // At depth 0 the first entry is the resource itself. An empty list counts as no collection.
    return !infos.empty() && infos.front().collection;
}

}  // namespace

// False also covers a lookup that failed or was refused, so it means "not shown to be a
// collection" rather than "is a file".
bool isCollection(Client& client, const Remote& remote) {
    auto request = lookUpItself(client, remote);
    return request && answersCollection(*request);
}

namespace {

// The URL to tag the token with from a PROPFIND of the resource, or none when the answer
// does not show the lock the token names. SabreDAV shows a member of a locked folder the
// folder's lock without its token: a single lock shown so, with its root, is taken for it.
std::optional<std::string> lockTagFromAnswer(const KVX_DAVMultiStatusRequest& request, const Remote& asked,
                                             const std::string& token) {
    // Held in a local because entry is a raw pointer into this list and is used to the end of the
    // function.
    auto responses = request.responses();
    const auto* entry = responses && !responses->empty()
                            ? dynamic_cast<const KVX_DAVPropFindResponse*>(responses->front().get())
                            : nullptr;
    auto discovery = entry && entry->href() ? entry->propertyForKey(KVX_DAVXMLLockDiscoveryNodeName) : nullptr;
    if (!discovery) return std::nullopt;
    auto base = KVX_URL::URLWithString(requestURL(request));
    // An href of the server's own, absolute or a path, as a URL on the asked origin.
    auto onOrigin = [&](const std::string& href) -> std::optional<std::string> {
        // A relative href such as "/docs/" is resolved against the request's URL; an empty or
        // unreadable one gives none.
        auto written = href.empty() ? nullptr : KVX_URLWithServerString(href);
        auto url = base && written ? KVX_URL::URLWithString(written->absoluteString(), *base) : nullptr;
        if (!url) return std::nullopt;
        // The href is the server's text, so one parseRemote rejects must mean "no tag" instead of
        // ending the command with a usage error.
        try {
            if (!parseRemote(url->absoluteString()).sameOrigin(asked)) return std::nullopt;
        } catch (const UsageError&) {
            return std::nullopt;
        }
        return url->absoluteString();
    };
    std::vector<std::string> tokenlessRoots;
    for (const auto& lock : discovery->children()) {
        if (lock->name() != "DAV:activelock") continue;
        auto root = lock->simpleTraverseWithPath("DAV:lockroot/@DAV:href");
        auto held = lock->simpleTraverseWithPath("DAV:locktoken/@DAV:href");
        // Set aside until every lock has been looked at, as a later one may carry the token
        // itself.
        if (!held) {
            if (root) tokenlessRoots.push_back(trimmed(root->textContent()));
            continue;
        }
        if (trimmed(held->textContent()) != token) continue;
        // A root that is missing or lies on another origin falls back to the href of the resource
        // asked about.
        if (root)
            if (auto url = onOrigin(trimmed(root->textContent()))) return url;
        return onOrigin(entry->href()->absoluteString());
    }
    // With two or more such roots nothing tells which one the token belongs to, so none is chosen.
    if (tokenlessRoots.size() == 1) return onOrigin(tokenlessRoots.front());
    return std::nullopt;
}

}  // namespace

// Gives a condition even when no lookup finds the lock; the token is then tagged with the target's
// own URL.
LockSubmission submitLockToken(Client& client, const Remote& target, const std::string& token, bool mayBeNew) {
    struct Found {
        std::optional<std::string> tag;
        uint32_t status = 0;
        bool collection = false;
    };
    auto lookUp = [&](const Remote& at) {
        auto request = lookUpItself(client, at);
        Found found;
        if (!request) return found;
        // Stored before the success check, because the climb below depends on seeing a 404.
        found.status = answeredStatus(*request);
        if (!propfindSucceeded(*request)) return found;
        found.tag = lockTagFromAnswer(*request, at, token);
        found.collection = answersCollection(*request);
        return found;
    };
    Found found = lookUp(target);
    // Not made yet: the lock is held on the nearest folder above it that is (mkdir -p).
    if (!found.tag && found.status == 404 && mayBeNew) {
        // For "/a/b/c" where just "/a" exists, "/a/b" answers 404 and the climb goes on; "/a"
        // answers, so it stops there whether or not it shows the lock. Only the tag is taken from
        // above: collection still describes the target.
        for (Remote at = target; at.path != "/";) {
            at = at.withPath(parentPath(at.path));
            const Found above = lookUp(at);
            found.tag = above.tag;
            if (found.tag || above.status != 404) break;
        }
    }
    // The condition is filled in last, since asLookedUp below already needs the collection flag.
    LockSubmission submission{.condition = "", .collection = found.collection};
    std::string url = found.tag.value_or("");
    if (url.empty()) {
        // A folder's URL is given its final slash before quoting, so "/docs" is tagged as
        // "/docs/".
        auto own = client.session(target)->URLToURI(KVX_stringByURLQuoting(asLookedUp(target, submission).path));
        url = own ? own->absoluteString() : target.text;
    }
    // The tagged form of WebDAV's If header: the URL names the resource whose lock state the token
    // in parentheses is tested against.
    submission.condition = "<" + url + "> (<" + token + ">)";
    return submission;
}

// Needs the result of submitLockToken for the same target; a path already ending in a slash is
// left alone.
Remote asLookedUp(const Remote& target, const LockSubmission& lock) {
    return lock.collection && !target.path.ends_with('/') ? target.withPath(target.path + "/") : target;
}

std::optional<Remote> slashRedirect(const KVX_DAVRequest& request, const Remote& remote) {
    const uint32_t status = request.httpStatusCode();
    if (remote.path.ends_with('/') || (status != 301 && status != 302 && status != 307 && status != 308))
        return std::nullopt;
    const std::string location = responseHeader(request, KVX_DAVLocationHeader);
    auto base = KVX_URL::URLWithString(requestURL(request));
    auto url = base && !location.empty() ? KVX_URL::URLWithString(location, *base) : nullptr;
    if (!url) return std::nullopt;
    try {
        const Remote target = parseRemote(url->absoluteString());
        // For "/docs" a Location of "/docs/" on the same origin passes, while "/login" or another
        // host does not. The result is built from remote, so nothing else in the Location is
        // carried over.
        if (!target.sameOrigin(remote) || target.path != remote.path + "/") return std::nullopt;
    } catch (const UsageError&) {
        return std::nullopt;
    }
    return remote.withPath(remote.path + "/");
}

std::optional<Remote> withFolderSlash(Client& client, const Remote& remote, const KVX_DAVRequest& failed) {
    // Tried first because it needs no further request.
    if (auto redirected = slashRedirect(failed, remote)) return redirected;
    const uint32_t status = failed.httpStatusCode();
    // These statuses do not prove that the slash was the trouble, so a PROPFIND must confirm a
    // collection before a retry is offered. A 302 or 307 leading elsewhere ends here.
    if (remote.path.ends_with('/') || (status != 301 && status != 308 && status != 400 && status != 409))
        return std::nullopt;
    if (!isCollection(client, remote)) return std::nullopt;
    return remote.withPath(remote.path + "/");
}
