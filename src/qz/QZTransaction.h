// The transaction: one call of the member-service layer on an application's behalf.
//
// A transaction owns one request and runs it either in the caller's thread (synchronous) or on
// the worker pool (asynchronous). A pre-handler runs before the request, a post-handler after a
// 2xx answer; the transaction then judges success and classifies failures.
//
//   synchronous:  _dispatch() returns when everything has run; state 3 or 5; no delegate calls.
//   asynchronous: _dispatch() queues the request and returns (state 2). The handlers run on the
//                 worker; the outcome reaches the delegate in the thread that created the
//                 transaction, when that thread runs its run loop. Until then the process-wide
//                 tracker keeps the transaction alive, so the creator need not.
//   abort:        transactionAborted: at once in the aborting thread, and no other outcome after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/AYGroup.h"
#include "dav/DAVRequest.h"
#include "platform/Date.h"
#include "platform/Object.h"
#include "platform/Value.h"

class KVX_QZTransaction;
class KVX_MiddlemanDelegate;
class KVX__QZListener;

enum : int32_t {
    kQZTransactionStateNotStarted = 1,
    kQZTransactionStateInProgress = 2,
    kQZTransactionStateSucceeded = 3,
    kQZTransactionStateAborted = 4,
    kQZTransactionStateFailed = 5,
};

enum : int32_t {
    kQZErrorTypeNone = -1,
    kQZErrorTypeOther = 100,
    kQZErrorTypeUnauthorized = 101,
    kQZErrorTypeInsufficientStorage = 102,
    kQZErrorTypeNetwork = 103,
};

// What an application hears of its asynchronous transactions. The first two are required.
class KVX_QZTransactionDelegate {
public:
    virtual ~KVX_QZTransactionDelegate() = default;
    virtual void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& transaction) = 0;
    virtual void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& transaction) = 0;
    virtual void transactionAborted(const std::shared_ptr<KVX_QZTransaction>& transaction) {}
};

class KVX_QZTransaction : public KVX_Object {
public:
    // A handler is called with the transaction; its target is owned by the transaction.
    using Handler = std::function<void(KVX_QZTransaction&)>;

    // request may be none (a transaction that only carries a ready result). The delegate is
    // not owned. An asynchronous transaction is entered in the tracker at once and, with a
    // delegate, listens in the calling thread's run loop for its outcome.
    [[nodiscard]] static std::shared_ptr<KVX_QZTransaction> _transactionWithRequest(
        std::shared_ptr<KVX_DAVRequest> request, bool synchronous,
        std::weak_ptr<KVX_QZTransactionDelegate> delegate = {});
    ~KVX_QZTransaction() override;

    // ---- Configuration (by the layer that makes the transaction) ----
    void _setPreHandler(Handler handler, std::shared_ptr<KVX_Object> target = nullptr);
    void _setPostHandler(Handler handler, std::shared_ptr<KVX_Object> target = nullptr);
    void _setResultRequired(bool required) { _result_required = required; }
    void _setRawDataAccess(bool rawData) { _data = rawData; }
    void _setNotes(std::optional<std::string> notes);
    std::optional<std::string> _notes() const;
    void _setResult(KVX_Value result);
    // True also marks the transaction finished.
    void _setForceSuccess(bool force);
    bool _forceSuccess() const { return _force; }

    void _dispatch();
    // Delivers the outcome to the delegate in the calling thread (the listener's handler; may
    // also be called directly for a transaction that carries a ready result).
    void handlePortMessage();
    void abort();

    // ---- Queries ----
    const std::string& identifier() const { return _identifier; }
    int32_t transactionState() const;
    int32_t errorType() const;
    bool isSuccessful() const;
    bool isFinished() const { return _finished || _aborted; }
    int32_t httpStatusCode() const;
    int64_t contentLength() const;
    int64_t bytesTransferred() const;
    KVX_Value result() const;
    std::shared_ptr<const KVX_Data> resultData() const;
    std::optional<std::string> uri() const;
    std::optional<std::string> _headerWithName(const std::string& name) const;
    std::optional<KVX_Date> _serverSideDate() const;
    bool _statusCodeSuccessful() const;
    bool _receivedSuccessResponse() const;

    // ---- Internals ----
    const std::shared_ptr<KVX_DAVRequest>& _request() const { return _request_; }
    void _setRequest(std::shared_ptr<KVX_DAVRequest> request) { _request_ = std::move(request); }
    std::shared_ptr<KVX_QZTransactionDelegate> _delegate() const { return _delegate_.lock(); }
    bool _hasListener() const { return _listener != nullptr; }
    bool _isSynchronous() const { return _use_synchronous; }
    bool _isBeingTracked() const { return _tracking; }
    bool _transactionStarted() const { return _started; }
    void _setTransactionStarted(bool started) { _started = started; }
    bool _transactionFinished() const { return _finished; }
    void _setTransactionFinished(bool finished) { _finished = finished; }
    bool _transactionAborted() const { return _aborted; }
    void _setTransactionAborted(bool aborted) { _aborted = aborted; }
    void _performPreHandler();
    void _performPostHandler();
    void _logFailure() const;

    // Asynchronous transactions whose outcome has not been delivered yet (tests, diagnostics).
    static size_t _trackedCount();

    std::string description() const override;

protected:
    KVX_QZTransaction() = default;
    bool _initTransactionWithRequest(std::shared_ptr<KVX_DAVRequest> request, bool synchronous,
                                     std::weak_ptr<KVX_QZTransactionDelegate> delegate);

private:
    friend class KVX_MiddlemanDelegate;
    void _removeFromTracker() const;
    void _detachListenerInCallingThread();

    std::shared_ptr<KVX_DAVRequest> _request_;
    std::weak_ptr<KVX_QZTransactionDelegate> _delegate_;
    mutable std::mutex _fieldsMutex;  // the result and the notes, set on a worker, read anywhere
    KVX_Value _result;
    // Set in one thread and read in others (a worker finishes, the application asks).
    std::atomic<bool> _started{false};
    std::atomic<bool> _finished{false};
    std::atomic<bool> _aborted{false};
    bool _use_synchronous = false;
    bool _is_upload = false;
    std::atomic<bool> _force{false};
    bool _tracking = false;
    bool _data = false;
    bool _result_required = false;
    std::shared_ptr<KVX_Object> _pre_handler_obj;
    Handler _pre_handler;
    std::shared_ptr<KVX_Object> _post_handler_obj;
    Handler _post_handler;
    std::shared_ptr<KVX_MiddlemanDelegate> _response_handler;
    std::shared_ptr<KVX__QZListener> _listener;
    std::string _identifier;
    std::optional<std::string> _notes_;
};

// The request's notification delegate: turns its marks and its end into transaction steps, in
// the thread that caused them.
class KVX_MiddlemanDelegate : public KVX_Object, public AYNotificationDelegate {
public:
    [[nodiscard]] static std::shared_ptr<KVX_MiddlemanDelegate> delegate();
    void _setTransaction(const std::shared_ptr<KVX_QZTransaction>& transaction);
    std::shared_ptr<KVX_QZTransaction> _transaction() const { return _my_transaction.lock(); }

    void operation(const std::shared_ptr<KVX_AYOperation>& operation,
                   const std::shared_ptr<KVX_Notification>& notification) override;
    // Marks and the end; the request's head, data and progress notifications are never built.
    bool wantsNotificationNamed(const std::string& name) const override;

private:
    friend class KVX_QZTransaction;
    KVX_MiddlemanDelegate() = default;
    void _handleEnd(const std::shared_ptr<KVX_QZTransaction>& transaction);

    std::weak_ptr<KVX_QZTransaction> _my_transaction;
    std::mutex _preHandlerLock;
    bool _performedPreHandler = false;
    std::atomic<bool> _endHandled{false};
    // From an asynchronous dispatch until the request's end has been handled: the transaction
    // outlives an abort (which takes it out of the tracker) while its request still runs.
    std::mutex _keepAliveMutex;
    std::shared_ptr<KVX_QZTransaction> _keepAlive;
};
