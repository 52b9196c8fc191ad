#include <algorithm>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Resources.h"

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
    auto request = listingRequest(client.session(remote), remote.path, KVX_DAVZeroDepth);
    if (!request) return false;
    client.run(request);
    if (!propfindSucceeded(*request)) return false;
    const std::vector<ResourceInfo> infos = resourcesOfAnswer(*request);
    return !infos.empty() && infos.front().collection;
}

std::optional<Remote> withFolderSlash(Client& client, const Remote& remote, uint32_t status) {
    if (remote.path.ends_with('/') || (status != 301 && status != 308 && status != 400 && status != 409))
        return std::nullopt;
    if (!isCollection(client, remote)) return std::nullopt;
    return remote.withPath(remote.path + "/");
}
