// The resource operations of the online-disk session against the reference member service:
// each operation end to end, two of them asynchronously with the delegate told in the
// creating thread, the quota of both members, and writes to locked resources, which succeed
// with the session's token (tagged with the locked resource's URL) and are refused without.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "dav/DAVTestSupport.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "support/AsyncTestSupport.h"

namespace {

using namespace kvxtest;
using Range = KVX_QZKofraSession::ByteRange;

// Keeps what it is told and the threads it is told in.
class Outcomes : public KVX_QZTransactionDelegate {
public:
    // Success and error land in the same counter, so a count says that a transaction ended and not
    // how; the tests read its state or HTTP status for that.
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t); }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t); }
    int count(const std::shared_ptr<KVX_QZTransaction>& t) {
        std::lock_guard lock(mutex_);
        // The subscript enters an unknown identifier with 0, so a transaction not yet told about
        // simply counts as 0.
        return count_[t->identifier()];
    }
    // Returns a copy made under the lock, so the caller can walk it while later notices are still
    // being added.
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    // Runs in whichever thread calls the delegate. The mutex keeps the map and the vector whole
    // even if that is not the polling thread, which is the very case the asynchronous test must be
    // able to detect.
    void told(const std::shared_ptr<KVX_QZTransaction>& t) {
        std::lock_guard lock(mutex_);
        ++count_[t->identifier()];
        threads_.push_back(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::map<std::string, int> count_;
    std::vector<std::thread::id> threads_;
};

// SetUp learns where the server is and points defaults and temporary files into a directory of
// this process; member() then opens sessions from what env_ holds. The static helpers turn
// transactions into codes and strings, so a null transaction fails an expectation instead of
// crashing the test.
class QZKofraOperationsInterop : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = serverEnv("SELVARKIT_MEMBER_DIR");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // a server address.
        ASSERT_FALSE(env_["MEMBER_URL"].empty());
        // The process id keeps test processes running side by side apart. Tests of one process
        // share the path, one after the other, as TearDown removes it.
        dir_ = std::filesystem::temp_directory_path() / ("qz-kofra-ops-interop-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);
        KVX_AYOperation::_initCurrentThread();
    }
    void TearDown() override {
        // The pool must be idle before the directory goes, or an operation still running could
        // lose its files.
        EXPECT_TRUE(waitForIdlePool());
        unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }

    // A synchronous session of the member on the plain http listener.
    std::shared_ptr<KVX_QZKofraSession> member(const std::string& name = "alice") {
        std::string upper = name;
        // Builds the key of the password, for example "alice" to MEMBER_ALICE_PASSWORD. The cast
        // is needed because toupper is undefined for negative char values.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto account = KVX_QZMemberAccount::accountWithName(name, env_["MEMBER_" + upper + "_PASSWORD"], "TestApp1");
        auto url = KVX_URL::URLWithString(env_["MEMBER_URL"]);
        EXPECT_TRUE(url);
        account->_setDiskHost(url->host(), url->port(), url->scheme());
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
        EXPECT_TRUE(session);
        session->setIsSynchronous(true);
        return session;
    }
    std::string unique(const std::string& name) const {
        // Gives, say, "Documents/ops-4711-EachOperationEndToEnd". The process id and the test's
        // name keep resources on the server apart between tests and runs. There is no leading
        // slash; listings report the same path with one.
        return "Documents/" + name + "-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::string localFile(const std::string& text) {
        const std::string path = (dir_ / "local.txt").string();
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path is returned. Each call overwrites the same file, so an upload has to be
        // finished before the next call.
        std::ofstream(path) << text;
        return path;
    }
    // -2 stands for a null transaction and matches no HTTP status.
    static int32_t status(const std::shared_ptr<KVX_QZTransaction>& t) { return t ? t->httpStatusCode() : -2; }
    static bool succeeded(const std::shared_ptr<KVX_QZTransaction>& t) {
        return t && t->transactionState() == kQZTransactionStateSucceeded;
    }
    static std::string text(const std::shared_ptr<KVX_QZTransaction>& t) {
        auto data = t ? t->result().data() : nullptr;
        // Keeps a result without data apart from an empty download, which gives "".
        return data ? std::string(data->stringView()) : "(none)";
    }
    static std::string uris(const KVX_Value& value) {
        std::vector<std::string> all;
        if (const KVX_Value::Array* list = value.array())
            for (const auto& entry : *list)
                all.push_back(entry.dictionary() ? entry.dictionary()->objectForKey(KVX_kQZURI).stringValue() : "?");
        // Sorting makes the expectation independent of the order in which the server lists its
        // members.
        std::sort(all.begin(), all.end());
        std::string out;
        for (const auto& uri : all) out += (out.empty() ? "" : " ") + uri;
        return out;
    }

    std::map<std::string, std::string> env_;
    std::filesystem::path dir_;
};

TEST_F(QZKofraOperationsInterop, EachOperationEndToEnd) {
    auto disk = member();
    const std::string folder = unique("ops");
    const std::string a = folder + "/a b.txt";
    ASSERT_EQ(status(disk->makeCollectionAtPath(folder)), 201);
    ASSERT_TRUE(succeeded(disk->putData(KVX_Data::dataWithString("hello world"), a)));
    EXPECT_TRUE(disk->resourceExistsAtPath(a));
    EXPECT_FALSE(disk->resourceExistsAtPath(folder + "/missing"));

    // Downloads: whole, by range, and conditional on the date the server reports.
    EXPECT_EQ(text(disk->getDataAtPath(a)), "hello world");
    // Offset 6 and length 5 select the bytes 6 to 10 of "hello world".
    EXPECT_EQ(text(disk->getDataAtPath(a, std::nullopt, Range{6, 5})), "world");
    auto basic = disk->basicAttributesAtPath(a);
    ASSERT_TRUE(succeeded(basic));
    const KVX_Value attributes = basic->result();
    ASSERT_TRUE(attributes.dictionary());
    EXPECT_EQ(attributes.dictionary()->objectForKey(KVX_kQZContentLength).integerValue(), 11);
    const KVX_Value lastModified = attributes.dictionary()->objectForKey(KVX_kQZLastModified);
    // Points to a date rather than holding one, so lastModified is a named local that lives as
    // long as the conditional downloads below need it.
    const KVX_Date* modified = lastModified.date();
    ASSERT_TRUE(modified);
    auto unchanged = disk->getDataAtPath(a, *modified);
    EXPECT_EQ(status(unchanged), 304);
    // A 304 carries no new data, and the session counts it as a failure; a caller has to look at
    // the status to tell it from a real error.
    EXPECT_EQ(unchanged->transactionState(), kQZTransactionStateFailed);
    // An hour before the reported date the file counts as modified since, so the whole body comes.
    EXPECT_EQ(text(disk->getDataAtPath(a, modified->addingTimeInterval(-3600))), "hello world");

    auto extended = disk->extendedAttributesAtPath(folder);
    ASSERT_TRUE(succeeded(extended));
    EXPECT_EQ(extended->result().dictionary()->objectForKey(KVX_kQZIsCollection), KVX_Value(true));

    // Uploads: a range into the file, a local file, and the server's own create method.
    EXPECT_TRUE(succeeded(disk->putData(KVX_Data::dataWithString("HELLO"), a, Range{0, 5})));
    // Five bytes were written at offset 0 and the other six stay: the upload changed the file in
    // place and did not cut it to the length of the range.
    EXPECT_EQ(text(disk->getDataAtPath(a)), "HELLO world");
    EXPECT_EQ(status(disk->putLocalFileAtPath(localFile("from a file"), folder + "/local.txt")), 201);
    EXPECT_EQ(text(disk->getDataAtPath(folder + "/local.txt")), "from a file");
    EXPECT_EQ(status(disk->_uploadData(KVX_Data::dataWithString("created"), folder + "/q.txt/", std::nullopt)), 201);
    // The upload named "/q.txt/", yet the file is found without the slash.
    EXPECT_EQ(text(disk->getDataAtPath(folder + "/q.txt")), "created");
    // Rewrites the local file used above, which is possible because the synchronous session has
    // already finished that upload.
    EXPECT_EQ(status(disk->_uploadLocalFileAtPath(localFile("qz file"), folder + "/qf.txt", std::nullopt)), 201);
    EXPECT_EQ(text(disk->getDataAtPath(folder + "/qf.txt")), "qz file");
    EXPECT_EQ(status(disk->_createCollectionAtPath(folder + "/made", std::nullopt)), 201);

    // Copy, move, listing.
    EXPECT_EQ(status(disk->copyResourceAtPath(a, folder + "/copy.txt")), 201);
    EXPECT_EQ(status(disk->moveResourceAtPath(folder + "/copy.txt", folder + "/made/moved.txt")), 201);
    EXPECT_FALSE(disk->resourceExistsAtPath(folder + "/copy.txt"));
    EXPECT_EQ(text(disk->getDataAtPath(folder + "/made/moved.txt")), "HELLO world");
    auto listing = disk->listCollectionAtPath(folder + "/");
    ASSERT_TRUE(succeeded(listing));
    const std::string f = "/" + folder;
    // The folder itself is not among its members, and moved.txt lies one level deeper, so it is
    // missing too. The expected string follows the byte order of the sort: "/q.txt" comes before
    // "/qf.txt" because '.' sorts before 'f'.
    EXPECT_EQ(uris(listing->result()),
              f + "/a b.txt " + f + "/local.txt " + f + "/made/ " + f + "/q.txt " + f + "/qf.txt");

    // Properties of our own, written and read back.
    EXPECT_TRUE(succeeded(disk->_issuePropPatchAtPath(a, KVX_Dictionary{{"color", "red"}}, "urn:selvar:test:")));
    // The property is asked for by its full name, the namespace given to PROPPATCH directly
    // followed by the key.
    auto found = disk->_issuePropFindAtPath(a, "0", std::vector<std::string>{"urn:selvar:test:color"});
    ASSERT_TRUE(succeeded(found));
    ASSERT_TRUE(found->result().dictionary());
    // The result is keyed by the decoded path below the member's root, with a leading slash, hence
    // "a b" and not "a%20b".
    const KVX_Value props = found->result().dictionary()->objectForKey(f + "/a b.txt");
    ASSERT_TRUE(props.dictionary()) << found->result().stringValue();
    EXPECT_EQ(props.dictionary()->objectForKey("urn:selvar:test:color").stringValue(), "red");
    // Unlike the PROPFIND above, this one yields a list whose entries carry their path under the
    // URI key, which is why uris() can read it.
    auto members = disk->_listCollectionAtPath(folder + "/made/", std::vector<std::string>{"getetag"});
    ASSERT_TRUE(succeeded(members));
    EXPECT_EQ(uris(members->result()), f + "/made/moved.txt");

    // Removes the whole tree in one request, so nothing of this test stays behind on the server.
    EXPECT_EQ(status(disk->deleteResourceAtPath(folder + "/")), 204);
    EXPECT_FALSE(disk->resourceExistsAtPath(folder));
}

TEST_F(QZKofraOperationsInterop, QuotaOfEachMember) {
    // The disks hold 2097152 and 204800 blocks of 512 bytes, of which 1024 and 8 are used.
    for (auto [name, quota, used] :
         {std::tuple{"alice", 1073741824LL, 524288LL}, std::tuple{"bob", 104857600LL, 4096LL}}) {
        SCOPED_TRACE(name);
        // The session is a temporary and is let go after this line. Being synchronous, it has
        // finished the transaction by then, and the result is read from that.
        auto t = member(name)->quotaAttributes();
        ASSERT_TRUE(succeeded(t)) << status(t);
        const KVX_Value result = t->result();
        ASSERT_TRUE(result.dictionary());
        // The result is in bytes, not blocks: for bob 204800 * 512 = 104857600.
        EXPECT_EQ(result.dictionary()->objectForKey(KVX_kQZKofraQuotaInBytes).integerValue(), quota);
        EXPECT_EQ(result.dictionary()->objectForKey(KVX_kQZKofraSpaceUsedInBytes).integerValue(), used);
    }
}

TEST_F(QZKofraOperationsInterop, AsynchronousOperationsTellTheDelegateInTheCreatingThread) {
    auto disk = member();
    auto outcomes = std::make_shared<Outcomes>();
    // member() hands out synchronous sessions, so the mode is switched before the first operation.
    disk->setIsSynchronous(false);
    disk->setDelegate(outcomes);
    const std::string path = unique("async") + ".txt";

    auto put = disk->putData(KVX_Data::dataWithString("later"), path);
    ASSERT_TRUE(put);
    // Notices arrive through this thread's run loop, which has not run since the call, so the
    // count must still be 0.
    EXPECT_EQ(outcomes->count(put), 0) << "never before the call returns";
    ASSERT_TRUE(runLoopUntil([&] { return outcomes->count(put) == 1; }));
    EXPECT_EQ(put->httpStatusCode(), 201);

    // The upload had to be waited for, as this download needs its file. The download and the quota
    // request do not depend on each other and are under way together; the loop below accepts them
    // in either order.
    auto get = disk->getDataAtPath(path);
    auto quota = disk->quotaAttributes();
    ASSERT_TRUE(get && quota);
    ASSERT_TRUE(runLoopUntil([&] { return outcomes->count(get) == 1 && outcomes->count(quota) == 1; }));
    EXPECT_EQ(text(get), "later");
    EXPECT_TRUE(succeeded(quota));
    EXPECT_TRUE(disk->resourceExistsAtPath(path)) << "answered in this thread, also on an asynchronous session";
    for (auto id : outcomes->threads()) EXPECT_EQ(id, std::this_thread::get_id());

    auto remove = disk->deleteResourceAtPath(path);
    ASSERT_TRUE(runLoopUntil([&] { return outcomes->count(remove) == 1; }));
    EXPECT_EQ(remove->httpStatusCode(), 204);
    // Asked again after the loop has run for three more transactions, so a late second notice
    // would show.
    EXPECT_EQ(outcomes->count(put), 1) << "told once";
}

TEST_F(QZKofraOperationsInterop, LockedResourcesTakeTheSessionsToken) {
    // Both sessions belong to the same member and differ only in the lock tokens they hold. A
    // refusal of the second one therefore comes from the missing token and not from missing
    // rights.
    auto owner = member();
    auto other = member();
    const std::string folder = unique("locks");
    // The space makes sure that the URL tagging a token is also tried with a name that needs
    // escaping.
    const std::string lockedFolder = folder + "/locked dir";
    ASSERT_EQ(status(owner->makeCollectionAtPath(folder)), 201);
    ASSERT_EQ(status(owner->makeCollectionAtPath(lockedFolder)), 201);
    for (const char* name : {"/one file.txt", "/two.txt", "/three.txt"})
        ASSERT_EQ(status(owner->putData(KVX_Data::dataWithString("x"), folder + name)), 201);
    // Locks through the owner and checks that the token can be found again under the disk path.
    // The ASSERT macros leave only this lambda, not the test around it.
    auto lock = [&](const std::string& path) {
        auto t = owner->lockResourceAtPath(path);
        ASSERT_TRUE(succeeded(t)) << status(t);
        ASSERT_TRUE(owner->_lockTokenForURI(owner->_kofraPathForURI(path)));
    };
    lock(folder + "/one file.txt");
    lock(folder + "/two.txt");
    // three.txt stays unlocked, so it can serve as a source where only the lock of the destination
    // matters.
    lock(lockedFolder);

    // Without the token each write is refused, and nothing is done.
    EXPECT_FALSE(succeeded(other->deleteResourceAtPath(folder + "/one file.txt")));
    EXPECT_FALSE(succeeded(other->moveResourceAtPath(folder + "/two.txt", folder + "/moved.txt")));
    EXPECT_FALSE(succeeded(other->putData(KVX_Data::dataWithString("x"), lockedFolder + "/new.txt")));
    EXPECT_FALSE(succeeded(other->makeCollectionAtPath(lockedFolder + "/sub")));
    EXPECT_FALSE(succeeded(other->moveResourceAtPath(folder + "/three.txt", lockedFolder + "/three.txt")));
    // The token alone, untagged, is not enough for the server to delete a locked file.
    const std::string lockedFile = owner->_kofraPathForURI(folder + "/one file.txt");
    // Builds the request by hand, because deleteResourceAtPath would tag the token and the
    // untagged form could not be tried.
    auto untagged = owner->_dispatchRequest(
        KVX_QZDAVDelete::deleteRequestWithSession(owner->_sessionData(), lockedFile,
                                                  owner->_lockTokenForURI(lockedFile)),
        false);
    EXPECT_EQ(status(untagged), 424);
    EXPECT_TRUE(owner->resourceExistsAtPath(folder + "/one file.txt"));

    // With the session's token, tagged: the locked file goes, moves, and the locked folder
    // takes new members.
    EXPECT_EQ(status(owner->deleteResourceAtPath(folder + "/one file.txt")), 204);
    EXPECT_FALSE(owner->resourceExistsAtPath(folder + "/one file.txt"));
    EXPECT_EQ(status(owner->putData(KVX_Data::dataWithString("new"), lockedFolder + "/new.txt")), 201);
    // Nothing below the folder was locked by itself; the session finds the token by going up from
    // the new path to the locked folder.
    EXPECT_EQ(status(owner->makeCollectionAtPath(lockedFolder + "/sub")), 201);
    // PROPPATCH answers with a multistatus even when it worked, hence 207 as the expected status.
    EXPECT_EQ(status(owner->_issuePropPatchAtPath(lockedFolder + "/new.txt", KVX_Dictionary{{"color", "blue"}},
                                                  "urn:selvar:test:")),
              207);
    // MOVE with both tokens: a locked file into the locked folder.
    EXPECT_EQ(status(owner->moveResourceAtPath(folder + "/two.txt", lockedFolder + "/two.txt")), 201);
    EXPECT_TRUE(owner->resourceExistsAtPath(lockedFolder + "/two.txt"));
    // COPY writes the destination only: the folder's token.
    EXPECT_EQ(status(owner->copyResourceAtPath(folder + "/three.txt", lockedFolder + "/copy.txt")), 201);
    EXPECT_EQ(status(owner->deleteResourceAtPath(lockedFolder + "/copy.txt")), 204);

    // The token lookup goes from a path upwards, so a delete of the parent would not carry the
    // token of a lock further down. The folder is unlocked first for that reason.
    EXPECT_EQ(status(owner->unlockResourceAtPath(lockedFolder)), 204);
    EXPECT_EQ(status(owner->deleteResourceAtPath(folder + "/")), 204);
}

}  // namespace
