/*
 * Makes the account and the online-disk session that the member commands work with, checks disk
 * paths, and turns transactions and values into messages, JSON and exit codes. A MemberClient
 * makes its account on first use and the disk session from that account, then keeps both. The
 * session is normally synchronous, so a command can read a result at once. runTransactions
 * switches the same session to asynchronous, fills a limited number of slots from its makers,
 * collects the endings in the run loop and switches it back.
 */
#include "MemberSupport.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "Auth.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Options.h"
#include "platform/RunLoop.h"
#include "qz/QZDAVPropertiesRequest.h"

const char* const kSelvarApplicationID = "org.selvarkit.selvar";

namespace {

// Used for the information session and the disk session alike. An option that was not given leaves
// the session's own default; the proxy setting is written either way.
void configureSession(KVX_DAVSession& session, const CommonOptions& options) {
    if (options.caFile) session.setCAFile(*options.caFile);
    if (options.readTimeout) session.setReadTimeOut(*options.readTimeout);
    session.setBypassProxies(options.noProxy);
}

}  // namespace

void MemberClient::_checkCAFile() const {
    const auto& ca = options().caFile;
    if (ca && ::access(ca->c_str(), R_OK) != 0) throw UsageError("cannot read the CA file " + *ca);
}

std::shared_ptr<KVX_QZMemberAccount> MemberClient::account() {
    if (_account) return _account;
    // Comes before the password is obtained, so that nobody types one for a run that cannot start.
    _checkCAFile();
    const CommonOptions& o = options();
    if (o.user) {
        // The name is the first component of every disk path.
        if (o.user->empty() || o.user->find('/') != std::string::npos || *o.user == "." || *o.user == "..")
            throw UsageError("not a member name: " + printable(*o.user));
        const std::string password = obtainPassword(o, *o.user, "the member service");
        _account = KVX_QZMemberAccount::accountWithName(*o.user, password, kSelvarApplicationID);
    } else {
        _account = KVX_QZMemberAccount::accountFromPreferencesWithApplicationID(kSelvarApplicationID);
        if (!_account)
            throw UsageError(
                "no member is stored on this computer (or its credential store cannot be reached): "
                "run `selvar login --user NAME`, or give --user");
    }
    if (!_account) throw UsageError("no account can be made");
    _account->setApplicationName("selvar");
    return _account;
}

std::shared_ptr<KVX_QZMemberAccount> MemberClient::informationAccount() {
    auto member = account();
    if (!_informationReady) {
        member->setIsSynchronous(true);
        // Made now (the configuration is fetched here) so that it carries the common options.
        if (auto session = member->_infoSession()) configureSession(*session, options());
        _informationReady = true;
    }
    return member;
}

namespace {

// The -v lines of the disk's exchanges. Their requests run inside transactions, whose go-between
// is each request's only notification delegate, so the session's adapter tells them: one line
// when a request that ran goes away, timed from its creation.
class VerboseExchanges : public KVX_DAVAdapter {
public:
    void sessionCreatedRequest(KVX_DAVSession&, KVX_DAVRequest& request) override {
        std::lock_guard lock(_mutex);
        _created[&request] = std::chrono::steady_clock::now();
    }
    void sessionWillDestroyRequest(KVX_DAVSession&, KVX_DAVRequest& request) override {
        std::chrono::steady_clock::time_point created;
        {
            std::lock_guard lock(_mutex);
            auto it = _created.find(&request);
            if (it == _created.end()) return;
            created = it->second;
            // Removed because the key is an address, which a later request may be given again.
            _created.erase(it);
        }
        if (!request.operationEnded()) return;  // built, never sent
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
        Console::shared().verbose(exchangeLine(request, seconds));
    }

private:
    std::mutex _mutex;
    std::map<const KVX_DAVRequest*, std::chrono::steady_clock::time_point> _created;
};

}  // namespace

std::shared_ptr<KVX_QZKofraSession> MemberClient::disk() {
    if (_disk) return _disk;
    _disk = KVX_QZKofraSession::kofraSessionWithAccount(account());
    if (!_disk || !_disk->_sessionData())
        throw UsageError("no online-disk session can be made: check the DiskURL setting (SELVARKIT_DISK_URL)");
    // The commands read isSuccessful and result right after a call, which needs synchronous
    // operation; runTransactions lifts it for its own duration.
    _disk->setIsSynchronous(true);
    configureSession(*_disk->_sessionData(), options());
    if (Console::shared().verbosity() >= 1) _disk->_sessionData()->addAdapter(std::make_shared<VerboseExchanges>());
    return _disk;
}

std::string MemberClient::memberName() {
    return account()->name().value_or("");
}

// ---- Disk paths ----

std::string diskPathArgument(std::string_view text, bool emptyAllowed) {
    const std::string shown(text);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) throw UsageError("a control character in the disk path " + printable(shown));
    }
    const size_t start = text.find_first_not_of('/');
    const std::string path = start == std::string_view::npos ? std::string() : std::string(text.substr(start));
    size_t from = 0;
    // At the last segment slash is the size, so from becomes size + 1 and the loop stops. "a/.."
    // gives the segments "a" and "..", and the second throws; a name such as "..." passes, as
    // whole segments are compared.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string_view segment = std::string_view(path).substr(from, slash - from);
        if (segment == "." || segment == "..") throw UsageError("'.' and '..' are refused in a disk path: " + shown);
        from = slash + 1;
    }
    if (path.empty() && !emptyAllowed) throw UsageError("name a path on the disk, such as Documents/report.txt");
    return path;
}

// "Documents/a/" gives "a"; slashes alone give the empty string, and memberNameOf then falls back
// to the display name.
std::string diskBaseName(const std::string& path) {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string memberNameOf(const KVX_Dictionary& properties) {
    const std::string uri = properties.objectForKey(KVX_kQZURI).stringValue();
    const std::string name = diskBaseName(uri);
    return name.empty() ? properties.objectForKey(KVX_kQZDisplayName).stringValue() : name;
}

// An empty folder adds no slash, because application paths do not begin with one; a folder that
// ends in a slash does not get a second.
std::string diskJoin(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// ---- Judging ----

int exitCodeOfTransaction(const KVX_QZTransaction& transaction) {
    if (transaction.isSuccessful()) return kExitOK;
    const int32_t type = transaction.errorType();
    if (type == kQZErrorTypeUnauthorized || type == kQZErrorTypeNetwork) return kExitNetwork;
    const auto& request = transaction._request();
    if (!request) return kExitRefused;
    // The transaction calls a TLS failure or a refused connection "other"; selvar dav calls
    // them network failures, and so do these commands.
    return std::max(exitCodeFor(request->error(), request->httpStatusCode()), static_cast<int>(kExitRefused));
}

std::string transactionFailureLine(Client&, const KVX_QZTransaction& transaction) {
    const auto& request = transaction._request();
    if (!request) return "the transaction failed";
    // The member's name is always known here: no hint to give --user.
    std::string line = failureLine(*request, true);
    // A status below 400 without an error would read like a success, so the line says what was
    // wanting.
    if (!request->error() && request->httpStatusCode() < 400) line += " (no usable answer)";
    return line;
}

Json transactionFailureJson(const KVX_QZTransaction& transaction) {
    Json json = transaction._request() ? failureJson(*transaction._request()) : Json::object();
    json.set("errorType", transaction.errorType());
    return json;
}

// The failure line goes to the error output in both modes; JSON mode adds the document, which
// keeps what the caller had put in, such as the path.
int reportTransactionFailure(Client& client, const KVX_QZTransaction& transaction, Json document) {
    const int code = exitCodeOfTransaction(transaction);
    Console::shared().error(transactionFailureLine(client, transaction));
    if (client.options().json) {
        document.set("ok", false).set("exit", code).set("error", transactionFailureJson(transaction));
        printJson(document);
    }
    return code;
}

int reportNoTransaction(Client& client, const std::string& what, Json document) {
    Console::shared().error(what);
    if (client.options().json)
        printJson(
            document.set("ok", false).set("exit", kExitRefused).set("error", Json::object().set("message", what)));
    return kExitRefused;
}

// ---- Running transactions ----

namespace {

// Hears the end of every transaction of one run, in the main thread's run loop.
class Collector : public KVX_QZTransactionDelegate {
public:
    // Has to be set before a transaction can end: calling an empty std::function throws.
    std::function<void(const std::shared_ptr<KVX_QZTransaction>&)> ended;
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& t) override { ended(t); }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override { ended(t); }
    void transactionAborted(const std::shared_ptr<KVX_QZTransaction>& t) override { ended(t); }
};

}  // namespace

// Calls onEnded once for each maker, in the order of ending, with the maker's index to tell them
// apart and a null transaction when the maker built none. A maker is called only when a slot is
// free, so at most maxAtOnce transactions are under way.
void runTransactions(MemberClient& member, const std::vector<TransactionMaker>& makers, size_t maxAtOnce,
                     ProgressKind progress,
                     const std::function<void(size_t, const std::shared_ptr<KVX_QZTransaction>&)>& onEnded) {
    if (makers.empty()) return;
    // A limit of 0 becomes 1; with 0 the filling loop would start nothing and the outer loop would
    // never end.
    maxAtOnce = std::clamp<size_t>(maxAtOnce, 1, kMaxParallelTransfers);
    auto disk = member.disk();
    auto collector = std::make_shared<Collector>();
    std::map<const KVX_QZTransaction*, std::pair<size_t, std::shared_ptr<KVX_QZTransaction>>> running;
    size_t next = 0, ended = 0;
    int64_t bytesOfEnded = 0;
    auto bytesOf = [](const KVX_QZTransaction& t) { return std::max<int64_t>(t.bytesTransferred(), 0); };
    collector->ended = [&](const std::shared_ptr<KVX_QZTransaction>& t) {
        auto it = running.find(t.get());
        if (it == running.end()) return;  // told once only
        const size_t index = it->second.first;
        // Taken out before onEnded runs, so a second notice for the same transaction finds nothing
        // to count.
        running.erase(it);
        ++ended;
        bytesOfEnded += bytesOf(*t);
        onEnded(index, t);
    };
    disk->setDelegate(collector);
    disk->setIsSynchronous(false);
    // Puts the session back on every way out, exceptions from a maker or onEnded included. Being
    // declared after the state that the ended closure refers to, it is destroyed first and takes
    // the delegate away while that state still exists.
    struct Restore {
        KVX_QZKofraSession& disk;
        ~Restore() {
            disk.setIsSynchronous(true);
            disk.setDelegate({});
        }
    } restore{*disk};

    const bool drawing = progress != ProgressKind::None && Console::shared().progressWanted();
    ProgressMeter meter;
    auto loop = KVX_RunLoop::currentRunLoop();
    while (ended < makers.size()) {
        while (next < makers.size() && running.size() < maxAtOnce) {
            const size_t index = next++;
            auto transaction = makers[index]();
            if (!transaction) {
                ++ended;
                onEnded(index, nullptr);
                continue;
            }
            running.emplace(transaction.get(), std::make_pair(index, transaction));
        }
        // The last makers may all have built nothing; there would be no ending left to wait for.
        if (ended >= makers.size()) break;
        if (loop->runInMode(KVX_DefaultRunLoopMode, drawing ? 0.2 : 30.0, true) == KVX_RunLoopResult::Finished) {
            // Nothing is scheduled to tell us: a transaction that ended without listening is
            // taken as it stands, and the rest are waited for without spinning.
            std::vector<std::shared_ptr<KVX_QZTransaction>> done;
            // Gathered in a list first, because collector->ended erases from running and would
            // invalidate this iteration.
            for (const auto& [key, entry] : running)
                if (entry.second->isFinished()) done.push_back(entry.second);
            for (const auto& t : done) collector->ended(t);
            if (done.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (drawing) {
            // total stays at -1 unless there is a single maker, since transactions not yet made
            // have no length to add.
            int64_t done = bytesOfEnded, total = -1;
            for (const auto& [key, entry] : running) done += bytesOf(*entry.second);
            if (makers.size() == 1 && !running.empty()) total = running.begin()->second.second->contentLength();
            meter.update(done, total);
        }
    }
    meter.finish();
}

// ---- Values ----

Json jsonOfValue(const KVX_Value& value) {
    switch (value.type()) {
        case KVX_Value::Type::None:
            return Json();
        case KVX_Value::Type::Bool:
            return Json(*value.boolean());
        case KVX_Value::Type::Integer:
            return Json(*value.integer());
        case KVX_Value::Type::Real:
            return Json(*value.real());
        case KVX_Value::Type::String:
            return Json(*value.string());
        case KVX_Value::Type::Date:
            return Json(isoDate(*value.date()));
        default:
            return Json(textOfValue(value));
    }
}

std::string textOfValue(const KVX_Value& value) {
    if (const std::string* text = value.string()) return *text;
    if (const KVX_Date* date = value.date()) return isoDate(*date);
    if (const bool* flag = value.boolean()) return *flag ? "true" : "false";
    if (const int64_t* number = value.integer()) return std::to_string(*number);
    if (value.isNone()) return "";
    // Goes by way of Json so that a real number reads the same here as in the JSON output.
    if (value.real()) return Json(*value.real()).dump();
    return value.description();
}

// Hands a given token to the session under the path of the resource the lock was taken on. A
// folder's lock covers its members, so the path asked for may lie below that resource.
void useLockToken(KVX_QZKofraSession& disk, const std::optional<std::string>& token, const std::string& path) {
    if (!token) return;
    const std::string wanted = parseLockToken(*token);
    std::string at = disk._kofraPathForURI(path);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const std::string target = at;
    const std::string owner = disk._kofraPathForURI(std::nullopt);  // "/<owner>"
    std::optional<std::string> root;
    // Climbs from the target and asks the server at each level; the highest level in an unbroken
    // run of matches is the lock's root. With a lock on /owner/a and the target /owner/a/b.txt,
    // the first two queries match, /owner does not, and root is /owner/a.
    while (at.size() >= owner.size()) {
        const auto reported = disk._queryServerForLockToken(at);
        if (reported && parseLockToken(*reported) == wanted)
            root = at;
        else if (root)
            break;  // above the lock's own resource
        const auto slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        at.resize(slash);
    }
    // Without a match at any level the token is set for the target itself.
    disk._setLockToken(wanted, root ? *root : target, 3600);
}
