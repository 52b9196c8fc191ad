// The interfaces through which an operation's group and its notification delegate take part.
#pragma once

#include <memory>
#include <string>

class KVX_AYOperation;
class KVX_Notification;

// Decides when each of its operations may start, and hears when one has ended.
// Both calls run in a worker thread with the pool's operations lock held:
// neither may wait for anything that needs that lock.
class AYGroup {
public:
    virtual ~AYGroup() = default;
    // Called for each waiting operation of the group, in queue order. True means the group now
    // counts the operation as started; false parks it until unblockAllOperationsForGroup.
    // Must not call unblockAllOperationsForGroup or endAllPendingOperationsOfGroup.
    virtual bool operationShouldBeLaunchedNow(const std::shared_ptr<KVX_AYOperation>& operation) { return true; }
    // Called once the operation's call has returned and it has ended. May call
    // unblockAllOperationsForGroup and endAllPendingOperationsOfGroup (they see that the lock is held).
    virtual void operationHasEnded(const std::shared_ptr<KVX_AYOperation>& operation) {}
};

// Receives every notification of an operation that it wants, at once, in the thread that
// caused it. A delegate takes an operation's notifications in place of the notification
// centre, so a name it does not want reaches nobody, and is not even built.
class AYNotificationDelegate {
public:
    virtual ~AYNotificationDelegate() = default;
    virtual void operation(const std::shared_ptr<KVX_AYOperation>& operation,
                           const std::shared_ptr<KVX_Notification>& notification) {}
    // Asked before each notification, in the same thread; must answer the same for a name
    // every time. A delegate that waits only for the ended one spares each request the
    // building of every mark, head and chunk notification.
    virtual bool wantsNotificationNamed(const std::string& name) const { return true; }
};
