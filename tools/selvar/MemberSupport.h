// What the member commands (login, logout, account, disk) share: selvar's application
// identifier, the account they act for, the online-disk session on it, disk paths, running
// transactions, and turning an ended transaction into a line, a JSON member and an exit code.
//
// The account is the member stored on this computer, unless --user names one (its password
// from --password-file, $SELVAR_PASSWORD or a prompt, as `selvar dav` takes it). The service's
// endpoints come from the library's settings (SELVARKIT_* variables, else the user defaults).
//
// Threads. Everything here runs in the main thread. The asynchronous transactions of
// runTransactions report to the main thread's run loop, which it runs meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Client.h"
#include "Commands.h"
#include "Json.h"
#include "Progress.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZTransaction.h"

// The application identifier selvar acts under on the member service.
extern const char* const kSelvarApplicationID;  // "org.selvarkit.selvar"

// The most transactions a tree transfer runs at once (the worker pool's size).
constexpr size_t kMaxParallelTransfers = 15;

class MemberClient {
public:
    explicit MemberClient(Client& client) : _client(client) {}

    Client& client() { return _client; }
    const CommonOptions& options() const { return _client.options(); }

    // The account: --user with its password (asked for once), else the stored member. Throws
    // UsageError when neither is there, or the CA file cannot be read.
    std::shared_ptr<KVX_QZMemberAccount> account();
    // The account's information queries run synchronously, on a session with the common
    // options (CA file, read time-out, proxies).
    std::shared_ptr<KVX_QZMemberAccount> informationAccount();
    // The online-disk session of the account, made once, with the common options. Synchronous
    // until runTransactions makes it asynchronous for its run.
    std::shared_ptr<KVX_QZKofraSession> disk();

    // The member whose disk is used.
    std::string memberName();

private:
    void _checkCAFile() const;

    Client& _client;
    std::shared_ptr<KVX_QZMemberAccount> _account;
    std::shared_ptr<KVX_QZKofraSession> _disk;
    bool _informationReady = false;
};

// ---- Disk paths ----

// An application path as given ("Documents/report.txt", "/Documents/"): without its leading
// "/", a trailing "/" kept. Refused (UsageError): "." and ".." segments (they would leave the
// member's disk once the server resolves them), control characters and an empty path unless
// emptyAllowed (the top of the disk).
std::string diskPathArgument(std::string_view text, bool emptyAllowed = false);
// The last component ("report.txt" of "Documents/report.txt", "Documents" of "Documents/").
std::string diskBaseName(const std::string& path);
// The name of a listed member: the last component of its path (KVX_kQZURI), which is what
// names it on the disk; the server's DAV:displayname, which anyone who may write its
// properties can set, only when no path came.
std::string memberNameOf(const KVX_Dictionary& properties);
// "a/b" + "c" = "a/b/c" ("a/b/" + "c" too; "" + "c" = "c").
std::string diskJoin(const std::string& folder, const std::string& name);

// A lock token given on the command line, put in the session's cache as if this session had
// taken the lock, under the resource the lock belongs to, so that a write sends it tagged with
// that resource's URL and a new member of a locked folder is created with the folder's token.
// The server says which resource that is: the highest of the disk path and its parents whose
// lock discovery reports the token (a folder's lock shows on its members); the path itself when
// none does. Nothing happens without a token.
void useLockToken(KVX_QZKofraSession& disk, const std::optional<std::string>& token, const std::string& path);

// ---- Judging an ended transaction ----

// 0 when it succeeded; 3 for the error types unauthorized (101) and network (103) and for an
// exchange that failed without an answer (TLS, refused connection); 2 for a request that could
// not be sent; 1 for every other refusal.
int exitCodeOfTransaction(const KVX_QZTransaction& transaction);
// "GET http://host/alice/Documents/x: 404 Not Found (DAVErrorDomain 10: not found)".
std::string transactionFailureLine(Client& client, const KVX_QZTransaction& transaction);
// failureJson of the request, with "errorType".
Json transactionFailureJson(const KVX_QZTransaction& transaction);
// The failure's line on standard error and, with --json, the document with "ok": false,
// "exit" and "error". Returns the exit code.
int reportTransactionFailure(Client& client, const KVX_QZTransaction& transaction, Json document = Json::object());
// No transaction could be made: the line, the document, exit code 1.
int reportNoTransaction(Client& client, const std::string& what, Json document = Json::object());

// A transaction as a synchronous command runs it: none when it could not be made.
using TransactionMaker = std::function<std::shared_ptr<KVX_QZTransaction>()>;

// Makes and runs the transactions, at most maxAtOnce at a time, on the disk session switched
// to asynchronous mode for the run (back to synchronous afterwards), and returns once every one
// has ended. onEnded runs in the main thread as each ends, with its index and the transaction
// (none when it could not be made). Draws the progress bar of the bytes moved.
void runTransactions(MemberClient& member, const std::vector<TransactionMaker>& makers, size_t maxAtOnce,
                     ProgressKind progress,
                     const std::function<void(size_t, const std::shared_ptr<KVX_QZTransaction>&)>& onEnded);

// ---- Values of property dictionaries ----

// A property value for JSON: strings, numbers and booleans as they are, dates in ISO 8601,
// anything else its text.
Json jsonOfValue(const KVX_Value& value);
// The same as one line of text.
std::string textOfValue(const KVX_Value& value);
