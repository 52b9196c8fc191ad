// Asking another thread to call a method, or to post a notification, inside that thread.
//
// Each participating thread owns one message port scheduled in its run loop for the
// common modes. A request is carried out when that thread runs its loop in a common
// mode, one request at a time, in arrival order. The sender never waits for it to be
// carried out; it waits only for room in the port, until the limit date (none: forever).
//
// Raised to the sender:
//   KVX_InvalidArgumentException  the target thread was never prepared (or has exited)
//   KVX_PortTimeoutException      no room in the port before the limit date
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Date.h"
#include "platform/Exception.h"
#include "platform/Notification.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

// Creates the calling thread's port on its run loop (once; preparing twice keeps one port).
void KVX__ay_prepareForInterThreadMessages();

// Internals, exposed for the templates below and for tests.
std::shared_ptr<KVX_MessagePort> KVX__ay_messagePortForThread(const std::shared_ptr<KVX_Thread>& thread);
bool KVX__ay_threadIsPrepared(const KVX_Thread& thread);
// Sends a call to the thread (null: the calling thread). The call owns the receiver and arguments.
void KVX__ay_postCall(std::function<void()> call, const std::shared_ptr<KVX_Thread>& thread,
                      std::optional<KVX_Date> limitDate);

// Calls method on receiver in thread, with none, one or two arguments. A null receiver sends
// nothing. The request owns the receiver and the arguments until it has been carried out.
template <class R, class C, class T>
void KVX__ay_performSelector(const std::shared_ptr<T>& receiver, R (C::*method)(),
                             const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate = {}) {
    KVX_ASSERT(nullptr != method);
    if (!receiver) return;
    KVX__ay_postCall([receiver, method]() { ((*receiver).*method)(); }, thread, limitDate);
}

template <class R, class C, class T, class P, class A>
void KVX__ay_performSelector(const std::shared_ptr<T>& receiver, R (C::*method)(P), A&& object,
                             const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate = {}) {
    KVX_ASSERT(nullptr != method);
    if (!receiver) return;
    KVX__ay_postCall([receiver, method, a = std::decay_t<A>(std::forward<A>(object))]() { ((*receiver).*method)(a); },
                     thread, limitDate);
}

template <class R, class C, class T, class P1, class P2, class A1, class A2>
void KVX__ay_performSelector(const std::shared_ptr<T>& receiver, R (C::*method)(P1, P2), A1&& object1, A2&& object2,
                             const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate = {}) {
    KVX_ASSERT(nullptr != method);
    if (!receiver) return;
    KVX__ay_postCall([receiver, method, a = std::decay_t<A1>(std::forward<A1>(object1)),
                      b = std::decay_t<A2>(std::forward<A2>(object2))]() { ((*receiver).*method)(a, b); },
                     thread, limitDate);
}

// Posts the notification through the default centre inside thread. Whatever centre is
// named, the receiving thread posts through the process's default centre.
void KVX__ay_postNotification(KVX_NotificationCenter& center, const std::shared_ptr<KVX_Notification>& notification,
                              const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate = {});
void KVX__ay_postNotificationName(KVX_NotificationCenter& center, std::string name,
                                  std::shared_ptr<KVX_Object> object, const std::shared_ptr<KVX_Thread>& thread,
                                  std::optional<KVX_Date> limitDate = {});
void KVX__ay_postNotificationName(KVX_NotificationCenter& center, std::string name,
                                  std::shared_ptr<KVX_Object> object, KVX_Dictionary userInfo,
                                  const std::shared_ptr<KVX_Thread>& thread, std::optional<KVX_Date> limitDate = {});
