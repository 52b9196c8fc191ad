// The operation: the unit of asynchronous work, and its process-wide worker pool.
//
// An operation runs in one of three ways:
//   - asynchronously: op->async()->call(&Class::method, args...) queues the call and returns
//     at once; a worker thread (at most 15) runs it later. The operation is the root of its tree.
//   - as a synchronous child: child->syncFor(parent)->call(...) runs the call at once in the
//     calling thread, the child being the parent's current child meanwhile.
//   - directly: calling a method with neither proxy; no tree, no lock, the caller's thread.
//
// Notifications (marks and the ended notification) go to exactly one receiver: the parent,
// else the notification delegate (at once, in the thread that caused them), else the base
// thread (the one that called async(), through its message port), else the posting thread's
// notification centre. The ended notification is posted once, by the thread that ended the
// operation; an operation aborted while it waited reports its end a second time after the
// abort has released its locks, so receivers must tolerate a repeated ended notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/AYError.h"
#include "async/AYEvent.h"
#include "async/AYGroup.h"
#include "platform/Invocation.h"
#include "platform/Notification.h"
#include "platform/Object.h"
#include "platform/Thread.h"
#include "platform/Value.h"

class KVX__AYProxy;

extern const char* const KVX_AYOperationEndedNotification;  // "SelvarAYOperationEndedNotification"
extern const char* const KVX_AYMarkNotification;            // "SelvarAYMarkNotification"
extern const char* const KVX_AYMarkTagKey;                  // "AYMarkTagKey": the mark's tag (a number)
extern const char* const KVX_AYProgressCurrentKey;          // "AYProgressCurrentKey"; never posted here
extern const char* const KVX_AYProgressTotalKey;            // "AYProgressTotalKey"; never posted here
extern const char* const KVX_AYTimeOutLengthKey;            // "AYTimeOutLengthKey": seconds, in the time-out error
extern const char* const KVX_AYOperationRunLoopMode;        // "SelvarAYOperationRunLoopMode"

// Marks the operation layer sets itself; subclasses use positive tags.
enum : int32_t {
    KVX_AYMarkQueued = -3,   // the call entered the waiting queue (in the queueing thread)
    KVX_AYMarkBlocked = -4,  // its group refused to start it for now (in a worker)
    KVX_AYMarkStarted = -2,  // a worker is about to run it
};

class KVX_AYOperation : public KVX_Object {
public:
    KVX_AYOperation();
    ~KVX_AYOperation() override;

    // ---- Preparation and tree ----
    // Prepares an asynchronous run (creates the lock, resets, records the calling thread as the
    // base thread) and returns the proxy in asynchronous mode. Calls through it return a
    // value-initialised result at once.
    std::shared_ptr<KVX__AYProxy> async();
    // Prepares a run as the synchronous child of parent (may be null) and returns the proxy in
    // synchronous mode. Creates no lock and leaves the base thread alone.
    std::shared_ptr<KVX__AYProxy> syncFor(const std::shared_ptr<KVX_AYOperation>& parent);
    bool isAsync() const;
    std::shared_ptr<KVX_AYOperation> parentOperation() const { return _parentOperation.lock(); }
    std::shared_ptr<KVX_AYOperation> mainOperation() const { return _mainOperation.lock(); }
    // The thread running the operation now, or null.
    std::shared_ptr<KVX_Thread> operationThread() const;
    std::shared_ptr<KVX_Thread> baseThread() const { return _baseThread; }
    std::shared_ptr<KVX_AYOperation> _currentChildOperation() const { return _currentChild.lock(); }
    void _setCurrentChildOperation(const std::shared_ptr<KVX_AYOperation>& child);
    void _setCurrentThread(const std::shared_ptr<KVX_Thread>& thread);
    // Clears the error, the ended and aborted flags and the mark.
    void resetOperation();

    void setOperationGroup(std::shared_ptr<AYGroup> group);
    std::shared_ptr<AYGroup> operationGroup() const { return _group; }
    // Not owned: the delegate must outlive the operation's notifications.
    void setNotificationDelegate(std::weak_ptr<AYNotificationDelegate> delegate) { _notificationDelegate = std::move(delegate); }
    std::shared_ptr<AYNotificationDelegate> notificationDelegate() const { return _notificationDelegate.lock(); }
    void setSilent(bool silent) { _silent = silent; }
    bool isSilent() const { return _silent; }

    // ---- Lock: the whole asynchronous tree shares the root's lock ----
    void lockOperation();
    void unlockOperation();

    // ---- Error ----
    // Replaces the error; replacing one with a different one is logged.
    void setError(const std::shared_ptr<KVX_AYError>& error);
    std::shared_ptr<KVX_AYError> error() const;

    // ---- Ending ----
    // Ends the operation once: later calls change nothing. Runs finalizeOperation (on success)
    // and postOperation, and posts the ended notification for a root. Overriders release their
    // own resources first, then call this.
    virtual void endOperationWithError(const std::shared_ptr<KVX_AYError>& error);
    bool operationWasAborted() const { return _operationAborted; }
    bool operationEnded() const { return _operationEnded; }

    // ---- Marks and notifications ----
    void markWithTag(int32_t tag) { markWithTag(tag, true); }
    void markWithTag(int32_t tag, bool notify);
    int32_t currentMark() const { return _currentMark; }
    void notifyWithName(const std::string& name, std::optional<KVX_Dictionary> infos);

    // ---- Abort ----
    // Only asynchronous operations can be aborted. A waiting one ends at once in this thread;
    // a running one receives the abort event in its own thread. Never waits for the operation.
    void abortOperation();

    // ---- Information store ----
    void setInfo(const KVX_Value& object, const std::string& key);
    KVX_Value infoForKey(const std::string& key) const;
    void removeInfoForKey(const std::string& key);

    // ---- Events and run-loop waits ----
    // Sends an event to the thread running the operation (or handles it here when none runs it).
    // Dropped when the operation has ended. Never waits for the event to be handled.
    void sendEventToThread(const std::shared_ptr<KVX_AYEvent>& event);
    // For callers holding the operation lock: true when the event must be handled in the calling
    // thread, which the caller does with _handleEventRecursively after releasing its locks.
    [[nodiscard]] bool _sendEventToThreadLocked(const std::shared_ptr<KVX_AYEvent>& event);
    void _handleEventRecursively(const std::shared_ptr<KVX_AYOperation>& target,
                                 const std::shared_ptr<KVX_AYEvent>& event);
    // Waits in the calling thread's run loop (operation mode) until the operation has ended.
    // timeOut: seconds without any handled source before the operation ends with the time-out
    // error; 0 waits forever. Only for run-loop based operations (else KVX_InternalInconsistencyException).
    void runOperationWithTimeOut(unsigned timeOut);

    // ---- Hooks ----
    virtual bool isRunLoopBased() const { return false; }
    virtual void finalizeOperation() {}
    virtual void postOperation() {}
    virtual bool operationCanAbort() const { return true; }
    virtual void operationWillAbort() {}
    virtual void operationHasAborted();
    virtual int64_t operationProgress() const { return 0; }
    virtual int64_t operationTotal() const { return 0; }
    virtual void handleNotificationOfChildOperation(const std::shared_ptr<KVX_AYOperation>& child,
                                                    const std::shared_ptr<KVX_Notification>& notification) {}
    // True when the event was handled; the base handles the shared abort event.
    virtual bool handleEventInThread(const std::shared_ptr<KVX_AYEvent>& event);

    // ======== The pool (process-wide) ========
    // Prepares the pool and records the calling thread as the main thread (first use does it).
    static void initialize();
    static std::shared_ptr<KVX_Thread> mainThread();
    // Adds the operation mode to the calling thread's common modes and prepares it for
    // inter-thread messages. Threads that receive operation notifications need it.
    static void _initCurrentThread();
    static void lockOperations();
    static void unlockOperations();
    [[nodiscard]] static bool _lockWaitingForOperation();
    static void _noLockForThread(const std::shared_ptr<KVX_Thread>& thread);
    static void _lockForAllThreads();
    // Queues a captured call (its target an operation), marks it -3 and starts a worker if
    // the pool is below its maximum.
    static void pushInvocation(const std::shared_ptr<KVX_Invocation>& invocation);
    // With the operations lock held: removes the operation's waiting or blocked call.
    [[nodiscard]] static bool popOperation(const KVX_AYOperation& operation);
    // Moves the group's blocked calls (every group's, for null) to the head of the queue.
    static void unblockAllOperationsForGroup(const std::shared_ptr<AYGroup>& group);
    // Ends the group's (every group's, for null) waiting and blocked operations with the error.
    static void endAllPendingOperationsOfGroup(const std::shared_ptr<AYGroup>& group,
                                               const std::shared_ptr<KVX_AYError>& error);
    // Aborts every waiting operation and sends the abort event to every running one.
    // Blocked calls stay blocked.
    static void abortAllOperations();
    static void waitForOperationsToEndWithDelegate(const std::shared_ptr<KVX_Object>& delegate) {}

    static std::shared_ptr<KVX_AYError> abortError();
    static std::shared_ptr<KVX_AYEvent> abortEvent();

    // Test support: the worker idle time (20 seconds unless changed) and the pool's counts.
    static void _setWorkerIdleTime(double seconds);
    static unsigned _currentThreadCount();
    static size_t _waitingCount();
    static size_t _blockedCount();
    static size_t _dispatchedCount();
    static constexpr unsigned kMaxThreadCount = 15;

private:
    friend class KVX__AYProxy;
    friend struct KVX__AYPool;
    void _handleEventOfRun(const std::shared_ptr<KVX_AYOperation>& target, const std::shared_ptr<KVX_AYEvent>& event,
                           uint64_t run);
    // Whether a notification of that name sent now would reach a receiver; false only when it
    // would be posted at once in this thread and the centre has no observer for it.
    [[nodiscard]] bool _notificationReachesAnyone(const std::string& name) const;

    std::shared_ptr<KVX__AYProxy> _asyncProxy;
    std::shared_ptr<KVX_Thread> _currentThread;  // guarded by the operation lock (and _fieldsMutex)
    std::shared_ptr<KVX_Thread> _baseThread;
    std::weak_ptr<KVX_AYOperation> _parentOperation;
    std::weak_ptr<KVX_AYOperation> _mainOperation;
    std::weak_ptr<KVX_AYOperation> _currentChild;
    std::shared_ptr<AYGroup> _group;
    std::unique_ptr<std::mutex> _operationLock;
    std::shared_ptr<KVX_AYError> _error;
    std::atomic<bool> _endClaimed{false};  // the first endOperationWithError call claims the end
    std::atomic<bool> _operationEnded{false};
    std::atomic<bool> _operationAborted{false};
    bool _silent = false;
    std::atomic<int32_t> _currentMark{0};
    // Counts the runs (each async/syncFor): an event sent during one run is dropped if it
    // arrives after the operation was launched again.
    std::atomic<uint64_t> _run{0};
    void* _reserved = nullptr;
    std::weak_ptr<AYNotificationDelegate> _notificationDelegate;
    std::optional<KVX_Dictionary> _privateInfos;
    // Guards the fields that other threads read (error, current thread, child) without the
    // operation lock; never held while calling out.
    mutable std::mutex _fieldsMutex;
};
