// LOCK, refresh and UNLOCK against Apache httpd with mod_dav (the apache fixture's /dav/): the
// token it grants opens the resource to writes, and a folder lock refused for a locked member
// names that member.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "DAVTestSupport.h"
#include "dav/DAVErrors.h"
#include "dav/DAVLock.h"
#include "dav/DAVMultiStatusRequest.h"

namespace {

using namespace kvxtest;

// The steps of a test share one session and one path prefix, so a lock taken by one request is met
// by those after it. put() is the probe between the steps: its status tells whether the resource
// is open to a write, with or without the token. Both tests create their resource under the prefix
// and delete it at the end, after the locks on it are released.
class DAVLockApacheTest : public DAVBothWays {
protected:
    void SetUp() override {
        DAVBothWays::SetUp();
        env = serverEnv("SELVARKIT_APACHE_DIR");
        // A missing server.env has to stop SetUp here, since std::stoi on an absent port would
        // throw.
        ASSERT_FALSE(HasFailure());
        s = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", std::stoi(env["APACHE_HTTP_PORT"]));
        // The process id and the suffix keep the two dispatch variants and parallel runs apart on
        // the one server: process 4711 run directly gets "/dav/lock-4711-d".
        base = "/dav/lock-" + std::to_string(::getpid()) + (GetParam() == Dispatch::Direct ? "-d" : "-p");
    }
    // Answers the bare status: 201 for a new file, 204 for one overwritten, 423 for one that is
    // locked.
    uint32_t put(const std::string& path, const std::optional<std::string>& token = std::nullopt) {
        auto request = KVX_DAVRequest::requestWithSession(s, "PUT", path);
        request->setRequestBodyWithData(KVX_Data::dataWithString("locked data"));
        if (token) request->grantRequestWithLockToken(*token);
        run(request);
        return request->httpStatusCode();
    }
    std::map<std::string, std::string> env;
    std::shared_ptr<KVX_DAVSession> s;
    std::string base;
};
INSTANTIATE_TEST_SUITE_P(, DAVLockApacheTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

// What errorText gives for a LOCK answered with 423.
const std::string kLocked = std::string(KVX_DAVErrorDomain) + " 12";

TEST_P(DAVLockApacheTest, LockRefreshUnlock) {
    // The space and the ampersand send the name through URL escaping in the requests that follow.
    const std::string file = base + " m&n.txt";
    ASSERT_EQ(put(file), 201u);

    const std::string owner = "Tom & Jerry <tj@example.com>";
    s->setLockOwner(owner);
    auto lock = KVX_DAVLock::lockRequestWithSession(s, file);
    run(lock);
    ASSERT_EQ(errorText(lock->error()), "none") << lock->httpStatusCode();
    ASSERT_TRUE(lock->lockToken());
    const std::string token = *lock->lockToken();
    // rfind from position 0 can match at the start only, which makes it a prefix test.
    EXPECT_EQ(token.rfind("opaquelocktoken:", 0), 0u) << token;
    // The header wraps the token in angle brackets, while lockToken() gives it bare.
    EXPECT_EQ(lock->responseHeaders()->objectForKey("Lock-Token").stringValue(), "<" + token + ">");
    // Apache tells the seconds left: one may have passed since it granted the lock.
    EXPECT_GE(lock->lockTimeout(), 3599);
    EXPECT_LE(lock->lockTimeout(), 3600);

    // The lock is exclusive, so even the same session with the same owner is refused a second one.
    auto second = KVX_DAVLock::lockRequestWithSession(s, file);
    run(second);
    EXPECT_EQ(errorText(second->error()), kLocked);

    EXPECT_EQ(put(file), 423u) << "without the token";
    EXPECT_EQ(put(file, token), 204u) << "with it";

    // The owner, escaped on the way out, is read back as it was given.
    auto find = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVZeroDepth, file,
                                                                      std::vector<std::string>{"DAV:lockdiscovery"});
    run(find);
    ASSERT_TRUE(find->responses());
    // Depth zero asks about the file itself, hence a single response.
    ASSERT_EQ(find->responses()->size(), 1u);
    auto found = std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(find->responses()->front());
    auto discovery = found ? found->propertyForKey("DAV:lockdiscovery") : nullptr;
    ASSERT_TRUE(discovery);
    auto href = discovery->simpleTraverseWithPath("DAV:activelock/@DAV:owner/@DAV:href");
    ASSERT_TRUE(href);
    EXPECT_EQ(href->textContent(), owner);

    // A refresh keeps the token and starts the time-out over.
    auto relock = KVX_DAVLock::relockRequestWithSession(s, file, token);
    run(relock);
    EXPECT_EQ(errorText(relock->error()), "none") << relock->httpStatusCode();
    EXPECT_EQ(relock->lockToken(), token);
    EXPECT_GE(relock->lockTimeout(), 3599);
    EXPECT_LE(relock->lockTimeout(), 3600);

    auto unlock = KVX_DAVUnlock::unlockRequestWithSession(s, file, token);
    run(unlock);
    EXPECT_EQ(errorText(unlock->error()), "none");
    EXPECT_EQ(unlock->httpStatusCode(), 204u);
    // The token is spent but the file is still there, so the error is the general 30 and not the
    // 10 of a 404.
    auto again = KVX_DAVUnlock::unlockRequestWithSession(s, file, token);
    run(again);
    EXPECT_EQ(errorText(again->error()), std::string(KVX_DAVErrorDomain) + " 30") << again->httpStatusCode();
    EXPECT_EQ(put(file), 204u) << "unlocked";

    run(KVX_DAVRequest::requestWithSession(s, "DELETE", file));
}

TEST_P(DAVLockApacheTest, FolderLockRefusedForALockedMember) {
    auto mkcol = KVX_DAVRequest::requestWithSession(s, "MKCOL", base);
    run(mkcol);
    ASSERT_EQ(mkcol->httpStatusCode(), 201u);
    // The two escaped bytes are an é in UTF-8. The server sends the name back escaped, and
    // dependenciesList() must give this same plain path.
    const std::string member = base + "/caf\xC3\xA9 & co.txt";
    ASSERT_EQ(put(member), 201u);
    auto memberLock = KVX_DAVLock::lockRequestWithSession(s, member);
    run(memberLock);
    ASSERT_TRUE(memberLock->lockToken());

    // The lock asks for infinite depth and so covers the member, whose own lock stands in the way.
    auto folderLock = KVX_DAVLock::lockRequestWithSession(s, base + "/");
    run(folderLock);
    EXPECT_EQ(folderLock->httpStatusCode(), 207u);
    EXPECT_EQ(errorText(folderLock->error()), std::string(KVX_DAVErrorDomain) + " 13");
    EXPECT_EQ(folderLock->dependenciesList(), std::vector<std::string>{member});
    EXPECT_EQ(folderLock->lockToken(), std::nullopt);

    // The member is unlocked first, because a locked member would keep the folder from being
    // deleted.
    run(KVX_DAVUnlock::unlockRequestWithSession(s, member, *memberLock->lockToken()));
    auto remove = KVX_DAVRequest::requestWithSession(s, "DELETE", base);
    run(remove);
    EXPECT_EQ(remove->httpStatusCode(), 204u);
}

}  // namespace
