#include "Client.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "Auth.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Progress.h"
#include "Resources.h"
#include "async/AYOperation.h"
#include "async/AYProxy.h"
#include "dav/DAVErrors.h"
#include "dav/DAVXMLNode.h"
#include "dav/DAVXMLTree.h"
#include "platform/URL.h"

namespace {

using Clock = std::chrono::steady_clock;

// One -v line: method, URL, status, bytes in and out, time.
std::string exchangeText(const KVX_DAVRequest& r, uint32_t status, int64_t in, int64_t out, double seconds) {
    char tail[96];
    std::snprintf(tail, sizeof tail, " in=%lld out=%lld %.3fs", static_cast<long long>(in), static_cast<long long>(out), seconds);
    return r.method() + " " + requestURL(r) + " " + std::to_string(status) + tail;
}

// Counts the ended requests of one run() and wakes the waiting thread.
struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    size_t remaining = 0;
};

// One request on its way: its -v line and the command's callback when it ends. An ended
// notification may come twice; only the first counts.
class Exchange : public AYNotificationDelegate {
public:
    Exchange(std::shared_ptr<KVX_DAVRequest> request, Tally& tally, const std::function<void(KVX_DAVRequest&)>& onEnded)
        : request(std::move(request)), _tally(tally), _onEnded(onEnded), _started(Clock::now()) {}

    void operation(const std::shared_ptr<KVX_AYOperation>&, const std::shared_ptr<KVX_Notification>& notification) override {
        const std::string& name = notification->name();
        if (name == KVX_AYMarkNotification) {
            const auto& info = notification->userInfo();
            const int64_t tag = info ? info->objectForKey(KVX_AYMarkTagKey).integerValue() : 0;
            if (tag == KVX_AYMarkStarted) {
                std::lock_guard lock(_mutex);
                _started = Clock::now();
            } else if (tag == KVX_DAVMarkStreamOpened && _attempts++ > 0) {
                answeredAttemptLine();
            }
            return;
        }
        if (name == KVX_DAVRequestPutDataNotification) {
            _attemptPut = request->putLength();
            return;
        }
        if (name != KVX_AYOperationEndedNotification || _ended.exchange(true)) return;
        verboseLine();
        if (_onEnded) _onEnded(*request);
        std::lock_guard lock(_tally.mutex);
        if (--_tally.remaining == 0) _tally.changed.notify_all();
    }

    // Marks and the end are all it reads, and with -v what a body sent: the request builds no
    // head or data notification otherwise.
    bool wantsNotificationNamed(const std::string& name) const override {
        return name == KVX_AYMarkNotification || name == KVX_AYOperationEndedNotification ||
               (name == KVX_DAVRequestPutDataNotification && Console::shared().verbosity() >= 1);
    }

    void markStarted() {
        std::lock_guard lock(_mutex);
        _started = Clock::now();
    }

    const std::shared_ptr<KVX_DAVRequest> request;

private:
    void verboseLine() {
        Console& console = Console::shared();
        if (console.verbosity() < 1) return;
        double seconds = 0;
        {
            std::lock_guard lock(_mutex);
            seconds = std::chrono::duration<double>(Clock::now() - _started).count();
        }
        console.verbose(exchangeLine(*request, seconds));
    }

    // The -v line of an attempt the request answered itself (a 401 with credentials, a
    // redirect), told once the next attempt's stream is open: its status is still the
    // request's, while what it moved was counted anew; its body, if any, was not read.
    void answeredAttemptLine() {
        Console& console = Console::shared();
        if (console.verbosity() < 1) return;
        const auto now = Clock::now();
        double seconds = 0;
        {
            std::lock_guard lock(_mutex);
            seconds = std::chrono::duration<double>(now - _started).count();
            _started = now;
        }
        console.verbose(exchangeText(*request, request->httpStatusCode(), 0, std::exchange(_attemptPut, 0), seconds));
    }

    Tally& _tally;
    const std::function<void(KVX_DAVRequest&)>& _onEnded;
    std::mutex _mutex;
    Clock::time_point _started;
    std::atomic<bool> _ended{false};
    int _attempts = 0;        // streams opened; these two are touched in the request's thread only
    int64_t _attemptPut = 0;  // body bytes the current attempt sent
};

}  // namespace

Client::Client(const CommonOptions& options) : _options(options) {
    KVX_AYOperation::initialize();
    KVX_DAVSession::initialize();
}

Client::~Client() = default;

namespace {

// Whether the file holds a PEM certificate, as a CA file must (a key or a DER file would only
// fail the connection later, as an untrusted server).
bool holdsPEMCertificate(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos ||
           text.find("-----BEGIN TRUSTED CERTIFICATE-----") != std::string::npos;
}

}  // namespace

void Client::prepare(const Remote& remote) {
    if (_options.caFile && ::access(_options.caFile->c_str(), R_OK) != 0)
        throw UsageError("cannot read the CA file " + *_options.caFile);
    if (_options.caFile && !_caFileChecked) {
        if (!holdsPEMCertificate(*_options.caFile)) throw UsageError("no PEM certificate in the CA file " + *_options.caFile);
        _caFileChecked = true;
    }
    if (_password) return;
    std::string user = _options.user.value_or(remote.user.value_or(""));
    if (user.empty()) return;
    _password = obtainPassword(_options, user, remote.origin());
    _user = std::move(user);
}

std::shared_ptr<KVX_DAVSession> Client::session(const Remote& remote) {
    auto& session = _sessions[remote.origin()];
    if (session) return session;
    session = KVX_DAVSession::sessionWithScheme(remote.scheme, remote.host, remote.port);
    if (!session) throw UsageError("no session can be made for " + remote.text);
    session->setUserAgent(std::string("selvar/") + SELVAR_VERSION);
    if (!_user.empty()) session->setUsername(_user, _password.value_or(""));
    if (_options.caFile) session->setCAFile(*_options.caFile);
    if (_options.readTimeout) session->setReadTimeOut(*_options.readTimeout);
    session->setBypassProxies(_options.noProxy);
    return session;
}

namespace {

// The bytes moved so far and the total (-1 while unknown) of the requests.
std::pair<int64_t, int64_t> progressOf(const std::vector<std::shared_ptr<KVX_DAVRequest>>& requests, ProgressKind kind) {
    int64_t done = 0, total = 0;
    for (const auto& request : requests) {
        const bool down = kind == ProgressKind::Download;
        const int64_t d = down ? request->readLength() : request->putLength();
        const int64_t t = down ? request->responseContentLength() : request->requestLength();
        done += std::max<int64_t>(d, 0);
        total = (total < 0 || t < 0) ? -1 : total + t;
    }
    return {done, total};
}

}  // namespace

namespace {

const char* const kExplanationInfo = "selvarServerExplanation";

// The server's own words on a failure, from the first bytes of an error answer's body: the
// DAV:error document mod_dav and mod_dav_svn send with an m:human-readable text ("Cannot PUT
// to a collection.", "File not found: transaction '0-6', path '/a/b'") and SabreDAV with an
// s:message. Anything else (an HTML page, JSON) says nothing here.
class ExplanationReader : public KVX_Object, public DAVResponseBodyReader {
public:
    bool request(KVX_DAVRequest&, int32_t statusCode) override {
        _body.clear();
        _text.clear();
        return statusCode >= 400;
    }
    void request(KVX_DAVRequest&, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (chunk) {
            const size_t room = kMost - std::min(kMost, _body.size());
            _body.append(reinterpret_cast<const char*>(chunk->bytes()), std::min(room, chunk->length()));
            return;
        }
        _text = explanationIn(_body);
        std::string().swap(_body);
    }
    bool usesChunksInPassing() const override { return true; }
    const std::string& text() const { return _text; }

private:
    static constexpr size_t kMost = 16 * 1024;
    static std::string explanationIn(std::string_view body) {
        auto tree = KVX_DAVXMLTree::treeWithXMLData(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        const auto root = tree->root();
        if (!root || root->name() != "DAV:error") return "";
        for (const auto& child : root->children())
            if (child->name() == "http://apache.org/dav/xmlnshuman-readable" ||
                child->name() == "http://sabredav.org/nsmessage") {
                std::string text = trimmed(child->textContent());
                if (text.size() > 300) text = text.substr(0, 300) + "...";
                return text;
            }
        return "";
    }
    std::string _body;
    std::string _text;
};

void keepExplanation(KVX_DAVRequest& request) {
    if (!keptReader<ExplanationReader>(request, kExplanationInfo))
        keepReader(request, std::make_shared<ExplanationReader>(), kExplanationInfo);
}

// What keepExplanation found in the last answer; "" when it said nothing.
std::string serverExplanation(const KVX_DAVRequest& request) {
    auto reader = keptReader<ExplanationReader>(request, kExplanationInfo);
    return reader && request.httpStatusCode() >= 400 ? reader->text() : "";
}

}  // namespace

void Client::run(const std::vector<std::shared_ptr<KVX_DAVRequest>>& requests, size_t maxAtOnce,
                 ProgressKind progress, const std::function<void(KVX_DAVRequest&)>& onEnded) {
    if (requests.empty()) return;
    for (const auto& request : requests) keepExplanation(*request);
    Tally tally;
    tally.remaining = requests.size();
    std::vector<std::shared_ptr<Exchange>> exchanges;
    exchanges.reserve(requests.size());
    for (const auto& request : requests) {
        auto exchange = std::make_shared<Exchange>(request, tally, onEnded);
        request->setNotificationDelegate(exchange);
        exchanges.push_back(std::move(exchange));
    }
    const bool drawing = progress != ProgressKind::None && Console::shared().progressWanted();
    ProgressMeter meter;

    if (maxAtOnce <= 1 || requests.size() == 1) {
        // One at a time: each runs in this thread (a thread hop per request would cost more
        // than a small GET), and a helper thread draws the bar meanwhile.
        std::atomic<bool> done{false};
        std::thread drawer;
        if (drawing) {
            drawer = std::thread([&] {
                std::unique_lock lock(tally.mutex);
                while (!done) {
                    tally.changed.wait_for(lock, std::chrono::milliseconds(200));
                    if (done) break;
                    auto [bytes, total] = progressOf(requests, progress);
                    meter.update(bytes, total);
                }
            });
        }
        for (const auto& exchange : exchanges) {
            exchange->markStarted();
            exchange->request->dispatch();
        }
        {
            std::lock_guard lock(tally.mutex);
            done = true;
            tally.changed.notify_all();
        }
        if (drawer.joinable()) drawer.join();
    } else {
        KVX_DAVSession::setMaxWorkerThreadsPerSession(static_cast<uint32_t>(maxAtOnce));
        for (const auto& request : requests) request->async()->call(&KVX_DAVRequest::dispatch);
        std::unique_lock lock(tally.mutex);
        // Without a bar to redraw five times a second, nothing wakes this thread before the end.
        if (!drawing) tally.changed.wait(lock, [&] { return tally.remaining == 0; });
        while (tally.remaining > 0) {
            tally.changed.wait_for(lock, std::chrono::milliseconds(200));
            if (tally.remaining == 0) continue;
            lock.unlock();
            auto [bytes, total] = progressOf(requests, progress);
            meter.update(bytes, total);
            lock.lock();
        }
    }
    meter.finish();
    // A repeated ended notification finds its exchange gone or already counted.
    for (const auto& request : requests) request->setNotificationDelegate({});
}

// ---- Judging -----------------------------------------------------------------------------

std::string requestURL(const KVX_DAVRequest& request) {
    auto url = request.session() ? request.session()->URLToURI(request.uri()) : nullptr;
    return url ? url->absoluteString() : request.uri();
}

std::string exchangeLine(const KVX_DAVRequest& r, double seconds) {
    std::string line = exchangeText(r, answeredStatus(r), std::max<int64_t>(r.readLength(), 0),
                                    std::max<int64_t>(r.putLength(), 0), seconds);
    if (auto error = r.error()) line += " error=" + errorText(error);
    return line;
}

std::string reasonPhrase(const KVX_DAVRequest& request) {
    const auto& line = request.httpStatus();
    if (!line) return "";
    auto first = line->find(' ');
    if (first == std::string::npos) return "";
    auto second = line->find(' ', first + 1);
    return second == std::string::npos ? "" : line->substr(second + 1);
}

std::string responseHeader(const KVX_DAVRequest& request, std::string_view name) {
    const auto& headers = request.responseHeaders();
    if (!headers) return "";
    for (const auto& [key, value] : *headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value.stringValue();
    }
    return "";
}

int exitCodeOf(const KVX_DAVRequest& request) { return exitCodeFor(request.error(), request.httpStatusCode()); }

std::shared_ptr<KVX_AYError> effectiveError(const KVX_DAVRequest& request) {
    if (auto error = request.error()) return error;
    const uint32_t status = request.httpStatusCode();
    // A redirect the library did not follow (a 302, one to another server), as it tells one
    // it refuses to follow.
    if (status / 100 == 3 && status != 304) return KVX__DAVError(KVX_DAVErrorRedirectRefused);
    // A request judged failed on a 207 failed on the resources its body names, as the library
    // tells a DELETE or LOCK answered so.
    if (status == 207) return KVX__DAVError(KVX_DAVErrorFailedDependency);
    if (status < 400) return nullptr;
    // What the request classes make of the same status (DAVErrors.h).
    switch (status) {
        case 403: return KVX__DAVError(KVX_DAVErrorForbidden);
        case 404: return KVX__DAVError(KVX_DAVErrorNotFound);
        case 409: return KVX__DAVError(KVX_DAVErrorConflict);
        case 423: return KVX__DAVError(KVX_DAVErrorLocked);
        case 424: return KVX__DAVError(KVX_DAVErrorFailedDependency);
        default: return KVX__DAVError(KVX_DAVErrorUnexpectedStatus);
    }
}

uint32_t answeredStatus(const KVX_DAVRequest& request) {
    return request.lastResponseMessage() ? request.httpStatusCode() : 0;
}

namespace {

// curl's words for a failure of its family (a certificate for another host, a TLS alert),
// which its code alone does not tell apart; "" for any other error.
std::string transferDetail(const KVX_DAVRequest& request, const std::shared_ptr<KVX_AYError>& error) {
    if (!error || error->domain() != "Error domain 20") return "";
    return request.streamErrorDescription();
}

// Where a redirect the request ended on points; "" for any other answer.
std::string unfollowedLocation(const KVX_DAVRequest& request, uint32_t status) {
    return status / 100 == 3 ? responseHeader(request, KVX_DAVLocationHeader) : "";
}

}  // namespace

std::string failureLine(const KVX_DAVRequest& request, bool hasUser) {
    std::string line = request.method() + " " + requestURL(request) + ": ";
    const uint32_t status = answeredStatus(request);
    const auto error = effectiveError(request);
    if (status != 0) {
        line += std::to_string(status);
        const std::string reason = reasonPhrase(request);
        if (!reason.empty()) line += " " + reason;
    }
    if (error) {
        line += status != 0 ? " (" : "";
        line += errorText(error) + ": " + errorSummary(error);
        const std::string detail = transferDetail(request, error);
        if (!detail.empty()) line += " [" + printable(detail) + "]";
        line += status != 0 ? ")" : "";
    }
    const std::string location = unfollowedLocation(request, status);
    if (!location.empty()) line += "; it points to " + printable(location);
    const std::string said = serverExplanation(request);
    if (!said.empty()) line += "; the server says \"" + printable(said) + "\"";
    if (status == 401 && !hasUser) line += "; give --user";
    return line;
}

Json failureJson(const KVX_DAVRequest& request) {
    Json json = Json::object();
    json.set("method", request.method());
    json.set("url", requestURL(request));
    const uint32_t status = answeredStatus(request);
    json.set("status", status);
    json.set("reason", status ? reasonPhrase(request) : "");
    const std::string location = unfollowedLocation(request, status);
    if (!location.empty()) json.set("location", location);
    const std::string said = serverExplanation(request);
    if (!said.empty()) json.set("explanation", said);
    if (auto error = effectiveError(request)) {
        json.set("domain", error->domain());
        json.set("code", error->code());
        json.set("message", errorSummary(error));
        const std::string detail = transferDetail(request, error);
        if (!detail.empty()) json.set("detail", detail);
    }
    return json;
}
