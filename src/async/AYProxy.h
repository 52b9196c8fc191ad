// The proxy an operation returns from async() and syncFor().
#pragma once

#include <memory>

#include "platform/Invocation.h"

class KVX_AYOperation;

// In asynchronous mode a call is captured and queued in the pool, and the caller gets a
// value-initialised result at once. In synchronous mode the call runs now in the caller's
// thread, the operation being its parent's current child meanwhile; an exception escaping
// the method is logged and swallowed, and the caller gets a value-initialised result.
// A method the operation's dynamic type lacks is refused with KVX_InvalidArgumentException.
class KVX__AYProxy : public KVX_Proxy {
public:
    [[nodiscard]] static std::shared_ptr<KVX__AYProxy> proxyWithOperation(const std::shared_ptr<KVX_AYOperation>& op);
    void setAsyncLaunch(bool async) { _asyncLaunch = async; }
    bool isAsyncLaunch() const { return _asyncLaunch; }
    // "Async proxy for OPERATION"
    std::string description() const override;

protected:
    std::shared_ptr<KVX_Object> proxiedObject() const override;
    bool forwardInvocation(const std::shared_ptr<KVX_Invocation>& invocation) override;

private:
    KVX__AYProxy() = default;
    std::weak_ptr<KVX_AYOperation> _operation;  // the operation owns the proxy
    bool _asyncLaunch = false;
};
