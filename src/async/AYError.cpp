/*
 * Makes error values, turns them into text and carries them through a coder. errorWithDomain is
 * the checked way in and refuses an absent domain, while copy and errorWithCoder fill the fields
 * directly. Text is built in layers: description wraps localizedDescription, which prefers the
 * caller's own text, then the built-in text for the operating-system domains, then a plain line of
 * domain and code.
 */
#include "async/AYError.h"

#include <cstring>

#include "platform/Format.h"
#include "platform/Log.h"

const char* const KVX_AYErrorDomain = "AYErrorDomain";
const char* const KVX_AYNetDBErrorDomain = "AYNetDBErrorDomain";
const char* const KVX_AYGantryErrorDomain = "AYGantryErrorDomain";
const int32_t KVX_kAYStreamErrorDomainGantry = 1973;
const char* const KVX_AYPOSIXErrorDomain = "FxPOSIXErrorDomain";
const char* const KVX_AYMachErrorDomain = "FxMachErrorDomain";
const char* const KVX_AYOSStatusErrorDomain = "FxOSStatusErrorDomain";
const char* const KVX_AYLocalizedDescriptionKey = "FxLocalizedDescription";
const char* const KVX_AYUnderlyingErrorKey = "FxUnderlyingError";

std::shared_ptr<KVX_AYError> KVX_AYError::errorWithDomain(std::optional<std::string> domain, int32_t code,
                                                          std::optional<KVX_Dictionary> userInfo) {
    // The constructor is protected, so std::make_shared could not reach it.
    std::shared_ptr<KVX_AYError> error(new KVX_AYError());
    if (!error->initWithDomain(std::move(domain), code, std::move(userInfo))) return nullptr;
    return error;
}

bool KVX_AYError::initWithDomain(std::optional<std::string> domain, int32_t code,
                                 std::optional<KVX_Dictionary> userInfo) {
    // Only an absent domain is refused, before any field is set; an empty string counts as a
    // domain.
    if (!domain) {
        KVX_Log("Invalid domain=nil in -[FxError %s]", "initWithDomain:code:userInfo:");
        return false;
    }
    domain_ = std::move(domain);
    code_ = code;
    userInfo_ = std::move(userInfo);
    return true;
}

const std::string& KVX_AYError::domain() const {
    // Static, so that the returned reference outlives the call when there is no domain.
    static const std::string none;
    return domain_ ? *domain_ : none;
}

std::optional<std::string> KVX_AYError::_builtInLocalizedDescription() const {
    if (!domain_) return std::nullopt;
    if (*domain_ == KVX_AYMachErrorDomain) {
        // Linux has no kernel message table for these codes.
        return KVX_format("Mach error %d", code_);
    }
    if (*domain_ == KVX_AYOSStatusErrorDomain) return KVX_format("Koral OS error %d", code_);
    if (*domain_ == KVX_AYPOSIXErrorDomain) {
        char buf[256];
        // The result may point to a constant string and leave buf unfilled, so only text is read.
        // Code 2 gives "POSIX error: No such file or directory".
        const char* text = strerror_r(code_, buf, sizeof buf);  // GNU form: returns the text
        if (text && *text) return KVX_format("POSIX error: %s", text);
        return KVX_format("POSIX error %d", code_);
    }
    return std::nullopt;
}

std::string KVX_AYError::localizedDescription() const {
    // find(), not objectForKey(): a pointer into objectForKey's temporary would dangle.
    if (const KVX_Value* text = userInfo_ ? userInfo_->find(KVX_AYLocalizedDescriptionKey) : nullptr)
        if (auto s = text->string()) return *s;
    if (auto builtIn = _builtInLocalizedDescription()) return *builtIn;
    // Reached for domains without built-in text: AYErrorDomain with code 2 gives "Error
    // AYErrorDomain 2".
    return KVX_format("Error %@ %d", domain_ ? KVX_Value(*domain_) : KVX_Value(), code_);
}

std::string KVX_AYError::description() const {
    std::string out = "FxError";
    std::string text = localizedDescription();
    // The text is empty when the information holds an empty description string; the quotes are
    // then left out too.
    if (!text.empty()) out += " \"" + text + "\"";
    out += KVX_format(" Domain=%@ Code=%d", domain_ ? KVX_Value(*domain_) : KVX_Value(), code_);
    if (userInfo_) out += KVX_format(" UserInfo=%@", *userInfo_);
    return out;
}

std::shared_ptr<KVX_AYError> KVX_AYError::copy() const {
    // Bypasses initWithDomain, so a decoded error without a domain can still be copied.
    std::shared_ptr<KVX_AYError> error(new KVX_AYError());
    error->domain_ = domain_;
    error->code_ = code_;
    error->userInfo_ = userInfo_;
    return error;
}

void KVX_AYError::encodeWithCoder(KVX_Coder& coder) const {
    // An absent domain or information becomes an empty value, so all three items are written in
    // either form.
    KVX_Value domain = domain_ ? KVX_Value(*domain_) : KVX_Value();
    KVX_Value info = userInfo_ ? KVX_Value(*userInfo_) : KVX_Value();
    if (coder.allowsKeyedCoding()) {
        coder.encodeInt32(code_, "FxCode");
        coder.encodeObject(domain, "FxDomain");
        coder.encodeObject(info, "FxUserInfo");
    } else {
        // Without keys only the order identifies the items: code, domain, information, as
        // errorWithCoder reads them.
        coder.encodeValuesOfObjCTypes("i@@", {KVX_Value(code_), domain, info});
    }
}

std::shared_ptr<KVX_AYError> KVX_AYError::errorWithCoder(KVX_Coder& coder) {
    std::shared_ptr<KVX_AYError> error(new KVX_AYError());
    KVX_Value domain, info;
    if (coder.allowsKeyedCoding()) {
        error->code_ = coder.decodeInt32ForKey("FxCode");
        domain = coder.decodeObjectForKey("FxDomain");
        info = coder.decodeObjectForKey("FxUserInfo");
    } else {
        // A coder of another making may hand back fewer values than asked for.
        auto values = coder.decodeValuesOfObjCTypes("i@@");
        // Pads a short result with empty values, so that the indexes 0 to 2 below are valid.
        values.resize(3);
        error->code_ = static_cast<int32_t>(values[0].integerValue());
        domain = values[1];
        info = values[2];
    }
    // A value of another type is ignored, which leaves the field none instead of failing the
    // decoding.
    if (auto s = domain.string()) error->domain_ = *s;
    if (auto d = info.dictionary()) error->userInfo_ = *d;
    return error;
}
