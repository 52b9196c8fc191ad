// lock and unlock: exclusive write locks. lock prints the token that put, rm and mv take with
// --lock-token and unlock takes as its second argument.
#include <charconv>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Resources.h"
#include "dav/DAVErrors.h"
#include "dav/DAVLock.h"

namespace {

// The parsed command line of lock. The two options are optional values, so runLock goes by whether
// one was given and leaves the time-out header and the session's lock owner alone when it was not.
struct LockArguments {
    std::string url;
    std::optional<std::string> timeout;
    std::optional<std::string> owner;
};

// "Second-N" from N seconds, "Infinite" from "infinite".
std::string timeoutHeader(const std::string& text) {
    // These two spellings are matched exactly; "INFINITE" goes on to the number parse and is
    // refused there.
    if (text == "infinite" || text == "Infinite") return "Infinite";
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops at the first character that is no digit, so "60s" reads 60 but leaves end
    // short of the text and is refused. The 64-bit variable lets 4294967296 be read and then
    // refused by the upper bound 4294967295, while a number too long even for 64 bits sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds == 0 || seconds > 0xffffffffu)
        throw UsageError("not a lock time-out (seconds, or infinite): " + text);
    return "Second-" + std::to_string(seconds);
}

int runLock(Client& client, const LockArguments& args) {
    const Remote remote = parseRemote(args.url);
    // Converted before client.prepare, so a bad time-out ends the command as a usage error first.
    const std::optional<std::string> timeout = args.timeout ? std::optional(timeoutHeader(*args.timeout)) : std::nullopt;
    client.prepare(remote);
    auto session = client.session(remote);
    // The owner belongs to the session, not to a request, so it must be set before the first
    // lock() call; a second try shares the session and so the owner.
    if (args.owner) session->setLockOwner(*args.owner);
    // Builds and runs one LOCK. The time-out is a header of the request, so it is set anew on each
    // try.
    auto lock = [&](const Remote& target) {
        auto request = KVX_DAVLock::lockRequestWithSession(session, target.path);
        if (!request) throw UsageError("no request can be made for " + target.text);
        if (timeout) request->setHeader(KVX_DAVTimeoutHeader, *timeout);
        client.run(request);
        return request;
    };
    auto request = lock(remote);
    // Only a failed request is tried again. The second one replaces the first, so the URL, error
    // and token below are those of the request that ran last.
    if (request->error())
        if (auto folder = withFolderSlash(client, remote, *request)) request = lock(*folder);

    Json doc = newDocument().set("url", requestURL(*request));
    if (request->error()) {
        // The failure line is printed first, so that the "locked:" lines stand under it; its exit
        // code is kept for the document.
        const int code = announceFailure(client, *request);
        if (auto paths = request->dependenciesList()) {
            Json list = Json::array();
            for (const auto& path : *paths) {
                Console::shared().error("  locked: " + printable(path));
                list.push(path);
            }
            doc.set("dependencies", std::move(list));
        }
        return printFailureJson(client, *request, std::move(doc), code);
    }
    // The token the answer's body gives, else the Lock-Token header every new lock's answer
    // carries: a server whose body does not parse (PEAR's writes the owner unescaped) has still
    // granted the lock, which without its token nobody could give up before it times out.
    auto token = request->lockToken();
    if (!token) {
        const std::string header = trimmed(responseHeader(*request, KVX_DAVLockTokenHeader));
        // "<urn:a>" gives "urn:a". A bare "<>" has size 2 and is passed over, so token stays unset
        // instead of becoming empty.
        if (header.size() > 2 && header.front() == '<' && header.back() == '>')
            token = header.substr(1, header.size() - 2);
    }
    if (!token) {
        // The request holds no error here, so the line is written and the exit code chosen by
        // hand.
        Console::shared().error(requestURL(*request) + ": the server granted the lock but sent no token");
        return printFailureJson(client, *request, std::move(doc), kExitRefused);
    }
    doc.set("token", *token).set("timeout", request->lockTimeout());
    if (client.options().json) return reportSuccess(client, std::move(doc));
    // Without --json, standard output gets the token and a line end alone, so a script can capture
    // it and hand it to unlock.
    Console::shared().out(Console::shared().shown(*token) + "\n");
    return kExitOK;
}

int runUnlock(Client& client, const std::string& url, const std::string& tokenText) {
    const Remote remote = parseRemote(url);
    const std::string token = parseLockToken(tokenText);
    client.prepare(remote);
    // The lambda may run twice, the second time for the path with its "/", and takes its session
    // from the target it is given. It throws instead of returning null, so request can be
    // dereferenced below.
    auto request = runFollowingFolderSlash(client, remote, [&](const Remote& target) {
        auto unlock = KVX_DAVUnlock::unlockRequestWithSession(client.session(target), target.path, token);
        if (!unlock) throw UsageError("no request can be made for " + target.text);
        keepMultiStatus(*unlock);
        return unlock;
    });
    Json doc = newDocument().set("url", requestURL(*request));
    // Nephele refuses a wrong token with a 207 holding the 412.
    if (request->error()) return reportFailureNamingMembers(client, *request, std::move(doc));
    return reportSuccess(client, std::move(doc));
}

}  // namespace

void addLockCommands(CLI::App& dav, Commands& commands) {
    {
        // CLI11 keeps references to these fields and fills them when it parses, after this
        // function has returned. The copy of the pointer held by slot.run keeps them alive until
        // then and through the run.
        auto args = std::make_shared<LockArguments>();
        // --timeout is the lock's own here; the read time-out is --read-timeout.
        CommandSlot& slot = addCommand(dav, commands, "lock", "Take an exclusive write lock and print its token", true);
        CLI::App& app = *slot.app;
        app.add_option("URL", args->url, "The resource (a collection is locked with all it holds)")->required();
        app.add_option("--timeout", args->timeout, "How long the lock lasts: seconds, or infinite (default 3600)")
            ->type_name("S");
        app.add_option("--owner", args->owner, "Who holds the lock, as others will see it")->type_name("TEXT");
        slot.run = [args](Client& client) { return runLock(client, *args); };
    }
    {
        auto url = std::make_shared<std::string>();
        auto token = std::make_shared<std::string>();
        CommandSlot& slot = addCommand(dav, commands, "unlock", "Give up a lock");
        slot.app->add_option("URL", *url, "The locked resource")->required();
        slot.app->add_option("TOKEN", *token, "The token lock printed")->required();
        slot.run = [url, token](Client& client) { return runUnlock(client, *url, *token); };
    }
}
