// selvar: the command-line client of SelvarKit. `selvar dav SUBCOMMAND ...` on any WebDAV
// server; `selvar login|logout|account|disk ...` on the member service. Every subcommand's
// options and the exit codes are in `selvar --help` and `selvar GROUP CMD --help`.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Signals.h"
#include "platform/Log.h"

int main(int argc, char** argv) {
    installSignalHandling();

    CLI::App app{"selvar: a WebDAV and member-service client on the SelvarKit library", "selvar"};
    app.require_subcommand(1);
    app.footer(exitCodesHelp());
    // Only the group the command line names gets its commands: CLI11 makes every option of
    // every command it is given, a large part of a short run's start-up. Without a known
    // group first (selvar --help, a mistyped name) every group is made, for the help.
    const std::string first = argc > 1 ? argv[1] : "";
    const bool named = first == "dav" || first == "disk" || first == "login" || first == "logout" || first == "account";
    auto wanted = [&](std::initializer_list<const char*> groups) {
        if (!named) return true;
        for (const char* group : groups)
            if (first == group) return true;
        return false;
    };
    Commands commands;
    if (wanted({"dav"})) {
        CLI::App* dav = app.add_subcommand("dav", "Work with files on a WebDAV server");
        dav->require_subcommand(1);
        dav->footer(exitCodesHelp());
        // The same one level down: the command's own set, or all of them (selvar dav --help).
        struct Set {
            void (*add)(CLI::App&, Commands&);
            std::vector<std::string_view> names;
        };
        const Set sets[] = {
            {addTransferCommands, {"get", "put"}},
            {addResourceCommands, {"ls", "stat", "mkdir", "rm", "cp", "mv"}},
            {addLockCommands, {"lock", "unlock"}},
            {addPropertyCommands, {"props", "setprop", "delprop"}},
        };
        const std::string_view second = named && argc > 2 ? argv[2] : "";
        auto holds = [&](const Set& set) { return std::find(set.names.begin(), set.names.end(), second) != set.names.end(); };
        const bool known = std::any_of(std::begin(sets), std::end(sets), holds);
        for (const auto& set : sets)
            if (!known || holds(set)) set.add(*dav, commands);
    }
    if (wanted({"login", "logout", "account"})) addMemberAccountCommands(app, commands);
    if (wanted({"disk"})) {
        CLI::App* disk = app.add_subcommand("disk", "Work with files on the member's online disk (paths such as "
                                                    "Documents/report.txt)");
        disk->require_subcommand(1);
        disk->footer(std::string("Disk paths are the member's own (Documents/report.txt); cp and mv mark them\n"
                                 "disk:PATH, every other path there is one of this computer. The member is the one\n"
                                 "`selvar login` stored, or --user. The service's addresses come from the\n"
                                 "SELVARKIT_* variables or the user defaults (docs/selvar.md).\n\n") +
                     exitCodesHelp());
        addMemberDiskCommands(*disk, commands);
        addMemberTransferCommands(*disk, commands);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOK : kExitUsage;
    }

    for (const auto& command : commands) {
        if (!command->app->parsed()) continue;
        Console& console = Console::shared();
        console.configure(command->common.quiet, command->common.verbosity);
        // The library's own log only with -vv; it never carries a credential.
        KVX_SetLogSink([](const std::string& line) { Console::shared().verbose("selvar: library: " + line, 2); });
        try {
            Client client(command->common);
            return command->run(client);
        } catch (const UsageError& e) {
            console.error(e.what());
            if (command->common.json)
                printJson(newDocument().set("ok", false).set("exit", kExitUsage).set("message", e.what()));
            return kExitUsage;
        }
    }
    return kExitUsage;
}
