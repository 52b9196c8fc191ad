/*
 * Runs a stored callable on a target reached through a weak or a strong reference, and makes a
 * refused proxy call throw.
 */
#include "platform/Invocation.h"

std::shared_ptr<KVX_Invocation> KVX_Invocation::invocationWithBody(Body body) {
    auto inv = std::shared_ptr<KVX_Invocation>(new KVX_Invocation());
    inv->body_ = std::move(body);
    return inv;
}

void KVX_Invocation::setTarget(const std::shared_ptr<KVX_Object>& target) {
    target_ = target;
    if (retained_) retained_ = target;
}

std::shared_ptr<KVX_Object> KVX_Invocation::target() const { return retained_ ? retained_ : target_.lock(); }

void KVX_Invocation::retainArguments() {
    // If the target is already gone, retained_ stays null and argumentsRetained() still answers
    // false.
    if (!retained_) retained_ = target_.lock();
}

void KVX_Invocation::invoke() {
    // t keeps the target alive until body_ returns, even when only the weak reference is held.
    if (auto t = target()) body_(*t);
}

void KVX_Invocation::invokeWithTarget(const std::shared_ptr<KVX_Object>& target) {
    if (target) body_(*target);
}

void KVX_Proxy::refuse(const std::string& className) const {
    throw KVX_Exception(KVX_InvalidArgumentException,
                        KVX_format("%@ does not respond to the method called through %@", className, *this));
}
