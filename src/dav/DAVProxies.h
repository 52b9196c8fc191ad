// The system proxy settings as the WebDAV session uses them: read once per process, asked per
// request URL, and handed to the HTTP stream.
//
// _DAVInitProxiesSupport runs in the session's class initialisation; afterwards the settings
// never change (a later change of the environment is not seen) and every function here may be
// called from any thread.
#pragma once

#include <memory>

#include "platform/Object.h"
#include "platform/RunLoop.h"
#include "platform/SystemFacts.h"
#include "platform/URL.h"
#include "platform/Value.h"

// Reads the system proxy settings unless they have been read already.
void _DAVInitProxiesSupport();

// Whether a request for the URL goes through a proxy. isHttps is always set: whether the URL's
// scheme is exactly "https". False when the settings were not read or name no proxy; for the
// local hosts "localhost", "127.0.0.1", "::1" and names ending in ".local." (with the final
// dot; all compared exactly); and when the settings name no proxy for the URL's scheme or list
// its host as an exception. The last rule keeps the answer the same as the stream's own choice
// (KVX_proxyRouteForURL), so a 407 from a server reached directly is never answered with
// proxy credentials.
[[nodiscard]] bool _DAVUseProxyForURL(const KVX_URL& url, bool& isHttps);

// The settings the HTTP stream of a request takes when _DAVUseProxyForURL answered true;
// none when the system has none or they were not read.
[[nodiscard]] std::shared_ptr<const KVX_Dictionary> _DAVProxiesConfiguration();

// Test hooks: forget the settings read, so that the next _DAVInitProxiesSupport reads again;
// read them from the given source instead of the system (once, as the plain form does).
void _DAVResetProxiesSupportForTesting();
void _DAVInitProxiesSupport(const KVX_SystemFactsSource& source);

// Holds a run-loop source, not owning it, and adds it to the calling thread's run loop for the
// common modes. Nothing in the library makes one.
class KVX__DAVRunLoopAdder : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX__DAVRunLoopAdder> adderWithRunLoopSource(
        const std::shared_ptr<KVX_RunLoopSource>& source);
    // Does nothing once the source is gone. Calling thread only, as every run-loop change.
    void addRunLoopSource();

protected:
    KVX__DAVRunLoopAdder() = default;
    [[nodiscard]] bool initWithRunLoopSource(const std::shared_ptr<KVX_RunLoopSource>& source);

private:
    std::weak_ptr<KVX_RunLoopSource> _source;
};
