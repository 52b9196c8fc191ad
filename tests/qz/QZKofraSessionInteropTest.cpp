// The online-disk session against the reference member service: the credential check with
// good, wrong and public passwords and for a super user, and locks that keep other sessions
// out while this session's writes (also below a locked folder) carry the cached token.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "dav/DAVTestSupport.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZSuperAccount.h"
#include "support/AsyncTestSupport.h"

namespace {

using namespace kvxtest;

// Fixture for tests that talk to a real listener. The sessions it hands out are synchronous, so a
// transaction returned by a dispatch is already finished and its status can be read on the next
// line.
class QZKofraSessionInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings of the running service arrive as a map. Without a MEMBER_URL the fatal
        // assertion ends the set-up, and gtest then skips the test body.
        env_ = serverEnv("SELVARKIT_MEMBER_DIR");
        ASSERT_FALSE(env_["MEMBER_URL"].empty());
        dir_ = std::filesystem::temp_directory_path() / ("qz-kofra-interop-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // Both variables point below dir_, so it has to exist first. The process id in its name
        // keeps two runs at the same time from sharing a folder.
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The folder goes last. Work still running in the pool could otherwise write into it, or
        // create files again, during the removal.
        EXPECT_TRUE(waitForIdlePool());
        std::filesystem::remove_all(dir_);
    }

    // A synchronous session of the account on one of the service's listeners.
    std::shared_ptr<KVX_QZKofraSession> sessionFor(std::shared_ptr<KVX_QZAccount> account,
                                                   const std::string& listener = "MEMBER_URL") {
        // The listener is a key of env_, not a URL, so one helper serves the plain, Digest and
        // https listeners.
        auto url = KVX_URL::URLWithString(env_[listener]);
        EXPECT_TRUE(url);
        // The endpoint must be on the account before the session is made, because the session
        // takes host, port and scheme from its account when it is created.
        account->_setDiskHost(url->host(), url->port(), url->scheme());
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
        EXPECT_TRUE(session);
        // The certificate file is set before the first request. It is set on sessions of the plain
        // listeners too, which keeps the helper free of cases.
        session->_sessionData()->setCAFile(env_["MEMBER_CA_FILE"]);
        session->setIsSynchronous(true);
        return session;
    }
    // Each call builds a new account and a new session. Two calls therefore give the same user
    // twice with separate token caches, which the lock test depends on.
    std::shared_ptr<KVX_QZKofraSession> alice(const std::string& listener = "MEMBER_URL") {
        return sessionFor(KVX_QZMemberAccount::accountWithName("alice", env_["MEMBER_ALICE_PASSWORD"], "TestApp1"),
                          listener);
    }
    // With "locked" and process 4711 the name starts with "locked-4711-" and ends in the test's
    // name. A folder left by an earlier run then does not turn the expected 201 of a creation into
    // another answer.
    std::string unique(const std::string& name) const {
        return name + "-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // A write of a few bytes to the application path, with the token given.
    static std::shared_ptr<KVX_QZTransaction> put(const std::shared_ptr<KVX_QZKofraSession>& session,
                                                  const std::string& path, const std::optional<std::string>& token) {
        // The token comes from the caller and is not looked up here, so a test can write with the
        // cached token, or on purpose without one.
        auto request = KVX_QZDAVPut::putRequestWithSession(session->_sessionData(), KVX_Data::dataWithString("data"),
                                                           session->_kofraPathForURI(path), false, 0, 0, token);
        // The false means that no result object is required: the outcome of the write is judged
        // without one.
        return session->_dispatchRequest(request, false);
    }
    // The -2 stands for a null transaction. It equals none of the expected statuses, so the
    // comparison fails with a readable value and no null pointer is followed.
    static int32_t status(const std::shared_ptr<KVX_QZTransaction>& t) { return t ? t->httpStatusCode() : -2; }

    std::map<std::string, std::string> env_;
    std::filesystem::path dir_;
};

TEST_F(QZKofraSessionInterop, CredentialCheckOfMembersAndTheSuperUser) {
    // The passwordKey names an entry of env_ and is not the password itself. A managedName selects
    // a super account, and publicAfter tells whether the session must have changed to the public
    // identity.
    struct Case {
        const char* name;
        std::string user;
        std::string passwordKey;
        std::optional<std::string> managedName;
        const char* listener;
        int32_t expected;
        bool publicAfter;
    };
    // Bob's password and Alice's public password both fail for the member "alice". They part at
    // the second probe, made as "public": the first ends as unauthorized, the second succeeds and
    // leaves publicAfter true.
    const Case cases[] = {
        {"member", "alice", "MEMBER_ALICE_PASSWORD", std::nullopt, "MEMBER_URL", kQZValidationSucceeded, false},
        {"member over Digest", "alice", "MEMBER_ALICE_PASSWORD", std::nullopt, "MEMBER_DIGEST_URL",
         kQZValidationSucceeded, false},
        {"wrong password", "alice", "", std::nullopt, "MEMBER_URL", kQZErrorTypeUnauthorized, false},
        {"another member's password", "alice", "MEMBER_BOB_PASSWORD", std::nullopt, "MEMBER_URL",
         kQZErrorTypeUnauthorized, false},
        {"the public password", "alice", "MEMBER_ALICE_PUBLIC_PASSWORD", std::nullopt, "MEMBER_URL",
         kQZValidationSucceeded, true},
        {"the public password over https", "alice", "MEMBER_ALICE_PUBLIC_PASSWORD", std::nullopt, "MEMBER_HTTPS_URL",
         kQZValidationSucceeded, true},
        {"the super user on alice's disk", "admin", "MEMBER_ADMIN_PASSWORD", "alice", "MEMBER_URL",
         kQZValidationSucceeded, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty key would look up an empty name in env_, so it is replaced by a literal that
        // fits no account.
        const std::string password = c.passwordKey.empty() ? "wrong" : env_[c.passwordKey];
        std::shared_ptr<KVX_QZAccount> account;
        if (c.managedName) {
            auto super = KVX_QZSuperAccount::accountWithName(c.user, password, "TestApp1");
            // The managed name decides whose disk the paths start with, here /alice and not
            // /admin. It is set before the session is made and checked.
            super->setManagedName(c.managedName);
            account = super;
        } else {
            account = KVX_QZMemberAccount::accountWithName(c.user, password, "TestApp1");
        }
        auto session = sessionFor(account, c.listener);
        EXPECT_EQ(session->validateAccess(), c.expected);
        // A refused check counts as done too. The listing below therefore goes out without a
        // second probe, whatever the outcome was.
        EXPECT_TRUE(session->_isChecked());
        EXPECT_EQ(session->_hasPublicUsername(), c.publicAfter);

        // What the session can do afterwards: list the owner's Public folder.
        auto listing = session->_dispatchRequest(
            KVX_QZDAVListMembers::listMembersRequestWithSession(session->_sessionData(), "/alice/Public/", false), false);
        // A refusal still yields a transaction. Only its state and status tell that the server
        // said no, so null would be a different error.
        ASSERT_TRUE(listing);
        // The comparison works both ways: an accepted account must be able to list the folder, and
        // a refused one must not. The Public folder is used because the public identity can reach
        // it as well.
        EXPECT_EQ(listing->transactionState() == kQZTransactionStateSucceeded, c.expected == kQZValidationSucceeded)
            << listing->httpStatusCode();
        if (c.publicAfter) {
            auto documents = session->_dispatchRequest(
                KVX_QZDAVListMembers::listMembersRequestWithSession(session->_sessionData(), "/alice/Documents/", false),
                false);
            EXPECT_EQ(documents->httpStatusCode(), 401) << "the public identity stays out of Documents";
        }
    }
}

TEST_F(QZKofraSessionInterop, LocksKeepOtherSessionsOutAndTravelWithTheirSession) {
    // Both sessions belong to alice, so a 423 further down comes from the missing lock token and
    // not from another user's rights.
    auto owner = alice();
    auto other = alice();
    const std::string folder = "Documents/" + unique("locked");
    const std::string file = folder + "/file.txt";
    const std::string member = folder + "/sub/member.txt";
    auto mkcol = [&](const std::string& path) {
        return owner->_dispatchRequest(
            KVX_QZDAVMkcol::mkcolRequestWithSession(owner->_sessionData(), owner->_kofraPathForURI(path), std::nullopt),
            false);
    };
    // The order matters, because WebDAV refuses to create something in a collection that does not
    // exist. The writes here create and answer 201; later writes to the same names replace and
    // answer 204.
    ASSERT_EQ(status(mkcol(folder)), 201);
    ASSERT_EQ(status(mkcol(folder + "/sub")), 201);
    ASSERT_EQ(status(put(owner, file, std::nullopt)), 201);
    ASSERT_EQ(status(put(owner, member, std::nullopt)), 201);

    // A file: the owner's session writes with its token, the other one is refused.
    auto lock = owner->lockResourceAtPath(file);
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->transactionState(), kQZTransactionStateSucceeded) << lock->httpStatusCode();
    const KVX_Dictionary* granted = lock->result().dictionary();
    ASSERT_TRUE(granted);
    // The token is kept as a copy, since the refresh further down must return this very value.
    const std::string token = granted->objectForKey(KVX_kQZLockToken).stringValue();
    EXPECT_TRUE(token.starts_with("opaquelocktoken:")) << token;
    // The server tells the seconds left: one may have passed since it granted the lock.
    EXPECT_NEAR(granted->objectForKey(KVX_kQZLockTimeout).doubleValue(), 299.5, 0.5);
    // The cache is asked with the disk path, such as /user/Documents/..., and not with the
    // application path that was given to the lock call.
    EXPECT_EQ(owner->_lockTokenForURI(owner->_kofraPathForURI(file)), token);

    // This is the same lookup the owner makes two lines below, but the other session's cache has
    // no entry. The write goes out without a token and is refused.
    EXPECT_EQ(status(put(other, file, other->_lockTokenForURI(other->_kofraPathForURI(file)))), 423);
    EXPECT_EQ(status(other->lockResourceAtPath(file)), 423);
    EXPECT_EQ(status(put(owner, file, owner->_lockTokenForURI(owner->_kofraPathForURI(file)))), 204);

    // A refresh keeps the token and restarts the entry with the new time-out.
    auto refresh = owner->relockResourceAtPath(file, 120);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->transactionState(), kQZTransactionStateSucceeded) << refresh->httpStatusCode();
    ASSERT_TRUE(refresh->result().dictionary());
    EXPECT_EQ(refresh->result().dictionary()->objectForKey(KVX_kQZLockToken).stringValue(), token);
    // The window is 119 to 120 seconds, which allows for one second passing between the grant and
    // the answer.
    EXPECT_NEAR(refresh->result().dictionary()->objectForKey(KVX_kQZLockTimeout).doubleValue(), 119.5, 0.5);

    auto unlock = owner->unlockResourceAtPath(file);
    ASSERT_TRUE(unlock);
    EXPECT_EQ(unlock->httpStatusCode(), 204);
    // A successful unlock must also drop the cached entry, or later writes would carry a token the
    // server no longer knows.
    EXPECT_EQ(owner->_lockTokenForURI(owner->_kofraPathForURI(file)), std::nullopt);
    EXPECT_EQ(status(put(other, file, std::nullopt)), 204) << "unlocked for everyone";

    // A folder: a write two levels below finds the folder's token through the cache.
    auto folderLock = owner->lockResourceAtPath(folder);
    ASSERT_TRUE(folderLock);
    ASSERT_EQ(folderLock->transactionState(), kQZTransactionStateSucceeded) << folderLock->httpStatusCode();
    // There is no entry for member.txt or for sub, so the lookup climbs from one to the other and
    // then to the locked folder.
    const auto memberToken = owner->_lockTokenForURI(owner->_kofraPathForURI(member));
    ASSERT_TRUE(memberToken);
    EXPECT_EQ(status(put(other, member, std::nullopt)), 423);
    EXPECT_EQ(status(put(owner, member, memberToken)), 204);
    EXPECT_EQ(owner->relockResourceAtPath(folder + "/nothing-here"), nullptr)
        << "a refresh takes no parent's token, and the server shows no lock on a missing name";

    // The other session holds no token: it asks the server, which shows the folder's lock.
    auto otherUnlock = other->unlockResourceAtPath(folder);
    // This takes two requests: a PROPFIND that reveals the token, then the UNLOCK that carries it.
    // Here the lock was taken in one session and is released in another of the same user.
    ASSERT_TRUE(otherUnlock);
    EXPECT_EQ(otherUnlock->httpStatusCode(), 204);
    EXPECT_EQ(status(put(other, member, std::nullopt)), 204);
    EXPECT_EQ(other->unlockResourceAtPath(folder), nullptr) << "nothing left to unlock";

    // The owner's cache was not told that the other session released the folder, so the delete
    // passes no token explicitly. Deleting the collection removes everything below it.
    auto remove = owner->_dispatchRequest(
        KVX_QZDAVDelete::deleteRequestWithSession(owner->_sessionData(), owner->_kofraPathForURI(folder + "/"),
                                                  std::nullopt),
        false);
    EXPECT_EQ(status(remove), 204);
}

}  // namespace
