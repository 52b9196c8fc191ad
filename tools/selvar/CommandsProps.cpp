// props, setprop and delprop: the properties of a resource, each named by its namespace URI
// and local name (written {NS}NAME).
#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Resources.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVXMLNSBag.h"

namespace {

// The full name the library uses ("DAV:getetag"). The split is registered, so the name is
// written and read back with exactly this namespace, whatever its last character is.
std::string propertyName(const std::string& ns, const std::string& name) {
    // All checks come before the registration below, so a refused name never enters the shared
    // bag.
    if (ns.empty()) throw UsageError("an empty namespace for " + name + " (the WebDAV one is DAV:)");
    if (!KVX__isXMLLocalName(name)) throw UsageError("not an XML name: " + name);
    for (char c : ns) {
        // Where char is signed, a UTF-8 byte above 0x7f would be negative and pass for a control
        // character; the cast lets namespaces with such bytes through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) throw UsageError("not a namespace URI: " + ns);
    }
    std::string full = ns + name;
    // The joined name has no separator: "urn:x" and "plain" become "urn:xplain". Registering the
    // pair is what lets splitName find the boundary again when it has only the full name.
    KVX_DAVXMLNSBag::registerNSTags({full}, ns);
    return full;
}

// Namespace and local name: as the answer declared them where the element tells (a name
// alone cannot: "urn:xplain" is "plain" in "urn:x" or "xplain" in "urn:"), else as the
// library splits names it knows.
std::pair<std::string, std::string> splitName(const std::string& full,
                                              std::optional<size_t> namespaceLength = std::nullopt) {
    // For "urn:xplain" a length of 5 gives "urn:x" and "plain". A length beyond the end of the
    // name is ignored and the bag asked instead.
    if (namespaceLength && *namespaceLength <= full.size())
        return {full.substr(0, *namespaceLength), full.substr(*namespaceLength)};
    // A name the bag has no namespace for comes back whole as the local name, with an empty
    // namespace. The min keeps substr from throwing should the namespace be longer than the name.
    auto ns = KVX_DAVXMLNSBag::namespaceForTag(full).value_or("");
    return {ns, full.substr(std::min(ns.size(), full.size()))};
}

// Joins the parts in the form used for messages and listings: "DAV:" and "getetag" give
// "{DAV:}getetag".
std::string clark(const std::pair<std::string, std::string>& split) { return "{" + split.first + "}" + split.second; }

// The text of a text-only property, exactly; the XML of the children otherwise, without the
// white space around it.
std::string valueOf(const KVX_DAVXMLNode& node) {
    // One child that is not text is enough to make the value markup. A property without children
    // counts as text and goes through textContent.
    bool markup = false;
    for (const auto& child : node.children()) markup = markup || !child->isTextNode();
    if (!markup) return node.textContent();
    return trimmed(node.content());
}

// Both callers ask about a single resource, so only the first response is looked at. Null covers
// an answer without responses as well as a first response of another type. The pointer owns
// nothing: callers hold on to the request while they use it.
const KVX_DAVPropFindResponse* firstResponse(const KVX_DAVMultiStatusRequest& request) {
    auto responses = request.responses();
    if (!responses || responses->empty()) return nullptr;
    return dynamic_cast<const KVX_DAVPropFindResponse*>(responses->front().get());
}

int runProps(Client& client, const std::string& url, const std::vector<std::string>& pairs) {
    const Remote remote = parseRemote(url);
    // No pairs at all is an even count and passes: names then stays empty, and the request is
    // built with no list, which asks for all properties.
    if (pairs.size() % 2 != 0) throw UsageError("properties are named by pairs: NS NAME");
    std::vector<std::string> names;
    // propertyName also registers each split, which the loop over missing names relies on when it
    // calls splitName without a length.
    for (size_t i = 0; i < pairs.size(); i += 2) names.push_back(propertyName(pairs[i], pairs[i + 1]));
    client.prepare(remote);
    auto request = runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        auto propfind = KVX_DAVMultiStatusRequest::propFindRequestWithSession(
            client.session(target), KVX_DAVZeroDepth, target.path,
            names.empty() ? std::nullopt : std::optional<std::vector<std::string>>(names));
        if (!propfind) throw UsageError("no request can be made for " + target.text);
        return propfind;
    });
    Json doc = newDocument().set("url", requestURL(*request));
    const auto* response = firstResponse(*request);
    // All three must hold: no error, status 207 and a usable first response. A plain 200 is
    // therefore a failure here even though the request carries no error.
    if (request->error() || request->httpStatusCode() != 207 || !response) return reportFailure(client, *request, std::move(doc));

    Console& console = Console::shared();
    Json list = Json::array();
    std::string out;
    if (const KVX_DAVPropertyMap* props = response->properties()) {
        for (const auto& [name, node] : *props) {
            // The length comes from the answer's own element, so properties nobody named on the
            // command line, and which may be unknown to the bag, are split correctly too.
            const auto split = splitName(std::string(name), node->namespaceLength());
            const std::string value = valueOf(*node);
            // The document takes the value as it is; the text line beside it goes through shown()
            // for the console.
            list.push(Json::object().set("namespace", split.first).set("name", split.second).set("value", value));
            out += console.shown(clark(split)) + ": " + console.shown(value) + "\n";
        }
    }
    doc.set("properties", std::move(list));
    Json missing = Json::array();
    bool anyMissing = false;
    // Only names asked for can be missing; when all properties were requested, this loop does
    // nothing and the command succeeds.
    for (const auto& full : names) {
        const int32_t status = response->statusCodeForKey(full);
        if (status == 200) continue;
        anyMissing = true;
        const auto split = splitName(full);
        missing.push(Json::object().set("namespace", split.first).set("name", split.second).set("status", status));
        // These lines go to standard error with --json too. A status of 0 reads "not found" here,
        // while the document keeps the 0.
        console.error(clark(split) + ": " + (status == 404 || status == 0 ? "not found" : std::to_string(status)));
    }
    doc.set("missing", std::move(missing));
    if (client.options().json) {
        // "ok" and "exit" are set by hand because a partial result is neither plain success nor a
        // failed request: with one property found and one at 404, the found one is still printed,
        // but the exit code is kExitRefused.
        printJson(doc.set("ok", !anyMissing).set("exit", anyMissing ? kExitRefused : kExitOK));
    } else {
        console.out(out);
    }
    return anyMissing ? kExitRefused : kExitOK;
}

// PROPPATCH of one property: set with a value, removed without one.
int runPatch(Client& client, const std::string& url, const std::string& ns, const std::string& name,
             const std::optional<std::string>& value) {
    const Remote remote = parseRemote(url);
    // Checks and registers the name before the client is prepared; the splitName on the next line
    // depends on that registration.
    const std::string full = propertyName(ns, name);
    const std::string shownName = clark(splitName(full));
    client.prepare(remote);
    // Exactly one of the two is filled, and the other is passed on as absent. An empty value still
    // counts as a value, so it sets the property to empty text and does not remove it.
    std::optional<KVX_Dictionary> patch;
    std::optional<std::vector<std::string>> remove;
    if (value) {
        patch = KVX_Dictionary{};
        patch->setObject(*value, full);
    } else {
        remove = std::vector<std::string>{full};
    }
    // patch and remove are captured by reference and not moved from, since a redirect to the path
    // with its "/" builds a second request from them.
    auto request = runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        auto patching = KVX_DAVMultiStatusRequest::propPatchRequestWithSession(client.session(target), target.path, patch, remove);
        if (!patching) throw UsageError("no request can be made for " + target.text);
        return patching;
    });
    Json doc = newDocument().set("url", requestURL(*request)).set("property", shownName);
    const auto* response = firstResponse(*request);
    if (request->error() || request->httpStatusCode() != 207 || !response) {
        // 200 or 204 without a body also means done to some servers.
        const uint32_t status = request->httpStatusCode();
        if (!request->error() && (status == 200 || status == 204)) return reportSuccess(client, std::move(doc));
        return reportFailure(client, *request, std::move(doc));
    }
    // A 207 only says that the outcome is told per property, so the status of this one decides: a
    // 403 inside the 207 ends in the refusal below.
    const int32_t status = response->statusCodeForKey(full);
    if (status == 200 || status == 204) return reportSuccess(client, std::move(doc));
    const std::string outcome = status ? std::to_string(status) : std::string("not reported");
    Console::shared().error(request->method() + " " + requestURL(*request) + ": " + shownName + ": " + outcome);
    // The request itself ended without an error, so the "error" object is put together here from
    // the property's status, with 0 where none was reported.
    if (client.options().json)
        printJson(doc.set("ok", false).set("exit", kExitRefused).set("error", Json::object()
                                                                             .set("method", request->method())
                                                                             .set("url", requestURL(*request))
                                                                             .set("status", status)
                                                                             .set("message", shownName + ": " + outcome)));
    return kExitRefused;
}

}  // namespace

void addPropertyCommands(CLI::App& dav, Commands& commands) {
    {
        auto url = std::make_shared<std::string>();
        auto pairs = std::make_shared<std::vector<std::string>>();
        CommandSlot& slot = addCommand(dav, commands, "props", "Show all properties of a resource, or the named ones");
        slot.app->add_option("URL", *url, "The resource")->required();
        slot.app->add_option("NAMES", *pairs, "Namespace URI and name pairs: NS NAME [NS NAME]...")->type_name("NS NAME");
        // The pairs are read when run is called, after parsing; their even count is checked in
        // runProps, not by CLI11.
        slot.run = [url, pairs](Client& client) { return runProps(client, *url, *pairs); };
    }
    {
        struct Args {
            std::string url, ns, name, value;
        };
        auto args = std::make_shared<Args>();
        CommandSlot& slot = addCommand(dav, commands, "setprop", "Set a (dead) property to a text value");
        slot.app->add_option("URL", args->url, "The resource")->required();
        slot.app->add_option("NS", args->ns, "The property's namespace URI")->required();
        slot.app->add_option("NAME", args->name, "The property's name")->required();
        slot.app->add_option("VALUE", args->value, "Its text")->required();
        // The string becomes a present optional, which makes runPatch set the property.
        slot.run = [args](Client& client) { return runPatch(client, args->url, args->ns, args->name, args->value); };
    }
    {
        struct Args {
            std::string url, ns, name;
        };
        auto args = std::make_shared<Args>();
        CommandSlot& slot = addCommand(dav, commands, "delprop", "Remove a property");
        slot.app->add_option("URL", args->url, "The resource")->required();
        slot.app->add_option("NS", args->ns, "The property's namespace URI")->required();
        slot.app->add_option("NAME", args->name, "The property's name")->required();
        // The absent value is what turns the same runPatch into a removal.
        slot.run = [args](Client& client) { return runPatch(client, args->url, args->ns, args->name, std::nullopt); };
    }
}
