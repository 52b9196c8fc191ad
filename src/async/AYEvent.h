// Small messages delivered to the thread that runs an operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Object.h"
#include "platform/Value.h"

// Holds a domain, a code and a value that stay fixed once eventWithDomain has filled them in.
// KVX_AYOperation recognises its abort event by pointer, so another event with equal contents does
// not abort. The accessors return references that live only as long as the event.
class KVX_AYEvent : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX_AYEvent> eventWithDomain(std::string domain, int32_t code,
                                                                      KVX_Value userInfo = {});
    const std::string& domain() const { return _domain; }
    int32_t code() const { return _code; }
    const KVX_Value& userInfo() const { return _info; }
    // "<KVX_AYEvent 0x...: DOMAIN CODE>"
    std::string description() const override;

protected:
    KVX_AYEvent() = default;
    bool initWithDomain(std::string domain, int32_t code, KVX_Value userInfo);

private:
    std::string _domain;
    int32_t _code = 0;
    KVX_Value _info;
};
