// The online-disk request family against the scripted server: what each class sends, how the
// final status becomes an error, the refused ranges and files, and the results of PROPFIND,
// member listings and single resources.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dav/DAVTestSupport.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "qz/QZDAVBaseRequests.h"
#include "dav/CannedMultiStatus.h"

namespace {

using namespace kvxtest;

// ---- Canned bodies ----

using namespace kvxtest::canned;
std::string fileProps(const std::string& length = "3") {
    return propstat(element("getcontentlength", length) + element("resourcetype"));
}

// The "URI" of each dictionary of a list, or the keys of a dictionary, joined by " | ".
std::string uris(const KVX_Value& value) {
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : " | ") + s; };
    if (const KVX_Value::Array* list = value.array()) {
        for (const auto& entry : *list)
            add(entry.dictionary() ? entry.dictionary()->objectForKey("URI").stringValue() : "?");
    } else if (const KVX_Dictionary* dict = value.dictionary()) {
        for (const auto& [key, entry] : *dict)
            add(key + (entry.dictionary() && entry.dictionary()->objectForKey("URI").stringValue() == key ? "" : "!"));
    } else {
        return "(none)";
    }
    return out;
}

// A local file holding the text, removed with the object.
class LocalFile {
public:
    explicit LocalFile(const std::string& text) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/qz-requests-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    ~LocalFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class QZRequests : public DAVBothWays {};
INSTANTIATE_TEST_SUITE_P(, QZRequests, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

using Maker = std::function<std::shared_ptr<KVX_DAVRequest>(const std::shared_ptr<KVX_DAVSession>&)>;

// ---- On the wire ----

TEST_P(QZRequests, WhatEachClassSends) {
    const LocalFile file("file body");
    const std::string commonPropFind =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
        "  <x0:getlastmodified/>\n  <x0:getcontentlength/>\n  <x0:getcontenttype/>\n  <x0:lockdiscovery/>\n"
        "  <x0:resourcetype/>\n  <x0:displayname/>\n </x0:prop>\n</x0:propfind>";
    auto data = [](const char* text) { return KVX_Data::dataWithString(text); };
    struct Case {
        const char* name;
        Maker make;
        ExpectedRequest expect;  // the server's origin is put before the destination and for "@" in "If"
    };
    const std::vector<Case> cases = {
        {"PutRange",
         [&](auto s) { return KVX_QZDAVPut::putRequestWithSession(s, data("0123456789"), "/u/a b", true, 0, 99, "T"); },
         {.method = "PUT", .target = "/u/a%20b",
          .headers = {{"Content-Range", "bytes 0-99/*"}, {"If", "(<T>)"}, {"Content-Length", "10"}},
          .body = "0123456789"}},
        {"PutRangePast32Bits",
         [&](auto s) {
             return KVX_QZDAVPut::putRequestWithSession(s, data("x"), "/u/big", true, 3000000000LL, 5000000000LL,
                                                        std::nullopt);
         },
         {.method = "PUT", .target = "/u/big", .headers = {{"Content-Range", "bytes 3000000000-5000000000/*"}},
          .absent = {"If"}}},
        {"PutOneByteRange",
         [&](auto s) { return KVX_QZDAVPut::putRequestWithSession(s, data("x"), "/u/f", true, 7, 7, std::nullopt); },
         {.method = "PUT", .headers = {{"Content-Range", "bytes 7-7/*"}}}},
        {"PutWithoutRange",
         [&](auto s) { return KVX_QZDAVPut::putRequestWithSession(s, data("x"), "/u/f", false, 9, 1, std::nullopt); },
         {.method = "PUT", .absent = {"Content-Range"}, .body = "x"}},
        {"PutFile", [&](auto s) { return KVX_QZDAVPut::putRequestWithSession(s, file.path(), "/u/f", "T"); },
         {.method = "PUT", .headers = {{"If", "(<T>)"}, {"Content-Length", "9"}}, .absent = {"Content-Range"},
          .body = "file body"}},
        {"CreateData",
         [&](auto s) {
             return KVX_QZDAVCreate::qzCreateRequestWithSession(s, data("new"), KVX_Dictionary{{"k", "v"}}, "/u/n");
         },
         {.method = "QZCREATE", .target = "/u/n", .body = "new"}},
        {"CreateEmpty",
         [&](auto s) { return KVX_QZDAVCreate::qzCreateRequestWithSession(s, nullptr, std::nullopt, "/u/n"); },
         {.method = "QZCREATE", .body = ""}},
        {"CreateFile",
         [&](auto s) { return KVX_QZDAVCreate::qzCreateRequestWithSessionFile(s, file.path(), std::nullopt, "/u/n"); },
         {.method = "QZCREATE", .body = "file body"}},
        {"Post", [&](auto s) { return KVX_QZDAVPost::postRequestWithSession(s, "/rpc", data("<call/>")); },
         {.method = "POST", .target = "/rpc", .body = "<call/>"}},
        {"GetRangeAndDate",
         [&](auto s) {
             return KVX_QZDAVGet::getRequestWithSession(s, "/u/f", "Sun, 06 Nov 1994 08:49:37 GMT", true, 0, 1023);
         },
         {.method = "GET", .target = "/u/f",
          .headers = {{"Range", "bytes=0-1023"}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}}},
        {"GetPlain",
         [&](auto s) { return KVX_QZDAVGet::getRequestWithSession(s, "/u/f", std::nullopt, false, 5, 1); },
         {.method = "GET", .absent = {"Range", "If-Modified-Since"}}},
        {"Head", [&](auto s) { return KVX_QZDAVHead::headRequestWithSession(s, "/u/f"); },
         {.method = "HEAD", .target = "/u/f"}},
        {"Copy", [&](auto s) { return KVX_QZDAVCopy::copyRequestWithSession(s, "/u/a", "/u/b c", "T"); },
         {.method = "COPY", .target = "/u/a", .headers = {{"Destination", "/u/b%20c"}, {"If", "(<T>)"}}}},
        {"MoveBothTokens", [&](auto s) { return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", "A", "B"); },
         {.method = "MOVE", .headers = {{"Destination", "/u/b"}, {"If", "(<A>)(<B>)"}}}},
        {"MoveDestinationToken",
         [&](auto s) { return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", std::nullopt, "B"); },
         {.method = "MOVE", .headers = {{"If", "(<B>)"}}}},
        {"MoveSourceToken",
         [&](auto s) { return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", "A", std::nullopt); },
         {.method = "MOVE", .headers = {{"If", "(<A>)"}}}},
        {"MoveNoToken",
         [&](auto s) { return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", std::nullopt, std::nullopt); },
         {.method = "MOVE", .absent = {"If"}}},
        {"Mkcol", [&](auto s) { return KVX_QZDAVMkcol::mkcolRequestWithSession(s, "/u/n f", "T"); },
         {.method = "MKCOL", .target = "/u/n%20f/", .headers = {{"If", "(<T>)"}}}},
        {"Delete", [&](auto s) { return KVX_QZDAVDelete::deleteRequestWithSession(s, "/u/d", "T"); },
         {.method = "DELETE", .target = "/u/d", .headers = {{"If", "(<T>)"}}}},
        {"DeleteNoToken", [&](auto s) { return KVX_QZDAVDelete::deleteRequestWithSession(s, "/u/d", std::nullopt); },
         {.method = "DELETE", .absent = {"If"}}},
        {"PropPatch",
         [&](auto s) {
             return KVX_QZDAVPropPatch::propPatchWithSession(s, "/u/f", KVX_Dictionary{{"color", "red"}}, "T",
                                                             "urn:x:");
         },
         {.method = "PROPPATCH", .headers = {{"If", "(<T>)"}, {"Content-Type", "text/xml"}},
          .body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<a:propertyupdate xmlns:a=\"DAV:\" "
                  "xmlns:b=\"urn:x:\">\n<a:set><a:prop><b:color>red</b:color></a:prop></a:set>\n</a:propertyupdate>"}},
        {"PropFind",
         [&](auto s) {
             return KVX_QZDAVPropFind::propFindWithSession(s, "1", "/u/", std::vector<std::string>{"getetag"}, false);
         },
         {.method = "PROPFIND", .target = "/u/", .headers = {{"Depth", "1"}, {"Content-Type", "text/xml"}},
          .body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
                  "  <x0:getetag/>\n </x0:prop>\n</x0:propfind>"}},
        {"ListMembers", [&](auto s) { return KVX_QZDAVListMembers::listMembersRequestWithSession(s, "/u/", true); },
         {.method = "PROPFIND", .headers = {{"Depth", "1"}}, .body = commonPropFind}},
        {"GetProps",
         [&](auto s) {
             return KVX_QZDAVGetProps::getPropsRequestWithSession(s, "/u/f", std::vector<std::string>{"DAV:getetag"});
         },
         {.method = "PROPFIND", .headers = {{"Depth", "0"}},
          .body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
                  "  <x0:getetag/>\n </x0:prop>\n</x0:propfind>"}},
        {"Lock", [&](auto s) { return KVX_QZDAVLock::lockRequestWithSession(s, "/u/f", 1800); },
         {.method = "LOCK", .headers = {{"Timeout", "Second-1800"}, {"Depth", "infinity"}}}},
        {"Relock", [&](auto s) { return KVX_QZDAVLock::relockRequestWithSession(s, "/u/f", "T", 600.4); },
         {.method = "LOCK", .headers = {{"Timeout", "Second-600"}, {"If", "(<T>)"}}, .body = ""}},
        {"Unlock", [&](auto s) { return KVX_QZDAVUnlock::unlockRequestWithSession(s, "/u/f", "T"); },
         {.method = "UNLOCK", .headers = {{"Lock-Token", "<T>"}}}},
        // With the locked resource named, the token is tagged with its absolute URL.
        {"PutTagged",
         [&](auto s) {
             return KVX_QZDAVPut::putRequestWithSession(s, data("x"), "/u/d/f", false, 0, 0, "T", "/u/d");
         },
         {.method = "PUT", .target = "/u/d/f", .headers = {{"If", "<@/u/d> (<T>)"}}}},
        {"PutFileTagged",
         [&](auto s) { return KVX_QZDAVPut::putRequestWithSession(s, file.path(), "/u/f", "T", "/u/f"); },
         {.method = "PUT", .headers = {{"If", "<@/u/f> (<T>)"}}}},
        {"CopyTagged", [&](auto s) { return KVX_QZDAVCopy::copyRequestWithSession(s, "/u/a", "/u/d/b", "T", "/u/d"); },
         {.method = "COPY", .headers = {{"If", "<@/u/d> (<T>)"}}}},
        {"MoveBothTagged",
         [&](auto s) {
             return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a b", "/u/d/b", "A", "B", "/u/a b", "/u/d");
         },
         {.method = "MOVE", .target = "/u/a%20b", .headers = {{"If", "<@/u/a%20b> (<A>) <@/u/d> (<B>)"}}}},
        {"MoveSourceTagged",
         [&](auto s) {
             return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", "A", std::nullopt, "/u/a", std::nullopt);
         },
         {.method = "MOVE", .headers = {{"If", "<@/u/a> (<A>)"}}}},
        {"MoveDestinationTagged",
         [&](auto s) {
             return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/d/b", std::nullopt, "B", std::nullopt, "/u/d");
         },
         {.method = "MOVE", .headers = {{"If", "<@/u/d> (<B>)"}}}},
        {"MoveOneUnnamedStaysUntagged",  // a header is tagged throughout or not at all
         [&](auto s) {
             return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", "A", "B", "/u/a", std::nullopt);
         },
         {.method = "MOVE", .headers = {{"If", "(<A>)(<B>)"}}}},
        {"MkcolTagged", [&](auto s) { return KVX_QZDAVMkcol::mkcolRequestWithSession(s, "/u/d/n", "T", "/u/d"); },
         {.method = "MKCOL", .target = "/u/d/n/", .headers = {{"If", "<@/u/d> (<T>)"}}}},
        {"DeleteTagged", [&](auto s) { return KVX_QZDAVDelete::deleteRequestWithSession(s, "/u/d", "T", "/u/d"); },
         {.method = "DELETE", .headers = {{"If", "<@/u/d> (<T>)"}}}},
        {"PropPatchTagged",
         [&](auto s) {
             return KVX_QZDAVPropPatch::propPatchWithSession(s, "/u/f?", KVX_Dictionary{{"color", "red"}}, "T",
                                                             std::nullopt, "/u/f?");
         },
         {.method = "PROPPATCH", .target = "/u/f%3F", .headers = {{"If", "<@/u/f%3F> (<T>)"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ExpectedRequest expect = c.expect;
        for (auto& [name, value] : expect.headers) {
            if (name == "Destination") value = server.baseURL() + value;
            if (name == "If")
                for (size_t at = value.find('@'); at != std::string::npos; at = value.find('@', at))
                    value.replace(at, 1, server.baseURL());
        }
        server.add({.expect = expect, .reply = {.status = 200}});
        auto request = c.make(sessionFor(server));
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST(QZRequestSetup, DestinationIsTheSessionsOwnOrigin) {
    struct Case {
        const char* scheme;
        int port;
        const char* destination;
    };
    for (const Case& c : {Case{"https", 8443, "https://h:8443/u/b%20c%3F"}, Case{"https", 443, "https://h/u/b%20c%3F"},
                          Case{"http", 80, "http://h/u/b%20c%3F"}}) {
        SCOPED_TRACE(c.destination);
        auto session = KVX_DAVSession::sessionWithScheme(c.scheme, "h", c.port);
        auto copy = KVX_QZDAVCopy::copyRequestWithSession(session, "/u/a", "/u/b c?", std::nullopt);
        auto move = KVX_QZDAVMove::moveRequestWithSession(session, "/u/a", "/u/b c?", std::nullopt, std::nullopt);
        ASSERT_TRUE(copy && move);
        EXPECT_EQ(copy->requestHeaders().objectForKey("Destination").stringValue(), c.destination);
        EXPECT_EQ(move->requestHeaders().objectForKey("Destination").stringValue(), c.destination);
        // A tagged lock token names its resource on the same origin.
        auto remove = KVX_QZDAVDelete::deleteRequestWithSession(session, "/u/b c?", "T", "/u/b c?");
        ASSERT_TRUE(remove);
        EXPECT_EQ(remove->requestHeaders().objectForKey("If").stringValue(),
                  "<" + std::string(c.destination) + "> (<T>)");
    }
    auto session = KVX_DAVSession::sessionWithScheme("http", "h", 80);
    EXPECT_FALSE(KVX_QZDAVCopy::copyRequestWithSession(session, "/u/a", std::nullopt, std::nullopt));
    EXPECT_FALSE(KVX_QZDAVMove::moveRequestWithSession(session, "/u/a", std::nullopt, "A", "B"));
    EXPECT_FALSE(KVX_QZDAVCopy::copyRequestWithSession(nullptr, "/u/a", "/u/b", std::nullopt));
    // A destination that would move the authority elsewhere names nothing on this server.
    EXPECT_FALSE(KVX_QZDAVCopy::copyRequestWithSession(session, "/u/a", "@evil/x", std::nullopt));
}

TEST(QZRequestSetup, LockDurationAndResults) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "h", 80);
    auto lock = KVX_QZDAVLock::lockRequestWithSession(session, "/u/f", 3600.0);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->lockDuration(), 3600.0);
    EXPECT_EQ(lock->requestHeaders().objectForKey("Timeout").stringValue(), "Second-3600");
    EXPECT_FALSE(lock->infoForKey(KVX__QZDAVDataReaderInfo)) << "only the refresh keeps the raw body";
    auto relock = KVX_QZDAVLock::relockRequestWithSession(session, "/u/f", "T", 1800);
    ASSERT_TRUE(relock);
    EXPECT_EQ(relock->lockDuration(), 1800.0);
    EXPECT_TRUE(relock->infoForKey(KVX__QZDAVDataReaderInfo).objectAs<KVX__QZDAVDataReader>());
}

TEST(QZRequestSetup, RefusedRangesAndFiles) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "h", 80);
    auto data = KVX_Data::dataWithString("x");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"PutRange",
         [&] { (void)KVX_QZDAVPut::putRequestWithSession(session, data, "/u/f", true, 10, 5, std::nullopt); },
         "-[QZKofraSession putData:toPath:withByteRange: rangeEnd is before rangeStart"},
        {"PutRangePast32Bits",
         [&] {
             (void)KVX_QZDAVPut::putRequestWithSession(session, data, "/u/f", true, 5000000000LL, 4999999999LL,
                                                       std::nullopt);
         },
         "-[QZKofraSession putData:toPath:withByteRange: rangeEnd is before rangeStart"},
        {"GetRange", [&] { (void)KVX_QZDAVGet::getRequestWithSession(session, "/u/f", std::nullopt, true, 1, 0); },
         "-[QZKofraSession getDataAtPath:ifModifiedSince:withByteRange: rangeEnd is before rangeStart"},
        {"PutMissingFile",
         [&] { (void)KVX_QZDAVPut::putRequestWithSession(session, "/no/such/file", "/u/f", std::nullopt); },
         "-[QZKofraSession putLocalFileAtPath:toPath:] path '/no/such/file' invalid"},
        {"PutFolder", [&] { (void)KVX_QZDAVPut::putRequestWithSession(session, "/", "/u/f", std::nullopt); },
         "-[QZKofraSession putLocalFileAtPath:toPath:] path '/' invalid"},
        {"CreateMissingFile",
         [&] { (void)KVX_QZDAVCreate::qzCreateRequestWithSessionFile(session, "/no/such/file", std::nullopt, "/u/f"); },
         "-[QZKofraSession _createLocalFileFromPath:atPath:] path '/no/such/file' invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVX_LogCapture log;
        try {
            c.make();
            ADD_FAILURE() << "no exception";
        } catch (const KVX_Exception& e) {
            EXPECT_EQ(e.name(), KVX_InvalidArgumentException);
            EXPECT_EQ(e.reason(), c.reason);
        }
        EXPECT_EQ(log.count(c.reason), 1u);
    }
}

// ---- The status mapping ----

TEST_P(QZRequests, StatusMapping) {
    const int statuses[] = {200, 207, 304, 403, 404, 409, 423, 424, 500};
    const auto data = KVX_Data::dataWithString("x");
    struct Row {
        const char* name;
        Maker make;
        const char* codes;  // one per status above, 0 for success
    };
    const Row rows[] = {
        // A 207 to PUT or MKCOL names what kept it from being done: nothing was written.
        {"Put", [&](auto s) { return KVX_QZDAVPut::putRequestWithSession(s, data, "/u/f", false, 0, 0, std::nullopt); },
         "0 13 0 11 10 14 12 0 0"},
        {"Create", [&](auto s) { return KVX_QZDAVCreate::qzCreateRequestWithSession(s, data, std::nullopt, "/u/f"); },
         "0 0 0 11 10 14 12 0 0"},
        {"Post", [&](auto s) { return KVX_QZDAVPost::postRequestWithSession(s, "/rpc", data); },
         "0 0 0 0 10 0 0 0 0"},
        {"Get", [&](auto s) { return KVX_QZDAVGet::getRequestWithSession(s, "/u/f", std::nullopt, false, 0, 0); },
         "0 0 20 11 10 0 0 0 0"},
        {"Head", [&](auto s) { return KVX_QZDAVHead::headRequestWithSession(s, "/u/f"); }, "0 0 20 11 10 0 0 0 0"},
        {"Copy", [&](auto s) { return KVX_QZDAVCopy::copyRequestWithSession(s, "/u/a", "/u/b", std::nullopt); },
         "0 30 0 11 10 14 12 0 0"},
        {"Move",
         [&](auto s) { return KVX_QZDAVMove::moveRequestWithSession(s, "/u/a", "/u/b", std::nullopt, std::nullopt); },
         "0 30 0 11 10 14 12 0 0"},
        {"Delete", [&](auto s) { return KVX_QZDAVDelete::deleteRequestWithSession(s, "/u/d", std::nullopt); },
         "0 30 0 11 10 14 12 0 0"},
        {"Mkcol", [&](auto s) { return KVX_QZDAVMkcol::mkcolRequestWithSession(s, "/u/n", std::nullopt); },
         "0 13 0 11 10 14 12 0 0"},
        {"PropPatch",
         [&](auto s) { return KVX_QZDAVPropPatch::propPatchWithSession(s, "/u/f", {}, std::nullopt, std::nullopt); },
         "0 0 0 11 10 14 12 0 0"},
        {"Unlock", [&](auto s) { return KVX_QZDAVUnlock::unlockRequestWithSession(s, "/u/f", "T"); },
         "0 0 0 11 10 14 12 0 0"},
        {"PropFind", [&](auto s) { return KVX_QZDAVPropFind::propFindWithSession(s, "1", "/u/", std::nullopt, false); },
         "0 0 0 11 10 14 12 0 0"},
        {"ListMembers", [&](auto s) { return KVX_QZDAVListMembers::listMembersRequestWithSession(s, "/u/", false); },
         "0 0 0 11 10 0 0 0 0"},
        {"GetProps", [&](auto s) { return KVX_QZDAVGetProps::getPropsRequestWithSession(s, "/u/f", std::nullopt); },
         "0 0 0 11 10 0 0 0 0"},
        {"Lock", [&](auto s) { return KVX_QZDAVLock::lockRequestWithSession(s, "/u/f", 60); },
         "0 13 30 30 10 30 12 13 30"},
    };
    // One response, so that GetProps finds exactly what it needs.
    const std::string body = multistatus(response("/u/f", fileProps()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string codes;
        for (int status : statuses) {
            ScriptedServer server({{.reply = {.status = status, .body = status == 207 ? body : ""}}});
            auto request = row.make(sessionFor(server));
            ASSERT_TRUE(request);
            run(request);
            EXPECT_TRUE(server.allStepsUsed()) << server.problems();
            auto error = request->error();
            if (error) EXPECT_EQ(error->domain(), "DAVErrorDomain");
            codes += (codes.empty() ? "" : " ") + std::to_string(error ? error->code() : 0);
        }
        EXPECT_EQ(codes, row.codes);
    }
}

// ---- Results ----

TEST_P(QZRequests, PropFindResults) {
    const std::string etag = propstat(element("getetag", "\"e\"") + element("resourcetype"));
    const std::string documents =
        multistatus(response("/u/Documents/", propstat(element("resourcetype", element("collection")))) +
                    response("/u/Documents/x", etag) + response("/u/Documents/sub%20d/", etag) +
                    element("response", element("status", "HTTP/1.1 200 OK")));
    struct Case {
        const char* name;
        std::string target;  // the request's URI as given
        bool includeParent;
        bool inDictionary;
        std::string body;
        std::string results;
    };
    const Case cases[] = {
        {"MembersOnly", "/u/Documents/", false, true, documents, "/Documents/sub d/ | /Documents/x"},
        {"WithParent", "/u/Documents/", true, true, documents, "/Documents/ | /Documents/sub d/ | /Documents/x"},
        {"AsListInOrder", "/u/Documents/", true, false, documents, "/Documents/ | /Documents/x | /Documents/sub d/"},
        {"WithoutTrailingSlash", "/u/Documents", false, true, documents, "/Documents/sub d/ | /Documents/x"},
        {"NoResponses", "/u/Documents/", true, true, multistatus(""), "(none)"},
        {"Unparsable", "/u/Documents/", true, true, "<D:multistatus xmlns:D=\"DAV:\">", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = {.status = 207, .body = c.body}}});
        auto request = KVX_QZDAVPropFind::propFindWithSession(sessionFor(server), "1", c.target, std::nullopt,
                                                              c.includeParent);
        ASSERT_TRUE(request);
        request->setResultsReturnedInDictionary(c.inDictionary);
        run(request);
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(uris(request->results()), c.results);
    }
    // Every further property comes along.
    ScriptedServer server({{.reply = {.status = 207, .body = documents}}});
    auto request =
        KVX_QZDAVPropFind::propFindWithSession(sessionFor(server), "1", "/u/Documents/", std::nullopt, false);
    run(request);
    const KVX_Dictionary* results = request->results().dictionary();
    ASSERT_TRUE(results);
    const KVX_Dictionary* x = results->objectForKey("/Documents/x").dictionary();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->objectForKey("DAV:getetag").stringValue(), "\"e\"");
    EXPECT_EQ(x->objectForKey(KVX_kQZDisplayName).stringValue(), "x");
}

TEST_P(QZRequests, ListMembersGivesPropertyDictionaries) {
    const std::string lock =
        element("lockdiscovery", element("activelock", element("locktoken", element("href", "t")) +
                                                            element("owner", element("href", "me")) +
                                                            element("timeout", "Second-60")));
    const std::string body = multistatus(
        response("/u/a%20b/", propstat(element("resourcetype", element("collection")))) +
        response("/u/a%20b/f.txt", propstat(element("getcontentlength", "7") + element("getetag", "\"e\"") + lock)) +
        response("/u/a%20b/.hidden", fileProps()) + response("/u/a%20b/.d/", fileProps()) +
        response("/u/a%20b/sub/", propstat(element("resourcetype", element("collection")))));
    struct Case {
        bool showHidden;
        std::string members;
    };
    for (const Case& c : {Case{false, "/a b/f.txt | /a b/sub/"},
                          Case{true, "/a b/f.txt | /a b/.hidden | /a b/.d/ | /a b/sub/"}}) {
        SCOPED_TRACE(c.showHidden);
        ScriptedServer server({{.expect = {.target = "/u/a%20b/"}, .reply = {.status = 207, .body = body}}});
        auto request = KVX_QZDAVListMembers::listMembersRequestWithSession(sessionFor(server), "/u/a b/", c.showHidden);
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), "none");
        auto members = request->members();
        ASSERT_TRUE(members);
        EXPECT_EQ(uris(KVX_Value(*members)), c.members);
        EXPECT_FALSE(request->responses()) << "the reader is gone once the list is built";
        // Standard properties only, in the online disk's form.
        const KVX_Dictionary& f = *members->front().dictionary();
        EXPECT_EQ(f.objectForKey(KVX_kQZLockOwner).stringValue(), "<DAV:href>me</DAV:href>");
        EXPECT_EQ(f.objectForKey(KVX_kQZLockTimeout).doubleValue(), 60.0);
        EXPECT_EQ(f.objectForKey(KVX_kQZContentLength).integerValue(), 7);
        EXPECT_FALSE(f.hasKey("DAV:getetag"));
    }
}

TEST_P(QZRequests, GetPropsNeedsExactlyOneResponse) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
        std::string uri;  // of the result, or "(none)"
    };
    const Case cases[] = {
        {"One", multistatus(response("/u/Documents/f%20x", fileProps("12"))), "none", "/Documents/f x"},
        {"Two", multistatus(response("/u/a", fileProps()) + response("/u/b", fileProps())), "DAVErrorDomain 1",
         "(none)"},
        {"None", multistatus(""), "DAVErrorDomain 1", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = {.status = 207, .body = c.body}}});
        auto request =
            KVX_QZDAVGetProps::getPropsRequestWithSession(sessionFor(server), "/u/Documents/f x", std::nullopt);
        run(request);
        EXPECT_EQ(errorText(request->error()), c.error);
        auto infos = request->infos();
        EXPECT_EQ(infos ? infos->objectForKey(KVX_kQZURI).stringValue() : "(none)", c.uri);
        EXPECT_EQ(static_cast<bool>(request->responses()), !infos) << "the reader goes with a result only";
    }
}

TEST_P(QZRequests, PostAndRelockKeepTheBody) {
    ScriptedServer server({{.expect = {.method = "POST"}, .reply = {.status = 500, .body = "<fault/>"}},
                           {.expect = {.method = "POST"}, .reply = {.status = 200}},
                           {.expect = {.method = "LOCK"},
                            .reply = {.status = 200, .body = "<D:prop xmlns:D=\"DAV:\"/>"}}});
    auto post = KVX_QZDAVPost::postRequestWithSession(sessionFor(server), "/rpc", KVX_Data::dataWithString("q"));
    run(post);
    ASSERT_TRUE(post->data());
    EXPECT_EQ(post->data()->stringView(), "<fault/>");
    auto empty = KVX_QZDAVPost::postRequestWithSession(sessionFor(server), "/rpc", KVX_Data::dataWithString("q"));
    run(empty);
    EXPECT_FALSE(empty->data()) << "an empty body gives no data";
    auto relock = KVX_QZDAVLock::relockRequestWithSession(sessionFor(server), "/u/f", "T", 60);
    run(relock);
    auto reader = relock->infoForKey(KVX__QZDAVDataReaderInfo).objectAs<KVX__QZDAVDataReader>();
    ASSERT_TRUE(reader && reader->data());
    EXPECT_EQ(reader->data()->stringView(), "<D:prop xmlns:D=\"DAV:\"/>");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

}  // namespace
