// login, logout and account: the member stored on this computer (its name in the user
// defaults, its password in the credential store) and what the member service says of it.
#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "MemberSupport.h"

namespace {

// What validateCredentials answered, as an exit code and a few words.
int exitCodeOfVerdict(int32_t verdict) {
    // A refused password exits with 3, as an authentication failure does in exitCodeFor. The
    // remaining verdicts, 0 among them, exit with 1.
    if (verdict == 1) return kExitOK;
    if (verdict == kQZErrorTypeUnauthorized || verdict == kQZErrorTypeNetwork) return kExitNetwork;
    return kExitRefused;
}

std::string verdictText(int32_t verdict) {
    switch (verdict) {
        case 1:
            return "valid";
        case 0:
            return "no query could be made (check the AccountInfoURL setting)";
        case kQZErrorTypeUnauthorized:
            return "the name or the password was refused";
        case kQZErrorTypeInsufficientStorage:
            return "the service is out of storage";
        case kQZErrorTypeNetwork:
            return "the service could not be reached";
        default:
            return "the service gave no usable answer";
    }
}

// Ends both login and account check. The document comes in by value and is completed here; login
// has already set "member", which set then replaces instead of adding twice. On failure the
// message goes to the console with --json too, and the document still follows with "ok" false and
// the exit code.
int reportVerdict(Client& client, const std::string& name, int32_t verdict, Json doc) {
    const int code = exitCodeOfVerdict(verdict);
    doc.set("member", name).set("valid", verdict == 1).set("result", verdict);
    if (code != kExitOK) {
        Console::shared().error(name + ": " + verdictText(verdict) + " (" + std::to_string(verdict) + ")");
        if (client.options().json) printJson(doc.set("ok", false).set("exit", code));
        return code;
    }
    return reportSuccess(client, std::move(doc));
}

// Checks first and stores last: a verdict other than 1 returns before the credential store is
// touched, so a mistyped password does not replace the member already kept. With --no-check the
// pair is stored as given.
int runLogin(Client& client, bool check) {
    // Login decides who becomes the stored member, so the name has to be given explicitly. The
    // exception is thrown before an account is made.
    if (!client.options().user) throw UsageError("name the member with --user NAME");
    MemberClient member(client);
    // The calls that ask the service, here and in account check and info, are made on
    // informationAccount(); without the check only the name and password are read.
    auto account = check ? member.informationAccount() : member.account();
    const std::string name = account->name().value_or("");
    const std::string password = account->_password().value_or("");
    // A missing password became "" above, so it ends here like an empty one, before a query is
    // made or anything is stored.
    if (password.empty()) throw UsageError("an empty password");
    Json doc = newDocument().set("member", name).set("checked", check);
    if (check) {
        const int32_t verdict = account->validateCredentials();
        if (verdict != 1) return reportVerdict(client, name, verdict, std::move(doc));
    }
    if (!KVX_QZMemberAccount::_storeSystemCredentialsWithName(name, password)) {
        Console::shared().error(
            "the credential store did not keep the password (is a Secret Service, such as "
            "gnome-keyring, running and unlocked?), or the user defaults cannot be written");
        if (client.options().json) printJson(doc.set("ok", false).set("exit", kExitRefused));
        return kExitRefused;
    }
    Console::shared().note(name + " is now the member of this computer");
    return reportSuccess(client, std::move(doc));
}

int runLogout(Client& client) {
    // Read before the removal below, since afterwards the name to report would be gone.
    const std::optional<std::string> name = KVX_QZMemberAccount::_selvarAccountNameFromSystem();
    Json doc = newDocument().set("member", name ? Json(*name) : Json());
    if (!KVX_QZMemberAccount::_removeSystemCredentials()) {
        Console::shared().error(
            "the stored member could not be forgotten (the credential store or the user "
            "defaults refused)");
        if (client.options().json) printJson(doc.set("ok", false).set("exit", kExitRefused));
        return kExitRefused;
    }
    // Having nothing stored is not an error: as long as the removal reports success, a repeated
    // logout exits with 0 and "member" is null in the document.
    if (!name) Console::shared().note("no member was stored");
    return reportSuccess(client, std::move(doc));
}

// Needs no --user, unlike login. The document starts fresh, so it lacks login's "checked" member.
int runCheck(Client& client) {
    MemberClient member(client);
    auto account = member.informationAccount();
    return reportVerdict(client, account->name().value_or(""), account->validateCredentials(), newDocument());
}

// The services and the days left are required, and the first of them to fail ends the command with
// its own report. The upgrade offer and the two pages are extras whose absence leaves the exit
// code at 0.
int runInfo(Client& client) {
    MemberClient member(client);
    auto account = member.informationAccount();
    const std::string name = account->name().value_or("");
    Json doc = newDocument().set("member", name);

    auto services = account->servicesAvailableForAccount();
    // Two failures are told apart: a null transaction means that no query could be made at all,
    // while an unsuccessful one carries the failure to report. The days left follow the same
    // pattern.
    if (!services) return reportNoTransaction(client, "no account-information query can be made", std::move(doc));
    if (!services->isSuccessful()) return reportTransactionFailure(client, *services, std::move(doc));
    auto days = account->daysLeftUntilExpiration();
    if (!days) return reportNoTransaction(client, "no account-information query can be made", std::move(doc));
    if (!days->isSuccessful()) return reportTransactionFailure(client, *days, std::move(doc));
    auto upgrade = account->canUpgradeAccount();
    // A missing or failed answer counts as no offer instead of failing the command; only the
    // integer 1 means yes.
    const bool canUpgrade = upgrade && upgrade->isSuccessful() && upgrade->result().integerValue() == 1;
    // Asked for only when an upgrade is offered. Otherwise it stays null, which gives a JSON null
    // and no line in the text.
    std::shared_ptr<KVX_URL> upgradePage = canUpgrade ? account->accountUpgradeURL() : nullptr;
    std::shared_ptr<KVX_URL> signUpPage = KVX_QZMemberAccount::signUpURLWithApplicationID(kSelvarApplicationID);

    Json list = Json::array();
    std::string serviceText;
    // A result that is not an array leaves the list empty, shown as [] in JSON and "-" in the
    // text.
    if (const auto* names = services->result().array()) {
        for (const auto& service : *names) {
            list.push(service.stringValue());
            // The separator goes in front of each name but the first, so two services read "A, B"
            // with nothing to trim.
            serviceText += (serviceText.empty() ? "" : ", ") + service.stringValue();
        }
    }
    const KVX_Value daysValue = days->result();
    // -1 stands for an answer without a value. JSON carries it as a number and the text says
    // "unknown", while 0 remains a real count of days.
    const int64_t daysLeft = daysValue.isNone() ? -1 : daysValue.integerValue();
    doc.set("services", std::move(list)).set("daysLeft", daysLeft).set("canUpgrade", canUpgrade);
    doc.set("upgradePage", upgradePage ? Json(upgradePage->absoluteString()) : Json());
    doc.set("signUpPage", signUpPage ? Json(signUpPage->absoluteString()) : Json());
    // Returns before the text is built, so with --json the table is not mixed into the document.
    if (client.options().json) return reportSuccess(client, std::move(doc));

    Console& console = Console::shared();
    std::string out;
    out += "member:     " + console.shown(name) + "\n";
    out += "services:   " + console.shown(serviceText.empty() ? "-" : serviceText) + "\n";
    out += "days left:  " + (daysLeft < 0 ? std::string("unknown") : std::to_string(daysLeft)) + "\n";
    out += std::string("upgrade:    ") + (canUpgrade ? "offered" : "not offered") + "\n";
    if (upgradePage) out += "upgrade at: " + console.shown(upgradePage->absoluteString()) + "\n";
    if (signUpPage) out += "sign up at: " + console.shown(signUpPage->absoluteString()) + "\n";
    console.out(out);
    return kExitOK;
}

}  // namespace

void addMemberAccountCommands(CLI::App& app, Commands& commands) {
    {
        // On the heap because parsing and running happen after this function has returned: the
        // flag writes to this bool, and the copy of the pointer in slot.run keeps it alive until
        // runLogin reads it.
        auto check = std::make_shared<bool>(true);
        CommandSlot& slot = addCommand(app, commands, "login",
                                       "Check the member's name and password with the service and keep them as this "
                                       "computer's member (the password in the credential store)");
        // The leading "!" makes this a negated flag in CLI11: giving --no-check stores false, and
        // without it the initial true stays.
        slot.app->add_flag("!--no-check", *check, "Keep them without asking the service first");
        slot.run = [check](Client& client) { return runLogin(client, *check); };
    }
    {
        CommandSlot& slot =
            addCommand(app, commands, "logout", "Forget this computer's member and its stored password");
        slot.run = [](Client& client) { return runLogout(client); };
    }
    CLI::App* account = app.add_subcommand("account",
                                           "What the member service says of the member (the stored "
                                           "member, or --user)");
    // "account" does no work itself and has no run function, so naming it without exactly one of
    // its subcommands is a parse error.
    account->require_subcommand(1);
    // This group is made directly with add_subcommand and not through addCommand, so its help
    // footer is set here.
    account->footer(exitCodesHelp());
    {
        CommandSlot& slot =
            addCommand(*account, commands, "check", "Whether the service accepts the name and password");
        slot.run = [](Client& client) { return runCheck(client); };
    }
    {
        CommandSlot& slot = addCommand(*account, commands, "info",
                                       "The membership's services, the days left, and the upgrade and sign-up pages");
        slot.run = [](Client& client) { return runInfo(client); };
    }
}
