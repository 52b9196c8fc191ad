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

namespace {

// Names of commands, a list for each set of them the command line can name.
using Choices = std::vector<std::vector<std::string_view>>;

// Whether to make set i of `choices` for `word`, the command line's word at that level: only the
// set that holds the word, or every set when none does (selvar --help, a mistyped name). CLI11
// makes every option of every command it is given, a large part of a short run's start-up.
bool chosen(std::string_view word, const Choices& choices, size_t i) {
    auto holds = [&](const std::vector<std::string_view>& names) {
        return std::find(names.begin(), names.end(), word) != names.end();
    };
    return holds(choices[i]) || std::none_of(choices.begin(), choices.end(), holds);
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandling();

    CLI::App app{"selvar: a WebDAV and member-service client on the SelvarKit library", "selvar"};
    app.require_subcommand(1);
    app.footer(exitCodesHelp());
    // The groups, and the sets of dav's commands, that the command line's first two words name.
    const std::string_view first = argc > 1 ? argv[1] : "";
    const std::string_view second = first == "dav" && argc > 2 ? argv[2] : "";
    const Choices groups{{"dav"}, {"login", "logout", "account"}, {"disk"}};
    Commands commands;
    if (chosen(first, groups, 0)) {
        CLI::App* dav = app.add_subcommand("dav", "Work with files on a WebDAV server");
        dav->require_subcommand(1);
        dav->footer(exitCodesHelp());
        const Choices sets{{"get", "put"}, {"ls", "stat", "mkdir", "rm", "cp", "mv"}, {"lock", "unlock"},
                           {"props", "setprop", "delprop"}};
        void (*const adders[])(CLI::App&, Commands&) = {addTransferCommands, addResourceCommands, addLockCommands,
                                                          addPropertyCommands};
        for (size_t i = 0; i < sets.size(); ++i)
            if (chosen(second, sets, i)) adders[i](*dav, commands);
    }
    if (chosen(first, groups, 1)) addMemberAccountCommands(app, commands);
    if (chosen(first, groups, 2)) {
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
