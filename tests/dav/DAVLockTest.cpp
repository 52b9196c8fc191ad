// LOCK and UNLOCK against the scripted server: the exact bodies and headers, how each status
// ends the request, the resources named by a refused lock, and the lock answer reader on
// good and bad bodies.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "DAVTestSupport.h"
#include "dav/DAVErrors.h"
#include "dav/DAVLock.h"
#include "dav/DAVXMLTree.h"

namespace {

using namespace kvxtest;

// ---- Canned bodies ----

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// An answer to a LOCK as Apache writes it, the active lock's inner elements given.
std::string lockAnswer(const std::string& activeLock) {
    // The argument goes in unescaped, so a case can close the active lock and open another inside
    // it.
    return kDecl + "<D:prop xmlns:D=\"DAV:\">\n<D:lockdiscovery>\n<D:activelock>\n" + activeLock +
           "</D:activelock>\n</D:lockdiscovery>\n</D:prop>\n";
}
// The href is put in as it stands: a case has to write "&amp;" for an ampersand.
std::string token(const std::string& href) { return "<D:locktoken>\n<D:href>" + href + "</D:href>\n</D:locktoken>\n"; }
std::string timeout(const std::string& text) { return "<D:timeout>" + text + "</D:timeout>\n"; }
// Elements that hold neither token nor time-out, which the reader has to pass over.
const std::string kKind = "<D:locktype><D:write/></D:locktype>\n<D:lockscope><D:exclusive/></D:lockscope>\n"
                          "<D:depth>infinity</D:depth>\n";

std::string multistatus(const std::string& inner) {
    return kDecl + "<D:multistatus xmlns:D=\"DAV:\">" + inner + "</D:multistatus>";
}
// The href must come escaped twice where needed, for the URL and for XML; the status is a whole
// status line such as "HTTP/1.1 423 Locked".
std::string response(const std::string& href, const std::string& status) {
    return "<D:response><D:href>" + href + "</D:href><D:status>" + status + "</D:status></D:response>";
}

// What the reader made of a body fed in pieces of the given size: "token|timeout", "-" for none.
std::string readLockAnswer(const std::string& body, size_t piece) {
    // The reader is driven by hand, in the order a dispatched request would use: the status, the
    // pieces of the body, then the end. The request is only an argument here and is not run, so
    // nothing needs to listen on the port.
    auto reader = KVX__DAVLockBodyReader::lockBodyReader();
    auto request = KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9),
                                                      "LOCK", "/");
    EXPECT_TRUE(reader->request(*request, 200));
    // substr stops at the end of the body, so 12 bytes in pieces of 5 arrive as 5, 5 and 2. An
    // empty body brings no piece at all, just the end.
    for (size_t at = 0; at < body.size(); at += piece)
        reader->request(*request, KVX_Data::dataWithString(body.substr(at, piece)));
    // A null piece marks the end of the body; token and time-out are asked for after it.
    reader->request(*request, nullptr);
    return reader->lockToken().value_or("-") + "|" + std::to_string(reader->lockTimeout());
}

TEST(DAVLockBody, ReadsTokenAndTimeout) {
    struct Case {
        const char* name;
        std::string body;
        // The expected result in the form readLockAnswer gives.
        std::string flat;
    };
    // The time-out is 0 for "Infinite", for none and for "Second-" without digits, -1 for a text
    // of another form, and INT32_MAX when the number is too large. The keyword's case counts:
    // "infinite" gives -1. "Truncated" stops at byte 150, six bytes into the token's opening href
    // tag. Its time-out ended at byte 130, yet the result is "-|0": a body that is not well-formed
    // gives nothing, not even the parts read before the break. In "ExternalEntityNotRead" the
    // token stays "t", with no file content added.
    const Case cases[] = {
        {"Apache", lockAnswer(kKind + timeout("Second-3600") + token("opaquelocktoken:e71d")), "opaquelocktoken:e71d|3600"},
        {"Seconds", lockAnswer(timeout("Second-600") + token("t")), "t|600"},
        {"Infinite", lockAnswer(timeout("Infinite") + token("t")), "t|0"},
        {"SecondsWithoutDigits", lockAnswer(timeout("Second-") + token("t")), "t|0"},
        {"DigitsThenText", lockAnswer(timeout("Second-12abc") + token("t")), "t|12"},
        {"PastTheRange", lockAnswer(timeout("Second-99999999999") + token("t")), "t|" + std::to_string(INT32_MAX)},
        {"LowerCaseInfinite", lockAnswer(timeout("infinite") + token("t")), "t|-1"},
        {"OtherText", lockAnswer(timeout("Minute-5") + token("t")), "t|-1"},
        {"NoTimeout", lockAnswer(token("t")), "t|0"},
        // An indenting server: the token must come out sendable, the time-out readable.
        {"IndentedTexts", lockAnswer(timeout("\n  Second-60\n") + token("\n   urn:uuid:1\n  ")), "urn:uuid:1|60"},
        {"TokenEntity", lockAnswer(token("urn:x?a=1&amp;b=2")), "urn:x?a=1&b=2|0"},
        {"TimeoutWithoutToken", lockAnswer(timeout("Second-5")), "-|5"},
        {"TokenWithoutHref", lockAnswer("<D:locktoken>urn:bare</D:locktoken>" + timeout("Second-5")), "-|5"},
        {"NoActiveLock", kDecl + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery/></D:prop>", "-|0"},
        {"NoLockDiscovery", kDecl + "<D:prop xmlns:D=\"DAV:\"><D:activelock>" + token("t") + "</D:activelock></D:prop>",
         "-|0"},
        {"OtherNamespace",
         kDecl + "<Z:prop xmlns:Z=\"urn:z:\"><Z:lockdiscovery><Z:activelock>" + "<Z:locktoken><Z:href>t</Z:href>"
                 "</Z:locktoken></Z:activelock></Z:lockdiscovery></Z:prop>",
         "-|0"},
        {"FirstActiveLockCounts",
         lockAnswer(token("first") + timeout("Second-1") + "</D:activelock><D:activelock>" + token("second")),
         "first|1"},
        {"Truncated", lockAnswer(timeout("Second-600") + token("t")).substr(0, 150), "-|0"},
        {"NotXML", "<html><body>Locked</body>", "-|0"},
        {"Empty", "", "-|0"},
        {"ExternalEntityNotRead",
         "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
         "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktoken><D:href>t&e;</D:href>"
         "</D:locktoken></D:activelock></D:lockdiscovery></D:prop>",
         "t|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of five bytes cut through tags, texts and entities, and the result must not
        // depend on where the cuts fall.
        EXPECT_EQ(readLockAnswer(c.body, 5), c.flat);
        EXPECT_EQ(readLockAnswer(c.body, c.body.size() + 1), c.flat) << "in one piece";
    }
}

TEST(DAVLockBody, OnlyOkAndCreatedAreReadAndEachAnswerStartsAfresh) {
    auto reader = KVX__DAVLockBodyReader::lockBodyReader();
    auto request = KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9),
                                                      "LOCK", "/");
    // The answer to the status tells whether the body will be read as a lock. A 207 is turned down
    // too: its body is a multistatus, not a lock.
    for (int32_t code : {204, 207, 404, 423, 424, 500}) EXPECT_FALSE(reader->request(*request, code)) << code;
    EXPECT_TRUE(reader->request(*request, 201)) << "the lock of an unmapped name";
    // The 201 above was left without an end; a new status begins a new answer all the same.
    ASSERT_TRUE(reader->request(*request, 200));
    reader->request(*request, KVX_Data::dataWithString(lockAnswer(timeout("Second-9") + token("t"))));
    reader->request(*request, nullptr);
    EXPECT_EQ(reader->lockToken(), "t");
    // The next answer (a request dispatched again) is refused: nothing of the first is left.
    EXPECT_FALSE(reader->request(*request, 423));
    // Taking the status is enough to clear both values, as no body and no end follow the 423.
    EXPECT_EQ(reader->lockToken(), std::nullopt);
    EXPECT_EQ(reader->lockTimeout(), 0);
}

// ---- On the wire ----

class DAVLockWire : public DAVBothWays {};
INSTANTIATE_TEST_SUITE_P(, DAVLockWire, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

// The body expected on the wire, spelt out to the byte, including the space before "?>" and the
// single quotes round the namespace. Any change to how the request writes its body has to be made
// here too.
std::string lockBody(const std::string& escapedOwner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/>"
           "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>" +
           escapedOwner + "</D:href></D:owner></D:lockinfo>";
}

TEST_P(DAVLockWire, NewLockSendsTheOwnerEscaped) {
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        std::string sent;
    };
    // A session without an owner sends "anonymous". Ampersands, angle brackets and double quotes
    // are escaped, while the apostrophe and the UTF-8 letters go out as they are. An owner that
    // looks like markup must stay text, or it would close the href and add elements of its own.
    const Case cases[] = {
        {"NoOwner", std::nullopt, "anonymous"},
        {"Plain", "mailto:alice@example.com", "mailto:alice@example.com"},
        {"Markup", "Tom & Jerry <tj@example.com> \"q\" 'a'", "Tom &amp; Jerry &lt;tj@example.com&gt; &quot;q&quot; 'a'"},
        {"ElementsStayText", "</D:href><D:evil/>", "&lt;/D:href&gt;&lt;D:evil/&gt;"},
        {"NonASCII", "Zoë", "Zoë"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The space in the path goes out as "%20". A new lock has no token yet, so neither header
        // that could carry one may appear.
        ScriptedServer server({{.expect = {.method = "LOCK",
                                           .target = "/d/a%20b.txt",
                                           .headers = {{"Timeout", "Second-3600"},
                                                       {"Depth", "infinity"},
                                                       {"Content-Type", "text/xml"}},
                                           .absent = {"If", "Lock-Token"},
                                           .body = lockBody(c.sent)},
                                .reply = {.status = 200,
                                          .headers = {{"Lock-Token", "<opaquelocktoken:1>"},
                                                      {"Content-Type", "text/xml; charset=\"utf-8\""}},
                                          .body = lockAnswer(kKind + timeout("Second-3600") +
                                                             token("opaquelocktoken:1"))}}});
        auto session = sessionFor(server);
        session->setLockOwner(c.owner);
        auto request = KVX_DAVLock::lockRequestWithSession(session, "/d/a b.txt");
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(request->lockToken(), "opaquelocktoken:1");
        EXPECT_EQ(request->lockTimeout(), 3600);
        EXPECT_EQ(request->dependenciesList(), std::nullopt) << "a 200 body is not a multistatus";

        // What the server reads back is the owner as given.
        auto sent = server.requests();
        // Guards the index below: with no request recorded, sent[0] would not exist.
        ASSERT_EQ(sent.size(), 1u);
        // Parsing the sent body undoes the escaping, which checks it independently of the text in
        // lockBody().
        auto tree = KVX_DAVXMLTree::treeWithXMLData(*KVX_Data::dataWithString(sent[0].body));
        ASSERT_TRUE(tree->root()) << "well-formed";
        auto href = tree->root()->simpleTraverseWithPath("DAV:owner/@DAV:href");
        ASSERT_TRUE(href);
        EXPECT_EQ(href->textContent(), c.owner.value_or("anonymous"));
    }
}

TEST_P(DAVLockWire, RefreshAndUnlockCarryTheToken) {
    // The steps are used in order, the refresh first and then the unlock. The refresh differs from
    // a new lock by its empty body and by the token in the If header, inside parentheses and angle
    // brackets. The unlock carries it in Lock-Token, with angle brackets alone.
    ScriptedServer server({
        {.expect = {.method = "LOCK",
                    .target = "/d/f",
                    .headers = {{"If", "(<opaquelocktoken:abc-1>)"}, {"Timeout", "Second-3600"}, {"Depth", "infinity"}},
                    .absent = {"Content-Type", "Lock-Token"},
                    .body = ""},
         .reply = {.status = 200, .body = lockAnswer(timeout("Second-1800") + token("opaquelocktoken:abc-1"))}},
        {.expect = {.method = "UNLOCK",
                    .target = "/d/f",
                    .headers = {{"Lock-Token", "<opaquelocktoken:abc-1>"}},
                    .absent = {"If", "Timeout", "Depth", "Content-Type"},
                    .body = ""},
         .reply = {.status = 204}},
    });
    auto relock = KVX_DAVLock::relockRequestWithSession(sessionFor(server), "/d/f", "opaquelocktoken:abc-1");
    ASSERT_TRUE(relock);
    run(relock);
    EXPECT_EQ(errorText(relock->error()), "none");
    EXPECT_EQ(relock->lockToken(), "opaquelocktoken:abc-1");
    // The request asked for 3600 seconds and the server granted 1800: the server's figure is the
    // one that counts.
    EXPECT_EQ(relock->lockTimeout(), 1800);

    // Made from a URL instead of a session, so that this way of building a request is covered as
    // well.
    auto unlock = KVX_DAVUnlock::unlockRequestWithURL(KVX_URL::URLWithString(server.url("/d/f")),
                                                      "opaquelocktoken:abc-1");
    ASSERT_TRUE(unlock);
    run(unlock);
    EXPECT_EQ(errorText(unlock->error()), "none");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// For LOCK and its refresh a 423 gives 12, and for LOCK a 207 or 424 gives 13. A 404 gives 10 for
// LOCK and UNLOCK, and the other refusals listed give 30. An UNLOCK answered with 423 also gives
// 30, since 12 is kept for a lock that was refused.
TEST_P(DAVLockWire, StatusDecidesTheError) {
    struct Case {
        const char* method;
        int status;
        std::string error;
    };
    const std::string d = std::string(KVX_DAVErrorDomain) + " ";
    const Case cases[] = {
        {"LOCK", 200, "none"},          {"LOCK", 207, d + "13"},        {"LOCK", 424, d + "13"},
        {"LOCK", 423, d + "12"},        {"LOCK", 404, d + "10"},        {"LOCK", 201, "none"},
        {"LOCK", 403, d + "30"},        {"LOCK", 409, d + "30"},        {"LOCK", 412, d + "30"},
        {"LOCK", 500, d + "30"},        {"UNLOCK", 200, "none"},        {"UNLOCK", 204, "none"},
        {"UNLOCK", 404, d + "10"},      {"UNLOCK", 400, d + "30"},      {"UNLOCK", 409, d + "30"},
        {"UNLOCK", 423, d + "30"},      {"RELOCK", 200, "none"},        {"RELOCK", 412, d + "30"},
        {"RELOCK", 423, d + "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        // A 204 may not have a body. The others get well-formed XML that holds no lock, so a LOCK
        // answered with 200 ends without error even though no token was found.
        ScriptedServer server({{.reply = {.status = c.status, .body = c.status == 204 ? "" : "<x/>"}}});
        auto url = KVX_URL::URLWithString(server.url("/r"));
        std::shared_ptr<KVX_DAVRequest> request;
        if (std::string(c.method) == "LOCK") request = KVX_DAVLock::lockRequestWithURL(url);
        if (std::string(c.method) == "RELOCK") request = KVX_DAVLock::relockRequestWithURL(url, "t");
        if (std::string(c.method) == "UNLOCK") request = KVX_DAVUnlock::unlockRequestWithURL(url, "t");
        // A method name that matches none of the three leaves the pointer null and stops the test
        // here.
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), c.error);
    }
}

// A lock's answer is kept whole to be read: one that grows past all reason (a server sending
// without end) fails the request instead of taking all the memory there is.
TEST_P(DAVLockWire, AnAnswerPastAllReasonIsNoAnswer) {
    // 17 << 20 is 17 × 1,048,576 = 17,825,792 bytes. White space alone gives the reader nothing to
    // finish on, so it is the amount that has to end the request.
    const std::string endless(17 << 20, ' ');  // white space before a document that never comes
    ScriptedServer server({{.reply = {.status = 200, .body = endless}}});
    auto request = KVX_DAVLock::lockRequestWithURL(KVX_URL::URLWithString(server.url("/r")));
    ASSERT_TRUE(request);
    run(request);
    // The status was a 200, so this error comes from the body alone.
    EXPECT_EQ(errorText(request->error()), std::string(KVX_DAVErrorDomain) + " 1");
    EXPECT_FALSE(request->lockToken());
}

TEST_P(DAVLockWire, RefusedLockNamesTheLockedResources) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // No list at all means that the status does not call for one; an empty list means that it
        // does, but no locked resource could be read from the body.
        std::optional<std::vector<std::string>> paths;
    };
    // Only a 207 or 424 is searched, and only entries with status 423 are listed, in the order of
    // the body. "/a/caf%c3%a9%20x/" is unescaped and loses its last slash to become "/a/café x".
    // The absolute href is cut down to its path, with "&amp;" read as "&". The root stays "/", as
    // without its slash nothing would be left. The same multistatus under a 200 or 423 gives no
    // list.
    const Case cases[] = {
        {"LockedMember", 207,
         multistatus(response("/a/b", "HTTP/1.1 423 Locked") + response("/a", "HTTP/1.1 424 Failed Dependency")),
         std::vector<std::string>{"/a/b"}},
        {"EscapesSlashesAndAbsoluteHrefs", 424,
         multistatus(response("/a/caf%c3%a9%20x/", "HTTP/1.1 423 Locked") +
                     response("http://dav.example.com/a/y&amp;z", "HTTP/1.1 423 Locked") +
                     response("/", "HTTP/1.1 423 Locked") + response("/a/", "HTTP/1.1 424 (status)")),
         std::vector<std::string>{"/a/café x", "/a/y&z", "/"}},
        {"NoneLocked", 207, multistatus(response("/a", "HTTP/1.1 424 Failed Dependency")), std::vector<std::string>{}},
        {"UnreadableBody", 207, "<D:multistatus", std::vector<std::string>{}},
        {"Ok", 200, multistatus(response("/a/b", "HTTP/1.1 423 Locked")), std::nullopt},
        {"Locked", 423, multistatus(response("/a/b", "HTTP/1.1 423 Locked")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = {.status = c.status, .headers = {{"Content-Type", "text/xml"}}, .body = c.body}}});
        auto request = KVX_DAVLock::lockRequestWithSession(sessionFor(server), "/a");
        run(request);
        EXPECT_EQ(request->dependenciesList(), c.paths);
        // Holds for the 200 as well: its body is a multistatus, in which the lock reader finds no
        // lock.
        EXPECT_EQ(request->lockToken(), std::nullopt);
    }
}

TEST_P(DAVLockWire, TokenWithLineBreakIsNeverSentBack) {
    // A server's token holding CR LF would write a header of its choosing into the refresh
    // and the unlock.
    ScriptedServer server(
        {{.expect = {.method = "LOCK"},
          .reply = {.status = 200, .body = lockAnswer(token("urn:t&#13;&#10;X-Injected: 1"))}}});
    auto session = sessionFor(server);
    auto lock = KVX_DAVLock::lockRequestWithSession(session, "/f");
    run(lock);
    // The character references are decoded to a real CR and LF. Only white space round a token is
    // trimmed, so a break in the middle reaches the caller unchanged.
    ASSERT_EQ(lock->lockToken(), "urn:t\r\nX-Injected: 1");

    auto relock = KVX_DAVLock::relockRequestWithSession(session, "/f", *lock->lockToken());
    run(relock);
    // Code 5 is set before anything is sent, for the If header here and for Lock-Token below.
    EXPECT_EQ(errorText(relock->error()), std::string(KVX_DAVErrorDomain) + " 5");
    auto unlock = KVX_DAVUnlock::unlockRequestWithSession(session, "/f", *lock->lockToken());
    run(unlock);
    EXPECT_EQ(errorText(unlock->error()), std::string(KVX_DAVErrorDomain) + " 5");
    // The recorded requests are counted as well, since a used-up script alone would not show that
    // nothing followed the LOCK.
    EXPECT_EQ(server.requests().size(), 1u) << "only the LOCK went out";
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_P(DAVLockWire, DispatchedAgainForgetsTheEarlierAnswer) {
    ScriptedServer server({
        {.reply = {.status = 200, .body = lockAnswer(timeout("Second-60") + token("t1"))}},
        {.reply = {.status = 423}},
    });
    auto lock = KVX_DAVLock::lockRequestWithSession(sessionFor(server), "/f");
    run(lock);
    ASSERT_EQ(lock->lockToken(), "t1");
    // The same object is run again, not a new request, so what the first answer left in it is
    // still there when this run starts.
    run(lock);
    EXPECT_EQ(errorText(lock->error()), std::string(KVX_DAVErrorDomain) + " 12");
    // The 423 comes without a body, so the old token has to go on the status alone; a caller would
    // otherwise take "t1" for a lock it was just refused.
    EXPECT_EQ(lock->lockToken(), std::nullopt);
    EXPECT_EQ(lock->lockTimeout(), 0);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

}  // namespace
