// selvar's own helpers, each a table: the checks that stop bad input before anything is sent,
// the exit code an ended request earns, and the JSON writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Console.h"
#include "Download.h"
#include "ExitCodes.h"
#include "Json.h"
#include "Options.h"
#include "Progress.h"
#include "dav/DAVErrors.h"
#include "dav/DAVSession.h"

namespace {

// "scheme host port path user", or "refused: <message>".
std::string remoteText(const std::string& text) {
    // Only a UsageError becomes text here. Another exception type leaves the function and fails
    // the test, so a parser that breaks in some other way is not mistaken for a refusal.
    try {
        Remote r = parseRemote(text);
        return r.scheme + " " + r.host + " " + std::to_string(r.port) + " " + r.path + " " + r.user.value_or("-");
    } catch (const UsageError& e) {
        // The message is kept word for word, so the table below also fixes the wording of the
        // refusals: a change to a message in parseRemote needs its row changed too.
        return std::string("refused: ") + e.what();
    }
}

TEST(SelvarOptions, URLsAreCheckedAndTheirPathsDecoded) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // The port follows the scheme when none is given (80 or 443), the scheme comes back in lower
    // case, and an IPv6 host loses its brackets. Escapes are decoded before dot segments are
    // resolved, so "/dav/./a/%2E%2E/b.txt" becomes "/dav/b.txt". Surplus ".." stops at the root.
    // An empty segment and names that merely begin with dots (".b", "..c") stay as they are.
    const Case cases[] = {
        {"http://127.0.0.1:8080/dav/a.txt", "http 127.0.0.1 8080 /dav/a.txt -"},
        {"HTTPS://example.org/dav/", "https example.org 443 /dav/ -"},
        {"http://example.org", "http example.org 80 / -"},
        {"http://alice@[::1]:81/d/%C3%A9t%C3%A9%20x", "http ::1 81 /d/été x alice"},
        // A path typed in UTF-8 goes escaped, as curl sends it; bytes that are not UTF-8 do not.
        {"http://h/d/été%20x", "http h 80 /d/été x -"},
        {"http://h/d/\xE9t\xE9", "refused: the path of http://h/d/\xE9t\xE9 holds escapes or bytes that are not UTF-8 text"},
        // Dot segments resolved as the server would; a folder keeps its "/".
        {"http://h/dav/many/../", "http h 80 /dav/ -"},
        {"http://h/dav/many/..", "http h 80 /dav/ -"},
        {"http://h/dav/./a/%2E%2E/b.txt", "http h 80 /dav/b.txt -"},
        {"http://h/../../x", "http h 80 /x -"},
        {"http://h/a/.", "http h 80 /a/ -"},
        {"http://h/a//.b/..c", "http h 80 /a//.b/..c -"},
        {"http://h/a%2Fb", "refused: the path of http://h/a%2Fb holds an escaped '/', which cannot be sent as it is"},
        {"http://alice:secret@h/",
         "refused: a password in the URL is refused: use $SELVAR_PASSWORD, --password-file or the prompt"},
        {"http://h/a b", "refused: not a URL: http://h/a b (escape spaces and quotes as %20, %22)"},
        {"ftp://h/x", "refused: not an http or https URL: ftp://h/x"},
        {"/dav/x", "refused: not a URL: /dav/x (an http or https URL is needed)"},
        {"http://h/x?y=1", "refused: a query in a WebDAV URL is not supported: http://h/x?y=1"},
        {"http://h/%FF", "refused: the path of http://h/%FF holds escapes or bytes that are not UTF-8 text"},
        {"http://h/%00", "refused: the path of http://h/%00 holds a NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the trace
        // above names the URL that failed.
        EXPECT_EQ(remoteText(c.url), c.expected);
    }
}

TEST(SelvarOptions, RangesAreSixtyFourBitAndEndAfterTheyStart) {
    struct Case {
        const char* text;
        const char* expected;  // the Range header value, or "refused"
    };
    // Both ends are inclusive, so "5-5" is one byte. 4294967296 is 2^32 and 8589934591 is 2^33 -
    // 1: cut to 32 bits they would read as 0 and 4294967295. The number with twenty nines does not
    // fit in 64 bits and has to be refused, not wrapped. A suffix range such as "-5" is refused as
    // well.
    const Case cases[] = {
        {"0-9", "bytes=0-9"},
        {"5-5", "bytes=5-5"},
        {"100-", "bytes=100-"},
        {"4294967296-8589934591", "bytes=4294967296-8589934591"},
        {"9-3", "refused"},
        {"-5", "refused"},
        {"a-b", "refused"},
        {"5", "refused"},
        {"1-2-3", "refused"},
        {"99999999999999999999-", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string got;
        try {
            got = parseByteRange(c.text).headerValue();
        } catch (const UsageError&) {
            got = "refused";
        }
        EXPECT_EQ(got, c.expected);
    }
    // Content-Range puts a space after "bytes" where Range puts "=", and the "*" says that the
    // total length is not known.
    EXPECT_EQ(parseByteRange("10-19").contentRangeValue(19), "bytes 10-19/*");
}

TEST(SelvarOptions, DatesAreHTTPDatesOrISODates) {
    struct Case {
        const char* text;
        const char* expected;  // the HTTP date, or "refused"
    };
    // A date alone means midnight GMT, and a time without a zone is read as GMT. Offsets are taken
    // away to reach GMT: 10:49:37+02:00 is 08:49:37, and 00:19:37-08:30 gains eight and a half
    // hours to give the same. A fraction is dropped, but a point with no digits after it is
    // refused, as are missing seconds, a one-digit offset hour and a day the month does not have.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"1994-11-06", "Sun, 06 Nov 1994 00:00:00 GMT"},
        {"1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"1994-11-06 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT"},
        // As some servers write getlastmodified: a fraction, an offset.
        {"1994-11-06T08:49:37.250Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"1994-11-06T10:49:37+02:00", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"1994-11-06T00:19:37-08:30", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"1994-11-06T08:49:37.Z", "refused"},
        {"1994-11-06T08:49:37+2:00", "refused"},
        {"2024-02-30", "refused"},
        {"1994-11-06T08:49Z", "refused"},
        {"yesterday", "refused"},
        {"", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string got;
        try {
            // Comparing the date written back, not the input, shows that the different spellings
            // end as one and the same instant.
            got = parseDateArgument(c.text).HTTPDateString();
        } catch (const UsageError&) {
            got = "refused";
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SelvarOptions, LockTokensMustFitInAHeader) {
    EXPECT_EQ(parseLockToken("opaquelocktoken:1234-ab"), "opaquelocktoken:1234-ab");
    EXPECT_EQ(parseLockToken("<opaquelocktoken:1234-ab>"), "opaquelocktoken:1234-ab");
    // A line break in a token would start a header line of its own, and a ">" would close the
    // bracketed token early. Nothing at all is refused both bare and inside brackets.
    for (const char* bad : {"", "<>", "a b", "a\r\nIf: x", "a>b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseLockToken(bad), UsageError);
    }
}

TEST(SelvarExitCodes, EachOutcomeHasItsCode) {
    struct Case {
        const char* name;
        std::shared_ptr<KVX_AYError> error;
        uint32_t status;
        int expected;
    };
    auto err = [](const char* domain, int code) { return KVX_AYError::errorWithDomain(domain, code, std::nullopt); };
    // The error and the status decide together. The same KVX_DAVErrorNoResponse earns 1 with
    // status 207, because an answer came, and 3 with status 0. A transfer cut short earns 3
    // although its status was 200, and a local failure earns 1 under that same status. Refused
    // credentials (401, 407) count as 3, unlike the other refusals, which earn 1.
    const Case cases[] = {
        {"200", nullptr, 200, 0},
        {"304", nullptr, 304, 0},
        {"404 of a plain request", nullptr, 404, 1},
        {"not found", KVX__DAVError(KVX_DAVErrorNotFound), 404, 1},
        {"locked", KVX__DAVError(KVX_DAVErrorLocked), 423, 1},
        {"redirect refused", KVX__DAVError(KVX_DAVErrorRedirectRefused), 301, 1},
        {"bad shape of an answer", KVX__DAVError(KVX_DAVErrorNoResponse), 207, 1},
        {"no answer at all", KVX__DAVError(KVX_DAVErrorNoResponse), 0, 3},
        {"wrong password", KVX__DAVError(KVX_DAVErrorAuthentication), 401, 3},
        {"proxy refused", KVX__DAVError(KVX_DAVErrorProxyAuthentication), 407, 3},
        {"connection refused", err(KVX_AYPOSIXErrorDomain, 111), 0, 3},
        {"unknown host", err(KVX_AYNetDBErrorDomain, -2), 0, 3},
        {"untrusted certificate", err("Error domain 20", 60), 0, 3},
        {"cut short", err("Error domain 20", 18), 200, 3},
        {"timed out", err(KVX_AYErrorDomain, 2), 0, 3},
        {"refused before sending", err("Error domain 20", 43), 0, 2},
        {"disk full", localError(28), 200, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exitCodeFor(c.error, c.status), c.expected);
    }
}

TEST(SelvarJson, StringsAreEscapedAndAlwaysUTF8) {
    EXPECT_EQ(jsonQuoted("plain"), "\"plain\"");
    EXPECT_EQ(jsonQuoted("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    EXPECT_EQ(jsonQuoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    // Bytes that are not UTF-8 (a lone continuation, an overlong slash, a cut sequence).
    EXPECT_EQ(jsonQuoted("\x80|\xC0\xAF|\xE2\x82"), "\"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // Setting "b" again replaces its value but keeps its first place, so the output has "b" before
    // "a": members follow insertion order, not the alphabet.
    Json doc = Json::object().set("b", 1).set("a", Json::array().push(true).push(nullptr)).set("b", 2);
    EXPECT_EQ(doc.dump(), "{\n  \"b\": 2,\n  \"a\": [\n    true,\n    null\n  ]\n}");
}

TEST(SelvarConsole, ServerTextCannotDriveTheTerminal) {
    struct Case {
        std::string text, shown;
    };
    // ESC, DEL and the newline each become "?", while the "[2J" after an ESC stays as ordinary
    // text. A C1 control in valid UTF-8 (C2 9B) is one character and gives one "?"; bytes that are
    // not UTF-8 give one each, so the cut E6 97 gives two. Literals such as "\x9b" "2J" are split
    // because a hex escape would otherwise swallow the digit that follows.
    for (const Case& c : {Case{"plain été 日本 \xf0\x9f\x98\x80", "plain été 日本 \xf0\x9f\x98\x80"},
                          Case{"a\x1b[2Jb\x7f\n", "a?[2Jb??"},
                          Case{"c1 \xc2\x9b" "31m \xc2\x85", "c1 ?31m ?"},
                          Case{"lat\xe9n \x9b" "2J", "lat?n ?2J"},
                          Case{"cut \xe6\x97", "cut ??"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printable(c.text), c.shown);
    }
}

TEST(SelvarProgress, TheLineTellsBytesRateAndTimeLeft) {
    EXPECT_EQ(humanBytes(512), "512 B");
    EXPECT_EQ(humanBytes(1536), "1.5 KiB");
    EXPECT_EQ(humanBytes(int64_t(3) << 30), "3.0 GiB");
    // 256 MiB in 2 seconds is 128 MiB/s; the 768 MiB still to come then need 6 seconds. The last
    // argument is the width the line may take.
    const std::string line = progressLine(int64_t(256) << 20, int64_t(1) << 30, 2.0, 100);
    EXPECT_EQ(line, "[==========>                             ]   25%  256.0 MiB / 1.0 GiB  128.0 MiB/s  0:06 left");
    // A total of -1 means the length is unknown: no bar, percentage or time left can be worked
    // out, so just the bytes and the rate remain.
    EXPECT_EQ(progressLine(2048, -1, 1.0, 100), "2.0 KiB  2.0 KiB/s");
    EXPECT_LE(progressLine(int64_t(256) << 20, int64_t(1) << 30, 2.0, 30).size(), 30u);
}

// Chunks of every size reach the file whole and in order: small ones gathered into larger
// writes (up to 64 KiB), a large one written as it is once the gathered bytes are out, and the
// rest at the body's end, before the file is put in place.
TEST(SelvarDownloadFile, ChunksOfEverySizeReachTheFileInOrder) {
    // A writable array, not a string literal: mkdtemp replaces the X's in place with the name it
    // made.
    char folder[] = "/tmp/selvar-gather-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string target = std::string(folder) + "/out.bin";
    // The request is never started in this test. It serves as the argument for the download's
    // calls, which are made by hand below in the order of an exchange: status, chunks, end of
    // body, finish.
    auto request = KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9),
                                                      "GET", "/x");
    ASSERT_TRUE(request);
    auto download = std::make_shared<FileDownload>(DownloadTarget{target, false, true}, std::nullopt);
    ASSERT_TRUE(download->request(*request, 200));
    std::string expected;
    // 1 + 65535 fills 64 KiB exactly. The next 1 is still gathered when 70000 arrives, so it must
    // go out first. Nine chunks of 8192 make 73728, one chunk past 64 KiB, then 65536 meets bytes
    // already waiting, and the last 3 are left for the end.
    const size_t sizes[] = {1, 65535, 1, 70000, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 65536, 3};
    for (size_t size : sizes) {
        std::string chunk(size, '\0');
        // The pattern runs on the offset in the whole body, not in the chunk. Its period of 23
        // divides none of the larger sizes, so a chunk lost, doubled or out of place shifts the
        // letters and shows in the comparison.
        for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + (expected.size() + i) % 23);
        expected += chunk;
        download->request(*request, KVX_Data::dataWithString(chunk));
    }
    // A null chunk marks the end of the body; finish comes after it.
    download->request(*request, nullptr);
    download->finish(*request);
    // Waits for the queued work that puts the file in place; the checks below read the result and
    // must not run ahead of it.
    CommitQueue::shared().drain();
    EXPECT_FALSE(request->error());
    EXPECT_TRUE(download->completed());
    EXPECT_EQ(download->bytesWritten(), static_cast<int64_t>(expected.size()));
    std::ifstream in(target, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    // A plain comparison with the sizes as the message: EXPECT_EQ would print both bodies, some
    // 270 KB each, on a failure.
    EXPECT_TRUE(got.str() == expected) << got.str().size() << " bytes of " << expected.size();
    ::unlink(target.c_str());
    ::rmdir(folder);
}

}  // namespace
