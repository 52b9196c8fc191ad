// The resource operations of the online-disk session against the scripted server: what each
// operation sends (paths, ranges, dates, lock tokens tagged with their locked resource), the
// calls refused before anything is sent, the results its post-handler makes in both modes
// (data, attribute dictionaries, listings, quota arithmetic, the paths of a refused DELETE),
// and which calls skip the credential check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dav/DAVTestSupport.h"
#include "platform/UserDefaults.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"
#include "dav/CannedMultiStatus.h"

namespace {

using namespace kvxtest;
using Range = KVX_QZKofraSession::ByteRange;

// ---- Canned answers ----

using namespace kvxtest::canned;
// The inner responses are wrapped into a complete multistatus document and sent as XML with status
// 207, the form in which a PROPFIND or a partly refused DELETE is answered.
Reply multistatusReply(const std::string& inner) {
    return {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = multistatus(inner)};
}

// The same moment as 784111777 seconds since 1970, which the tests use wherever they need a date
// object instead of its text.
const std::string kModified = "Sun, 06 Nov 1994 08:49:37 GMT";

// One line for a result: data as its text, dictionaries as {key=value ...}, lists as [...].
std::string render(const KVX_Value& value) {
    // Asks for one type after the other and leaves strings for last. Expected results can then be
    // written as one line, and a mismatch prints both sides in full.
    if (value.isNone()) return "none";
    if (auto data = value.data()) return "data:" + std::string(data->stringView());
    if (const KVX_Date* date = value.date()) return date->HTTPDateString();
    if (const KVX_Dictionary* dict = value.dictionary()) {
        std::string out = "{";
        // The text already holds the opening brace, so a size above 1 means that an entry precedes
        // and a space is due: {a=1 b=2}. Entries come in the dictionary's own order, on which the
        // expected strings rely.
        for (const auto& [key, entry] : *dict) out += (out.size() > 1 ? " " : "") + key + "=" + render(entry);
        return out + "}";
    }
    if (const KVX_Value::Array* list = value.array()) {
        std::string out = "[";
        for (const auto& entry : *list) out += (out.size() > 1 ? " " : "") + render(entry);
        return out + "]";
    }
    // The pointer tells whether the value has this type, so a stored 0 or false is still printed
    // and not passed over.
    if (const int64_t* number = value.integer()) return std::to_string(*number);
    if (const bool* flag = value.boolean()) return *flag ? "true" : "false";
    return value.stringValue();
}

// The URIs of a list of property dictionaries, or the keys of a dictionary of them.
std::string uris(const KVX_Value& value) {
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
    // A list keeps the order in which the session returned it. Nothing is sorted here, so the
    // expectations check the order as well.
    if (const KVX_Value::Array* list = value.array()) {
        for (const auto& entry : *list)
            add(entry.dictionary() ? entry.dictionary()->objectForKey(KVX_kQZURI).stringValue() : "?");
    } else if (const KVX_Dictionary* dict = value.dictionary()) {
        for (const auto& [key, entry] : *dict) add(key);
    } else {
        // Neither a list nor a dictionary, for instance the missing result of a failed
        // transaction. An empty list gives "" instead.
        return "none";
    }
    return out;
}

// Keeps what it is told, in the thread it is told in.
class Outcomes : public KVX_QZTransactionDelegate {
public:
    // Both notices are kept alike: the point is that and where the delegate was told, while the
    // state is read from the transaction itself.
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t); }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t); }
    bool wasTold(const std::shared_ptr<KVX_QZTransaction>& t) {
        std::lock_guard lock(mutex_);
        // Looks the identifier up without entering it, so polling from the run loop leaves the map
        // as it is.
        return count_.count(t->identifier()) != 0;
    }
    // A copy made under the lock; the caller can compare the threads without holding the mutex.
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void told(const std::shared_ptr<KVX_QZTransaction>& t) {
        std::lock_guard lock(mutex_);
        // Counts and checks in one step, so a second notice for the same transaction fails the
        // test at the moment it comes, in any test that uses the fixture, without a check of its
        // own.
        EXPECT_EQ(++count_[t->identifier()], 1) << "told twice";
        threads_.push_back(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::map<std::string, int> count_;
    std::vector<std::thread::id> threads_;
};

// Runs each test in two modes; the parameter is true for a synchronous session. The tests call
// sessionOn() for a session in the current mode and pass what an operation returns through
// finish(), so one test body serves both.
class QZKofraOperations : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The process id keeps processes running side by side out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("qz-kofra-ops-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);
        // Comes after the variable is set, so that the shared defaults are synchronised while it
        // names the file of this test.
        KVX_UserDefaults::standardUserDefaults()->synchronize();
        KVX_AYOperation::_initCurrentThread();
        // The tracker is counted for the whole process, so TearDown compares with the count at the
        // start of this test and not with zero.
        trackedBefore_ = KVX_QZTransaction::_trackedCount();
    }
    void TearDown() override {
        // First the pool has to be idle, then the loop of this thread runs until the tracker has
        // let go of all transactions of this test. Only after that are the files removed, as an
        // upload might still read one of them.
        EXPECT_TRUE(waitForIdlePool());
        EXPECT_TRUE(runLoopUntil([&] { return KVX_QZTransaction::_trackedCount() == trackedBefore_; }))
            << "a transaction stayed in the tracker";
        unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }

    bool synchronous() const { return GetParam(); }

    // A session of user1 in the test's mode. Without a password no credential check runs, so
    // each case sees only its own request.
    std::shared_ptr<KVX_QZKofraSession> sessionOn(const ScriptedServer& server,
                                                 const std::optional<std::string>& password = std::nullopt) {
        auto account = KVX_QZMemberAccount::accountWithName("user1", password, "TestApp1");
        // Sends the session to the scripted server of the current case. Each server has its own
        // port, so the origin in Destination and If headers differs from case to case.
        account->_setDiskHost("127.0.0.1", server.port(), "http");
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
        EXPECT_TRUE(session);
        session->setIsSynchronous(synchronous());
        // The delegate is set in both modes, but finish() depends on it only in the asynchronous
        // one.
        session->setDelegate(outcomes_);
        return session;
    }
    // In asynchronous mode, runs this thread's loop until the delegate has been told.
    std::shared_ptr<KVX_QZTransaction> finish(const std::shared_ptr<KVX_QZTransaction>& t) {
        // A refused call gives a null transaction, of which no delegate is told; waiting for it
        // would only end in a failure, so it is passed through. A synchronous transaction is
        // already complete when its call returns.
        if (t && !synchronous()) EXPECT_TRUE(runLoopUntil([&] { return outcomes_->wasTold(t); }));
        return t;
    }
    std::string localFile(const std::string& text) {
        const std::string path = (dir_ / "local.txt").string();
        // The stream is closed at the end of the statement, so the file is complete before an
        // upload opens it. A second call replaces the text of the first.
        std::ofstream(path) << text;
        return path;
    }

    std::filesystem::path dir_;
    // Taken in SetUp before a session exists and compared in TearDown.
    size_t trackedBefore_ = 0;
    // GoogleTest builds a new fixture for each test and mode, so the notices of one run never mix
    // with those of another. Within a test the sessions of all cases share this object.
    std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
};

// Bool() supplies false and true; the lambda turns them into readable suffixes of the test names.
INSTANTIATE_TEST_SUITE_P(Modes, QZKofraOperations, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Synchronous" : "Asynchronous"; });

using Call = std::function<std::shared_ptr<KVX_QZTransaction>(KVX_QZKofraSession&)>;

// ---- On the wire ----

TEST_P(QZKofraOperations, WhatEachOperationSends) {
    // One file serves both local uploads in the table, since nothing rewrites it in between.
    const std::string file = localFile("file body");
    auto data = [](const char* text) { return KVX_Data::dataWithString(text); };
    // The date object behind kModified; the cases check that it is sent in exactly that text form.
    const KVX_Date modified = KVX_Date::dateWithTimeIntervalSince1970(784111777);
    // The expected bodies are written out with line breaks and indentation, so a change in how
    // requests are formatted shows up here, even where the XML would mean the same.
    const std::string basicBody =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
        "  <x0:getlastmodified/>\n  <x0:getcontentlength/>\n </x0:prop>\n</x0:propfind>";
    // Asks for four more properties than the basic request; lock state and resource type are among
    // them.
    const std::string extendedBody =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
        "  <x0:getlastmodified/>\n  <x0:getcontentlength/>\n  <x0:getcontenttype/>\n  <x0:lockdiscovery/>\n"
        "  <x0:resourcetype/>\n  <x0:displayname/>\n </x0:prop>\n</x0:propfind>";
    const std::string quotaBody =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
        "  <x0:quota/>\n  <x0:quotaused/>\n </x0:prop>\n</x0:propfind>";
    // Ranges are given as offset and length but sent with an inclusive last byte: {100, 50}
    // becomes 100-149, since 100 + 50 - 1 = 149, and {0, 10} becomes 0-9, with "*" for the unknown
    // total. The range at 5000000000 does not fit into 32 bits, and its single byte makes first
    // and last equal.
    struct Case {
        const char* name;
        Call call;
        // "absent" lists headers that must not be sent. "Documents/lockedness" merely begins like
        // the locked folder and does not lie below it, so it takes no token. COPY leaves its
        // source alone and so sends no token for Src, while MOVE removes the source and sends
        // both, the source's first. The QZCREATE requests go without a token even below the locked
        // folder.
        ExpectedRequest expect;  // "@" in "If" and a leading "@" in "Destination" stand for the server's origin
    };
    // Tokens in the cache: "/user1/Documents/locked" (a folder, T) and "/user1/Src" (S).
    const std::vector<Case> cases = {
        {"Get", [](auto& s) { return s.getDataAtPath("Documents/a.txt"); },
         {.method = "GET", .target = "/user1/Documents/a.txt", .absent = {"Range", "If-Modified-Since", "If"}}},
        {"GetIfModifiedSince", [&](auto& s) { return s.getDataAtPath("/Documents/a b", modified); },
         {.method = "GET", .target = "/user1/Documents/a%20b", .headers = {{"If-Modified-Since", kModified}},
          .absent = {"Range"}}},
        {"GetRange", [](auto& s) { return s.getDataAtPath("f", std::nullopt, Range{100, 50}); },
         {.method = "GET", .target = "/user1/f", .headers = {{"Range", "bytes=100-149"}},
          .absent = {"If-Modified-Since"}}},
        {"GetRangePast4GiB", [&](auto& s) { return s.getDataAtPath("f", modified, Range{5000000000ULL, 1}); },
         {.method = "GET", .headers = {{"Range", "bytes=5000000000-5000000000"}, {"If-Modified-Since", kModified}}}},
        {"BasicAttributes", [](auto& s) { return s.basicAttributesAtPath("Documents/a.txt"); },
         {.method = "PROPFIND", .target = "/user1/Documents/a.txt", .headers = {{"Depth", "0"}}, .body = basicBody}},
        {"ExtendedAttributes", [](auto& s) { return s.extendedAttributesAtPath("Documents/a.txt"); },
         {.method = "PROPFIND", .headers = {{"Depth", "0"}}, .body = extendedBody}},
        {"List", [](auto& s) { return s.listCollectionAtPath("Documents/"); },
         {.method = "PROPFIND", .target = "/user1/Documents/", .headers = {{"Depth", "1"}}}},
        {"Quota", [](auto& s) { return s.quotaAttributes(); },
         {.method = "PROPFIND", .target = "/user1/", .headers = {{"Depth", "0"}}, .body = quotaBody}},
        {"PutBelowALockedFolder", [&](auto& s) { return s.putData(data("abc"), "Documents/locked/new.txt"); },
         {.method = "PUT", .target = "/user1/Documents/locked/new.txt",
          .headers = {{"If", "<@/user1/Documents/locked> (<T>)"}}, .absent = {"Content-Range"}, .body = "abc"}},
        {"PutRange", [&](auto& s) { return s.putData(data("0123456789"), "Documents/locked", Range{0, 10}); },
         {.method = "PUT", .target = "/user1/Documents/locked",
          .headers = {{"Content-Range", "bytes 0-9/*"}, {"If", "<@/user1/Documents/locked> (<T>)"}}}},
        {"PutWithoutToken", [&](auto& s) { return s.putData(data("x"), "Documents/lockedness"); },
         {.method = "PUT", .target = "/user1/Documents/lockedness", .absent = {"If"}}},
        {"PutLocalFile", [&](auto& s) { return s.putLocalFileAtPath(file, "Documents/locked/f"); },
         {.method = "PUT", .headers = {{"If", "<@/user1/Documents/locked> (<T>)"}}, .body = "file body"}},
        {"MakeCollection", [](auto& s) { return s.makeCollectionAtPath("Documents/locked/new"); },
         {.method = "MKCOL", .target = "/user1/Documents/locked/new/",
          .headers = {{"If", "<@/user1/Documents/locked> (<T>)"}}}},
        {"UploadDropsTheTrailingSlash",
         [&](auto& s) { return s._uploadData(data("x"), "Sites/x/", KVX_Dictionary{{"k", "v"}}); },
         {.method = "QZCREATE", .target = "/user1/Sites/x", .absent = {"If"}, .body = "x"}},
        {"UploadLocalFile", [&](auto& s) { return s._uploadLocalFileAtPath(file, "Documents/locked/f", std::nullopt); },
         {.method = "QZCREATE", .target = "/user1/Documents/locked/f", .absent = {"If"}, .body = "file body"}},
        {"CreateCollectionEndsInASlash", [](auto& s) { return s._createCollectionAtPath("Sites/new", std::nullopt); },
         {.method = "QZCREATE", .target = "/user1/Sites/new/", .body = ""}},
        {"CopySendsOnlyTheDestinationsToken",
         [](auto& s) { return s.copyResourceAtPath("Src/a", "Documents/locked/b"); },
         {.method = "COPY", .target = "/user1/Src/a",
          .headers = {{"Destination", "@/user1/Documents/locked/b"}, {"If", "<@/user1/Documents/locked> (<T>)"}}}},
        {"CopyFromALockedSource", [](auto& s) { return s.copyResourceAtPath("Src/a", "Other/b"); },
         {.method = "COPY", .absent = {"If"}}},
        {"MoveSendsBothTokens", [](auto& s) { return s.moveResourceAtPath("Src/a", "Documents/locked/b"); },
         {.method = "MOVE", .target = "/user1/Src/a",
          .headers = {{"Destination", "@/user1/Documents/locked/b"},
                      {"If", "<@/user1/Src> (<S>) <@/user1/Documents/locked> (<T>)"}}}},
        {"MoveSourceTokenOnly", [](auto& s) { return s.moveResourceAtPath("Src/a", "Other/b"); },
         {.method = "MOVE", .headers = {{"If", "<@/user1/Src> (<S>)"}}}},
        {"MoveOfDiskPathsWithoutLeadingSlash", [](auto& s) { return s._moveSource("user1/x", std::nullopt); },
         {.method = "MOVE", .target = "/user1/x", .headers = {{"Destination", "@/"}}, .absent = {"If"}}},
        {"DeleteTheLockedFolder", [](auto& s) { return s.deleteResourceAtPath("Documents/locked/"); },
         {.method = "DELETE", .target = "/user1/Documents/locked/",
          .headers = {{"If", "<@/user1/Documents/locked> (<T>)"}}}},
        {"DeleteWithoutToken", [](auto& s) { return s.deleteResourceAtPath("Other"); },
         {.method = "DELETE", .target = "/user1/Other", .absent = {"If"}}},
        {"PropPatch",
         [](auto& s) {
             // The namespace is bound to the prefix b in the body and "color" becomes b:color. The
             // file has no lock of its own; the token comes from the folder above it.
             return s._issuePropPatchAtPath("Documents/locked/f", KVX_Dictionary{{"color", "red"}}, "urn:x:");
         },
         {.method = "PROPPATCH", .headers = {{"If", "<@/user1/Documents/locked> (<T>)"}},
          .body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<a:propertyupdate xmlns:a=\"DAV:\" "
                  "xmlns:b=\"urn:x:\">\n<a:set><a:prop><b:color>red</b:color></a:prop></a:set>\n</a:propertyupdate>"}},
        {"PropFind",
         [](auto& s) { return s._issuePropFindAtPath("Documents/", "1", std::vector<std::string>{"getetag"}, false); },
         {.method = "PROPFIND", .target = "/user1/Documents/", .headers = {{"Depth", "1"}},
          .body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
                  "  <x0:getetag/>\n </x0:prop>\n</x0:propfind>"}},
        {"ListWithProperties",
         [](auto& s) { return s._listCollectionAtPath("Documents/", std::vector<std::string>{"getetag"}); },
         {.method = "PROPFIND", .target = "/user1/Documents/", .headers = {{"Depth", "1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so a request that was left out or sent twice is blamed on
        // the right one.
        ScriptedServer server;
        // The expectation is copied because the origin is known only now that the server has its
        // port, and the table itself is constant.
        ExpectedRequest expect = c.expect;
        // A value can hold more than one "@", as with the two tagged tokens of a MOVE, so the
        // search goes on until none is left. It resumes at the start of the inserted origin, and
        // it ends because the origin contains no "@" itself.
        for (auto& [name, value] : expect.headers)
            for (size_t at = value.find('@'); at != std::string::npos; at = value.find('@', at))
                value.replace(at, 1, server.baseURL());
        // Every method gets the same plain answer. It is no valid multistatus, which does not
        // matter here: this test judges what was sent and leaves the state of the transaction
        // alone.
        server.add({.expect = expect, .reply = {.status = 200, .body = "ok"}});
        auto session = sessionOn(server);
        // Stored with a trailing slash, while the expected If header names the folder without one:
        // the slash is dropped on the way. The lifetime of 300 seconds is far longer than a case
        // takes.
        session->_setLockToken("T", "/user1/Documents/locked/", 300);
        session->_setLockToken("S", "/user1/Src", 300);
        // Waits before the server is asked, because in asynchronous mode the request may not have
        // gone out yet when the call returns.
        auto t = finish(c.call(*session));
        ASSERT_TRUE(t);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST_P(QZKofraOperations, RefusedCallsYieldNoneAndSendNothing) {
    ScriptedServer server;
    auto session = sessionOn(server);
    auto data = KVX_Data::dataWithString("x");
    // Lies in the directory of this test, where nothing creates it.
    const std::string missing = (dir_ / "missing").string();
    // An empty range has no last byte and cannot be written as a header. For {UINT64_MAX, 2} the
    // last byte would be UINT64_MAX + 2 - 1, which wraps round to 0. The local uploads are refused
    // because their file does not exist.
    const Call calls[] = {
        [](auto& s) { return s.getDataAtPath("f", std::nullopt, Range{100, 0}); },
        [&](auto& s) { return s.putData(data, "f", Range{0, 0}); },
        [&](auto& s) { return s.putData(data, "f", Range{UINT64_MAX, 2}); },
        [&](auto& s) { return s.putLocalFileAtPath(missing, "f"); },
        [&](auto& s) { return s._uploadLocalFileAtPath(missing, "f", std::nullopt); },
    };
    // The calls are made without finish(): null has to come back at once in both modes, and there
    // is nothing to wait for.
    for (const auto& call : calls) EXPECT_EQ(call(*session), nullptr);
    // Shows that the refusal came from the session itself and not from an answer of the server.
    EXPECT_TRUE(server.requests().empty());

    // Without a WebDAV session no request can be built: every operation yields none.
    session->_setSessionData(nullptr);
    // The arguments are all valid here, so the missing session data is the sole reason for null.
    const Call unbuildable[] = {
        [](auto& s) { return s.getDataAtPath("f"); },
        [](auto& s) { return s.basicAttributesAtPath("f"); },
        [](auto& s) { return s.listCollectionAtPath("d/"); },
        [](auto& s) { return s.quotaAttributes(); },
        [&](auto& s) { return s.putData(data, "f"); },
        [](auto& s) { return s.makeCollectionAtPath("d"); },
        [&](auto& s) { return s._uploadData(data, "f", std::nullopt); },
        [](auto& s) { return s.copyResourceAtPath("a", "b"); },
        [](auto& s) { return s.moveResourceAtPath("a", "b"); },
        [](auto& s) { return s.deleteResourceAtPath("f"); },
        [](auto& s) { return s._issuePropFindAtPath("d/", "1", std::nullopt); },
        [](auto& s) { return s._listCollectionAtPath("d/", std::nullopt); },
        [](auto& s) { return s._issuePropPatchAtPath("f", KVX_Dictionary{{"k", "v"}}); },
    };
    for (const auto& call : unbuildable) EXPECT_EQ(call(*session), nullptr);
    // This call returns a plain bool, so a request that could not be built looks the same as a
    // resource that is not there.
    EXPECT_FALSE(session->resourceExistsAtPath("f"));
    EXPECT_TRUE(server.requests().empty());
}

// ---- Results ----

TEST_P(QZKofraOperations, ResultsOfThePostHandlers) {
    const std::string length = element("getcontentlength", "3");
    const std::string lastModified = element("getlastmodified", kModified);
    const std::string collection = element("resourcetype", element("collection"));
    // Adds a second group with status 404 for both quota properties, the way a server reports
    // properties it does not know. The response as a whole is still a 207, so the failure must
    // come from looking at the groups.
    auto quota = [](const std::string& props) {
        return multistatusReply(response("/user1/", propstat(props) +
                                                        propstat(element("quota") + element("quotaused"),
                                                                 "HTTP/1.1 404 Not Found")));
    };
    struct Case {
        const char* name;
        Call call;
        Reply reply;
        // Checked apart from the HTTP status, as the two need not agree: the refused folder delete
        // arrives as a 207 and still has to end as failed.
        int32_t state;
        // The result as render() prints it, so "none" means no result and "{}" an empty
        // dictionary.
        std::string result;
    };
    // Quota counts become bytes: 2097152 * 512 = 1073741824 and 8 * 512 = 4096. A value that is
    // absent, not a number or too large is -1: 9223372036854775807 * 512 does not fit into 64
    // signed bits, yet the 2 next to it still gives 1024. The extended attributes take the display
    // name "d" from the path, as the reply has none. The paths of a refused delete are decoded,
    // lose their trailing slash and keep "/user1", whereas URI does not.
    const std::vector<Case> cases = {
        {"the downloaded data", [](auto& s) { return s.getDataAtPath("f"); }, {.body = "hello"},
         kQZTransactionStateSucceeded, "data:hello"},
        {"not modified fails", [](auto& s) { return s.getDataAtPath("f", KVX_Date::now()); }, {.status = 304},
         kQZTransactionStateFailed, "none"},
        {"basic attributes", [](auto& s) { return s.basicAttributesAtPath("f"); },
         multistatusReply(response("/user1/f", propstat(length + lastModified))), kQZTransactionStateSucceeded,
         "{DAV:getcontentlength=3 DAV:getlastmodified=" + kModified + "}"},
        {"a folder has no length", [](auto& s) { return s.basicAttributesAtPath("d"); },
         multistatusReply(response("/user1/d/", propstat(lastModified + collection))), kQZTransactionStateSucceeded,
         "{DAV:getlastmodified=" + kModified + "}"},
        {"neither attribute is an empty dictionary", [](auto& s) { return s.basicAttributesAtPath("d"); },
         multistatusReply(response("/user1/d/", propstat(collection))), kQZTransactionStateSucceeded, "{}"},
        {"extended attributes", [](auto& s) { return s.extendedAttributesAtPath("d"); },
         multistatusReply(response("/user1/d/", propstat(lastModified + collection))), kQZTransactionStateSucceeded,
         "{DAV:displayname=d DAV:getlastmodified=" + kModified + " IsCollection=true URI=/d/}"},
        {"quota in 512-byte blocks", [](auto& s) { return s.quotaAttributes(); },
         multistatusReply(response("/user1/", propstat(element("quota", "2097152") + element("quotaused", "1024")))),
         kQZTransactionStateSucceeded, "{DAV:quota=1073741824 DAV:quotaused=524288}"},
        {"only the space used", [](auto& s) { return s.quotaAttributes(); },
         multistatusReply(response("/user1/", propstat(element("quotaused", "8")))), kQZTransactionStateSucceeded,
         "{DAV:quota=-1 DAV:quotaused=4096}"},
        {"zero stays zero, text is unknown", [](auto& s) { return s.quotaAttributes(); },
         multistatusReply(response("/user1/", propstat(element("quota", "0") + element("quotaused", "lots")))),
         kQZTransactionStateSucceeded, "{DAV:quota=0 DAV:quotaused=-1}"},
        {"a count too large for bytes is unknown", [](auto& s) { return s.quotaAttributes(); },
         multistatusReply(response("/user1/", propstat(element("quota", "9223372036854775807") +
                                                       element("quotaused", "2")))),
         kQZTransactionStateSucceeded, "{DAV:quota=-1 DAV:quotaused=1024}"},
        {"no quota properties fail", [](auto& s) { return s.quotaAttributes(); }, quota(lastModified),
         kQZTransactionStateFailed, "none"},
        {"a refused folder delete names what stood in the way", [](auto& s) { return s.deleteResourceAtPath("d/"); },
         multistatusReply(response("/user1/d/f%20g", element("status", "HTTP/1.1 423 Locked")) +
                          response("/user1/d/", element("status", "HTTP/1.1 424 Failed Dependency"))),
         kQZTransactionStateFailed, "[/user1/d/f g /user1/d]"},
        {"a delete that worked has no result", [](auto& s) { return s.deleteResourceAtPath("d/"); }, {.status = 204},
         kQZTransactionStateSucceeded, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One step without an expected request: the other test covers what is sent, this one only
        // what is made of the answer.
        ScriptedServer server({{.reply = c.reply}});
        auto session = sessionOn(server);
        auto t = finish(c.call(*session));
        ASSERT_TRUE(t);
        // The HTTP status is printed on a mismatch, which tells a wrong judgement of the answer
        // from an answer that never came.
        EXPECT_EQ(t->transactionState(), c.state) << t->httpStatusCode();
        EXPECT_EQ(render(t->result()), c.result);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
    // outcomes_ has gathered the notices of all cases by now, so one pass covers them. It is
    // limited to the asynchronous mode, where the work is done by other threads and the notice has
    // to be brought back.
    if (!synchronous())
        for (auto id : outcomes_->threads()) EXPECT_EQ(id, std::this_thread::get_id()) << "told in the creating thread";
}

TEST_P(QZKofraOperations, ListingsAndPropFindResults) {
    const std::string folder = response("/user1/Documents/", propstat(element("resourcetype", element("collection"))));
    // The order is chosen on purpose: "a b" stands before ".hidden", although '.' sorts before
    // 'a'. A result that keeps the server's order can so be told from one ordered by key.
    const std::string members =
        folder + response("/user1/Documents/a%20b", propstat(element("getetag", "\"e\""))) +
        response("/user1/Documents/.hidden", propstat(element("getcontentlength", "1"))) +
        response("/user1/Documents/sub/", propstat(element("resourcetype", element("collection"))));
    struct Case {
        const char* name;
        Call call;
        std::string uris;
    };
    // Lists keep the order of the reply and leave out the folder that was asked for. PROPFIND
    // results are dictionaries keyed by path, so ".hidden" moves ahead of "a b", and the folder is
    // included unless the last argument is false. In both forms the paths lose "/user1" and their
    // escapes, while folders keep the trailing slash. The given namespace changes nothing in the
    // result.
    const std::vector<Case> cases = {
        {"listing keeps hidden members", [](auto& s) { return s.listCollectionAtPath("Documents/"); },
         "/Documents/a b /Documents/.hidden /Documents/sub/"},
        {"PROPFIND with the folder", [](auto& s) { return s._issuePropFindAtPath("Documents/", "1", std::nullopt); },
         "/Documents/ /Documents/.hidden /Documents/a b /Documents/sub/"},
        {"PROPFIND in a namespace is the same",
         [](auto& s) { return s._issuePropFindAtPathInNameSpace("Documents/", "1", std::nullopt, "urn:ignored:"); },
         "/Documents/ /Documents/.hidden /Documents/a b /Documents/sub/"},
        {"PROPFIND without the folder",
         [](auto& s) { return s._issuePropFindAtPath("Documents/", "1", std::nullopt, false); },
         "/Documents/.hidden /Documents/a b /Documents/sub/"},
        {"members as a list, in order",
         [](auto& s) { return s._listCollectionAtPath("Documents/", std::vector<std::string>{"getetag"}); },
         "/Documents/a b /Documents/.hidden /Documents/sub/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = multistatusReply(members)}});
        auto session = sessionOn(server);
        // The same reply goes to each call, so a difference between the results comes from the
        // handler of the operation and not from the server.
        auto t = finish(c.call(*session));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded) << t->httpStatusCode();
        EXPECT_EQ(uris(t->result()), c.uris);
    }
    // PROPFIND results carry every property reported, under its full name.
    ScriptedServer server({{.reply = multistatusReply(members)}});
    // The session is a temporary, but finish() returns the transaction, and the result is read
    // from that.
    auto t = finish(sessionOn(server)->_issuePropFindAtPath("Documents/", "1", std::nullopt, false));
    ASSERT_TRUE(t && t->result().dictionary());
    // The key is the decoded path, although the server sent "a%20b".
    const KVX_Value entry = t->result().dictionary()->objectForKey("/Documents/a b");
    ASSERT_TRUE(entry.dictionary());
    // The quotes belong to the value of an etag and must survive the parsing.
    EXPECT_EQ(render(entry.dictionary()->objectForKey("DAV:getetag")), "\"e\"");
}

// ---- Existence and the credential check ----

TEST_P(QZKofraOperations, ExistenceIsAskedInTheCallingThreadWithoutTheCheck) {
    struct Case {
        const char* name;
        Reply reply;
        bool exists;
    };
    // Anything other than a successful answer counts as not existing, so a forbidden resource is
    // reported like a missing one.
    const Case cases[] = {
        {"found", multistatusReply(response("/user1/f", propstat(element("getcontentlength", "1")))), true},
        {"missing", {.status = 404}, false},
        {"forbidden", {.status = 403}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script holds this single step, so a credential probe sent before it would meet the
        // wrong expectation.
        ScriptedServer server({{.expect = {.method = "PROPFIND", .target = "/user1/f", .headers = {{"Depth", "0"}}},
                                .reply = c.reply}});
        // With a password a check would be possible, so its absence below means something.
        auto session = sessionOn(server, "pw");
        // Used without finish(), since the answer is a bool and has to be there when the call
        // returns, in asynchronous mode too.
        EXPECT_EQ(session->resourceExistsAtPath("f"), c.exists);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_FALSE(session->_isChecked()) << "no HEAD probe before";
    }
}

TEST_P(QZKofraOperations, OnlyDispatchedOperationsRunTheCheck) {
    // The steps are scripted in the order in which they must arrive. HEAD stands after three
    // operations that skip the check, directly before the GET that sets it off; a probe sent
    // earlier would run into a PROPFIND or PROPPATCH step.
    ScriptedServer server({
        {.expect = {.method = "PROPFIND", .target = "/user1/"},
         .reply = multistatusReply(response("/user1/", propstat(element("quota", "1"))))},
        {.expect = {.method = "PROPFIND", .target = "/user1/d"},
         .reply = multistatusReply(response("/user1/d", propstat(element("getetag", "1"))))},
        {.expect = {.method = "PROPPATCH", .target = "/user1/d"}, .reply = {.status = 207, .body = multistatus("")}},
        {.expect = {.method = "HEAD", .target = "/user1/Documents/"}, .reply = {.status = 200}},
        {.expect = {.method = "GET", .target = "/user1/d"}, .reply = {.body = "x"}},
    });
    auto session = sessionOn(server, "pw");
    // Each operation is finished before the next one starts, which fixes the order of the requests
    // in asynchronous mode as well.
    EXPECT_TRUE(finish(session->quotaAttributes()));
    EXPECT_TRUE(finish(session->_issuePropFindAtPath("d", "0", std::nullopt)));
    EXPECT_TRUE(finish(session->_issuePropPatchAtPath("d", KVX_Dictionary{{"k", "v"}})));
    // Asked between the two groups: three answered requests have not marked the session as
    // checked.
    EXPECT_FALSE(session->_isChecked());
    auto get = finish(session->getDataAtPath("d"));
    ASSERT_TRUE(get);
    // The download goes through once the HEAD was answered with 200, so one call causes two
    // requests here.
    EXPECT_EQ(get->transactionState(), kQZTransactionStateSucceeded);
    EXPECT_TRUE(session->_isChecked());
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    std::string order;
    for (const auto& r : server.requests()) order += r.method + " ";
    // Repeats the order as one string, so a failure shows the whole sequence at a glance. The
    // trailing space comes from the loop.
    EXPECT_EQ(order, "PROPFIND PROPFIND PROPPATCH HEAD GET ");
}

// ---- Helpers and the token lookup ----

TEST(QZKofraOperationHelpers, DatesLeadingSlashesAndLockGrants) {
    EXPECT_EQ(KVX_QZKofraSession::_strFromFxDate(KVX_Date::dateWithTimeIntervalSince1970(784111777)), kModified);
    EXPECT_EQ(KVX_QZKofraSession::_strFromFxDate(std::nullopt), std::nullopt);
    // Only the presence of a first slash matters: "//" is left as it is and not shortened, and
    // neither a missing nor an empty path stays empty.
    for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "/"}, {"", "/"}, {"a/b", "/a/b"}, {"/a", "/a"}, {"//", "//"}})
        EXPECT_EQ(KVX_QZKofraSession::_ensureLeadingSlash(in), out);

    // The host and port are made up, because these checks send nothing and need no server.
    auto session = KVX_QZKofraSession::_kofraSessionWithAccount(
        KVX_QZMemberAccount::accountWithName("user1", std::nullopt, "TestApp1"), "h", 80, "http");
    ASSERT_TRUE(session);
    session->_setLockToken("T", "/user1/a b/", 300);
    // Shows the token together with the path it was granted for, since the caller needs that path
    // to tag the token.
    auto grant = [&](const std::string& uri) {
        auto g = session->_lockGrantForURI(uri);
        return g ? g->token + " " + g->path : std::string("none");
    };
    EXPECT_EQ(grant("/user1/a b"), "T /user1/a b");
    // Goes up step by step from the given path; the doubled slash and the question mark in the
    // last name do not stop the search.
    EXPECT_EQ(grant("/user1/a b//c/d?"), "T /user1/a b") << "the nearest locked ancestor";
    // "/user1/a" is the beginning of "/user1/a b" as text but not one of its descendants, so the
    // lookup must go by whole path components.
    EXPECT_EQ(grant("/user1/a"), "none");
    // An expired entry answers none, is removed, and hides nothing further up.
    session->_recentLockTokens()->setObject(
        KVX_Value(KVX_Value::Array{KVX_Value("old"), KVX_Value(KVX_Date::dateWithTimeIntervalSinceNow(-400)),
                                   KVX_Value(300.0)}),
        KVX_Value(_getLockID("/user1/a b/c")));
    // The entry was put into the cache directly, as a list of token, date and lifetime, to give it
    // a date in the past: set 400 seconds ago with a lifetime of 300, it ran out 100 seconds ago.
    // This first lookup stops at it and clears it away, so the identical second one gets as far as
    // the locked folder. The two lines depend on this order.
    EXPECT_EQ(grant("/user1/a b/c/d"), "none");
    EXPECT_EQ(grant("/user1/a b/c/d"), "T /user1/a b");
    // A missing path has no grant and is not treated as the root.
    EXPECT_EQ(session->_lockGrantForURI(std::nullopt).has_value(), false);
}

}  // namespace
