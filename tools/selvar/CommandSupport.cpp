#include <algorithm>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"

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
