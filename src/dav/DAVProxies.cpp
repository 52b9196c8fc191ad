/*
 * Keeps one process-wide copy of the system proxy settings and decides for each URL whether its
 * request takes a proxy. Initialisation stores the settings under a mutex; a query takes a shared
 * pointer to them under the same mutex, then works without holding it.
 */
#include "dav/DAVProxies.h"

#include <mutex>
#include <string_view>

#include "platform/URLUtilities.h"

namespace {

// Written once by the session's class initialisation and read by every request after it.
struct ProxiesState {
    std::mutex mutex;
    bool read = false;
    std::shared_ptr<const KVX_Dictionary> conf;
};

ProxiesState& proxiesState() {
    // Made on first use, so callers do not depend on the order in which files initialise their
    // statics.
    static ProxiesState state;
    return state;
}

bool isLocalHost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host.ends_with(".local.");
}

}  // namespace

void _DAVInitProxiesSupport() { _DAVInitProxiesSupport(KVX_SystemFactsSource{}); }

void _DAVInitProxiesSupport(const KVX_SystemFactsSource& source) {
    ProxiesState& state = proxiesState();
    std::lock_guard lock(state.mutex);
    if (state.read) return;
    // Set before the source is asked, so a system without proxy settings is not asked again.
    state.read = true;
    if (auto settings = KVX_systemProxySettings(source))
        state.conf = std::make_shared<const KVX_Dictionary>(std::move(*settings));
}

void _DAVResetProxiesSupportForTesting() {
    ProxiesState& state = proxiesState();
    std::lock_guard lock(state.mutex);
    state.read = false;
    state.conf.reset();
}

std::shared_ptr<const KVX_Dictionary> _DAVProxiesConfiguration() {
    ProxiesState& state = proxiesState();
    std::lock_guard lock(state.mutex);
    return state.conf;
}

bool _DAVUseProxyForURL(const KVX_URL& url, bool& isHttps) {
    // Set ahead of the early return, so the caller gets it whatever the answer.
    isHttps = url.scheme() == KVX_DAVHTTPSScheme;
    auto conf = _DAVProxiesConfiguration();
    if (!conf || isLocalHost(url.host())) return false;
    return KVX_proxyRouteForURL(*conf, url).has_value();
}

std::shared_ptr<KVX__DAVRunLoopAdder> KVX__DAVRunLoopAdder::adderWithRunLoopSource(
    const std::shared_ptr<KVX_RunLoopSource>& source) {
    std::shared_ptr<KVX__DAVRunLoopAdder> adder(new KVX__DAVRunLoopAdder());
    if (!adder->initWithRunLoopSource(source)) return nullptr;
    return adder;
}

bool KVX__DAVRunLoopAdder::initWithRunLoopSource(const std::shared_ptr<KVX_RunLoopSource>& source) {
    if (!source) return false;
    _source = source;
    return true;
}

void KVX__DAVRunLoopAdder::addRunLoopSource() {
    // The locked pointer keeps the source alive until it has been added.
    if (auto source = _source.lock()) KVX_RunLoop::currentRunLoop()->addSource(source, KVX_RunLoopCommonModes);
}
