// Adapters: objects a session tells about every request made for it and destroyed.
#pragma once

#include "platform/Object.h"

class KVX_DAVSession;
class KVX_DAVRequest;

// Both calls come in the thread that creates or destroys the request. The destroyed call
// comes from the request's destructor: the request can be looked at, not kept.
class KVX_DAVAdapter : public KVX_Object {
public:
    virtual void sessionCreatedRequest(KVX_DAVSession& session, KVX_DAVRequest& request) {}
    virtual void sessionWillDestroyRequest(KVX_DAVSession& session, KVX_DAVRequest& request) {}
};
