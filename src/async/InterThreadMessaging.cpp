/*
 * Carries calls and notifications from one thread to another through one message port per
 * receiving thread. The free functions wrap a request in a record, and a single process-wide
 * manager looks up the target's port in its map and sends the record there. The target's run loop
 * later hands the message to the port's handler, which runs the call or posts the notification in
 * that thread. A thread has to prepare itself before others can send to it, and its entry goes
 * when its exit notification arrives. The map is shared by all these threads and guarded by one
 * mutex.
 */
#include "async/InterThreadMessaging.h"

#include <pthread.h>

#include <unordered_map>

#include "platform/Format.h"

namespace {

// One request travelling through a port. Type 1 posts a notification; the call types
// (2 to 4 in the message-record numbering: no, one or two arguments) are one bound call.
class MessageRecord : public KVX_Object {
public:
    enum Type { PostNotification = 1, CallMethod = 2 };
    Type type = CallMethod;
    // Only the field that matches the type is filled, this one for PostNotification and the bound
    // call for CallMethod, and the handler reads only that one.
    std::shared_ptr<KVX_Notification> notification;
    std::function<void()> call;
};

// The port map: one port per prepared thread. Keys are compared by identity and not owned.
class InterThreadManager {
public:
    static InterThreadManager& shared() {
        // Initialising a local static is thread-safe, so threads racing here still get one
        // manager. As it is never deleted, the this captured by the exit observer stays valid.
        static InterThreadManager* manager = new InterThreadManager();  // lives for the process
        return *manager;
    }

    void createMessagePortForThread(const std::shared_ptr<KVX_Thread>& thread,
                                    const std::shared_ptr<KVX_RunLoop>& runLoop) {
        KVX_ASSERT(nullptr != thread);
        KVX_ASSERT(nullptr != runLoop);
        // Stays null when the thread already has a port, so a second preparation neither replaces
        // the port nor adds another source to the run loop.
        std::shared_ptr<KVX_MessagePort> port;
        pthread_mutex_lock(&gate_);
        if (ports_.find(thread.get()) == ports_.end()) {
            port = KVX_MessagePort::port();
            // The handler is set before the port enters the map: once the gate opens, another
            // thread may find the port and send to it.
            port->setHandler([](KVX_PortMessage& message) { handlePortMessage(message); });
            ports_.emplace(thread.get(), port);
        }
        pthread_mutex_unlock(&gate_);
        // Scheduled outside the gate: the gate guards the map only.
        if (port) runLoop->addSource(port, KVX_RunLoopCommonModes);
    }

    std::shared_ptr<KVX_MessagePort> messagePortForThread(const std::shared_ptr<KVX_Thread>& thread) {
        KVX_ASSERT(nullptr != thread);
        pthread_mutex_lock(&gate_);
        auto it = ports_.find(thread.get());
        // The copied pointer keeps the port object alive even if the thread's entry is removed
        // right after the gate opens. The exception below is thrown only after the unlock, because
        // unwinding would not release a pthread mutex.
        std::shared_ptr<KVX_MessagePort> port = it == ports_.end() ? nullptr : it->second;
        pthread_mutex_unlock(&gate_);
        if (!port)
            throw KVX_Exception(KVX_InvalidArgumentException,
                                KVX_format("Thread %@ is not prepared to receive inter-thread messages.  You must "
                                           "invoke +prepareForInterThreadMessages first.",
                                           thread));
        return port;
    }

    bool isPrepared(const KVX_Thread& thread) {
        pthread_mutex_lock(&gate_);
        bool found = ports_.find(&thread) != ports_.end();
        pthread_mutex_unlock(&gate_);
        return found;
    }

    void removeMessagePortForThread(const KVX_Thread& thread) {
        // Takes the port out of the map so that it can be invalidated once the gate is open. A
        // thread that was never prepared has no entry and nothing happens.
        std::shared_ptr<KVX_MessagePort> port;
        pthread_mutex_lock(&gate_);
        auto it = ports_.find(&thread);
        if (it != ports_.end()) {
            port = std::move(it->second);
            ports_.erase(it);
        }
        pthread_mutex_unlock(&gate_);
        // Queued requests are dropped with the port, never carried out.
        if (port) port->invalidate();
    }

    void postMessage(std::shared_ptr<MessageRecord> record, std::shared_ptr<KVX_Thread> thread,
                     std::optional<KVX_Date> limitDate) {
        // A null target means the sender itself, which must be prepared like any other thread.
        if (!thread) thread = KVX_Thread::currentThread();
        std::shared_ptr<KVX_MessagePort> port = messagePortForThread(thread);
        KVX_ASSERT(nullptr != port);
        KVX_Date limit = limitDate.value_or(KVX_Date::distantFuture());
        KVX_PortMessage message;
        message.components.emplace_back(std::move(record));
        // The send may wait for room until the limit, and no gate is held meanwhile, so a full
        // port does not keep other threads from the map.
        if (!port->send(std::move(message), limit))
            throw KVX_Exception(KVX_PortTimeoutException,
                                KVX_format("Can't send message to thread %@: timeout before date %@", thread, limit));
    }

private:
    InterThreadManager() {
        pthread_mutex_init(&gate_, nullptr);
        // The exiting thread posts this itself, so its port goes before its run loop does.
        threadWillExit_ = KVX_NotificationCenter::defaultCenter().addObserver(
            KVX_ThreadWillExitNotification, nullptr, [this](const std::shared_ptr<KVX_Notification>& n) {
                // A notification whose object is not a thread fails the cast and is ignored.
                if (auto thread = std::dynamic_pointer_cast<KVX_Thread>(n->object()))
                    removeMessagePortForThread(*thread);
            });
    }

    static void handlePortMessage(KVX_PortMessage& message) {
        // Runs in the receiving thread. postMessage puts exactly one record into each message, and
        // this relies on it.
        KVX_ASSERT(1 == message.components.size());
        auto record = message.components[0].objectAs<MessageRecord>();
        KVX_ASSERT(nullptr != record);
        switch (record->type) {
        case MessageRecord::PostNotification:
            KVX_NotificationCenter::defaultCenter().post(record->notification);
            break;
        case MessageRecord::CallMethod:
            record->call();
            break;
        default:
            KVX_ASSERT(0);
        }
    }

    pthread_mutex_t gate_;
    // The keys are bare addresses, so an entry must go before its thread object dies; otherwise a
    // new thread object at the same address would pass for a prepared one.
    std::unordered_map<const KVX_Thread*, std::shared_ptr<KVX_MessagePort>> ports_;
    KVX_NotificationObservation threadWillExit_;
};

}  // namespace

void KVX__ay_prepareForInterThreadMessages() {
    // A thread can prepare only itself: both the map key and the run loop come from the calling
    // thread.
    auto thread = KVX_Thread::currentThread();
    InterThreadManager::shared().createMessagePortForThread(thread, thread->runLoop());
}

std::shared_ptr<KVX_MessagePort> KVX__ay_messagePortForThread(const std::shared_ptr<KVX_Thread>& thread) {
    return InterThreadManager::shared().messagePortForThread(thread);
}

bool KVX__ay_threadIsPrepared(const KVX_Thread& thread) { return InterThreadManager::shared().isPrepared(thread); }

void KVX__ay_postCall(std::function<void()> call, const std::shared_ptr<KVX_Thread>& thread,
                      std::optional<KVX_Date> limitDate) {
    auto record = std::make_shared<MessageRecord>();
    record->type = MessageRecord::CallMethod;
    record->call = std::move(call);
    InterThreadManager::shared().postMessage(std::move(record), thread, limitDate);
}

void KVX__ay_postNotification(KVX_NotificationCenter&, const std::shared_ptr<KVX_Notification>& notification,
                              const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate) {
    KVX_ASSERT(nullptr != notification);
    auto record = std::make_shared<MessageRecord>();
    record->type = MessageRecord::PostNotification;
    // Only the pointer is copied, so sender and receiver share one notification object until it
    // has been posted.
    record->notification = notification;
    InterThreadManager::shared().postMessage(std::move(record), thread, limitDate);
}

void KVX__ay_postNotificationName(KVX_NotificationCenter& center, std::string name,
                                  std::shared_ptr<KVX_Object> object, const std::shared_ptr<KVX_Thread>& thread,
                                  std::optional<KVX_Date> limitDate) {
    KVX__ay_postNotification(center, KVX_Notification::notificationWithName(std::move(name), std::move(object)),
                             thread, limitDate);
}

void KVX__ay_postNotificationName(KVX_NotificationCenter& center, std::string name,
                                  std::shared_ptr<KVX_Object> object, KVX_Dictionary userInfo,
                                  const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate) {
    KVX__ay_postNotification(
        center, KVX_Notification::notificationWithName(std::move(name), std::move(object), std::move(userInfo)),
        thread, limitDate);
}
