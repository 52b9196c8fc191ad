// ls, stat, mkdir, rm, cp and mv: resources and collections.
#include <algorithm>
#include <cstdio>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Progress.h"
#include "Resources.h"
#include "dav/DAVErrors.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVResourceRequests.h"
#include "platform/URLUtilities.h"

namespace {

// The path as responses name it: without a trailing "/" ("/" stays).
std::string normalized(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// ---- ls and stat -------------------------------------------------------------------------

struct LsArguments {
    std::string url;
    bool longFormat = false;
    bool all = false;
    bool self = false;
};

std::string shownName(const ResourceInfo& info) {
    const std::string name = info.name.empty() ? "/" : info.name;
    return Console::shared().shown(info.collection && name != "/" ? name + "/" : name);
}

std::string longListing(const std::vector<ResourceInfo>& entries) {
    size_t sizeWidth = 1, typeWidth = 1;
    for (const auto& e : entries) {
        if (e.size) sizeWidth = std::max(sizeWidth, std::to_string(*e.size).size());
        if (e.contentType) typeWidth = std::max(typeWidth, e.contentType->size());
    }
    std::string out;
    out.reserve(entries.size() * (sizeWidth + typeWidth + 48));
    for (const auto& e : entries) {
        out += e.collection ? 'd' : '-';
        out += e.locked.value_or(false) ? 'L' : '-';
        out += ' ';
        const std::string size = e.size ? std::to_string(*e.size) : "-";
        out.append(sizeWidth - size.size(), ' ');
        out += size;
        out += "  ";
        out += e.modified ? listingDate(*e.modified) : std::string("-               ");
        out += "  ";
        const std::string type = Console::shared().shown(e.contentType.value_or("-"));
        out += type;
        out.append(typeWidth > type.size() ? typeWidth - type.size() : 0, ' ');
        out += "  ";
        out += shownName(e);
        out += '\n';
    }
    return out;
}

int runLs(Client& client, const LsArguments& args) {
    const Remote remote = parseRemote(args.url);
    client.prepare(remote);
    auto request = runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        auto listing = listingRequest(client.session(target), target.path, args.self ? KVX_DAVZeroDepth : KVX_DAVOneDepth);
        if (!listing) throw UsageError("no request can be made for " + target.text);
        return listing;
    });
    Json doc = newDocument().set("url", requestURL(*request));
    if (!propfindSucceeded(*request)) return reportFailure(client, *request, std::move(doc));
    std::vector<ResourceInfo> resources = resourcesOfAnswer(*request);
    if (request->error()) return reportFailure(client, *request, std::move(doc));

    Listing listing = splitListing(std::move(resources), request->uri(), args.all);
    std::vector<ResourceInfo> entries;
    if (!args.self) entries = std::move(listing.members);
    // The resource itself: with -d, and for a file (which has no members).
    if (listing.itself && (args.self || (entries.empty() && !listing.itself->collection)))
        entries.push_back(std::move(*listing.itself));
    std::sort(entries.begin(), entries.end(),
              [](const ResourceInfo& a, const ResourceInfo& b) { return a.name < b.name; });

    if (client.options().json) {
        Json list = Json::array();
        for (const auto& e : entries) list.push(resourceJson(e));
        doc.set("entries", std::move(list));
        return reportSuccess(client, std::move(doc));
    }
    if (args.longFormat) {
        Console::shared().out(longListing(entries));
    } else {
        std::string out;
        for (const auto& e : entries) out += shownName(e) + "\n";
        Console::shared().out(out);
    }
    return kExitOK;
}

int runStat(Client& client, const std::string& url) {
    const Remote remote = parseRemote(url);
    client.prepare(remote);
    auto request = runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        auto listing = listingRequest(client.session(target), target.path, KVX_DAVZeroDepth);
        if (!listing) throw UsageError("no request can be made for " + target.text);
        return listing;
    });
    Json doc = newDocument().set("url", requestURL(*request));
    if (!propfindSucceeded(*request)) return reportFailure(client, *request, std::move(doc));
    const std::vector<ResourceInfo> infos = resourcesOfAnswer(*request);
    if (request->error()) return reportFailure(client, *request, std::move(doc));
    const ResourceInfo& info = infos.front();
    if (client.options().json) {
        doc.set("resource", resourceJson(info));
        return reportSuccess(client, std::move(doc));
    }
    Console& console = Console::shared();
    std::string out;
    out += "path:      " + console.shown(info.path) + "\n";
    out += std::string("type:      ") + (info.collection ? "collection" : "file") + "\n";
    if (info.size) out += "size:      " + std::to_string(*info.size) + " (" + humanBytes(*info.size) + ")\n";
    if (info.modified) out += "modified:  " + isoDate(*info.modified) + "\n";
    if (info.contentType) out += "content:   " + console.shown(*info.contentType) + "\n";
    if (info.locked) {
        out += std::string("locked:    ") + (*info.locked ? "yes" : "no") + "\n";
        if (info.lockToken) out += "lock:      " + console.shown(*info.lockToken) + "\n";
        if (info.lockOwner) out += "owner:     " + console.shown(*info.lockOwner) + "\n";
    }
    console.out(out);
    return kExitOK;
}

// ---- mkdir -------------------------------------------------------------------------------

// MKCOL; with parents, a missing parent (409, 404) is made first and an existing collection
// (405, 423) counts as made. The request that failed, or none; existed tells whether nothing
// was made. A condition is each MKCOL's "If" (a lock token).
std::shared_ptr<KVX_DAVRequest> makeCollection(Client& client, const Remote& remote, bool parents, bool& existed,
                                               const std::string& condition) {
    auto mkcol = [&] {
        auto request = KVX_DAVMakeCollection::makeCollectionRequestWithSession(client.session(remote), remote.path);
        keepMultiStatus(*request);
        if (!condition.empty()) request->setHeader(KVX_DAVIfHeader, condition);
        client.run(request);
        return request;
    };
    auto request = mkcol();
    existed = false;
    if (!request->error()) return nullptr;
    const uint32_t status = request->httpStatusCode();
    if (!parents || status == 0) return request;
    // 405, Apache's redirect of an existing folder named without its "/", or a 423 from a
    // server that checks a lock before it looks whether the folder is there (nginx, SabreDAV,
    // rclone, for a folder in a locked tree).
    if (status == 405 || status == 423 || slashRedirect(*request, remote)) {
        existed = isCollection(client, remote);
        return existed ? nullptr : request;
    }
    const std::string parent = parentPath(remote.path);
    // A missing parent: 409, or 404 from mod_dav_svn.
    if ((status == 409 || status == 404) && parent != "/") {
        bool parentExisted = false;
        if (auto failed = makeCollection(client, remote.withPath(parent), true, parentExisted, condition)) return failed;
        auto again = mkcol();
        return again->error() ? again : nullptr;
    }
    return request;
}

int runMkdir(Client& client, const std::string& url, bool parents, const std::optional<std::string>& lockToken) {
    const Remote remote = parseRemote(url);
    std::optional<std::string> token;
    if (lockToken) token = parseLockToken(*lockToken);
    client.prepare(remote);
    const std::string condition = token ? submitLockToken(client, remote, *token, true).condition : "";
    bool existed = false;
    auto failed = makeCollection(client, remote, parents, existed, condition);
    auto absolute = client.session(remote)->URLToURI(KVX_stringByURLQuoting(remote.path));
    Json doc = newDocument().set("url", absolute ? absolute->absoluteString() : remote.text);
    // Apache answers a MKCOL in a locked folder with a 207 naming the lock (423).
    if (failed) return reportFailureNamingMembers(client, *failed, std::move(doc));
    return reportSuccess(client, std::move(doc.set("created", !existed)));
}

// ---- rm ----------------------------------------------------------------------------------

int runRm(Client& client, const std::string& url, const std::optional<std::string>& lockToken) {
    const Remote remote = parseRemote(url);
    std::optional<std::string> token;
    if (lockToken) token = parseLockToken(*lockToken);
    client.prepare(remote);
    std::optional<LockSubmission> lock;
    if (token) lock = submitLockToken(client, remote, *token, false);
    const Remote first = lock ? asLookedUp(remote, *lock) : remote;
    auto remove = [&](const Remote& target) {
        auto request = KVX_DAVDelete::deleteRequestWithSession(client.session(target), target.path);
        if (lock) request->setHeader(KVX_DAVIfHeader, lock->condition);
        client.run(request);
        return request;
    };
    auto request = remove(first);
    if (request->error())
        if (auto folder = withFolderSlash(client, first, *request)) request = remove(*folder);
    Json doc = newDocument().set("url", requestURL(*request));
    if (!request->error()) return reportSuccess(client, std::move(doc));
    const int code = announceFailure(client, *request);
    if (request->error()->isEqualDomainAndCode(KVX_DAVErrorDomain, KVX_DAVErrorFailedDependency))
        reportMembers(*request, request->dependenciesList(), doc);
    return printFailureJson(client, *request, std::move(doc), code);
}

// ---- cp and mv ---------------------------------------------------------------------------

struct CopyArguments {
    std::string source;
    std::string destination;
    bool noOverwrite = false;
    std::string depth = "infinity";
    std::optional<std::string> lockToken;
};

// A copy or move onto its source, or into it (which some servers carry out level after level
// until a path grows too long: SabreDAV, rclone), is refused before anything is sent.
void checkApart(const Remote& source, const Remote& destination) {
    const std::string from = normalized(source.path), to = normalized(destination.path);
    if (to == from) throw UsageError("the source and the destination are one");
    if (to.starts_with(from == "/" ? from : from + "/"))
        throw UsageError(destination.text + " is inside " + source.text + ": a folder cannot go into itself");
}

// The source under its own name in the folder.
Remote inFolder(const Remote& source, const Remote& folder) {
    const std::string name = source.lastComponent();
    if (name.empty()) throw UsageError(source.text + " has no name to go under in " + folder.text + ": give the destination's own name");
    const std::string path = folder.path.ends_with('/') ? folder.path : folder.path + "/";
    Remote destination = folder.withPath(path + name + (source.path.back() == '/' ? "/" : ""));
    checkApart(source, destination);
    return destination;
}

// DST is a URL on the source's server, or a path there ("/dav/b"). Ending in "/", it names the
// folder to put the source in under its own name, a folder given with its "/" too: sent as it
// stands, "tgt/" would name the copy itself, and Overwrite: T would replace all of tgt/.
Remote destinationOf(const Remote& source, const std::string& text) {
    Remote destination = !text.empty() && text.front() == '/' ? parseRemote(source.origin() + text) : parseRemote(text);
    if (!destination.sameOrigin(source))
        throw UsageError("COPY and MOVE stay on one server: " + destination.text + " is on another than " + source.text);
    if (destination.path.back() == '/') return inFolder(source, destination);
    checkApart(source, destination);
    return destination;
}

int runCopyOrMove(Client& client, const CopyArguments& args, bool move) {
    const Remote source = parseRemote(args.source);
    Remote destination = destinationOf(source, args.destination);
    std::optional<std::string> token;
    if (args.lockToken) token = parseLockToken(*args.lockToken);
    client.prepare(source);
    // An existing folder named without its "/" takes the source in it too, as cp and mv put a
    // file in a directory: sent as it stands, Overwrite: T would replace the folder and all
    // it holds with the source. A destination ending in "/" was put in its folder already.
    bool placed = !args.destination.empty() && args.destination.back() == '/';
    if (!placed && !destination.path.ends_with('/') && isCollection(client, destination)) {
        destination = inFolder(source, destination);
        placed = true;
    }
    // A folder named with its "/" goes to a name with one: PyWebDAV copies "src/" to "dst" as
    // "dst" and members named "dsta.txt" beside it, and nginx refuses the mixed pair.
    if (source.path.ends_with('/') && !destination.path.ends_with('/'))
        destination = destination.withPath(destination.path + "/");
    // Where the folder already holds a folder of the source's name, a file would replace it
    // and all it holds; mv and cp refuse that too.
    if (placed && !destination.path.ends_with('/') && isCollection(client, destination) &&
        !isCollection(client, source)) {
        const std::string said = destination.text + " is a folder, which the file would replace with all it holds";
        Console::shared().error(said);
        if (client.options().json)
            printJson(newDocument().set("exit", static_cast<int>(kExitRefused)).set("error", Json::object().set("message", said)));
        return kExitRefused;
    }
    std::optional<LockSubmission> lock;
    if (token) lock = submitLockToken(client, source, *token, false);
    auto session = client.session(source);
    std::shared_ptr<KVX_URL> target;
    auto send = [&](const Remote& from, const std::string& to) {
        auto request = KVX_DAVMultiStatusRequest::multiStatusRequestWithSession(
            session, move ? KVX_DAVMOVEMethod : KVX_DAVCOPYMethod, from.path);
        target = session->URLToURI(KVX_stringByURLQuoting(to));
        if (!request || !target) throw UsageError("no request can be made for " + from.text);
        request->setHeader("Destination", target->absoluteString());
        request->setHeader("Overwrite", args.noOverwrite ? "F" : "T");
        request->setHeader(KVX_DAVDepthHeader, move ? std::string(KVX_DAVInfiniteDepth) : args.depth);
        if (lock) request->setHeader(KVX_DAVIfHeader, lock->condition);
        client.run(request);
        return request;
    };
    auto asFolder = [&] { return destination.path.ends_with('/') ? destination.path : destination.path + "/"; };
    const Remote first = lock ? asLookedUp(source, *lock) : source;
    auto request = send(first, first.path == source.path ? destination.path : asFolder());
    if (auto folder = withFolderSlash(client, first, *request)) request = send(*folder, asFolder());

    const uint32_t status = request->httpStatusCode();
    Json doc = newDocument().set("url", requestURL(*request)).set("destination", target->absoluteString());
    doc.set("status", status);
    // Only the status is told: 204 says no more than success, nginx answers it for a new
    // destination too, and lighttpd answers 200 for a copied folder. A 207 lists failures.
    if (!request->error() && status >= 200 && status < 300 && status != 207)
        return reportSuccess(client, std::move(doc));
    int code = announceFailure(client, *request);
    if (status == 412 && args.noOverwrite) Console::shared().error("  the destination exists (--no-overwrite)");
    if (status == 207 || status == 424) reportAnsweredMembers(*request, doc);
    return printFailureJson(client, *request, std::move(doc), code);
}

}  // namespace

void addResourceCommands(CLI::App& dav, Commands& commands) {
    {
        auto args = std::make_shared<LsArguments>();
        CommandSlot& slot = addCommand(dav, commands, "ls", "List the members of a collection");
        CLI::App& app = *slot.app;
        app.add_option("URL", args->url, "The collection (or a file)")->required();
        app.add_flag("-l,--long", args->longFormat, "Also size, date, content type and lock state (L)");
        app.add_flag("-a,--all", args->all, "Also the members whose names begin with '.'");
        app.add_flag("-d,--directory", args->self, "The resource itself, not its members");
        slot.run = [args](Client& client) { return runLs(client, *args); };
    }
    {
        auto url = std::make_shared<std::string>();
        CommandSlot& slot = addCommand(dav, commands, "stat", "Show what the server tells of one resource");
        slot.app->add_option("URL", *url, "The resource")->required();
        slot.run = [url](Client& client) { return runStat(client, *url); };
    }
    {
        auto url = std::make_shared<std::string>();
        auto parents = std::make_shared<bool>(false);
        CommandSlot& slot = addCommand(dav, commands, "mkdir", "Make a collection");
        slot.app->add_option("URL", *url, "The new collection")->required();
        slot.app->add_flag("-p,--parents", *parents, "Also make missing parents; an existing collection is fine");
        auto token = std::make_shared<std::optional<std::string>>();
        slot.app->add_option("--lock-token", *token, "The token of a lock held on the folder it is made in")
            ->type_name("TOKEN");
        slot.run = [url, parents, token](Client& client) { return runMkdir(client, *url, *parents, *token); };
    }
    {
        auto url = std::make_shared<std::string>();
        auto token = std::make_shared<std::optional<std::string>>();
        CommandSlot& slot = addCommand(dav, commands, "rm", "Delete a resource or a collection with all it holds");
        slot.app->add_option("URL", *url, "The resource")->required();
        slot.app->add_option("--lock-token", *token, "The token of a lock held on it")->type_name("TOKEN");
        slot.run = [url, token](Client& client) { return runRm(client, *url, *token); };
    }
    for (bool move : {false, true}) {
        auto args = std::make_shared<CopyArguments>();
        CommandSlot& slot = addCommand(dav, commands, move ? "mv" : "cp",
                                       move ? "Move a resource on its server" : "Copy a resource on its server");
        CLI::App& app = *slot.app;
        app.add_option("SRC", args->source, "The resource")->required();
        app.add_option("DST", args->destination,
                       "Its new URL on the same server, or a path there; an existing folder (or any URL ending "
                       "in /) takes it under its own name")
            ->required();
        app.add_flag("--no-overwrite", args->noOverwrite, "Fail when the destination exists");
        if (move) {
            app.add_option("--lock-token", args->lockToken, "The token of a lock held on the source")
                ->type_name("TOKEN");
        } else {
            app.add_option("--depth", args->depth, "0 copies a collection without its members (default infinity)")
                ->check(CLI::IsMember({"0", "infinity"}));
        }
        slot.run = [args, move](Client& client) { return runCopyOrMove(client, *args, move); };
    }
}
