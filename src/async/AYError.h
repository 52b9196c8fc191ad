// The library's error value: a domain, a signed 32-bit code and optional information.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Coder.h"
#include "platform/Object.h"
#include "platform/Value.h"

// Domains and information keys. The operating-system families share the platform's strings.
extern const char* const KVX_AYErrorDomain;          // "AYErrorDomain": 1 aborted, 2 timed out
extern const char* const KVX_AYNetDBErrorDomain;     // "AYNetDBErrorDomain": host-name resolution; the resolver's code
extern const char* const KVX_AYGantryErrorDomain;    // "AYGantryErrorDomain": device drivers; never produced here
extern const int32_t KVX_kAYStreamErrorDomainGantry; // 1973: the stream-error domain number of the above
extern const char* const KVX_AYPOSIXErrorDomain;     // "FxPOSIXErrorDomain": errno values
extern const char* const KVX_AYMachErrorDomain;      // "FxMachErrorDomain": kernel return codes
extern const char* const KVX_AYOSStatusErrorDomain;  // "FxOSStatusErrorDomain": operating-system status codes
extern const char* const KVX_AYLocalizedDescriptionKey;  // "FxLocalizedDescription": a human-readable string
extern const char* const KVX_AYUnderlyingErrorKey;       // "FxUnderlyingError": an underlying error; never set here

// Immutable after creation; safe to share between threads.
class KVX_AYError : public KVX_Object {
public:
    // None (and one log line) when the domain is none.
    [[nodiscard]] static std::shared_ptr<KVX_AYError> errorWithDomain(std::optional<std::string> domain, int32_t code,
                                                                      std::optional<KVX_Dictionary> userInfo);
    // An error read back from an archive made by encodeWithCoder. The domain is not checked:
    // an archive without one gives an error whose domain is none.
    [[nodiscard]] static std::shared_ptr<KVX_AYError> errorWithCoder(KVX_Coder& coder);

    // "" when the domain is none (only possible for a decoded archive).
    const std::string& domain() const;
    bool hasDomain() const { return domain_.has_value(); }
    int32_t code() const { return code_; }
    const std::optional<KVX_Dictionary>& userInfo() const { return userInfo_; }

    std::string localizedDescription() const;
    std::optional<std::string> _builtInLocalizedDescription() const;
    // FxError "DESCRIPTION" Domain=D Code=C UserInfo={...}
    std::string description() const override;

    [[nodiscard]] std::shared_ptr<KVX_AYError> copy() const;
    void encodeWithCoder(KVX_Coder& coder) const;

    // Same domain and code.
    bool isEqualDomainAndCode(std::string_view domain, int32_t code) const {
        return domain_ && *domain_ == domain && code_ == code;
    }

protected:
    KVX_AYError() = default;
    [[nodiscard]] bool initWithDomain(std::optional<std::string> domain, int32_t code,
                                      std::optional<KVX_Dictionary> userInfo);

private:
    void* _reserved = nullptr;
    int32_t code_ = 0;
    std::optional<std::string> domain_;
    std::optional<KVX_Dictionary> userInfo_;
};
