// Captured calls and proxies that capture every call made through them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Object.h"

// A call captured for later: a target and a bound callable that runs the method
// on it. The callable owns copies of the arguments, so a captured call always
// keeps its arguments alive; setTarget with retain keeps the target alive too.
class KVX_Invocation : public KVX_Object {
public:
    using Body = std::function<void(KVX_Object& target)>;

    [[nodiscard]] static std::shared_ptr<KVX_Invocation> invocationWithBody(Body body);

    // The target is held weakly until retainArguments() (or with retain = true).
    void setTarget(const std::shared_ptr<KVX_Object>& target);
    std::shared_ptr<KVX_Object> target() const;
    // Keeps the target alive for as long as the invocation lives.
    void retainArguments();
    bool argumentsRetained() const { return retained_ != nullptr; }

    // Runs the method on the target; nothing when the target is gone.
    void invoke();
    void invokeWithTarget(const std::shared_ptr<KVX_Object>& target);

private:
    KVX_Invocation() = default;
    Body body_;
    std::weak_ptr<KVX_Object> target_;
    std::shared_ptr<KVX_Object> retained_;
};

// Turns each call made through it into a KVX_Invocation handed to forwardInvocation.
//
//     R r = proxy->call(&Class::method, args...);
//
// The proxied object must be a Class; otherwise the call is refused with
// KVX_InvalidArgumentException before anything runs. The result is what the
// method returned if forwardInvocation ran the invocation before returning,
// and a value-initialised R otherwise: a call handed to another thread may be
// writing its result while the caller returns, so that slot is never read then.
class KVX_Proxy : public KVX_Object {
public:
    template <class C, class R, class... P, class... A>
    R call(R (C::*method)(P...), A&&... args) {
        return callImpl<C, R>(
            [method](C& target, auto&... a) -> R { return (target.*method)(a...); }, std::forward<A>(args)...);
    }
    template <class C, class R, class... P, class... A>
    R call(R (C::*method)(P...) const, A&&... args) {
        return callImpl<C, R>(
            [method](C& target, auto&... a) -> R { return (target.*method)(a...); }, std::forward<A>(args)...);
    }

    // True when the proxied object is a C.
    template <class C>
    bool respondsTo() const { return dynamic_cast<C*>(proxiedObject().get()) != nullptr; }

protected:
    virtual std::shared_ptr<KVX_Object> proxiedObject() const = 0;
    // Runs or hands on the invocation; true when it has run by the time this returns.
    virtual bool forwardInvocation(const std::shared_ptr<KVX_Invocation>& invocation) = 0;

private:
    [[noreturn]] void refuse(const std::string& className) const;

    template <class C, class R, class F, class... A>
    R callImpl(F f, A&&... args) {
        std::shared_ptr<KVX_Object> object = proxiedObject();
        if (!dynamic_cast<C*>(object.get())) refuse(object ? object->className() : std::string("(null)"));
        using Slot = std::conditional_t<std::is_void_v<R>, bool, std::conditional_t<std::is_reference_v<R>,
                                                                    std::remove_reference_t<R>*, std::decay_t<R>>>;
        auto result = std::make_shared<Slot>();
        auto invocation = KVX_Invocation::invocationWithBody(
            [f, result, bound = std::make_tuple(std::decay_t<A>(std::forward<A>(args))...)](KVX_Object& t) mutable {
                C& target = dynamic_cast<C&>(t);
                std::apply(
                    [&](auto&... a) {
                        if constexpr (std::is_void_v<R>) {
                            f(target, a...);
                            *result = true;
                        } else if constexpr (std::is_reference_v<R>) {
                            *result = &f(target, a...);
                        } else {
                            *result = f(target, a...);
                        }
                    },
                    bound);
            });
        invocation->setTarget(object);
        const bool ran = forwardInvocation(invocation);
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_reference_v<R>) {
            static_assert(!std::is_reference_v<R>, "proxied methods return values, not references");
        } else {
            if (!ran) return R{};
            return std::move(*result);
        }
    }
};
