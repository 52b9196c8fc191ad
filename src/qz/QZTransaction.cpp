#include "qz/QZTransaction.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <unordered_set>

#include "async/AYError.h"
#include "async/AYOperation.h"
#include "async/AYProxy.h"
#include "async/ThreadSafeMutableDictionary.h"
#include "dav/DAVErrors.h"
#include "platform/Log.h"
#include "platform/Notification.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/URLUtilities.h"
#include "platform/UserDefaults.h"
#include "qz/QZRequestData.h"
#include "qz/QZServiceSettings.h"

// ---- Listeners ----
//
// Each thread that creates asynchronous transactions with a delegate gets one message port,
// scheduled in its run loop for the common modes while at least one of its transactions
// listens. A transaction's listener is a registration on that port: attaching and detaching
// it is what adding the transaction's own port to the loop and removing it would be, without
// a descriptor per transaction (thousands may be pending in one thread).

namespace {

class ListenerHub;

}  // namespace

class KVX__QZListener : public KVX_Object {
public:
    std::weak_ptr<KVX_QZTransaction> transaction;
    std::weak_ptr<ListenerHub> hub;  // the thread owns its hub; a listener must not keep it past the thread
    std::atomic<bool> attached{false};

    // In any thread: detaches only in the hub's own thread, as a port leaves only its own loop.
    void detachInCallingThread();
    bool inHubThread() const;
    // In any thread; false when the message could not be queued (the thread has gone).
    bool send(const std::shared_ptr<KVX__QZListener>& self);
};

namespace {

class ListenerHub : public std::enable_shared_from_this<ListenerHub> {
public:
    static std::shared_ptr<ListenerHub> current() {
        thread_local std::shared_ptr<ListenerHub> hub;
        if (!hub) {
            hub = std::make_shared<ListenerHub>();
            hub->thread_ = KVX_Thread::currentThread();
            hub->loop_ = KVX_RunLoop::currentRunLoop();
            hub->port_ = KVX_MessagePort::port();
            hub->port_->setHandler([weak = std::weak_ptr<ListenerHub>(hub)](KVX_PortMessage& message) {
                if (auto self = weak.lock()) self->deliver(message);
            });
        }
        return hub;
    }

    ~ListenerHub() {
        // The thread is going away: senders fail from now on, so their transactions leave the
        // tracker instead of waiting for a loop that will never run.
        if (port_) port_->invalidate();
    }

    // In the hub's thread.
    void attach(KVX__QZListener& listener) {
        if (listener.attached.exchange(true)) return;
        if (attachedCount_++ == 0) loop_->addSource(port_, KVX_RunLoopCommonModes);
    }
    // In the hub's thread; false when it was not attached.
    bool detach(KVX__QZListener& listener) {
        if (!listener.attached.exchange(false)) return false;
        if (--attachedCount_ == 0) loop_->removeSource(port_, KVX_RunLoopCommonModes);
        return true;
    }
    bool isHubThread() const { return thread_ && thread_->isCurrentThread(); }

    // Any thread; false when the message could not be queued.
    bool send(const std::shared_ptr<KVX__QZListener>& listener) {
        KVX_PortMessage message;
        message.components.emplace_back(listener);
        return port_->send(std::move(message));
    }

private:
    void deliver(KVX_PortMessage& message) {
        if (message.components.empty()) return;
        auto listener = message.components.front().objectAs<KVX__QZListener>();
        // A listener detached meanwhile is a port taken off the loop: its message is never handled.
        if (!listener || !listener->attached) return;
        if (auto transaction = listener->transaction.lock())
            transaction->handlePortMessage();
        else
            detach(*listener);  // aborted elsewhere and released since: nobody is left to tell
    }

    std::shared_ptr<KVX_Thread> thread_;
    std::shared_ptr<KVX_RunLoop> loop_;
    std::shared_ptr<KVX_MessagePort> port_;
    size_t attachedCount_ = 0;  // only the hub's thread touches it
};

// ---- Process-wide state ----

struct Tracker {
    std::shared_ptr<KVX_ThreadSafeMutableDictionary> transactions =
        KVX_ThreadSafeMutableDictionary::dictionaryWithCapacity(10);
    std::mutex counterLock;
    int32_t idCounter = 1;
};

Tracker& tracker() {
    static Tracker* t = new Tracker;  // never destroyed: worker threads may still end transactions at exit
    return *t;
}

bool isUploadMethod(const std::string& method) {
    return method == "PUT" || method == "PROPPATCH" || method == "POST" || method == "QZCREATE";
}

// errno names of the network failures; looked up by name so the numbers are this system's.
bool isNetworkErrno(int64_t code) {
    static const std::unordered_set<int64_t> codes = {
        ENOTSOCK,   EDESTADDRREQ, EMSGSIZE,   EPROTOTYPE,    ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT,
        ENOTSUP,    EOPNOTSUPP,   EAFNOSUPPORT, EADDRINUSE,  EADDRNOTAVAIL, ENETDOWN,      ENETUNREACH,
        ENETRESET,  ECONNABORTED, ECONNRESET, ENOBUFS,       EISCONN,     ENOTCONN,        ESHUTDOWN,
        ETOOMANYREFS, ETIMEDOUT,  ECONNREFUSED, EHOSTDOWN,   EHOSTUNREACH,
    };
    return codes.count(code) != 0;
}

template <class F>
void ignoringExceptions(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

void KVX__QZListener::detachInCallingThread() {
    if (auto h = hub.lock(); h && h->isHubThread()) h->detach(*this);
}

bool KVX__QZListener::inHubThread() const {
    auto h = hub.lock();
    return h && h->isHubThread();
}

bool KVX__QZListener::send(const std::shared_ptr<KVX__QZListener>& self) {
    auto h = hub.lock();
    return h && h->send(self);
}

// ---- Creation ----

std::shared_ptr<KVX_QZTransaction> KVX_QZTransaction::_transactionWithRequest(
    std::shared_ptr<KVX_DAVRequest> request, bool synchronous, std::weak_ptr<KVX_QZTransactionDelegate> delegate) {
    auto transaction = std::shared_ptr<KVX_QZTransaction>(new KVX_QZTransaction);
    if (!transaction->_initTransactionWithRequest(std::move(request), synchronous, std::move(delegate))) return nullptr;
    return transaction;
}

bool KVX_QZTransaction::_initTransactionWithRequest(std::shared_ptr<KVX_DAVRequest> request, bool synchronous,
                                                    std::weak_ptr<KVX_QZTransactionDelegate> delegate) {
    _delegate_ = std::move(delegate);
    _use_synchronous = synchronous;

    uint32_t sequence;
    {
        auto& t = tracker();
        std::lock_guard<std::mutex> lock(t.counterLock);
        if (t.idCounter < 0) t.idCounter = 1;
        sequence = static_cast<uint32_t>(t.idCounter);
        t.idCounter = static_cast<int32_t>(static_cast<uint32_t>(t.idCounter) + 1u);
    }
    _identifier = std::to_string(sequence) + ":" + std::to_string(reinterpret_cast<uintptr_t>(this));
    _request_ = std::move(request);

    auto self = std::static_pointer_cast<KVX_QZTransaction>(shared_from_this());
    if (!synchronous) {
        tracker().transactions->setObject(KVX_Value(self), KVX_Value(_identifier));
        _tracking = true;
        if (!_delegate_.expired()) {
            auto hub = ListenerHub::current();
            _listener = std::make_shared<KVX__QZListener>();
            _listener->transaction = self;
            _listener->hub = hub;
            hub->attach(*_listener);
        }
    }
    _response_handler = KVX_MiddlemanDelegate::delegate();
    _response_handler->_setTransaction(self);
    if (_request_) {
        _request_->setNotificationDelegate(_response_handler);
        _is_upload = isUploadMethod(_request_->method());
    }
    return true;
}

KVX_QZTransaction::~KVX_QZTransaction() {
    if (_listener) _listener->detachInCallingThread();
}

void KVX_QZTransaction::_setPreHandler(Handler handler, std::shared_ptr<KVX_Object> target) {
    _pre_handler = std::move(handler);
    _pre_handler_obj = std::move(target);
}

void KVX_QZTransaction::_setPostHandler(Handler handler, std::shared_ptr<KVX_Object> target) {
    _post_handler = std::move(handler);
    _post_handler_obj = std::move(target);
}

void KVX_QZTransaction::_setNotes(std::optional<std::string> notes) {
    std::lock_guard<std::mutex> lock(_fieldsMutex);
    _notes_ = std::move(notes);
}

std::optional<std::string> KVX_QZTransaction::_notes() const {
    std::lock_guard<std::mutex> lock(_fieldsMutex);
    return _notes_;
}

void KVX_QZTransaction::_setResult(KVX_Value result) {
    std::lock_guard<std::mutex> lock(_fieldsMutex);
    _result = std::move(result);
}

void KVX_QZTransaction::_setForceSuccess(bool force) {
    _force = force;
    if (force) _finished = true;
}

// ---- Running ----

void KVX_QZTransaction::_dispatch() {
    if (_use_synchronous) {
        _started = true;
        _performPreHandler();
        if (_request_) _request_->dispatch();
        if (_statusCodeSuccessful()) _performPostHandler();
        _finished = true;
        if (!isSuccessful()) _logFailure();
        return;
    }
    if (!_request_) return;
    auto self = std::static_pointer_cast<KVX_QZTransaction>(shared_from_this());
    {
        std::lock_guard<std::mutex> lock(_response_handler->_keepAliveMutex);
        _response_handler->_keepAlive = self;
    }
    try {
        _request_->async()->call(&KVX_DAVRequest::dispatch);
    } catch (...) {
        // Refused before it was queued: no end will come to release the transaction.
        std::lock_guard<std::mutex> lock(_response_handler->_keepAliveMutex);
        _response_handler->_keepAlive.reset();
        throw;
    }
}

void KVX_QZTransaction::_performPreHandler() {
    if (!_pre_handler || !_request_) return;
    ignoringExceptions([&] { _pre_handler(*this); });
}

void KVX_QZTransaction::_performPostHandler() {
    if (!_post_handler || !_request_) return;
    ignoringExceptions([&] { _post_handler(*this); });
}

void KVX_QZTransaction::_removeFromTracker() const {
    ignoringExceptions([&] { tracker().transactions->removeObjectForKey(KVX_Value(_identifier)); });
}

void KVX_QZTransaction::_detachListenerInCallingThread() {
    if (_listener) _listener->detachInCallingThread();
}

void KVX_QZTransaction::handlePortMessage() {
    // Keeps this transaction alive through the callbacks even when it leaves the tracker.
    auto self = std::static_pointer_cast<KVX_QZTransaction>(shared_from_this());
    auto delegate = _delegate_.lock();
    int32_t state = transactionState();
    _detachListenerInCallingThread();
    // An aborted transaction has told its delegate already; nothing may follow that.
    if (delegate && !_aborted) {
        ignoringExceptions([&] {
            if (state == kQZTransactionStateSucceeded)
                delegate->transactionSuccessful(self);
            else
                delegate->transactionHadError(self);
        });
    }
    _removeFromTracker();
}

void KVX_QZTransaction::abort() {
    if (_finished || _aborted) return;
    auto self = std::static_pointer_cast<KVX_QZTransaction>(shared_from_this());
    _aborted = true;
    if (_request_) _request_->abortOperation();
    if (!_use_synchronous) {
        if (auto delegate = _delegate_.lock()) ignoringExceptions([&] { delegate->transactionAborted(self); });
    }
    if (_tracking) {
        _detachListenerInCallingThread();
        _removeFromTracker();
    }
}

// ---- Go-between ----

std::shared_ptr<KVX_MiddlemanDelegate> KVX_MiddlemanDelegate::delegate() {
    return std::shared_ptr<KVX_MiddlemanDelegate>(new KVX_MiddlemanDelegate);
}

void KVX_MiddlemanDelegate::_setTransaction(const std::shared_ptr<KVX_QZTransaction>& transaction) {
    _my_transaction = transaction;
}

bool KVX_MiddlemanDelegate::wantsNotificationNamed(const std::string& name) const {
    return name == KVX_AYMarkNotification || name == KVX_AYOperationEndedNotification;
}

void KVX_MiddlemanDelegate::operation(const std::shared_ptr<KVX_AYOperation>& operation,
                                      const std::shared_ptr<KVX_Notification>& notification) {
    auto transaction = _my_transaction.lock();
    if (!transaction) return;
    const std::string& name = notification->name();
    if (name == KVX_AYMarkNotification) {
        transaction->_started = true;
        if (transaction->_use_synchronous) return;
        int64_t tag = 0;
        if (const auto& info = notification->userInfo()) tag = info->objectForKey(KVX_AYMarkTagKey).integerValue();
        if (tag != KVX_AYMarkStarted) return;
        std::lock_guard<std::mutex> lock(_preHandlerLock);
        if (!_performedPreHandler) {
            transaction->_performPreHandler();
            _performedPreHandler = true;
        }
        return;
    }
    if (transaction->_use_synchronous || name != KVX_AYOperationEndedNotification) return;
    _handleEnd(transaction);
}

void KVX_MiddlemanDelegate::_handleEnd(const std::shared_ptr<KVX_QZTransaction>& transaction) {
    // The end of an aborted queued request arrives twice; the first one finishes the transaction.
    if (_endHandled.exchange(true)) return;
    if (transaction->_statusCodeSuccessful()) transaction->_performPostHandler();
    transaction->_finished = true;
    if (!transaction->isSuccessful()) transaction->_logFailure();

    // Sent while the listener is attached, also when the delegate has gone meanwhile (or an
    // abort came from another thread): the creating thread then takes the listener off its
    // loop and tells nobody. Not when the creating thread aborts a queued request, which ends
    // here and now: the abort detaches the listener right after, and a send to this thread's
    // own full port would wait for ever.
    bool sent = false;
    auto listener = transaction->_listener;
    if (listener && listener->attached && !(transaction->_aborted && listener->inHubThread())) {
        try {
            sent = listener->send(listener);
        } catch (...) {
            sent = false;
        }
    }
    if (!sent) transaction->_removeFromTracker();

    std::shared_ptr<KVX_QZTransaction> release;
    {
        std::lock_guard<std::mutex> lock(_keepAliveMutex);
        release = std::move(_keepAlive);
    }
}

// ---- Queries ----

bool KVX_QZTransaction::_statusCodeSuccessful() const {
    int32_t status = httpStatusCode();
    return status >= 200 && status <= 299;
}

bool KVX_QZTransaction::_receivedSuccessResponse() const {
    return _request_ && !_request_->error() && _statusCodeSuccessful();
}

bool KVX_QZTransaction::isSuccessful() const {
    if (!_finished) return false;
    if (_request_ && _request_->error()) return false;
    if (!_statusCodeSuccessful()) return false;
    if (!_result_required) return true;
    return !result().isNone() || resultData() != nullptr;
}

int32_t KVX_QZTransaction::transactionState() const {
    if (_finished) return isSuccessful() ? kQZTransactionStateSucceeded : kQZTransactionStateFailed;
    if (_aborted) return kQZTransactionStateAborted;
    if (_started) return kQZTransactionStateInProgress;
    return kQZTransactionStateNotStarted;
}

int32_t KVX_QZTransaction::errorType() const {
    if (_aborted || !_finished || isSuccessful()) return kQZErrorTypeNone;
    int32_t status = httpStatusCode();
    if (status == 401) return kQZErrorTypeUnauthorized;
    if (status == 507) return kQZErrorTypeInsufficientStorage;
    if (auto error = _request_ ? _request_->error() : nullptr) {
        if (error->domain() == KVX_AYPOSIXErrorDomain && isNetworkErrno(error->code())) return kQZErrorTypeNetwork;
        if (error->domain() == KVX_AYNetDBErrorDomain) return kQZErrorTypeNetwork;
    }
    return kQZErrorTypeOther;
}

int32_t KVX_QZTransaction::httpStatusCode() const {
    if (!_request_) return _force ? 200 : -1;
    uint32_t status = _request_->httpStatusCode();
    return status > 0 ? static_cast<int32_t>(status) : -1;
}

int64_t KVX_QZTransaction::contentLength() const {
    if (!_request_) return -1;
    int64_t length;
    if (_is_upload) {
        const auto& body = _request_->requestBodyData();
        length = body ? static_cast<int64_t>(body->length()) : _request_->requestLength();
    } else {
        length = _request_->responseContentLength();
    }
    return length < 0 ? -1 : length;
}

int64_t KVX_QZTransaction::bytesTransferred() const {
    if (!_request_) return -1;
    int64_t count = _is_upload ? _request_->putLength() : _request_->readLength();
    return count < 0 ? -1 : count;
}

KVX_Value KVX_QZTransaction::result() const {
    {
        std::lock_guard<std::mutex> lock(_fieldsMutex);
        if (!_result.isNone()) return _result;
    }
    if (_data) {
        if (auto data = resultData()) return KVX_Value(data);
    }
    return {};
}

std::shared_ptr<const KVX_Data> KVX_QZTransaction::resultData() const {
    auto* provider = dynamic_cast<KVX_QZRequestData*>(_request_.get());
    if (!provider) return nullptr;
    try {
        return provider->data();
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::string> KVX_QZTransaction::uri() const {
    if (!_request_) return std::nullopt;
    auto path = _removeUserName(_request_->uri());
    if (!path) return std::nullopt;
    return KVX_stringByURLUnquoting(*path);
}

std::optional<std::string> KVX_QZTransaction::_headerWithName(const std::string& name) const {
    if (!_request_) return std::nullopt;
    const auto& headers = _request_->responseHeaders();
    if (!headers) return std::nullopt;
    if (const KVX_Value* value = headers->find(name)) return value->stringValue();
    // Field names are case-insensitive, and an HTTP/2 answer has them all in lower case.
    for (const auto& [field, value] : *headers)
        if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0)
            return value.stringValue();
    return std::nullopt;
}

std::optional<KVX_Date> KVX_QZTransaction::_serverSideDate() const {
    auto date = _headerWithName("Date");
    if (!date) return std::nullopt;
    return KVX_Date::dateWithHTTPDateString(*date);
}

size_t KVX_QZTransaction::_trackedCount() { return tracker().transactions->count(); }

// ---- Failure log ----

void KVX_QZTransaction::_logFailure() const {
    auto level = KVX_UserDefaults::standardUserDefaults()->stringForKey(KVX_kQZLoggingLevel);
    if (!level || *level != KVX_kQZErrorLogging) return;
    if (!_request_) return;
    auto error = _request_->error();
    int32_t status = httpStatusCode();
    if (_request_->method() == "PROPFIND" && status == 404) return;
    if (!error || error->domain() == KVX_DAVErrorDomain) {
        KVX_Log("Transaction failed, method=%@, uri=%@, httpResponseCode=%d", _request_->method(), _request_->uri(),
                status);
        return;
    }
    std::string domain = error->domain() == KVX_AYNetDBErrorDomain ? std::string("NetDBErrorDomain") : error->domain();
    KVX_Log("Transaction failed, method=%@, uri=%@, httpResponseCode=%d, domain=%@, errno=%d", _request_->method(),
            _request_->uri(), status, domain, error->code());
}

std::string KVX_QZTransaction::description() const {
    return KVX_format("<KVX_QZTransaction %@ state=%d status=%d>", _identifier, transactionState(), httpStatusCode());
}
