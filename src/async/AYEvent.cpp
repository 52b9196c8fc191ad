/*
 * Builds events by construction followed by initWithDomain, which accepts every input, so
 * eventWithDomain can ignore its result.
 */
#include "async/AYEvent.h"

#include "platform/Format.h"

std::shared_ptr<KVX_AYEvent> KVX_AYEvent::eventWithDomain(std::string domain, int32_t code, KVX_Value userInfo) {
    std::shared_ptr<KVX_AYEvent> event(new KVX_AYEvent());
    event->initWithDomain(std::move(domain), code, std::move(userInfo));
    return event;
}

bool KVX_AYEvent::initWithDomain(std::string domain, int32_t code, KVX_Value userInfo) {
    _domain = std::move(domain);
    _code = code;
    _info = std::move(userInfo);
    return true;
}

std::string KVX_AYEvent::description() const {
    // The information is left out of the text, so it does not show in logs.
    return KVX_format("<%@ %p: %@ %i>", className(), this, _domain, _code);
}
