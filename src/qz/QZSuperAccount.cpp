/*
 * Builds a super account in two steps and hands it out only when initWithName succeeds.
 */
#include "qz/QZSuperAccount.h"

std::shared_ptr<KVX_QZSuperAccount> KVX_QZSuperAccount::accountWithName(const std::optional<std::string>& name,
                                                                        const std::optional<std::string>& password,
                                                                        const std::optional<std::string>& applicationID) {
    // std::make_shared could not reach the protected constructor; a member function can.
    std::shared_ptr<KVX_QZSuperAccount> account(new KVX_QZSuperAccount());
    if (!account->initWithName(name, password, applicationID)) return nullptr;
    return account;
}
