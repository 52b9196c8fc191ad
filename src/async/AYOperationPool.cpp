// The class side of the operation: one process-wide pool that runs captured calls on
// up to 15 worker threads, with a waiting queue, a blocked list and groups.
//
// Lock order: an operation's lock, then the operations lock. The pool never ends an
// operation while it holds the operations lock (ending takes the operation's lock, and
// an aborting thread may hold that while it waits for ours): ends that arise under the
// lock are kept in a per-thread list and carried out right after the lock is released.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "async/AYOperation.h"
#include "async/InterThreadMessaging.h"
#include "platform/Exception.h"
#include "platform/Lock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

struct KVX__AYPool {
    // The operations lock, with "the waiting queue is not empty" as its condition. A plain
    // mutex keeps short contended sections a futex wait away, rather than a sleep on a
    // condition variable; idle workers sleep on queueNotEmpty, and each release that leaves
    // work wakes one of them, after the mutex is free.
    std::mutex operationsLock;
    std::condition_variable queueNotEmpty;
    int idleWorkers = 0;  // workers waiting on queueNotEmpty
    std::deque<std::shared_ptr<KVX_Invocation>> operationsQueue;
    std::deque<std::shared_ptr<KVX_Invocation>> blockedOperations;
    std::vector<std::shared_ptr<KVX_AYOperation>> dispatchedOperations;
    unsigned currentThreadCount = 0;
    std::atomic<std::thread::id> reservedThread{};
    std::atomic<std::thread::id> finalizingThread{};
    std::shared_ptr<KVX_Thread> mainThread;
    std::shared_ptr<KVX_AYError> abortError;
    std::shared_ptr<KVX_AYEvent> abortEvent;
    std::atomic<double> workerIdleTime{20.0};

    static KVX__AYPool& shared();
    static std::shared_ptr<KVX_AYOperation> operationOf(const std::shared_ptr<KVX_Invocation>& call) {
        return std::static_pointer_cast<KVX_AYOperation>(call->target());
    }
    static void launchOneThread();
    static void workerThread();
    static bool dispatchNextOperationInQueue();
    static void runDeferredEnds();
};

namespace {

struct DeferredEnd {
    std::shared_ptr<KVX_AYOperation> operation;
    std::shared_ptr<KVX_AYError> error;
};
thread_local std::vector<DeferredEnd> t_deferredEnds;

bool isCurrent(const std::atomic<std::thread::id>& id) { return id.load() == std::this_thread::get_id(); }

// The calling worker's message port, looked up once.
const std::shared_ptr<KVX_MessagePort>& workerPort() {
    thread_local std::shared_ptr<KVX_MessagePort> port = KVX__ay_messagePortForThread(KVX_Thread::currentThread());
    return port;
}

}  // namespace

KVX__AYPool& KVX__AYPool::shared() {
    static KVX__AYPool* pool = new KVX__AYPool();  // lives for the process: workers may outlive main()
    return *pool;
}

// ---- Class initialisation ----

void KVX_AYOperation::initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        KVX__AYPool& pool = KVX__AYPool::shared();
        pool.abortError = KVX_AYError::errorWithDomain(
            KVX_AYErrorDomain, 1, KVX_Dictionary{{KVX_AYLocalizedDescriptionKey, "Async Operation was aborted"}});
        pool.abortEvent = KVX_AYEvent::eventWithDomain("AYEventDomain", -1);
        pool.mainThread = KVX_Thread::currentThread();
        _initCurrentThread();
    });
}

void KVX_AYOperation::_initCurrentThread() {
    KVX_RunLoop::currentRunLoop()->addCommonMode(KVX_AYOperationRunLoopMode);
    KVX__ay_prepareForInterThreadMessages();
}

std::shared_ptr<KVX_Thread> KVX_AYOperation::mainThread() {
    initialize();
    return KVX__AYPool::shared().mainThread;
}

std::shared_ptr<KVX_AYError> KVX_AYOperation::abortError() {
    initialize();
    return KVX__AYPool::shared().abortError;
}

std::shared_ptr<KVX_AYEvent> KVX_AYOperation::abortEvent() {
    initialize();
    return KVX__AYPool::shared().abortEvent;
}

// ---- The operations lock ----

void KVX_AYOperation::lockOperations() {
    KVX__AYPool& pool = KVX__AYPool::shared();
    if (isCurrent(pool.reservedThread)) return;
    pool.operationsLock.lock();
}

void KVX_AYOperation::unlockOperations() {
    KVX__AYPool& pool = KVX__AYPool::shared();
    if (isCurrent(pool.reservedThread)) return;
    bool wake = !pool.operationsQueue.empty() && pool.idleWorkers > 0;
    pool.operationsLock.unlock();
    if (wake) pool.queueNotEmpty.notify_one();
}

bool KVX_AYOperation::_lockWaitingForOperation() {
    KVX__AYPool& pool = KVX__AYPool::shared();
    if (isCurrent(pool.reservedThread)) return true;
    std::unique_lock lock(pool.operationsLock);
    ++pool.idleWorkers;
    auto deadline = KVX_Date::dateWithTimeIntervalSinceNow(pool.workerIdleTime).steadyDeadline();
    bool work = pool.queueNotEmpty.wait_until(lock, deadline, [&] { return !pool.operationsQueue.empty(); });
    --pool.idleWorkers;
    if (!work) return false;  // released: the caller takes the lock anyway
    lock.release();           // held on return
    return true;
}

void KVX_AYOperation::_noLockForThread(const std::shared_ptr<KVX_Thread>& thread) {
    // Only the calling thread can be reserved: it is the one that holds the lock.
    KVX_ASSERT(thread && thread->isCurrentThread());
    KVX__AYPool::shared().reservedThread = std::this_thread::get_id();
}

void KVX_AYOperation::_lockForAllThreads() { KVX__AYPool::shared().reservedThread = std::thread::id(); }

// ---- Queueing ----

void KVX_AYOperation::pushInvocation(const std::shared_ptr<KVX_Invocation>& invocation) {
    initialize();
    KVX__AYPool& pool = KVX__AYPool::shared();
    auto operation = std::dynamic_pointer_cast<KVX_AYOperation>(invocation->target());
    KVX_ASSERT(nullptr != operation);
    invocation->retainArguments();
    // Marked before the lock is taken: the call is not queued yet, so no worker can report
    // it started first, and a delegate hears the mark without the pool lock held.
    try {
        operation->markWithTag(KVX_AYMarkQueued);
    } catch (const std::exception& e) {
        KVX_Log("Async operation %@ raised exception %@", operation, e);
    }
    lockOperations();
    pool.operationsQueue.push_back(invocation);
    KVX__AYPool::launchOneThread();
    unlockOperations();
}

bool KVX_AYOperation::popOperation(const KVX_AYOperation& operation) {
    KVX__AYPool& pool = KVX__AYPool::shared();
    for (auto* list : {&pool.operationsQueue, &pool.blockedOperations}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if ((*it)->target().get() == &operation) {
                list->erase(it);
                return true;
            }
        }
    }
    return false;
}

// ---- Workers ----

void KVX__AYPool::launchOneThread() {
    KVX__AYPool& pool = shared();
    if (pool.currentThreadCount >= KVX_AYOperation::kMaxThreadCount) return;
    // An idle worker for every waiting call: one of them takes it. Starting another thread
    // anyway would only move the call off the thread whose connections are warm.
    if (pool.operationsQueue.size() <= static_cast<size_t>(pool.idleWorkers)) return;
    // Counted here, with the operations lock held, rather than by the new thread: the count is
    // right before the launcher goes on, and the launcher need not wait for the thread to run
    // (the queue's lock held all that while keeps the running workers from their next calls).
    ++pool.currentThreadCount;
    try {
        KVX_Thread::detachNewThread(&KVX__AYPool::workerThread, "SelvarKit worker");
    } catch (const std::exception& e) {
        --pool.currentThreadCount;  // the call waits for a worker that exists
        KVX_Log("Async operation pool could not start a worker: %@", KVX_exceptionDescription(e));
    }
}

void KVX__AYPool::workerThread() {
    KVX__AYPool& pool = shared();
    KVX_AYOperation::_initCurrentThread();
    for (;;) {
        bool woken = KVX_AYOperation::_lockWaitingForOperation();
        if (!woken) KVX_AYOperation::lockOperations();
        if (dispatchNextOperationInQueue()) {
            runDeferredEnds();
            continue;
        }
        // Nothing could start. After an idle wait the worker ends; woken for calls that their
        // groups all held back, it waits again: ending would start a thread for each call its
        // group releases later (a session limited to one request would cost a thread each).
        if (!woken) break;
        KVX_AYOperation::unlockOperations();
        runDeferredEnds();
    }
    --pool.currentThreadCount;
    KVX_AYOperation::unlockOperations();
    runDeferredEnds();
}

void KVX__AYPool::runDeferredEnds() {
    std::vector<DeferredEnd> ends;
    ends.swap(t_deferredEnds);
    for (auto& end : ends) end.operation->endOperationWithError(end.error);
}

// Called with the operations lock held. Returns false, still holding it, when nothing could
// start; otherwise runs one call and returns true with the lock released.
bool KVX__AYPool::dispatchNextOperationInQueue() {
    KVX__AYPool& pool = shared();
    std::shared_ptr<KVX_Invocation> call;
    std::shared_ptr<KVX_AYOperation> operation;
    std::shared_ptr<AYGroup> group;
    for (auto it = pool.operationsQueue.begin(); it != pool.operationsQueue.end();) {
        auto candidate = operationOf(*it);
        auto candidateGroup = candidate->operationGroup();
        if (!candidateGroup || candidateGroup->operationShouldBeLaunchedNow(candidate)) {
            call = *it;
            operation = candidate;
            group = candidateGroup;
            pool.operationsQueue.erase(it);
            break;
        }
        if (auto error = candidate->error()) {
            // Refused while it already carries an error: it ends, never parked (after the lock is released).
            t_deferredEnds.push_back({candidate, error});
            it = pool.operationsQueue.erase(it);
            continue;
        }
        if (candidate->currentMark() != KVX_AYMarkBlocked) candidate->markWithTag(KVX_AYMarkBlocked);
        pool.blockedOperations.push_back(*it);
        it = pool.operationsQueue.erase(it);
    }
    if (!call) return false;

    pool.dispatchedOperations.push_back(operation);
    operation->_setCurrentThread(KVX_Thread::currentThread());
    KVX_AYOperation::unlockOperations();
    runDeferredEnds();

    try {
        operation->markWithTag(KVX_AYMarkStarted);
        call->invoke();
    } catch (const std::exception& e) {
        KVX_Log("Async operation %@ raised exception %@", operation, e);
    } catch (...) {
        KVX_Log("Async operation %@ raised exception %@", operation, "(unknown)");
    }
    if (!operation->operationWasAborted() && !operation->isRunLoopBased())
        operation->endOperationWithError(operation->error());

    // Consume a message that arrived for the ended operation (an abort event, say). Done before
    // taking the operations lock: a handler may call back into the pool. Skipped when the
    // worker's port holds nothing, which saves an epoll_wait per call.
    if (workerPort()->pendingCount() > 0) KVX_RunLoop::currentRunLoop()->runInMode(KVX_AYOperationRunLoopMode, 0, true);

    KVX_AYOperation::lockOperations();
    pool.finalizingThread = std::this_thread::get_id();
    if (group) {
        try {
            group->operationHasEnded(operation);
        } catch (const std::exception& e) {
            KVX_Log("Async operation %@ raised exception %@", operation, e);
        }
    }
    pool.finalizingThread = std::thread::id();
    auto& dispatched = pool.dispatchedOperations;
    for (auto it = dispatched.begin(); it != dispatched.end(); ++it) {
        if (*it == operation) {
            dispatched.erase(it);
            break;
        }
    }
    KVX_AYOperation::unlockOperations();
    // The call and the operation are let go here, outside the lock: their destructors may do anything.
    return true;
}

// ---- Groups ----

void KVX_AYOperation::unblockAllOperationsForGroup(const std::shared_ptr<AYGroup>& group) {
    initialize();
    KVX__AYPool& pool = KVX__AYPool::shared();
    bool finalizing = isCurrent(pool.finalizingThread);
    if (!finalizing) lockOperations();
    size_t moved = 0;
    for (size_t i = pool.blockedOperations.size(); i-- > 0;) {
        auto call = pool.blockedOperations[i];
        if (group && KVX__AYPool::operationOf(call)->operationGroup() != group) continue;
        pool.operationsQueue.push_front(call);
        pool.blockedOperations.erase(pool.blockedOperations.begin() + static_cast<long>(i));
        ++moved;
    }
    for (size_t i = 0; i < moved; ++i) KVX__AYPool::launchOneThread();
    if (!finalizing) unlockOperations();
}

void KVX_AYOperation::endAllPendingOperationsOfGroup(const std::shared_ptr<AYGroup>& group,
                                                     const std::shared_ptr<KVX_AYError>& error) {
    initialize();
    KVX__AYPool& pool = KVX__AYPool::shared();
    bool finalizing = isCurrent(pool.finalizingThread);
    if (!finalizing) lockOperations();
    std::vector<std::shared_ptr<KVX_AYOperation>> collected;
    for (auto* list : {&pool.blockedOperations, &pool.operationsQueue}) {
        for (size_t i = list->size(); i-- > 0;) {
            auto operation = KVX__AYPool::operationOf((*list)[i]);
            if (group && operation->operationGroup() != group) continue;
            collected.push_back(operation);
            list->erase(list->begin() + static_cast<long>(i));
        }
    }
    if (finalizing) {
        // The worker ends them as soon as it has released the lock.
        for (auto& operation : collected) t_deferredEnds.push_back({operation, error});
        return;
    }
    unlockOperations();
    for (auto& operation : collected) operation->endOperationWithError(error);
}

void KVX_AYOperation::abortAllOperations() {
    initialize();
    KVX__AYPool& pool = KVX__AYPool::shared();
    // Each abort takes the operation's lock and then ours, so the aborts run on a snapshot
    // taken under the lock rather than with it held.
    std::vector<std::shared_ptr<KVX_AYOperation>> waiting, running;
    lockOperations();
    for (auto& call : pool.operationsQueue) waiting.push_back(KVX__AYPool::operationOf(call));
    running = pool.dispatchedOperations;
    unlockOperations();
    for (auto& operation : waiting) operation->abortOperation();
    for (auto& operation : running) operation->abortOperation();
}

// ---- Test support ----

void KVX_AYOperation::_setWorkerIdleTime(double seconds) { KVX__AYPool::shared().workerIdleTime = seconds; }

#define KVX_POOL_COUNT(expression)                 \
    do {                                           \
        lockOperations();                          \
        auto value = (expression);                 \
        unlockOperations();                        \
        return value;                              \
    } while (0)

unsigned KVX_AYOperation::_currentThreadCount() { KVX_POOL_COUNT(KVX__AYPool::shared().currentThreadCount); }
size_t KVX_AYOperation::_waitingCount() { KVX_POOL_COUNT(KVX__AYPool::shared().operationsQueue.size()); }
size_t KVX_AYOperation::_blockedCount() { KVX_POOL_COUNT(KVX__AYPool::shared().blockedOperations.size()); }
size_t KVX_AYOperation::_dispatchedCount() { KVX_POOL_COUNT(KVX__AYPool::shared().dispatchedOperations.size()); }
