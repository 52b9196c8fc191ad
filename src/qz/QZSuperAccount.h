// An account that signs in with its own name and password and addresses the online disk of
// another member, set with setManagedName().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qz/QZAccount.h"

class KVX_QZSuperAccount : public KVX_QZAccount {
public:
    // None when the name or the application identifier is none.
    [[nodiscard]] static std::shared_ptr<KVX_QZSuperAccount> accountWithName(
        const std::optional<std::string>& name, const std::optional<std::string>& password,
        const std::optional<std::string>& applicationID);

protected:
    KVX_QZSuperAccount() = default;
};
