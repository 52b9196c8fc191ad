/*
 * Carries a captured call to its operation: in asynchronous mode the call joins the pool's queue,
 * otherwise it runs at once in the calling thread, linked to the parent operation while it lasts.
 */
#include "async/AYProxy.h"

#include "async/AYOperation.h"
#include "platform/Log.h"

std::shared_ptr<KVX__AYProxy> KVX__AYProxy::proxyWithOperation(const std::shared_ptr<KVX_AYOperation>& op) {
    std::shared_ptr<KVX__AYProxy> proxy(new KVX__AYProxy());
    // Held weakly: the operation keeps its proxy in a shared pointer, so a strong reference back
    // would keep both alive.
    proxy->_operation = op;
    return proxy;
}

std::string KVX__AYProxy::description() const {
    return KVX_format("Async proxy for %@", _operation.lock());
}

std::shared_ptr<KVX_Object> KVX__AYProxy::proxiedObject() const { return _operation.lock(); }

// True means the call was run here; false means it was queued or the operation is gone.
bool KVX__AYProxy::forwardInvocation(const std::shared_ptr<KVX_Invocation>& invocation) {
    auto operation = _operation.lock();
    if (!operation) return false;
    if (_asyncLaunch) {
        invocation->setTarget(operation);
        KVX_AYOperation::pushInvocation(invocation);
        return false;
    }
    auto parent = operation->parentOperation();
    if (parent) {
        parent->_setCurrentChildOperation(operation);
        operation->_setCurrentThread(parent->operationThread());
    } else {
        operation->_setCurrentThread(nullptr);
    }
    // Exceptions end here so that the thread and child links are still cleared below; the result
    // is true even then.
    try {
        invocation->invokeWithTarget(operation);
    } catch (const std::exception& e) {
        KVX_Log("Uncatched exception %@ in operation %@", e, operation);
    } catch (...) {
        KVX_Log("Uncatched exception %@ in operation %@", "(unknown)", operation);
    }
    operation->lockOperation();
    operation->_setCurrentThread(nullptr);
    if (parent) parent->_setCurrentChildOperation(nullptr);
    operation->unlockOperation();
    return true;
}
