// The subcommands of `selvar dav` and the member commands, one group per file (transfers,
// resources, locks, properties; the member's account, disk and transfers), and what they
// share: registering a command with the common options, and printing results and failures.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Client.h"
#include "Json.h"
#include "Options.h"

// One subcommand: its CLI11 app, its common options, and what it does once parsed. run
// returns the exit code and may throw UsageError before anything is sent.
struct CommandSlot {
    CLI::App* app = nullptr;
    CommonOptions common;
    std::function<int(Client&)> run;
};
using Commands = std::vector<std::unique_ptr<CommandSlot>>;

CommandSlot& addCommand(CLI::App& dav, Commands& commands, const std::string& name, const std::string& description,
                        bool ownTimeout = false);

void addTransferCommands(CLI::App& dav, Commands& commands);   // get, put
void addResourceCommands(CLI::App& dav, Commands& commands);   // ls, stat, mkdir, rm, cp, mv
void addLockCommands(CLI::App& dav, Commands& commands);       // lock, unlock
void addPropertyCommands(CLI::App& dav, Commands& commands);   // props, setprop, delprop
// The member commands (MemberAccount.cpp, MemberDisk.cpp, MemberTransfer.cpp).
void addMemberAccountCommands(CLI::App& app, Commands& commands);    // login, logout, account check|info
void addMemberDiskCommands(CLI::App& disk, Commands& commands);      // disk ls, stat, mkdir, rm, lock, ...
void addMemberTransferCommands(CLI::App& disk, Commands& commands);  // disk get, put, cp, mv

// A new --json document: "ok" and "exit" come first, filled in when the command ends.
Json newDocument();
// The document on standard output, with a line end.
void printJson(const Json& document);
// A failed request: its line on standard error and, with --json, the document with "ok":
// false and "error" on standard output. Returns the request's exit code (at least 1).
int reportFailure(Client& client, const KVX_DAVRequest& request, Json document = Json::object());
// The two halves of reportFailure, for commands that print more lines between them: the
// line (returns the exit code), then the document with that code.
int announceFailure(Client& client, const KVX_DAVRequest& request);
int printFailureJson(Client& client, const KVX_DAVRequest& request, Json document, int code);
// Success: with --json the document with "ok": true; returns 0.
int reportSuccess(Client& client, Json document = Json::object());

// Keeps the responses of a 207 or 424 answer to a request that reads none itself (PUT,
// MKCOL), for reportAnsweredMembers; call before the request runs.
void keepMultiStatus(KVX_DAVRequest& request);
// The resources a 207 or 424 answer names, with their statuses: "  /dav/a/b: 423" lines on
// standard error and "dependencies" in the document. reportMembers lists the given paths
// (a DELETE's dependencies), reportAnsweredMembers every response.
void reportMembers(const KVX_DAVRequest& request, const std::vector<std::string>& paths, Json& doc);
void reportAnsweredMembers(const KVX_DAVRequest& request, Json& doc);
// reportFailure, the resources of a 207 or 424 answer listed under the line.
int reportFailureNamingMembers(Client& client, const KVX_DAVRequest& request, Json document);

// A PROPFIND that ended with its 207, or the failure reported.
bool propfindSucceeded(const KVX_DAVRequest& request);
// Whether the server lists the path as a collection (a depth-0 PROPFIND).
bool isCollection(Client& client, const Remote& remote);
// The path with its "/" when the request was redirected there, as Apache's mod_dir redirects
// any method on a folder named without it (301), and lighttpd a COPY, MOVE or LOCK (308).
std::optional<Remote> slashRedirect(const KVX_DAVRequest& request, const Remote& remote);
// Runs the request make(remote) builds and, redirected to the path with its "/", the one
// make builds there. The request that ran last, or null when make built none.
template <class Make>
auto runFollowingFolderSlash(Client& client, const Remote& remote, Make make) {
    auto request = make(remote);
    if (!request) return request;
    client.run(request);
    if (auto folder = slashRedirect(*request, remote)) {
        request = make(*folder);
        if (request) client.run(request);
    }
    return request;
}
// A lock token submitted the way servers take it: "If: <URL> (<TOKEN>)", tagged with the
// resource the lock is held on. An untagged "(<TOKEN>)" applies to every resource a request
// touches, and Apache also checks the folder of what it deletes, moves or creates, which the
// token does not match (412, 424); SabreDAV needs the lock's root to move into a locked folder.
// The URL is the lock's DAV:lockroot as a depth-0 PROPFIND of the target reports it, else the
// target as the server names it (Apache reports no root and accepts any resource under the
// lock); for a target not made yet (mayBeNew), the same asked of the nearest folder above it
// that exists. When the lookup tells nothing, the target's own URL: the request itself then
// meets the refusal.
struct LockSubmission {
    std::string condition;    // the "If" value
    bool collection = false;  // the lookup found the target to be one
};
LockSubmission submitLockToken(Client& client, const Remote& target, const std::string& token, bool mayBeNew);

// The folder's path with its "/" when the lookup found one named without it: a server that
// keys locks by its own name of the folder (lighttpd) refuses the other.
Remote asLookedUp(const Remote& target, const LockSubmission& lock);

// A folder named without its "/" where the server wants it: redirected there (above), or
// refused as nginx refuses a COPY or MOVE (400) and a DELETE (409). After such an answer, the
// path with its "/" when the server lists it as a collection.
std::optional<Remote> withFolderSlash(Client& client, const Remote& remote, const KVX_DAVRequest& failed);
