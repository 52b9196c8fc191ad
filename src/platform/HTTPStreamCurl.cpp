// libcurl at the seam: each thread's share, the multi handle of each run loop and mode,
// and the easy handle of each transfer. This is the only file that talks to curl, and the
// only one where curl's void* user data appears.
//
// The rules it keeps:
// - curl's sockets are file-descriptor watchers and its timer one run-loop timer, in the
//   scheduler's mode. A watcher changes only when curl's interest in its socket changes.
// - curl_multi_socket_action is never called from inside a curl callback (depth_ tells);
//   after each call the finished transfers are drained with curl_multi_info_read.
// - Callbacks only record. Events reach the streams' handlers once curl has returned.
// - A transfer given up while curl runs leaves the multi once curl has returned.
#include "platform/HTTPStreamCurl.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/Date.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

static_assert(KVX__kCurlRefusedRequest == CURLE_BAD_FUNCTION_ARGUMENT);
static_assert(KVX__kCurlBodyFailed == CURLE_READ_ERROR);
static_assert(KVX__kCurlAbandoned == CURLE_ABORTED_BY_CALLBACK);

// ---- Pure helpers

std::optional<double> KVX__timerIntervalForCurlTimeout(long timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    // 0 stays 0: a run-loop timer due now fires at the next pass; it is not a disarm.
    return static_cast<double>(timeoutMs) / 1000.0;
}

namespace {
constexpr int kLowWaterMin = 32 * 1024, kLowWaterMax = 256 * 1024;
constexpr int64_t kLowWaterRoom = 64 * 1024;  // a TLS record OpenSSL may hold, and more
constexpr double kLowWaterWindow = 0.002;     // seconds of the body a wake-up may wait for
constexpr double kPacingGuard = 0.02;         // seconds without an arrival that lower it again
constexpr int64_t kPacedDrain = 1 << 20;      // bytes read from a paced socket for one readiness
constexpr int kBufferReadPasses = 16;         // passes between reads of the socket's buffer size
constexpr int64_t kFilledAtOnce = 4 << 20;    // bytes sent on a connection for one readiness
constexpr int64_t kUploadBufferSize = 64 * 1024;  // curl's default: larger ones fall out of cache
}  // namespace

namespace {
// SO_RCVBUF or SO_SNDBUF as the kernel holds it; none when it cannot tell.
std::optional<int> socketBufferSize(curl_socket_t socket, int option) {
    int size = 0;
    socklen_t sizeLength = sizeof size;
    if (::getsockopt(socket, SOL_SOCKET, option, &size, &sizeLength) != 0) return std::nullopt;
    return size;
}
}  // namespace

int KVX__receiveLowWater(double bytesPerSecond, int64_t remaining, int receiveBuffer) {
    double wanted = std::min(bytesPerSecond * kLowWaterWindow, static_cast<double>(kLowWaterMax));
    wanted = std::min(wanted, static_cast<double>(remaining - kLowWaterRoom) / 2);
    // A mark the buffer could not hold four times over would make the kernel grow the buffer
    // and clamp the window to the mark: the sender would then wait on every read.
    wanted = std::min(wanted, static_cast<double>(receiveBuffer) / 4);
    if (!(wanted >= kLowWaterMin)) return 1;  // also for a rate that is not a number
    return static_cast<int>(std::bit_floor(static_cast<uint32_t>(wanted)));
}

// errno values that a failed send or receive on a connected socket can leave. curl keeps the
// errno of the last failed socket call for the whole transfer, so an ECONNREFUSED from one
// address of a host may still be there when a later send fails on another: not taken here.
static bool isTransmissionErrno(long e) {
    switch (e) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENOTCONN:
        return true;
    default:
        return false;
    }
}

KVX_StreamError KVX__streamErrorForCurlResult(int curlCode, long osErrno, bool requestSent, bool inTrailer) {
    const KVX_StreamError unparsable{KVX_StreamErrorDomainHTTP, KVX_StreamErrorUnparsableResponse};
    switch (curlCode) {
    case CURLE_OK:
        return {};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        // curl does not pass the resolver's own code on; every failed lookup reads "no such name".
        return {KVX_StreamErrorDomainNetDB, EAI_NONAME};
    case CURLE_COULDNT_CONNECT:
        if (osErrno > 0) return {KVX_StreamErrorDomainPOSIX, static_cast<int32_t>(osErrno)};
        break;
    case CURLE_OPERATION_TIMEDOUT:
        return {KVX_StreamErrorDomainPOSIX, ETIMEDOUT};
    case CURLE_WEIRD_SERVER_REPLY:
        return unparsable;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // After the request went out, this is an answer in no HTTP version curl accepts.
        if (requestSent) return unparsable;
        break;
    case CURLE_BAD_FUNCTION_ARGUMENT:
        // After the request went out, curl's header store refused a line of the answer: a
        // trailer line without a colon comes here without reaching the header callback.
        if (requestSent) return unparsable;
        break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        // A body cut short or a broken chunk is a failure of its own; only the trailer after
        // a complete body may be called unparsable.
        if (inTrailer) return unparsable;
        if (curlCode == CURLE_RECV_ERROR && isTransmissionErrno(osErrno))
            return {KVX_StreamErrorDomainPOSIX, static_cast<int32_t>(osErrno)};
        break;
    case CURLE_SEND_ERROR:
        if (isTransmissionErrno(osErrno)) return {KVX_StreamErrorDomainPOSIX, static_cast<int32_t>(osErrno)};
        break;
    default:
        break;
    }
    return {KVX_StreamErrorDomainCurl, curlCode};
}

namespace {

// Exceptions must not cross curl's C frames; any one fails the transfer.
template <class F, class R>
R guarded(F call, R onException) {
    try {
        return call();
    } catch (const std::exception& e) {
        KVX_Log("KVX_HTTPStream: exception in a transfer callback: %@", KVX_exceptionDescription(e));
    } catch (...) {
        KVX_Log("KVX_HTTPStream: unknown exception in a transfer callback");
    }
    return onException;
}

}  // namespace

// ---- Shares: curl's process-wide setup, and each thread's connections

namespace {

struct CurlGlobals {
    std::string systemCAFile;  // curl's built-in CA bundle: the system store
    dev_t systemCAFileDevice = 0;
    ino_t systemCAFileInode = 0;
    // curl's built-in CA directory holds the system store too. curl reads it beside
    // CURLOPT_CAINFO, a certificate at a time as a chain needs it, where a bundle is parsed whole.
    bool systemStoreInDirectory = false;

    // A CA file that is the system bundle itself adds nothing to the system store.
    bool isSystemBundle(const std::string& path) const {
        struct stat info {};
        return !systemCAFile.empty() && ::stat(path.c_str(), &info) == 0 && info.st_dev == systemCAFileDevice &&
               info.st_ino == systemCAFileInode;
    }
};

// Whether path is a directory of certificates hashed by subject (OpenSSL's "HASH.N" names),
// the form a CA directory is looked up in.
bool isHashedCADirectory(const char* path) {
    DIR* dir = opendir(path);
    if (!dir) return false;
    bool hashed = false;
    while (dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() >= 10 && name[8] == '.' &&
            std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            hashed = true;
            break;
        }
    }
    closedir(dir);
    return hashed;
}

// Made once, kept for the life of the process.
const CurlGlobals& curlGlobals() {
    static const CurlGlobals globals = [] {
        CurlGlobals g;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (CURL* probe = curl_easy_init()) {
            char* path = nullptr;
            struct stat info {};
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path && ::stat(path, &info) == 0) {
                g.systemCAFile = path;
                g.systemCAFileDevice = info.st_dev;
                g.systemCAFileInode = info.st_ino;
            }
            char* directory = nullptr;
            g.systemStoreInDirectory = curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory) == CURLE_OK &&
                                       directory && isHashedCADirectory(directory);
            curl_easy_cleanup(probe);
        }
        return g;
    }();
    return globals;
}

// The streams of one thread share one connection cache, DNS cache and TLS session cache, so
// sequential requests of a thread reuse one connection whatever multi handle runs them.
// Connections are not shared between threads: libcurl does not support sharing a connection
// cache between threads that run transfers at the same time. The locks are there for a
// closed stream destroyed in another thread.
struct ThreadShare {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ThreadShare*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<ThreadShare*>(self)->locks[data].unlock(); }

    ThreadShare() {
        curlGlobals();
        share = curl_share_init();
        KVX_ASSERT(share);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
};

// Frees the thread's share at its exit. A transfer still alive then keeps the share in use:
// it is left to the process, lock callbacks and all, rather than freed under that transfer.
struct ThreadShareHolder {
    static constexpr size_t kSpareHandles = 2;

    // A finished transfer's handle. Its options stay as they were (curl keeps them from one
    // transfer to the next), so the next transfer sets only those that differ between
    // transfers; one whose options cannot all be set back (CA files) was reset instead.
    struct Spare {
        CURL* handle;
        bool configured;
    };

    ThreadShare* share = new ThreadShare();
    // Easy handles of finished transfers, for the thread's next ones: making a handle and
    // freeing it costs more than setting its options again.
    std::vector<Spare> spareHandles;

    ~ThreadShareHolder() {
        for (Spare& spare : spareHandles) curl_easy_cleanup(spare.handle);  // they still use the share
        if (curl_share_cleanup(share->share) == CURLSHE_OK) delete share;
    }
};

ThreadShareHolder& threadShareHolder() {
    thread_local ThreadShareHolder holder;
    return holder;
}

CURLSH* threadShare() { return threadShareHolder().share->share; }

// configured: the handle holds the options that every transfer sets alike.
CURL* newEasyHandle(bool& configured) {
    auto& spares = threadShareHolder().spareHandles;
    configured = false;
    if (spares.empty()) return curl_easy_init();
    ThreadShareHolder::Spare spare = spares.back();
    spares.pop_back();
    configured = spare.configured;
    return spare.handle;
}

// A handle out of every multi, its transfer over. keepOptions: every option the transfer set
// beyond the common ones is one the next transfer sets again.
void recycleEasyHandle(CURL* handle, bool keepOptions) {
    auto& spares = threadShareHolder().spareHandles;
    if (spares.size() >= ThreadShareHolder::kSpareHandles) {
        curl_easy_cleanup(handle);
        return;
    }
    if (keepOptions) {
        // What points into the finished transfer goes; the next one sets its own.
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle, CURLOPT_PROXYHEADER, nullptr);
    } else {
        curl_easy_reset(handle);  // every option back to its default
    }
    spares.push_back({handle, keepOptions});
}

}  // namespace

// ---- The easy handle

struct KVX__HTTPTransfer::Easy {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* proxyHeaders = nullptr;
    CURLU* url = nullptr;
    // Cleared when the transfer is given up: the callbacks then refuse everything.
    KVX__HTTPTransferDelegate* delegate = nullptr;
    std::weak_ptr<KVX__HTTPTransferDelegate> delegateRef;
    KVX__HTTPScheduler* scheduler = nullptr;  // while in its multi
    std::vector<std::string> caFilesInContext;  // loaded into the TLS context beside CURLOPT_CAINFO
    bool setsCAFiles = false;                   // options a later transfer could not set back
    bool running = false;
    bool recvPaused = false, sendPaused = false, pauseChanged = false;
    bool connected = false, inTrailer = false, headRefused = false, bodyFailed = false;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
        curl_url_cleanup(url);
        curl_slist_free_all(headers);
        curl_slist_free_all(proxyHeaders);
    }
    long pauseMask() const { return (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0); }
};

// ---- The scheduler

class KVX__HTTPScheduler : public std::enable_shared_from_this<KVX__HTTPScheduler> {
public:
    using Easy = KVX__HTTPTransfer::Easy;

    KVX__HTTPScheduler(std::shared_ptr<KVX_RunLoop> loop, std::string mode);
    ~KVX__HTTPScheduler();

    bool inCurl() const { return depth_ > 0; }
    void add(Easy& easy);
    // Takes a stopped transfer's handle out of the multi, now or once curl has returned.
    void discard(std::unique_ptr<Easy> easy);
    void pauseChanged(Easy& easy);
    void requestDelivery(std::weak_ptr<KVX__HTTPTransferDelegate> delegate);
    // No stream holds it any more: its deliveries have no one to reach, and it leaves no
    // source in the loop. It stays ready for the thread's next stream.
    void idle();
    // From the callbacks: the transfer has something to deliver once curl returns.
    void touched(Easy& easy);

    // From curl's socket and timer callbacks; transfer: the one the socket's change is for.
    void updateSocket(CURL* transfer, curl_socket_t socket, int what);
    void updateTimer(long timeoutMs);
    // From curl's close-socket callback, before the descriptor goes: to every scheduler of the
    // thread, since any of them may have watched the connection.
    static void socketClosing(curl_socket_t socket);

private:
    struct Watch {
        std::shared_ptr<KVX_FileDescriptorWatcher> watcher;
        uint32_t events = 0;
        // A connection's socket, which curl closes through the close-socket callback: between
        // transfers its watcher is parked, not remade. Other sockets curl closes unannounced.
        bool parkable = false;
        CURL* transfer = nullptr;  // the transfer using the connection
        // Receive pacing: a fast body wakes the loop once per lowWater bytes, not per arrival
        // (each wake-up costs the sender too: on loopback its CPU wakes this thread).
        int lowWater = 1;
        int receiveBuffer = 0;  // SO_RCVBUF when last read
        int passesSinceBufferRead = kBufferReadPasses - 1;
        curl_off_t lastDownloaded = 0, drainedFrom = 0, drainedTo = 0;
        std::chrono::steady_clock::time_point lastPass;  // the last readiness it read on
        // Filled sending: what a body had sent before this readiness, and since.
        int sendBuffer = 0;  // SO_SNDBUF when last read
        curl_off_t filledFrom = 0, filledTo = 0;
    };
    void forget(curl_socket_t socket);
    // The watch of a connection's socket that a transfer uses, or none.
    Watch* connectionInTransfer(curl_socket_t socket);
    // After curl read from a connection: its low-water mark for the rate its body came at.
    // True when it is paced and holds more bytes: curl is then to read it again, up to
    // kPacedDrain bytes for one readiness (draining: a read again).
    bool paceReceiving(curl_socket_t socket, bool draining);
    void setLowWater(curl_socket_t socket, Watch& watch, int lowWater);
    void stopPacing(curl_socket_t socket, Watch& watch);
    // The connection serves transfer now (none between transfers): nothing of the last one's
    // pacing or filling stays.
    void handOver(curl_socket_t socket, Watch& watch, CURL* transfer);
    // After curl sent on a connection: true when its transfer sent more and the socket has
    // room for another buffer, up to kFilledAtOnce bytes for one readiness (filling: a send
    // again).
    bool fillSending(curl_socket_t socket, bool filling);
    void pacingGuardFired();

    template <class F>
    void callingCurl(F call) {
        ++depth_;
        call();
        --depth_;
    }
    void assertLoopThread() const {
#ifndef NDEBUG
        KVX_ASSERT(std::this_thread::get_id() == owner_);
#endif
    }
    void act(curl_socket_t socket, int flags);
    void curlTimerFired();
    void deliveryTimerFired();
    void afterCurl(bool deliverNow);
    void drainMessages();
    void finish(Easy& easy, CURLcode result);
    void removeNow(Easy& easy);
    // curl_easy_pause with the transfer's pauses. Unpausing hands curl's held-back bytes to
    // the callbacks at once; a refusal there fails the transfer, and only the result says so
    // (curl lists no message for it): the caller finishes the transfer with it.
    CURLcode applyPause(Easy& easy);
    void armDelivery();
    using Batch = std::vector<std::weak_ptr<KVX__HTTPTransferDelegate>>;
    // Delivers what pending holds; pending may fill again meanwhile (a handler ran the loop).
    void deliver(Batch& pending);

    std::shared_ptr<KVX_RunLoop> loop_;
    std::string mode_;
    std::thread::id owner_ = std::this_thread::get_id();
    CURLM* multi_ = nullptr;
    int depth_ = 0;  // > 0 while curl runs
    std::unordered_map<curl_socket_t, Watch> sockets_;
    KVX__HTTPScheduler* nextInThread_ = nullptr;
    std::shared_ptr<KVX_Timer> curlTimer_;
    uint64_t timerUpdates_ = 0;
    std::shared_ptr<KVX_Timer> deliveryTimer_;
    bool deliveryArmed_ = false;
    // Lowers a raised low-water mark that no arrival met for a while: the bytes that did
    // arrive are then read, and a sender that paused or slowed down is not waited for.
    std::shared_ptr<KVX_Timer> pacingGuard_;
    int pacedSockets_ = 0;  // watches with a raised low-water mark
    std::unordered_map<CURL*, Easy*> running_;
    std::vector<std::unique_ptr<Easy>> graveyard_;  // given up while curl ran
    std::vector<std::weak_ptr<KVX__HTTPTransferDelegate>> touched_, deliveries_;
};

namespace {

// -1 (on an exception) makes curl fail the multi's transfers.
int socketCallback(CURL* transfer, curl_socket_t socket, int what, void* clientp, void*) {
    return guarded([&] {
        static_cast<KVX__HTTPScheduler*>(clientp)->updateSocket(transfer, socket, what);
        return 0;
    }, -1);
}

// The thread's schedulers, newest first; trivially destructible, so that connections closed
// at the thread's exit still find it.
thread_local KVX__HTTPScheduler* threadSchedulers = nullptr;

int closeSocketCallback(void*, curl_socket_t socket) {
    guarded([&] {
        KVX__HTTPScheduler::socketClosing(socket);
        return 0;
    }, 0);
    return ::close(socket);
}

bool isNetworkSocket(curl_socket_t socket) {
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
           (domain == AF_INET || domain == AF_INET6);
}

int timerCallback(CURLM*, long timeoutMs, void* clientp) {
    return guarded([&] {
        static_cast<KVX__HTTPScheduler*>(clientp)->updateTimer(timeoutMs);
        return 0;
    }, -1);
}

}  // namespace

KVX__HTTPScheduler::KVX__HTTPScheduler(std::shared_ptr<KVX_RunLoop> loop, std::string mode)
    : loop_(std::move(loop)), mode_(std::move(mode)) {
    curlGlobals();
    multi_ = curl_multi_init();
    KVX_ASSERT(multi_);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, socketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, timerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    nextInThread_ = threadSchedulers;
    threadSchedulers = this;
}

KVX__HTTPScheduler::~KVX__HTTPScheduler() {
    assertLoopThread();  // its streams let go of it there: the list below is that thread's
    for (KVX__HTTPScheduler** link = &threadSchedulers; *link; link = &(*link)->nextInThread_) {
        if (*link == this) {
            *link = nextInThread_;
            break;
        }
    }
    // Transfers hold their scheduler while they run, so none is left in the multi here.
    for (auto& easy : graveyard_) curl_multi_remove_handle(multi_, easy->handle);
    graveyard_.clear();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
    for (auto& [socket, watch] : sockets_) watch.watcher->invalidate();
    if (curlTimer_) curlTimer_->invalidate();
    if (deliveryTimer_) deliveryTimer_->invalidate();
    if (pacingGuard_) pacingGuard_->invalidate();
}

void KVX__HTTPScheduler::add(Easy& easy) {
    assertLoopThread();
    KVX_ASSERT(!inCurl());  // a stream is never opened from inside a body stream's callbacks
    easy.scheduler = this;
    easy.running = true;
    running_.emplace(easy.handle, &easy);
    CURLMcode rc = CURLM_OK;
    // curl answers with a timer update (due at once) that starts the transfer.
    callingCurl([&] { rc = curl_multi_add_handle(multi_, easy.handle); });
    if (rc != CURLM_OK) {
        // Only for a handle already in a multi, or out of memory: end it as a failure.
        running_.erase(easy.handle);
        easy.running = false;
        easy.scheduler = nullptr;
        if (easy.delegate) easy.delegate->transferEnded({KVX_StreamErrorDomainCurl, CURLE_FAILED_INIT},
                                                        curl_multi_strerror(rc));
        requestDelivery(easy.delegateRef);
    }
}

void KVX__HTTPScheduler::discard(std::unique_ptr<Easy> easy) {
    assertLoopThread();
    easy->delegate = nullptr;
    if (inCurl()) {
        graveyard_.push_back(std::move(easy));
        return;
    }
    removeNow(*easy);
}

void KVX__HTTPScheduler::removeNow(Easy& easy) {
    running_.erase(easy.handle);
    for (auto& [socket, watch] : sockets_)
        if (watch.transfer == easy.handle) watch.transfer = nullptr;
    callingCurl([&] { curl_multi_remove_handle(multi_, easy.handle); });
    easy.running = false;
    easy.scheduler = nullptr;
}

void KVX__HTTPScheduler::pauseChanged(Easy& easy) {
    assertLoopThread();
    if (inCurl()) {
        easy.pauseChanged = true;  // applied once curl has returned
        return;
    }
    if (const CURLcode result = applyPause(easy); result != CURLE_OK) finish(easy, result);
    // Unpausing may hand over bytes curl held back; they are delivered at the next pass, not
    // from inside the stream call that resumed.
    if (!touched_.empty()) {
        deliveries_.insert(deliveries_.end(), touched_.begin(), touched_.end());
        touched_.clear();
        armDelivery();
    }
}

CURLcode KVX__HTTPScheduler::applyPause(Easy& easy) {
    easy.pauseChanged = false;
    long mask = easy.pauseMask();
    CURLcode result = CURLE_OK;
    callingCurl([&] { result = curl_easy_pause(easy.handle, static_cast<int>(mask)); });
    return result;
}

void KVX__HTTPScheduler::touched(Easy& easy) {
    // Consecutive callbacks mostly come from one transfer; a repeat further back only costs a
    // delivery that finds nothing.
    if (touched_.empty() || touched_.back().owner_before(easy.delegateRef) ||
        easy.delegateRef.owner_before(touched_.back()))
        touched_.push_back(easy.delegateRef);
}

void KVX__HTTPScheduler::requestDelivery(std::weak_ptr<KVX__HTTPTransferDelegate> delegate) {
    assertLoopThread();
    deliveries_.push_back(std::move(delegate));
    armDelivery();
}

void KVX__HTTPScheduler::idle() {
    deliveries_.clear();
    deliveryArmed_ = false;
    if (deliveryTimer_) deliveryTimer_->invalidate();
    deliveryTimer_.reset();
    // curl disarms its timer once its last transfer has left; this only makes sure.
    if (!inCurl() && running_.empty() && graveyard_.empty() && curlTimer_) curlTimer_->setParked(true);
    if (pacingGuard_ && pacedSockets_ == 0) pacingGuard_->setParked(true);
}

void KVX__HTTPScheduler::armDelivery() {
    if (deliveryTimer_ && deliveryTimer_->isValid()) {
        // Armed already, or firing now: re-armed from its own handler, the loop keeps it for
        // the next pass (a large body asks for a delivery at every pass).
        if (!deliveryArmed_) deliveryTimer_->setFireDate(KVX_Date::dateWithTimeIntervalSinceNow(0));
        deliveryArmed_ = true;
        return;
    }
    deliveryArmed_ = true;
    std::weak_ptr<KVX__HTTPScheduler> weak = weak_from_this();
    deliveryTimer_ = KVX_Timer::timerWithInterval(0, false, [weak](KVX_Timer&) {
        if (auto self = weak.lock()) self->deliveryTimerFired();
    });
    loop_->addSource(deliveryTimer_, mode_);
}

void KVX__HTTPScheduler::deliveryTimerFired() {
    auto self = shared_from_this();
    deliveryArmed_ = false;  // a delivery asked for from here re-arms this timer (or, in a nested run, another)
    deliver(deliveries_);
    if (!deliveryArmed_) deliveryTimer_.reset();  // not re-armed: the loop lets it go
}

// -- curl's sockets and timer

void KVX__HTTPScheduler::updateSocket(CURL* transfer, curl_socket_t socket, int what) {
    auto it = sockets_.find(socket);
    if (what == CURL_POLL_REMOVE) {
        if (it == sockets_.end()) return;
        // A connection curl keeps for the next transfer: its watcher waits, parked, and the
        // close-socket callback lets it go. Any other descriptor may be closed right after
        // this, and a closed one cannot be taken out of epoll.
        if (it->second.parkable) {
            handOver(socket, it->second, nullptr);  // the next response's first bytes wake the loop
            it->second.watcher->setParked(true);
        } else {
            it->second.watcher->invalidate();
            sockets_.erase(it);
        }
        return;
    }
    uint32_t events = ((what & CURL_POLL_IN) ? KVX_FileDescriptorWatcher::Readable : 0u) |
                      ((what & CURL_POLL_OUT) ? KVX_FileDescriptorWatcher::Writable : 0u);
    if (it != sockets_.end()) {
        if (it->second.transfer != transfer) handOver(socket, it->second, transfer);
        if (it->second.events != events) {
            it->second.events = events;
            it->second.watcher->setEvents(events);
        }
        it->second.watcher->setParked(false);
        return;
    }
    std::weak_ptr<KVX__HTTPScheduler> weak = weak_from_this();
    auto watcher = KVX_FileDescriptorWatcher::watcherWithDescriptor(
        socket, events, [weak, socket](KVX_FileDescriptorWatcher&, uint32_t ready) {
            auto self = weak.lock();
            if (!self) return;
            int flags = ((ready & KVX_FileDescriptorWatcher::Readable) ? CURL_CSELECT_IN : 0) |
                        ((ready & KVX_FileDescriptorWatcher::Writable) ? CURL_CSELECT_OUT : 0);
            self->act(socket, flags);
        });
    if (!watcher) return;
    loop_->addSource(watcher, mode_);
    Watch watch;
    watch.watcher = std::move(watcher);
    watch.events = events;
    watch.parkable = isNetworkSocket(socket);
    watch.transfer = transfer;
    sockets_.emplace(socket, std::move(watch));
}

void KVX__HTTPScheduler::socketClosing(curl_socket_t socket) {
    for (KVX__HTTPScheduler* scheduler = threadSchedulers; scheduler; scheduler = scheduler->nextInThread_)
        scheduler->forget(socket);
}

void KVX__HTTPScheduler::forget(curl_socket_t socket) {
    auto it = sockets_.find(socket);
    if (it == sockets_.end()) return;
    // Closing: nothing to set back, and the guard has nothing left to watch.
    if (it->second.lowWater > 1 && --pacedSockets_ == 0 && pacingGuard_) pacingGuard_->setParked(true);
    it->second.watcher->invalidate();
    sockets_.erase(it);
}

void KVX__HTTPScheduler::updateTimer(long timeoutMs) {
    ++timerUpdates_;
    std::optional<double> interval = KVX__timerIntervalForCurlTimeout(timeoutMs);
    // Disarmed, the timer is parked for the next transfer rather than made again for it.
    if (!interval) {
        if (curlTimer_) curlTimer_->setParked(true);
        return;
    }
    if (curlTimer_ && curlTimer_->isValid()) {
        curlTimer_->setFireDate(KVX_Date::dateWithTimeIntervalSinceNow(*interval));
        curlTimer_->setParked(false);
        return;
    }
    std::weak_ptr<KVX__HTTPScheduler> weak = weak_from_this();
    curlTimer_ = KVX_Timer::timerWithInterval(*interval, false, [weak](KVX_Timer&) {
        if (auto self = weak.lock()) self->curlTimerFired();
    });
    loop_->addSource(curlTimer_, mode_);
}

void KVX__HTTPScheduler::curlTimerFired() {
    auto self = shared_from_this();
    uint64_t updates = timerUpdates_;
    act(CURL_SOCKET_TIMEOUT, 0);
    // curl calls the timer callback only when its deadline changes. If it fired a little
    // early for curl and curl kept the deadline, this one-shot timer would be gone while
    // curl waits on it: ask curl for its deadline instead.
    if (timerUpdates_ == updates) {
        long timeoutMs = -1;
        curl_multi_timeout(multi_, &timeoutMs);
        updateTimer(timeoutMs);
    }
}

// -- Driving curl

void KVX__HTTPScheduler::act(curl_socket_t socket, int flags) {
    assertLoopThread();
    KVX_ASSERT(!inCurl());  // never from inside a curl callback
    auto self = shared_from_this();
    int stillRunning = 0;
    callingCurl([&] { curl_multi_socket_action(multi_, socket, flags, &stillRunning); });
    // curl stops after a TLS record once the socket holds less than its low-water mark, and
    // waiting for the mark again would cost a wake-up a record: a paced socket is read until
    // it is empty, its transfer pauses or ends, or kPacedDrain bytes came of it.
    if (flags & CURL_CSELECT_IN) {
        for (bool again = paceReceiving(socket, false); again; again = paceReceiving(socket, true))
            callingCurl([&] { curl_multi_socket_action(multi_, socket, CURL_CSELECT_IN, &stillRunning); });
    }
    // curl sends one buffer for each call, and a socket the peer reads slowly is writable
    // again only once a third of its buffer is free: woken for that, a body fills what is
    // free rather than sleeping again after each buffer.
    if (flags & CURL_CSELECT_OUT) {
        for (bool again = fillSending(socket, false); again; again = fillSending(socket, true))
            callingCurl([&] { curl_multi_socket_action(multi_, socket, CURL_CSELECT_OUT, &stillRunning); });
    }
    afterCurl(true);
}

// -- Fewer wake-ups for large bodies: paced receiving, filled sending

KVX__HTTPScheduler::Watch* KVX__HTTPScheduler::connectionInTransfer(curl_socket_t socket) {
    auto it = sockets_.find(socket);
    return it != sockets_.end() && it->second.parkable && it->second.transfer ? &it->second : nullptr;
}

bool KVX__HTTPScheduler::paceReceiving(curl_socket_t socket, bool draining) {
    Watch* found = connectionInTransfer(socket);
    if (!found) return false;
    Watch& watch = *found;
    curl_off_t length = -1, downloaded = 0;
    curl_easy_getinfo(watch.transfer, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(watch.transfer, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    // A small body (or one of unknown length) is never paced; the clock is not even read.
    if (length - downloaded < 2 * kLowWaterMin + kLowWaterRoom) {
        stopPacing(socket, watch);
        return false;
    }
    if (downloaded <= (draining ? watch.drainedTo : watch.lastDownloaded)) return false;  // paused
    if (!draining) {
        // The rate the body arrives at: what was read since the last readiness, over the
        // time since (reads of one readiness take what had arrived).
        auto now = std::chrono::steady_clock::now();
        if (watch.lastPass != std::chrono::steady_clock::time_point{}) {
            double seconds = std::chrono::duration<double>(now - watch.lastPass).count();
            double rate = static_cast<double>(downloaded - watch.lastDownloaded) / seconds;
            // The kernel grows the buffer as the body comes: read again, now and then, while
            // the buffer holds the mark down.
            if (KVX__receiveLowWater(rate, length - downloaded, INT_MAX) > watch.lowWater &&
                ++watch.passesSinceBufferRead >= kBufferReadPasses) {
                watch.passesSinceBufferRead = 0;
                if (auto size = socketBufferSize(socket, SO_RCVBUF)) watch.receiveBuffer = *size;
            }
            setLowWater(socket, watch, KVX__receiveLowWater(rate, length - downloaded, watch.receiveBuffer));
        }
        watch.lastPass = now;
        watch.lastDownloaded = downloaded;
        watch.drainedFrom = downloaded;
    }
    watch.drainedTo = downloaded;
    if (watch.lowWater == 1 || downloaded - watch.drainedFrom >= kPacedDrain) return false;
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && queued > 0;
}

bool KVX__HTTPScheduler::fillSending(curl_socket_t socket, bool filling) {
    Watch* found = connectionInTransfer(socket);
    if (!found) return false;
    Watch& watch = *found;
    curl_off_t uploaded = 0, length = -1;
    curl_easy_getinfo(watch.transfer, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // No body went out (a request without one, a paused body, a full socket), or all of it did.
    if (uploaded == watch.filledTo) return false;
    if (!filling) watch.filledFrom = watch.filledTo;
    watch.filledTo = uploaded;
    curl_easy_getinfo(watch.transfer, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &length);
    if (uploaded == length || uploaded - watch.filledFrom >= kFilledAtOnce) return false;
    if (!filling)
        if (auto size = socketBufferSize(socket, SO_SNDBUF)) watch.sendBuffer = *size;
    // What the socket holds against its buffer, which also holds each packet's overhead.
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 &&
           static_cast<int64_t>(queued) + kUploadBufferSize <= int64_t{watch.sendBuffer} * 3 / 4;
}

void KVX__HTTPScheduler::handOver(curl_socket_t socket, Watch& watch, CURL* transfer) {
    stopPacing(socket, watch);
    watch.transfer = transfer;
    watch.filledFrom = watch.filledTo = 0;
}

void KVX__HTTPScheduler::stopPacing(curl_socket_t socket, Watch& watch) {
    setLowWater(socket, watch, 1);
    watch.lastPass = {};
    watch.lastDownloaded = watch.drainedFrom = watch.drainedTo = 0;
}

void KVX__HTTPScheduler::setLowWater(curl_socket_t socket, Watch& watch, int lowWater) {
    if (watch.lowWater == lowWater) return;
    // Lowered, the kernel reports the socket readable at once if it holds that much.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) != 0) lowWater = 1;
    if ((watch.lowWater > 1) != (lowWater > 1)) pacedSockets_ += lowWater > 1 ? 1 : -1;
    watch.lowWater = lowWater;
    if (lowWater == 1) {
        if (pacedSockets_ == 0 && pacingGuard_) pacingGuard_->setParked(true);
        return;
    }
    auto due = KVX_Date::dateWithTimeIntervalSinceNow(kPacingGuard);
    if (pacingGuard_ && pacingGuard_->isValid()) {
        if (pacingGuard_->isParked()) {
            pacingGuard_->setFireDate(due);
            pacingGuard_->setParked(false);
        }
        return;
    }
    std::weak_ptr<KVX__HTTPScheduler> weak = weak_from_this();
    pacingGuard_ = KVX_Timer::timerWithInterval(kPacingGuard, false, [weak](KVX_Timer&) {
        if (auto self = weak.lock()) self->pacingGuardFired();
    });
    loop_->addSource(pacingGuard_, mode_);
}

void KVX__HTTPScheduler::pacingGuardFired() {
    auto self = shared_from_this();
    auto now = std::chrono::steady_clock::now();
    auto guard = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kPacingGuard));
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [socket, watch] : sockets_) {
        if (watch.lowWater == 1) continue;
        if (now - watch.lastPass >= guard) {
            stopPacing(socket, watch);
        } else if (!next || watch.lastPass + guard < *next) {
            next = watch.lastPass + guard;
        }
    }
    if (next) {
        pacingGuard_->setFireDate(KVX_Date::dateWithTimeIntervalSinceNow(
            std::chrono::duration<double>(*next - now).count()));
        pacingGuard_->setParked(false);
    } else {
        pacingGuard_->setParked(true);
    }
}

void KVX__HTTPScheduler::afterCurl(bool deliverNow) {
    for (auto& easy : std::exchange(graveyard_, {})) removeNow(*easy);
    std::vector<std::pair<Easy*, CURLcode>> failed;  // finished after the walk, which it would upset
    for (auto& [handle, easy] : running_)
        if (easy->pauseChanged)
            if (const CURLcode result = applyPause(*easy); result != CURLE_OK) failed.emplace_back(easy, result);
    for (auto& [easy, result] : failed) finish(*easy, result);
    drainMessages();
    if (deliverNow) deliver(touched_);
}

void KVX__HTTPScheduler::drainMessages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Copied out: the message does not survive curl_multi_remove_handle.
        CURL* handle = message->easy_handle;
        CURLcode result = message->data.result;
        auto it = running_.find(handle);
        if (it != running_.end()) finish(*it->second, result);
    }
}

void KVX__HTTPScheduler::finish(Easy& easy, CURLcode result) {
    KVX_StreamError error;
    std::string text;
    if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_OS_ERRNO, &osErrno);
        if (easy.headRefused)
            error = {KVX_StreamErrorDomainHTTP, KVX_StreamErrorUnparsableResponse};
        else if (easy.bodyFailed)
            error = {KVX_StreamErrorDomainCurl, CURLE_READ_ERROR};
        else
            error = KVX__streamErrorForCurlResult(result, osErrno, easy.connected, easy.inTrailer);
        text = easy.errorText[0] ? easy.errorText : curl_easy_strerror(result);
    }
    // The connection is back in the shared pool already (or closed); the handle goes back to
    // the thread, so a finished stream holds nothing of curl. One that saw a failure is freed
    // instead: curl keeps a socket call's errno in the handle and would report it again.
    removeNow(easy);
    long osErrno = 0;
    curl_easy_getinfo(easy.handle, CURLINFO_OS_ERRNO, &osErrno);
    if (result == CURLE_OK && osErrno == 0)
        recycleEasyHandle(std::exchange(easy.handle, nullptr), !easy.setsCAFiles);
    else
        curl_easy_cleanup(std::exchange(easy.handle, nullptr));
    if (auto* delegate = std::exchange(easy.delegate, nullptr)) {
        touched(easy);
        delegate->transferEnded(error, text);  // easy may be gone after this
    }
}

void KVX__HTTPScheduler::deliver(Batch& pending) {
    Batch batch;
    batch.swap(pending);
    for (auto& weak : batch)
        if (auto delegate = weak.lock()) delegate->transferDeliverEvents();
    // The storage goes back for the next batch, unless a nested delivery started one.
    batch.clear();
    if (pending.empty()) pending.swap(batch);
}

// ---- The registry: one scheduler per loop and mode, in the loop's thread

std::shared_ptr<KVX__HTTPScheduler> KVX__HTTPSchedulerForRunLoop(const std::shared_ptr<KVX_RunLoop>& loop,
                                                                 const std::string& mode) {
    struct Entry {
        const KVX_RunLoop* loop;
        std::string mode;
        std::weak_ptr<KVX__HTTPScheduler> scheduler;
        std::weak_ptr<KVX__HTTPScheduler> users;  // what its streams hold
    };
    thread_local std::vector<Entry> registry;
    // The last scheduler used stays while the thread lives: sequential streams would otherwise
    // make and tear down a multi handle (and its wake-up socket pair) each. When its last
    // stream lets go of it, it goes idle and takes its sources out of the loop.
    thread_local std::shared_ptr<KVX__HTTPScheduler> lastUsed;
    std::erase_if(registry, [](const Entry& e) { return e.scheduler.expired(); });
    auto entry = std::find_if(registry.begin(), registry.end(),
                              [&](const Entry& e) { return e.loop == loop.get() && e.mode == mode; });
    if (entry != registry.end())
        if (auto users = entry->users.lock()) return users;
    std::shared_ptr<KVX__HTTPScheduler> scheduler;
    if (entry != registry.end()) scheduler = entry->scheduler.lock();
    if (!scheduler) {
        scheduler = std::make_shared<KVX__HTTPScheduler>(loop, mode);
        entry = registry.insert(registry.end(), {loop.get(), mode, scheduler, {}});
    }
    lastUsed = scheduler;
    std::shared_ptr<KVX__HTTPScheduler> users(scheduler.get(),
                                              [scheduler](KVX__HTTPScheduler*) { scheduler->idle(); });
    entry->users = users;
    return users;
}

void KVX__HTTPSchedulerRequestDelivery(KVX__HTTPScheduler& scheduler,
                                       std::weak_ptr<KVX__HTTPTransferDelegate> delegate) {
    scheduler.requestDelivery(std::move(delegate));
}

// ---- The transfer's callbacks

namespace {

using Easy = KVX__HTTPTransfer::Easy;
using Delegate = KVX__HTTPTransferDelegate;

size_t headerCallback(char* buffer, size_t size, size_t count, void* userdata) {
    auto& easy = *static_cast<Easy*>(userdata);
    size_t length = size * count;
    return guarded([&]() -> size_t {
        if (!easy.delegate) return 0;
        switch (easy.delegate->transferHeaderLine(std::string_view(buffer, length))) {
        case Delegate::HeaderVerdict::Take:
            break;
        case Delegate::HeaderVerdict::TakeTrailer:
            easy.inTrailer = true;
            break;
        case Delegate::HeaderVerdict::Refuse:
            easy.headRefused = true;
            return 0;  // anything but length fails the transfer
        }
        easy.scheduler->touched(easy);
        return length;
    }, size_t{0});
}

size_t writeCallback(char* buffer, size_t size, size_t count, void* userdata) {
    auto& easy = *static_cast<Easy*>(userdata);
    size_t length = size * count;
    return guarded([&]() -> size_t {
        if (!easy.delegate) return 0;
        switch (easy.delegate->transferReceived(buffer, length)) {
        case Delegate::ReceiveVerdict::Pause:
            // curl keeps these bytes and hands them over again once unpaused.
            easy.recvPaused = true;
            return CURL_WRITEFUNC_PAUSE;
        case Delegate::ReceiveVerdict::Refuse:
            return size_t{0};  // fewer than given: curl fails the transfer (CURLE_WRITE_ERROR)
        case Delegate::ReceiveVerdict::Take:
            break;
        }
        easy.scheduler->touched(easy);
        return length;
    }, size_t{0});
}

size_t readCallback(char* buffer, size_t size, size_t count, void* userdata) {
    auto& easy = *static_cast<Easy*>(userdata);
    return guarded([&]() -> size_t {
        if (!easy.delegate) return CURL_READFUNC_ABORT;
        ssize_t n = easy.delegate->transferPullBody(buffer, size * count);
        if (n == Delegate::kPullPause) {
            easy.sendPaused = true;
            return CURL_READFUNC_PAUSE;
        }
        if (n < 0) {
            easy.bodyFailed = true;
            return CURL_READFUNC_ABORT;
        }
        return static_cast<size_t>(n);
    }, size_t{CURL_READFUNC_ABORT});
}

// curl rewinds the body to send it again on a new connection after a reused one died.
int seekCallback(void* userdata, curl_off_t offset, int origin) {
    auto& easy = *static_cast<Easy*>(userdata);
    return guarded([&]() -> int {
        if (offset == 0 && origin == SEEK_SET && easy.delegate && easy.delegate->transferRewindBody())
            return CURL_SEEKFUNC_OK;
        return CURL_SEEKFUNC_CANTSEEK;
    }, CURL_SEEKFUNC_FAIL);
}

int prereqCallback(void* userdata, char*, char*, int, int) {
    auto& easy = *static_cast<Easy*>(userdata);
    return guarded([&]() -> int {
        if (!easy.delegate) return CURL_PREREQFUNC_ABORT;
        easy.connected = true;
        easy.delegate->transferConnected();
        easy.scheduler->touched(easy);
        return CURL_PREREQFUNC_OK;
    }, CURL_PREREQFUNC_ABORT);
}

// The certificates and CRLs of one PEM file, parsed once per process and again when the file
// changes: OpenSSL takes some 20 ms to parse the system bundle (144 certificates), which every
// TLS connection made with a CA file used to pay.
class ParsedCAFile {
public:
    ~ParsedCAFile() {
        for (X509* certificate : certificates_) X509_free(certificate);
        for (X509_CRL* crl : crls_) X509_CRL_free(crl);
    }
    // None when the file cannot be read or holds nothing usable.
    static std::shared_ptr<const ParsedCAFile> load(const std::string& path, const struct stat& info) {
        BIO* bio = BIO_new_file(path.c_str(), "r");
        if (!bio) return nullptr;
        STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!items) return nullptr;
        auto parsed = std::make_shared<ParsedCAFile>();
        parsed->info_ = info;
        for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
            X509_INFO* item = sk_X509_INFO_value(items, i);
            if (item->x509 && X509_up_ref(item->x509)) parsed->certificates_.push_back(item->x509);
            if (item->crl && X509_CRL_up_ref(item->crl)) parsed->crls_.push_back(item->crl);
        }
        sk_X509_INFO_pop_free(items, X509_INFO_free);
        if (parsed->certificates_.empty() && parsed->crls_.empty()) return nullptr;
        return parsed;
    }
    bool describes(const struct stat& info) const {
        return info.st_dev == info_.st_dev && info.st_ino == info_.st_ino && info.st_size == info_.st_size &&
               info.st_mtim.tv_sec == info_.st_mtim.tv_sec && info.st_mtim.tv_nsec == info_.st_mtim.tv_nsec;
    }
    void addTo(X509_STORE* store) const {
        for (X509* certificate : certificates_) X509_STORE_add_cert(store, certificate);
        for (X509_CRL* crl : crls_) X509_STORE_add_crl(store, crl);
    }

private:
    struct stat info_ {};
    std::vector<X509*> certificates_;
    std::vector<X509_CRL*> crls_;
};

// The parsed file for path, from the cache while the file is unchanged. None when unreadable.
std::shared_ptr<const ParsedCAFile> parsedCAFile(const std::string& path) {
    static std::mutex mutex;
    static auto* cache = new std::map<std::string, std::shared_ptr<const ParsedCAFile>>();  // lives to exit
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = cache->find(path);
        if (it != cache->end() && it->second->describes(info)) return it->second;
    }
    // Parsed outside the lock: two first connections may both parse, the last one stays.
    auto parsed = ParsedCAFile::load(path, info);
    std::lock_guard lock(mutex);
    if (parsed) (*cache)[path] = parsed;
    else cache->erase(path);
    return parsed;
}

// The context of a TLS connection made with CA files, before its handshake. CURLOPT_CAINFO took
// the place of the system bundle; it goes back in here (unless curl's CA directory holds the
// system store), with the other extra files, so extra files add to the system store.
//
// OpenSSL's read-ahead stays off, although it would save a read per record: curl asks
// SSL_pending whether to read again, which does not count whole records read ahead, so the
// last records of a body would wait in OpenSSL's buffer for the next socket event (in tests,
// until the server closed the idle connection 5 s later).
CURLcode sslContextCallback(CURL*, void* sslContext, void* userdata) {
    auto& easy = *static_cast<Easy*>(userdata);
    return guarded([&] {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        for (const auto& file : easy.caFilesInContext) {
            if (auto parsed = parsedCAFile(file)) parsed->addTo(store);
            else KVX_Log("KVX_HTTPStream: cannot load CA certificates from %@", file);
        }
        ERR_clear_error();  // additions of certificates the store held already
        return CURLE_OK;
    }, CURLE_SSL_CACERT_BADFILE);
}

// The URL curl gets, parsed once here (given as text, curl would parse it again): no user
// information (curl would send it as Basic credentials) and no fragment; the path as written,
// dot segments and escapes kept. None when curl refuses it.
CURLU* parsedCurlURL(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return nullptr;
    bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT})
        if (ok) ok = curl_url_set(url, part, nullptr, 0) == CURLUE_OK;
    if (!ok) {
        curl_url_cleanup(url);
        return nullptr;
    }
    return url;
}

// "scheme://authority" of a URL whose rest is a path and a non-empty query or none, without
// escapes: the part that sequential requests to one server share. Empty for any other URL
// (user information, a fragment, an empty query, or escapes, which curl would write in lower
// case if given the path or query alone), which curl parses whole.
std::string_view plainOrigin(std::string_view text) {
    const size_t authority = text.find("://");
    if (authority == std::string_view::npos) return {};
    const size_t path = text.find('/', authority + 3);
    if (path == std::string_view::npos) return {};
    const std::string_view origin = text.substr(0, path);
    if (origin.find_first_of("@?#") != std::string_view::npos ||
        text.find_first_of("#%", path) != std::string_view::npos || text.ends_with('?'))
        return {};
    return origin;
}

// The last origin a thread's transfers went to, parsed, without path and query.
struct OriginTemplate {
    std::string origin;
    CURLU* url = nullptr;
    ~OriginTemplate() { curl_url_cleanup(url); }
};

// As parsedCurlURL, but a URL on the thread's last origin is that origin's parsed URL with
// the path and query set: a whole parse costs more than the rest of setting up the transfer.
CURLU* curlURL(const std::string& text) {
    thread_local OriginTemplate last;
    const std::string_view origin = plainOrigin(text);
    if (!origin.empty() && last.url && origin == last.origin) {
        CURLU* url = curl_url_dup(last.url);
        if (!url) return nullptr;
        const size_t query = text.find('?', origin.size());
        const std::string path = text.substr(origin.size(), query - origin.size());
        bool ok = curl_url_set(url, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
        if (ok && query != std::string::npos) ok = curl_url_set(url, CURLUPART_QUERY, text.c_str() + query + 1, 0) == CURLUE_OK;
        if (!ok) {
            curl_url_cleanup(url);
            return nullptr;
        }
        return url;
    }
    CURLU* url = parsedCurlURL(text);
    if (url && !origin.empty()) {
        if (CURLU* copy = curl_url_dup(url)) {
            if (curl_url_set(copy, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK) {
                curl_url_cleanup(last.url);
                last.url = copy;
                last.origin = std::string(origin);
            } else {
                curl_url_cleanup(copy);
            }
        }
    }
    return url;
}

curl_slist* slistOf(const std::vector<std::string>& lines, bool& ok) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            ok = false;
            break;
        }
        list = grown;
    }
    return list;
}

}  // namespace

std::string KVX__curlURLParts(const std::string& text) {
    CURLU* url = curlURL(text);
    if (!url) return "refused";
    std::string parts;
    const std::pair<CURLUPart, const char*> names[] = {
        {CURLUPART_URL, "url"},   {CURLUPART_SCHEME, "scheme"}, {CURLUPART_USER, "user"},
        {CURLUPART_PASSWORD, "password"}, {CURLUPART_HOST, "host"}, {CURLUPART_PORT, "port"},
        {CURLUPART_PATH, "path"}, {CURLUPART_QUERY, "query"},   {CURLUPART_FRAGMENT, "fragment"}};
    for (const auto& [part, name] : names) {
        char* value = nullptr;
        const bool present = curl_url_get(url, part, &value, 0) == CURLUE_OK && value;
        parts += std::string(parts.empty() ? "" : " ") + name + "=" + (present ? value : "-");
        curl_free(value);
    }
    curl_url_cleanup(url);
    return parts;
}

// ---- KVX__HTTPTransfer

std::unique_ptr<KVX__HTTPTransfer> KVX__HTTPTransfer::transferWithRequest(const KVX__HTTPTransferRequest& request,
                                                                         KVX__HTTPTransferDelegate& delegate,
                                                                         KVX_StreamError& error) {
    const CurlGlobals& globals = curlGlobals();
    auto easy = std::make_unique<Easy>();
    easy->delegate = &delegate;
    easy->url = curlURL(request.url);
    if (!easy->url) {
        error = {KVX_StreamErrorDomainCurl, CURLE_URL_MALFORMAT};
        return nullptr;
    }
    bool configured = false;
    easy->handle = newEasyHandle(configured);
    if (!easy->handle) {
        error = {KVX_StreamErrorDomainCurl, CURLE_FAILED_INIT};
        return nullptr;
    }
    CURL* h = easy->handle;
    void* self = easy.get();
    bool listsOK = true;
    easy->headers = slistOf(request.headerLines, listsOK);
    easy->proxyHeaders = slistOf(request.proxyHeaderLines, listsOK);

    // Each option is checked; the first refusal names itself in the error.
    CURLcode rc = listsOK ? CURLE_OK : CURLE_OUT_OF_MEMORY;
#define KVX__SET(option, value) \
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value)
    // What every transfer sets alike: once per handle, which keeps them from one transfer to
    // the next.
    if (!configured) {
        KVX__SET(CURLOPT_SHARE, threadShare());
        KVX__SET(CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM around name lookups
        KVX__SET(CURLOPT_PATH_AS_IS, 1L);
        KVX__SET(CURLOPT_PROTOCOLS_STR, "http,https");
        KVX__SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Our messages are HTTP/1.1; it also keeps a shared connection to one transfer at a
        // time, which is all curl supports across threads.
        KVX__SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        KVX__SET(CURLOPT_SSL_VERIFYPEER, 1L);
        KVX__SET(CURLOPT_SSL_VERIFYHOST, 2L);
        KVX__SET(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        KVX__SET(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        KVX__SET(CURLOPT_TCP_NODELAY, 1L);  // a request goes out at once, not after the last one's ACK
        // curl's largest receive buffer: a large body comes in a few thousand reads per GiB,
        // not tens of thousands; a small one still takes one.
        KVX__SET(CURLOPT_BUFFERSIZE, 512L * 1024);
        KVX__SET(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBufferSize));
        KVX__SET(CURLOPT_HEADERFUNCTION, headerCallback);
        KVX__SET(CURLOPT_WRITEFUNCTION, writeCallback);
        KVX__SET(CURLOPT_PREREQFUNCTION, prereqCallback);
        // Called only for a body (CURLOPT_UPLOAD); the transfer's delegate says when there is none.
        KVX__SET(CURLOPT_READFUNCTION, readCallback);
        KVX__SET(CURLOPT_SEEKFUNCTION, seekCallback);
        // Parked socket watchers go before their connection's descriptor does.
        KVX__SET(CURLOPT_CLOSESOCKETFUNCTION, closeSocketCallback);
        KVX__SET(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        // An empty exception list keeps curl from reading no_proxy itself.
        KVX__SET(CURLOPT_NOPROXY, "");
    }
    // What differs between transfers: every one of these is set each time.
    KVX__SET(CURLOPT_CURLU, easy->url);
    KVX__SET(CURLOPT_FORBID_REUSE, request.persistent ? 0L : 1L);
    KVX__SET(CURLOPT_ERRORBUFFER, easy->errorText);
    KVX__SET(CURLOPT_HEADERDATA, self);
    KVX__SET(CURLOPT_WRITEDATA, self);
    KVX__SET(CURLOPT_PREREQDATA, self);
    KVX__SET(CURLOPT_READDATA, self);
    KVX__SET(CURLOPT_SEEKDATA, self);
    // UPLOAD before NOBODY: each sets curl's method, and NOBODY 0 leaves an upload's alone.
    KVX__SET(CURLOPT_UPLOAD, request.hasBody ? 1L : 0L);
    KVX__SET(CURLOPT_NOBODY, !request.hasBody && request.method == "HEAD" ? 1L : 0L);  // a custom "HEAD" would wait for a body
    const bool customMethod = request.hasBody || (request.method != "GET" && request.method != "HEAD");
    KVX__SET(CURLOPT_CUSTOMREQUEST, customMethod ? request.method.c_str() : nullptr);
    KVX__SET(CURLOPT_INFILESIZE_LARGE,
             static_cast<curl_off_t>(request.hasBody && request.bodyLength ? *request.bodyLength : -1));
    KVX__SET(CURLOPT_HTTPHEADER, easy->headers);
    KVX__SET(CURLOPT_PROXYHEADER, easy->proxyHeaders);

    // Always set: an empty proxy keeps curl from reading http_proxy and friends itself. The
    // route was chosen by the caller.
    KVX__SET(CURLOPT_PROXY, request.proxyURL.c_str());
    KVX__SET(CURLOPT_HTTPPROXYTUNNEL, request.tunnel ? 1L : 0L);

    // The system bundle among the extra files (SSL_CERT_FILE names it, often) is trusted anyway.
    std::vector<const std::string*> caFiles;
    for (const auto& file : request.caFiles)
        if (!globals.isSystemBundle(file)) caFiles.push_back(&file);
    if (!caFiles.empty()) {
        // No value brings curl's default CA file back, so the handle is reset once it is done.
        easy->setsCAFiles = true;
        // The first extra file is curl's CA file, which also keeps connections and TLS
        // sessions verified with it apart from those verified without it.
        KVX__SET(CURLOPT_CAINFO, caFiles.front()->c_str());
        KVX__SET(CURLOPT_PROXY_CAINFO, caFiles.front()->c_str());
        // The store may be changed below, and a CA file replaced since is read again: curl
        // must not keep a store for other transfers.
        KVX__SET(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        if (!globals.systemCAFile.empty() && !globals.systemStoreInDirectory)
            easy->caFilesInContext.push_back(globals.systemCAFile);
        for (auto file = caFiles.begin() + 1; file != caFiles.end(); ++file) easy->caFilesInContext.push_back(**file);
        if (!easy->caFilesInContext.empty()) {
            KVX__SET(CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
            KVX__SET(CURLOPT_SSL_CTX_DATA, self);
        }
    }
#undef KVX__SET

    if (rc != CURLE_OK) {
        KVX_Log("KVX_HTTPStream: curl refused the transfer: %s", curl_easy_strerror(rc));
        error = {KVX_StreamErrorDomainCurl, rc};
        return nullptr;
    }
    std::unique_ptr<KVX__HTTPTransfer> transfer(new KVX__HTTPTransfer());
    transfer->easy_ = std::move(easy);
    return transfer;
}

KVX__HTTPTransfer::~KVX__HTTPTransfer() { stop(); }

void KVX__HTTPTransfer::start(std::shared_ptr<KVX__HTTPScheduler> scheduler,
                              std::weak_ptr<KVX__HTTPTransferDelegate> delegate) {
    if (!easy_ || !easy_->handle || easy_->running) return;
    scheduler_ = std::move(scheduler);
    easy_->delegateRef = std::move(delegate);
    scheduler_->add(*easy_);
}

bool KVX__HTTPTransfer::isRunning() const { return easy_ && easy_->running; }

void KVX__HTTPTransfer::stop() {
    if (easy_ && easy_->running) scheduler_->discard(std::move(easy_));
    easy_.reset();
    scheduler_.reset();
}

void KVX__HTTPTransfer::resumeReceiving() {
    if (!isRunning() || !easy_->recvPaused) return;
    easy_->recvPaused = false;
    scheduler_->pauseChanged(*easy_);
}

void KVX__HTTPTransfer::resumeSending() {
    if (!isRunning() || !easy_->sendPaused) return;
    easy_->sendPaused = false;
    scheduler_->pauseChanged(*easy_);
}
