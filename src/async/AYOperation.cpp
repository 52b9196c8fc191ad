// The instance side of the operation: preparation, lock, error, ending, marks,
// notifications, abort, events and the run-loop wait. The pool is AYOperationPool.cpp.
#include "async/AYOperation.h"

#include "async/AYProxy.h"
#include "async/InterThreadMessaging.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

const char* const KVX_AYOperationEndedNotification = "SelvarAYOperationEndedNotification";
const char* const KVX_AYMarkNotification = "SelvarAYMarkNotification";
const char* const KVX_AYMarkTagKey = "AYMarkTagKey";
const char* const KVX_AYProgressCurrentKey = "AYProgressCurrentKey";
const char* const KVX_AYProgressTotalKey = "AYProgressTotalKey";
const char* const KVX_AYTimeOutLengthKey = "AYTimeOutLengthKey";
const char* const KVX_AYOperationRunLoopMode = "SelvarAYOperationRunLoopMode";

namespace {

// Names made once: built from the C strings, every mark and every end would allocate them.
struct OperationStrings {
    const std::string ended = KVX_AYOperationEndedNotification;
    const std::string mark = KVX_AYMarkNotification;
    const std::string markTag = KVX_AYMarkTagKey;
    const std::string runLoopMode = KVX_AYOperationRunLoopMode;
};

// Never destroyed: operations may still end while the process exits.
const OperationStrings& strings() {
    static const auto* s = new OperationStrings();
    return *s;
}

}  // namespace

KVX_AYOperation::KVX_AYOperation() { initialize(); }

KVX_AYOperation::~KVX_AYOperation() = default;

// ---- Preparation and tree ----

std::shared_ptr<KVX__AYProxy> KVX_AYOperation::async() {
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    if (!_asyncProxy) _asyncProxy = KVX__AYProxy::proxyWithOperation(self);
    if (!_operationLock) _operationLock = std::make_unique<std::mutex>();
    _asyncProxy->setAsyncLaunch(true);
    _mainOperation = self;
    _parentOperation.reset();
    resetOperation();
    _baseThread = KVX_Thread::currentThread();
    _setCurrentThread(nullptr);
    return _asyncProxy;
}

std::shared_ptr<KVX__AYProxy> KVX_AYOperation::syncFor(const std::shared_ptr<KVX_AYOperation>& parent) {
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    if (!_asyncProxy) _asyncProxy = KVX__AYProxy::proxyWithOperation(self);
    _mainOperation = parent ? parent->_mainOperation : std::weak_ptr<KVX_AYOperation>();
    _parentOperation = parent;
    resetOperation();
    _asyncProxy->setAsyncLaunch(false);
    return _asyncProxy;
}

bool KVX_AYOperation::isAsync() const {
    // Set, and its owner still alive: a tree whose root is gone is no longer asynchronous.
    return !_mainOperation.expired();
}

std::shared_ptr<KVX_Thread> KVX_AYOperation::operationThread() const {
    std::lock_guard guard(_fieldsMutex);
    return _currentThread;
}

void KVX_AYOperation::_setCurrentThread(const std::shared_ptr<KVX_Thread>& thread) {
    std::lock_guard guard(_fieldsMutex);
    _currentThread = thread;
}

void KVX_AYOperation::_setCurrentChildOperation(const std::shared_ptr<KVX_AYOperation>& child) {
    std::lock_guard guard(_fieldsMutex);
    _currentChild = child;
}

void KVX_AYOperation::resetOperation() {
    {
        std::lock_guard guard(_fieldsMutex);
        _error.reset();
    }
    _endClaimed = false;
    _operationEnded = false;
    _operationAborted = false;
    _currentMark = 0;
    ++_run;
}

void KVX_AYOperation::setOperationGroup(std::shared_ptr<AYGroup> group) {
    if (group != _group) _group = std::move(group);
}

// ---- Lock ----

void KVX_AYOperation::lockOperation() {
    if (auto parent = _parentOperation.lock()) {
        if (auto main = _mainOperation.lock()) main->lockOperation();
        return;
    }
    if (_operationLock) _operationLock->lock();
}

void KVX_AYOperation::unlockOperation() {
    if (auto parent = _parentOperation.lock()) {
        if (auto main = _mainOperation.lock()) main->unlockOperation();
        return;
    }
    if (_operationLock) _operationLock->unlock();
}

// ---- Error ----

void KVX_AYOperation::setError(const std::shared_ptr<KVX_AYError>& error) {
    std::shared_ptr<KVX_AYError> previous;
    {
        std::lock_guard guard(_fieldsMutex);
        if (error == _error) return;
        previous = _error;
        _error = error;
    }
    if (previous) KVX_Log("%@ is setting its error twice (current is %@ and new is %@)", *this, previous, error);
}

std::shared_ptr<KVX_AYError> KVX_AYOperation::error() const {
    std::lock_guard guard(_fieldsMutex);
    return _error;
}

// ---- Ending ----

void KVX_AYOperation::endOperationWithError(const std::shared_ptr<KVX_AYError>& error) {
    // An operation ends once. The claim is atomic, so two threads ending it at the same
    // time (a worker and an aborting thread) cannot both run the ending steps.
    if (_operationEnded || _endClaimed.exchange(true)) return;
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());  // alive to the end
    setError(error);
    lockOperation();
    _operationEnded = true;
    _setCurrentThread(nullptr);
    unlockOperation();
    if (isRunLoopBased()) KVX_RunLoop::currentRunLoop()->stop();
    if (!this->error()) finalizeOperation();
    postOperation();
    if (_parentOperation.expired()) notifyWithName(strings().ended, std::nullopt);
}

// ---- Marks and notifications ----

void KVX_AYOperation::markWithTag(int32_t tag, bool notify) {
    _currentMark = tag;
    if (!notify || _silent || !_notificationReachesAnyone(strings().mark)) return;
    KVX_Dictionary info;
    info.setObject(KVX_Value(tag), strings().markTag);
    notifyWithName(strings().mark, std::move(info));
}

// Only a name the delegate does not want, or a post at once in this thread, can reach nobody: a
// parent hears everything, and a post in the base thread reaches whoever observes there when
// that thread runs it (an observer it adds meanwhile, say), so it is always sent.
bool KVX_AYOperation::_notificationReachesAnyone(const std::string& name) const {
    if (!_parentOperation.expired()) return true;
    if (auto delegate = _notificationDelegate.lock()) return delegate->wantsNotificationNamed(name);
    if (_baseThread && !_baseThread->isCurrentThread()) return true;
    return KVX_NotificationCenter::defaultCenter().hasObserversForName(name);
}

void KVX_AYOperation::notifyWithName(const std::string& name, std::optional<KVX_Dictionary> infos) {
    bool isEnded = name == strings().ended;
    auto parent = _parentOperation.lock();
    if (_silent && !isEnded) return;
    if (isEnded && parent) return;
    auto delegate = parent ? nullptr : _notificationDelegate.lock();
    if (delegate && !delegate->wantsNotificationNamed(name)) return;
    bool elsewhere = !parent && !delegate && _baseThread && !_baseThread->isCurrentThread();
    auto& center = KVX_NotificationCenter::defaultCenter();
    // Posted here at once, it would reach only the centre's present observers: with none, it is not built.
    if (!parent && !delegate && !elsewhere && !center.hasObserversForName(name)) return;
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    auto notification = KVX_Notification::notificationWithName(name, self, std::move(infos));
    if (parent) {
        parent->handleNotificationOfChildOperation(self, notification);
    } else if (delegate) {
        delegate->operation(self, notification);
    } else if (elsewhere) {
        KVX__ay_postNotification(center, notification, _baseThread);
    } else {
        center.post(notification);
    }
}

// ---- Abort ----

void KVX_AYOperation::abortOperation() {
    lockOperation();
    lockOperations();
    if (_operationEnded || !isAsync() || !operationCanAbort()) {
        unlockOperations();
        unlockOperation();
        return;
    }
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    if (popOperation(*this)) {
        // Not started: it ends here, in the aborting thread, once both locks are free. Ending
        // takes the operation lock, which a second aborting thread may hold by now while it
        // waits for the operations lock.
        unlockOperation();
        unlockOperations();
        operationWillAbort();
        operationHasAborted();
        notifyWithName(strings().ended, std::nullopt);
        return;
    }
    // Running: the abort event reaches it in its own thread.
    bool handleHere = _sendEventToThreadLocked(abortEvent());
    unlockOperations();
    unlockOperation();
    // With no thread running it, the event is handled now, after the locks are free:
    // handling ends the operation, which takes the (non-recursive) operation lock again.
    if (handleHere) _handleEventRecursively(self, abortEvent());
}

void KVX_AYOperation::operationHasAborted() {
    if (_operationAborted) return;
    auto error = this->error();
    if (!error) error = abortError();
    _operationAborted = true;
    endOperationWithError(error);
}

// ---- Information store ----

void KVX_AYOperation::setInfo(const KVX_Value& object, const std::string& key) {
    if (!_privateInfos) _privateInfos.emplace();
    _privateInfos->setObject(object, key);
}

KVX_Value KVX_AYOperation::infoForKey(const std::string& key) const {
    return _privateInfos ? _privateInfos->objectForKey(key) : KVX_Value();
}

void KVX_AYOperation::removeInfoForKey(const std::string& key) {
    if (_privateInfos) _privateInfos->removeObjectForKey(key);
}

// ---- Events ----

void KVX_AYOperation::sendEventToThread(const std::shared_ptr<KVX_AYEvent>& event) {
    lockOperation();
    bool handleHere = !_operationEnded && _sendEventToThreadLocked(event);
    unlockOperation();
    // Handled after the lock is released: the handler may end the operation, which takes it again.
    if (handleHere) _handleEventRecursively(std::static_pointer_cast<KVX_AYOperation>(shared_from_this()), event);
}

bool KVX_AYOperation::_sendEventToThreadLocked(const std::shared_ptr<KVX_AYEvent>& event) {
    auto thread = operationThread();
    if (!thread) return true;
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    try {
        uint64_t run = _run;
        KVX__ay_postCall([self, event, run]() { self->_handleEventOfRun(self, event, run); }, thread, std::nullopt);
    } catch (const std::exception& e) {
        // The running thread cannot take messages (never prepared, or gone): the event is lost.
        KVX_Log("%@ could not send %@ to %@: %@", *this, event, thread, e);
    }
    return false;
}

void KVX_AYOperation::_handleEventOfRun(const std::shared_ptr<KVX_AYOperation>& target,
                                        const std::shared_ptr<KVX_AYEvent>& event, uint64_t run) {
    if (target->_run != run) return;  // sent to an earlier run of the operation
    _handleEventRecursively(target, event);
}

void KVX_AYOperation::_handleEventRecursively(const std::shared_ptr<KVX_AYOperation>& target,
                                              const std::shared_ptr<KVX_AYEvent>& event) {
    bool found = false;
    for (auto op = std::static_pointer_cast<KVX_AYOperation>(shared_from_this()); op; op = op->parentOperation()) {
        if (op == target) {
            found = true;
            break;
        }
    }
    if (!found) return;
    for (auto op = target; op; op = op->_currentChildOperation())
        if (op->handleEventInThread(event)) return;
}

bool KVX_AYOperation::handleEventInThread(const std::shared_ptr<KVX_AYEvent>& event) {
    if (event != abortEvent()) return false;
    auto innermost = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    while (auto child = innermost->_currentChildOperation()) innermost = child;
    innermost->operationWillAbort();
    innermost->operationHasAborted();
    _operationEnded = true;
    return true;
}

// ---- Run-loop wait ----

void KVX_AYOperation::runOperationWithTimeOut(unsigned timeOut) {
    if (!isRunLoopBased())
        throw KVX_Exception(KVX_InternalInconsistencyException,
                            "Can't call runOperationWithTimeOut if operation is not declared as run-loop based");
    auto self = std::static_pointer_cast<KVX_AYOperation>(shared_from_this());
    // The thread must be able to receive the abort event, and its loop then always has a
    // source in the operation mode, so a wait never returns at once for lack of sources.
    if (!KVX__ay_threadIsPrepared(*KVX_Thread::currentThread())) _initCurrentThread();
    auto runLoop = KVX_RunLoop::currentRunLoop();
    double wait = timeOut == 0 ? 100000.0 : static_cast<double>(timeOut);
    while (!_operationEnded) {
        KVX_RunLoopResult result = runLoop->runInMode(strings().runLoopMode, wait, true);
        if (result == KVX_RunLoopResult::TimedOut && timeOut != 0 && !_operationEnded) {
            KVX_Dictionary info{{KVX_AYLocalizedDescriptionKey, KVX_Value("Async Operation timed out")},
                                {KVX_AYTimeOutLengthKey, KVX_Value(static_cast<uint64_t>(timeOut))}};
            endOperationWithError(KVX_AYError::errorWithDomain(KVX_AYErrorDomain, 2, info));
        }
    }
    if (_operationAborted) {
        for (auto op = self; op; op = op->parentOperation()) op->operationHasAborted();
    }
}
