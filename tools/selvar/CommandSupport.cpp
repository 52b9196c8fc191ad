#include <algorithm>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Resources.h"
#include "platform/URL.h"

CommandSlot& addCommand(CLI::App& dav, Commands& commands, const std::string& name, const std::string& description,
                        bool ownTimeout) {
    auto slot = std::make_unique<CommandSlot>();
    slot->app = dav.add_subcommand(name, description);
    slot->app->footer(exitCodesHelp());
    addCommonOptions(*slot->app, slot->common, ownTimeout);
    commands.push_back(std::move(slot));
    return *commands.back();
}

Json newDocument() { return Json::object().set("ok", false).set("exit", 0); }

void printJson(const Json& document) { Console::shared().out(document.dump() + "\n"); }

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

bool propfindSucceeded(const KVX_DAVRequest& request) {
    return !request.error() && request.httpStatusCode() == 207;
}

bool isCollection(Client& client, const Remote& remote) {
    auto request = runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        return listingRequest(client.session(target), target.path, KVX_DAVZeroDepth);
    });
    if (!request || !propfindSucceeded(*request)) return false;
    const std::vector<ResourceInfo> infos = resourcesOfAnswer(*request);
    return !infos.empty() && infos.front().collection;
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
        if (!target.sameOrigin(remote) || target.path != remote.path + "/") return std::nullopt;
    } catch (const UsageError&) {
        return std::nullopt;
    }
    return remote.withPath(remote.path + "/");
}

std::optional<Remote> withFolderSlash(Client& client, const Remote& remote, const KVX_DAVRequest& failed) {
    if (auto redirected = slashRedirect(failed, remote)) return redirected;
    const uint32_t status = failed.httpStatusCode();
    if (remote.path.ends_with('/') || (status != 301 && status != 308 && status != 400 && status != 409))
        return std::nullopt;
    if (!isCollection(client, remote)) return std::nullopt;
    return remote.withPath(remote.path + "/");
}
