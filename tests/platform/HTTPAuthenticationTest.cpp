#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/HTTPAuthentication.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<KVX_HTTPMessage> response(int status, const std::string& url, const Fields& fields) {
    auto r = KVX_HTTPMessage::responseWithStatus(status, "HTTP/1.1 " + std::to_string(status) + " X");
    if (!url.empty()) r->setURL(KVX_URL::URLWithString(url));
    for (auto& [name, value] : fields) r->addHeaderField(name, value);
    return r;
}

std::shared_ptr<KVX_HTTPMessage> challenge401(const std::string& value, const std::string& url = "http://example.org/") {
    return response(401, url, {{"WWW-Authenticate", value}});
}

std::shared_ptr<KVX_HTTPMessage> request(const std::string& url, const std::string& method = "GET") {
    auto r = KVX_HTTPMessage::requestWithMethod(method, KVX_URL::URLWithString(url));
    EXPECT_TRUE(r) << url;
    return r;
}

KVX_Dictionary credentials(const std::string& user, const std::string& password) {
    return {{KVX_HTTPAuthenticationUsername, user}, {KVX_HTTPAuthenticationPassword, password}};
}

// "Scheme[name=value;...]" or "Scheme(token68)", challenges separated by a space.
std::string render(const std::vector<KVX_HTTPAuthChallenge>& challenges) {
    std::string out;
    for (auto& c : challenges) {
        if (!out.empty()) out += " ";
        out += c.scheme;
        if (c.token68) {
            out += "(" + *c.token68 + ")";
            continue;
        }
        out += "[";
        for (size_t k = 0; k < c.parameters.size(); ++k)
            out += (k ? ";" : "") + c.parameters[k].first + "=" + c.parameters[k].second;
        out += "]";
    }
    return out;
}

// The RFC 7616 section 3.9.1 exchange.
constexpr const char* kRealm = "http-auth@example.org";
constexpr const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr const char* kClientNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr const char* kURL = "http://www.example.org/dir/index.html";

std::string rfcChallenge(const std::string& algorithm, const std::string& extra = "") {
    return std::string("Digest realm=\"") + kRealm + "\", qop=\"auth, auth-int\", algorithm=" + algorithm +
           ", nonce=\"" + kNonce + "\", opaque=\"" + kOpaque + "\"" + extra;
}

// The Authorization value the authentication made from the response puts on a GET of kURL
// for Mufasa, with the worked examples' client nonce; "(none)" when no object or no value.
std::string answer(const KVX_HTTPMessage& failed, const std::string& url = kURL, const std::string& user = "Mufasa") {
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(failed);
    if (!auth) return "(none)";
    auth->_setClientNonceGenerator([] { return std::string(kClientNonce); });
    auto r = request(url);
    if (!auth->applyCredentials(credentials(user, "Circle of Life"), *r)) return "(refused)";
    return r->headerField(auth->isProxy() ? "Proxy-Authorization" : "Authorization").value_or("(none)");
}

std::string param(const std::string& authorization, const std::string& name) {
    auto parsed = KVX_parseAuthChallenges(authorization);
    if (parsed.size() != 1) return "(unparsable)";
    return parsed[0].parameter(name).value_or("(absent)");
}

}  // namespace

// ---- challenge grammar ----------------------------------------------------------------------

TEST(HTTPAuthChallengeParsing, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        const char* expected;
    };
    const std::string nul("Basic realm=\"a\0b\"", 17);
    const std::array cases = {
        Case{"basic", {"Basic realm=\"members\""}, "Basic[realm=members]"},
        Case{"extra charset parameter", {"Basic realm=\"lt\", charset=\"UTF-8\""}, "Basic[realm=lt;charset=UTF-8]"},
        Case{"two challenges in one value",
             {"Digest realm=\"a\", nonce=\"n\", qop=\"auth, auth-int\", Basic realm=\"b\""},
             "Digest[realm=a;nonce=n;qop=auth, auth-int] Basic[realm=b]"},
        Case{"two fields", {"Digest realm=x, nonce=1, algorithm=SHA-256", "Digest realm=x, nonce=1, algorithm=MD5"},
             "Digest[realm=x;nonce=1;algorithm=SHA-256] Digest[realm=x;nonce=1;algorithm=MD5]"},
        Case{"names in any case", {"bAsIc REALM=\"r\", CharSet=utf-8"}, "bAsIc[realm=r;charset=utf-8]"},
        Case{"escapes in quoted strings", {R"(Basic realm="say \"hi\", a \\ b\z")"}, R"(Basic[realm=say "hi", a \ bz])"},
        Case{"token68 then another challenge", {"Negotiate abc/+d.e~==, Basic realm=x"},
             "Negotiate(abc/+d.e~==) Basic[realm=x]"},
        Case{"bare schemes", {"Negotiate, NTLM"}, "Negotiate[] NTLM[]"},
        Case{"empty elements and white space", {" , ,Basic \t realm = \"r\" ,, charset=UTF-8 , "},
             "Basic[realm=r;charset=UTF-8]"},
        Case{"empty quoted value", {"Basic realm=\"\""}, "Basic[realm=]"},
        Case{"empty field", {""}, ""},
        Case{"bad field does not spoil a good one", {"@@@", "Basic realm=\"ok\""}, "Basic[realm=ok]"},
        // Malformed values yield nothing.
        Case{"unterminated quoted string", {"Basic realm=\"open"}, ""},
        Case{"backslash at the end", {"Basic realm=\"a\\"}, ""},
        Case{"missing comma between parameters", {"Digest realm=\"a\" nonce=\"b\""}, ""},
        Case{"parameter named twice", {"Basic realm=\"a\", REALM=\"b\""}, ""},
        Case{"parameter before any scheme", {"realm=\"a\", Basic"}, ""},
        Case{"no space after the scheme", {"Basic\"realm\""}, ""},
        Case{"parameter after a token68", {"Negotiate abc==, realm=x"}, ""},
        Case{"two bare words after a scheme", {"Basic foo bar"}, ""},
        Case{"equals without a value", {"Basic realm=, charset=x"}, ""},
        Case{"junk after a good challenge", {"Basic realm=\"a\", @@@"}, ""},
        Case{"CR LF in a value", {"Basic realm=\"a\"\r\nX-Injected: 1"}, ""},
        Case{"LF inside quotes", {"Basic realm=\"a\nb\""}, ""},
        Case{"NUL inside quotes", {nul}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(KVX_parseAuthChallenges(c.fields)), c.expected);
    }
}

// Every prefix of a value stops the reader somewhere unexpected; none may read past the end.
TEST(HTTPAuthChallengeParsing, EveryPrefixOfAValueIsSafe) {
    const std::string samples[] = {
        rfcChallenge("SHA-256") + ", Basic realm=\"a \\\"b\\\"\", Negotiate abc==",
        "Digest realm = \"x\" , nonce=y,,Bearer, NTLM TlRMTVNTUAAB",
    };
    for (const auto& s : samples)
        for (size_t n = 0; n <= s.size(); ++n) (void)KVX_parseAuthChallenges(std::string_view(s).substr(0, n));
}

// ---- choosing a challenge --------------------------------------------------------------------

TEST(HTTPAuthentication, ChoosesTheStrongestUsableChallenge) {
    struct Case {
        const char* name;
        std::shared_ptr<KVX_HTTPMessage> failed;
        const char* expected;  // scheme and the algorithm echoed, or why there is none
    };
    const auto digest = [](const std::string& rest) { return "Digest realm=\"r\", nonce=\"n\"" + rest; };
    const std::array cases = {
        Case{"basic alone", challenge401("Basic realm=\"members\""), "Basic"},
        Case{"digest MD5 before basic", challenge401("Basic realm=r, " + digest(", algorithm=MD5, qop=auth")),
             "Digest MD5"},
        Case{"SHA-256 after MD5 in another field",
             response(401, "http://example.org/",
                      {{"WWW-Authenticate", digest(", algorithm=MD5, qop=auth")},
                       {"WWW-Authenticate", digest(", algorithm=SHA-256, qop=auth")}}),
             "Digest SHA-256"},
        Case{"SHA-256-sess", challenge401(digest(", algorithm=sha-256-SESS, qop=auth")), "Digest SHA-256-sess"},
        Case{"no algorithm means MD5, not echoed", challenge401(digest(", qop=\"auth\"")), "Digest (absent)"},
        Case{"scheme in any case", challenge401("dIgEsT realm=r, nonce=n, qop=auth"), "Digest (absent)"},
        Case{"unknown algorithm falls back to basic",
             challenge401(digest(", algorithm=SHA-512-256, qop=auth") + ", Basic realm=r"), "Basic"},
        Case{"digest without nonce falls back", challenge401("Digest realm=r, qop=auth, Basic realm=r"), "Basic"},
        Case{"auth-int only", challenge401(digest(", qop=\"auth-int\"")), "(none)"},
        Case{"sess without qop", challenge401(digest(", algorithm=MD5-sess")), "(none)"},
        Case{"unsupported schemes", challenge401("Bearer realm=r, Negotiate"), "(none)"},
        Case{"CR LF smuggled into a realm", challenge401("Basic realm=\"a\r\nX: y\""), "(none)"},
        Case{"challenge on a 403", response(403, "http://example.org/", {{"WWW-Authenticate", "Basic realm=r"}}),
             "(none)"},
        Case{"407 reads only Proxy-Authenticate",
             response(407, "http://example.org/", {{"WWW-Authenticate", "Basic realm=r"}}), "(none)"},
        Case{"401 reads only WWW-Authenticate",
             response(401, "http://example.org/", {{"Proxy-Authenticate", "Basic realm=r"}}), "(none)"},
        Case{"response without a URL", response(401, "", {{"WWW-Authenticate", "Basic realm=r"}}), "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = answer(*c.failed, "http://example.org/x");
        std::string rendered = value.starts_with("(") ? value
                               : value.starts_with("Basic ") ? "Basic"
                                                             : "Digest " + param(value, "algorithm");
        EXPECT_EQ(rendered, c.expected);
    }
}

TEST(HTTPAuthentication, ReportsWhatItNeeds) {
    auto basic = KVX_HTTPAuthentication::authenticationWithResponse(*challenge401("Basic charset=UTF-8"));
    ASSERT_TRUE(basic);
    EXPECT_TRUE(basic->isValid());
    EXPECT_TRUE(basic->requiresUsernameAndPassword());
    EXPECT_FALSE(basic->requiresAccountDomain());
    EXPECT_EQ(basic->realm(), std::nullopt);
    EXPECT_EQ(basic->scheme(), KVX_HTTPAuthentication::Scheme::Basic);

    auto digest = KVX_HTTPAuthentication::authenticationWithResponse(*challenge401(rfcChallenge("MD5")));
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->realm(), kRealm);
    EXPECT_EQ(digest->scheme(), KVX_HTTPAuthentication::Scheme::Digest);
    EXPECT_FALSE(digest->isStale());
    EXPECT_EQ(digest->description().find(kNonce), std::string::npos);
}

// ---- Basic -----------------------------------------------------------------------------------

TEST(HTTPAuthentication, BasicEncodesTheWholeUserAndPassword) {
    struct Case {
        const char* name;
        std::string user, password, expected;
    };
    std::string longPassword, longEncoding;
    for (int k = 0; k < 200; ++k) longPassword += "abc", longEncoding += "YWJj";
    const std::array cases = {
        Case{"RFC 7617 example", "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        Case{"colon in the password", "a", "b:c", "Basic YTpiOmM="},
        Case{"empty password", "alice", "", "Basic YWxpY2U6"},
        Case{"UTF-8 bytes as they are", "zo\xc3\xab", "p", "Basic em/Dqzpw"},
        Case{"600-byte password, one line", "ab", longPassword, "Basic YWI6" + longEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*challenge401("Basic realm=\"r\""));
        ASSERT_TRUE(auth);
        auto r = request("http://example.org/a");
        ASSERT_TRUE(auth->applyCredentials(credentials(c.user, c.password), *r));
        EXPECT_EQ(r->headerField("Authorization"), c.expected);
        EXPECT_EQ(r->headerField("Proxy-Authorization"), std::nullopt);
    }
}

// ---- Digest ----------------------------------------------------------------------------------

TEST(HTTPAuthentication, DigestMatchesTheRFC7616WorkedExamples) {
    const std::string common = std::string("username=\"Mufasa\", realm=\"") + kRealm + "\", uri=\"/dir/index.html\", ";
    const std::string nonce = std::string("nonce=\"") + kNonce + "\"";
    const std::string counted = ", nc=00000001, cnonce=\"" + std::string(kClientNonce) + "\", qop=auth";
    const std::string opaque = std::string(", opaque=\"") + kOpaque + "\"";
    struct Case {
        const char* name;
        std::shared_ptr<KVX_HTTPMessage> failed;
        std::string expected;
    };
    const std::array cases = {
        // Both challenges of the example, SHA-256 first as the server sent them.
        Case{"SHA-256",
             response(401, kURL, {{"WWW-Authenticate", rfcChallenge("SHA-256")}, {"WWW-Authenticate", rfcChallenge("MD5")}}),
             "Digest " + common + "algorithm=SHA-256, " + nonce + counted +
                 ", response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\"" + opaque},
        Case{"MD5", challenge401(rfcChallenge("MD5"), kURL),
             "Digest " + common + "algorithm=MD5, " + nonce + counted +
                 ", response=\"8ca523f5e9506fed4657c9700eebdbec\"" + opaque},
        Case{"MD5-sess", challenge401(rfcChallenge("MD5-sess"), kURL),
             "Digest " + common + "algorithm=MD5-sess, " + nonce + counted +
                 ", response=\"e783283f46242139c486a698fec7211d\"" + opaque},
        Case{"SHA-256-sess", challenge401(rfcChallenge("SHA-256-sess"), kURL),
             "Digest " + common + "algorithm=SHA-256-sess, " + nonce + counted +
                 ", response=\"2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7\"" + opaque},
        Case{"userhash sends H(user:realm) in place of the name",
             challenge401(rfcChallenge("SHA-256", ", userhash=true"), kURL),
             std::string("Digest username=\"a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6\", realm=\"") +
                 kRealm + "\", uri=\"/dir/index.html\", algorithm=SHA-256, " + nonce + counted +
                 ", response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\"" + opaque +
                 ", userhash=true"},
        Case{"without qop: no nc, cnonce or qop",
             challenge401(std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce + "\"", kURL),
             "Digest " + common + nonce + ", response=\"7b2cc3b30e75b4777ea31027084363fd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is not hashed; a host per case keeps each case's nonce count its own.
        std::string url = "http://case" + std::to_string(&c - cases.data()) + ".example/dir/index.html";
        c.failed->setURL(KVX_URL::URLWithString(url));
        EXPECT_EQ(answer(*c.failed, url), c.expected);
    }
}

TEST(HTTPAuthentication, DigestURIIsTheRequestTarget) {
    struct Case {
        const char* name;
        int status;
        std::string origin, url, expected;
    };
    const std::array cases = {
        Case{"path and query to a server", 401, "http://h.example/", "http://h.example/a%20b?x=1&y", "/a%20b?x=1&y"},
        Case{"empty path", 401, "https://h.example:8443/", "https://h.example:8443", "/"},
        Case{"absolute form to a proxy", 407, "http://h.example:8080/", "http://h.example:8080/p?q",
             "http://h.example:8080/p?q"},
        Case{"authority form for https through a proxy", 407, "https://h.example/", "https://h.example/p", "h.example:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = response(c.status, c.origin,
                               {{c.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", "Digest realm=r, nonce=n"}});
        EXPECT_EQ(param(answer(*failed, c.url), "uri"), c.expected);
    }
}

TEST(HTTPAuthentication, NonceCountRisesWithEveryAnswerForTheSameNonce) {
    const std::string url = "http://count.example/dir/index.html";
    auto failed = challenge401(rfcChallenge("MD5"), url);
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*failed);
    ASSERT_TRUE(auth);
    auth->_setClientNonceGenerator([] { return std::string(kClientNonce); });
    std::vector<std::string> counts, responses;
    for (int k = 0; k < 3; ++k) {
        auto r = request(url);
        ASSERT_TRUE(auth->applyCredentials(credentials("Mufasa", "Circle of Life"), *r));
        counts.push_back(param(*r->headerField("Authorization"), "nc"));
        responses.push_back(param(*r->headerField("Authorization"), "response"));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
    EXPECT_EQ(responses[1], "4b5d595ecf2db9df612ea5b45cd97101");

    // The one-shot form counts on for the same nonce, and makes a fresh random client nonce.
    auto r1 = request(url), r2 = request(url);
    ASSERT_TRUE(KVX_HTTPAuthentication::addCredentialsForFailedResponse(*r1, *failed, "Mufasa", "Circle of Life"));
    ASSERT_TRUE(KVX_HTTPAuthentication::addCredentialsForFailedResponse(*r2, *failed, "Mufasa", "Circle of Life"));
    std::string a1 = *r1->headerField("Authorization"), a2 = *r2->headerField("Authorization");
    EXPECT_EQ(param(a1, "nc"), "00000004");
    EXPECT_EQ(param(a2, "nc"), "00000005");
    EXPECT_EQ(param(a1, "cnonce").size(), 32u);
    EXPECT_NE(param(a1, "cnonce"), param(a2, "cnonce"));
}

TEST(HTTPAuthentication, LaterFailedResponses) {
    struct Case {
        const char* name;
        std::string first;
        std::shared_ptr<KVX_HTTPMessage> later;
        bool validAfter;
        const char* nextNonce;  // nonce and nc of the next answer; "" when it is refused
    };
    const char* md5 = "Digest realm=\"r\", nonce=\"old\", qop=auth, algorithm=MD5";
    const std::array cases = {
        Case{"stale nonce: same credentials, new nonce, count restarts", md5,
             challenge401("Digest realm=\"r\", nonce=\"new\", qop=auth, algorithm=MD5, stale=TRUE"), true,
             "new 00000001"},
        Case{"stale renewal prefers the algorithm in use", md5,
             response(401, "http://example.org/",
                      {{"WWW-Authenticate", "Digest realm=r, nonce=sha, qop=auth, algorithm=SHA-256, stale=true"},
                       {"WWW-Authenticate", "Digest realm=r, nonce=md5, qop=auth, algorithm=MD5, stale=true"}}),
             true, "md5 00000001"},
        Case{"no stale flag: refused", md5, challenge401("Digest realm=\"r\", nonce=\"new\", qop=auth"), false, ""},
        Case{"stale for another realm: refused", md5,
             challenge401("Digest realm=\"other\", nonce=\"new\", qop=auth, stale=true"), false, ""},
        Case{"basic asked again: refused", "Basic realm=r", challenge401("Basic realm=r"), false, ""},
        Case{"a success changes nothing", md5, response(200, "http://example.org/", {}), true, "old 00000002"},
        Case{"a 407 says nothing about a server's answer", md5,
             response(407, "http://example.org/", {{"Proxy-Authenticate", "Basic realm=p"}}), true, "old 00000002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case its own origin, so that nonce counts do not carry over between cases.
        std::string origin = "http://case" + std::to_string(&c - cases.data()) + ".example/";
        c.later->setURL(KVX_URL::URLWithString(origin));
        auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*challenge401(c.first, origin));
        ASSERT_TRUE(auth);
        auto first = request(origin + "a");
        ASSERT_TRUE(auth->applyCredentials(credentials("u", "p"), *first));

        EXPECT_EQ(auth->updateWithResponse(*c.later), c.validAfter);
        EXPECT_EQ(auth->isValid(), c.validAfter);
        auto next = request(origin + "a");
        bool applied = auth->applyCredentials(credentials("u", "p"), *next);
        auto value = next->headerField("Authorization");
        std::string rendered =
            !applied ? "" : value->starts_with("Basic") ? "basic" : param(*value, "nonce") + " " + param(*value, "nc");
        EXPECT_EQ(rendered, c.nextNonce);
        if (!applied) {
            EXPECT_FALSE(value);
        }
    }
}

TEST(HTTPAuthentication, AStaleChallengeSaysTheSameCredentialsWillDo) {
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(
        *challenge401("Digest realm=r, nonce=n2, qop=auth, stale=true"));
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->isStale());
}

// ---- where the answer goes -------------------------------------------------------------------

TEST(HTTPAuthentication, ProxyAnswersGoInProxyAuthorization) {
    auto failed = response(407, "http://example.org/", {{"Proxy-Authenticate", "Basic realm=\"selvar-proxy\""}});
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*failed);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->isProxy());
    auto r = request("http://example.org/a");
    ASSERT_TRUE(auth->applyCredentials(credentials("Aladdin", "open sesame"), *r));
    EXPECT_EQ(r->headerField("Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(r->headerField("Authorization"), std::nullopt);
}

TEST(HTTPAuthentication, CredentialsGoOnlyToTheirOrigin) {
    struct Case {
        const char* url;
        bool applies;
    };
    const std::array cases = {
        Case{"http://example.org/other/path?q", true},
        Case{"http://EXAMPLE.org/", true},
        Case{"http://example.org:80/explicit-default-port", true},
        Case{"http://example.org:8080/", false},
        Case{"https://example.org/", false},
        Case{"http://evil.example.org/", false},
        Case{"http://example.org.evil/", false},
    };
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(
        *challenge401("Basic realm=r", "http://Example.org/dir/file"));
    ASSERT_TRUE(auth);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = request(c.url);
        ASSERT_TRUE(r);
        EXPECT_EQ(auth->appliesToRequest(*r), c.applies);
        EXPECT_EQ(auth->applyCredentials(credentials("u", "p"), *r), c.applies);
        EXPECT_EQ(r->headerField("Authorization").has_value(), c.applies);
    }

    // The one-shot form checks the same.
    auto foreign = request("https://example.org/");
    EXPECT_FALSE(KVX_HTTPAuthentication::addCredentialsForFailedResponse(
        *foreign, *challenge401("Basic realm=r", "http://example.org/"), "u", "p"));
    EXPECT_FALSE(foreign->headerField("Authorization"));

    // A response is not a request.
    auto notARequest = response(200, "http://example.org/", {});
    EXPECT_FALSE(auth->applyCredentials(credentials("u", "p"), *notARequest));
}

TEST(HTTPAuthentication, RefusesCredentialsThatCannotBeSentSafely) {
    struct Case {
        const char* name;
        const char* challenge;
        KVX_Dictionary credentials;
        const char* expected;  // the user name sent, or "(refused)"
    };
    const char* basic = "Basic realm=r";
    const char* digest = "Digest realm=r, nonce=n";
    const std::array cases = {
        Case{"CR LF in a Basic user name", basic, credentials("a\r\nX-Injected: 1", "p"), "(refused)"},
        Case{"CR LF in a Digest user name", digest, credentials("a\r\nX-Injected: 1", "p"), "(refused)"},
        Case{"NUL in a user name", digest, credentials(std::string("a\0b", 3), "p"), "(refused)"},
        Case{"colon in a Basic user name", basic, credentials("a:b", "p"), "(refused)"},
        Case{"colon in a Digest user name", digest, credentials("a:b", "p"), "a:b"},
        Case{"quotes in a Digest user name are escaped", digest, credentials("a\"b\\c", "p"), "a\"b\\c"},
        Case{"CR LF in a password is only ever encoded", basic, credentials("u", "p\r\nq"), "basic"},
        Case{"missing password", basic, {{KVX_HTTPAuthenticationUsername, "u"}}, "(refused)"},
        Case{"password not a string", basic,
             {{KVX_HTTPAuthenticationUsername, "u"}, {KVX_HTTPAuthenticationPassword, 1234}}, "(refused)"},
        Case{"account domain is ignored", basic,
             {{KVX_HTTPAuthenticationUsername, "u"}, {KVX_HTTPAuthenticationPassword, "p"},
              {KVX_HTTPAuthenticationAccountDomain, "D"}},
             "basic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*challenge401(c.challenge));
        ASSERT_TRUE(auth);
        auto r = request("http://example.org/");
        std::string sent = "(refused)";
        if (auth->applyCredentials(c.credentials, *r)) {
            std::string value = *r->headerField("Authorization");
            EXPECT_EQ(value.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);
            sent = value.starts_with("Basic") ? "basic" : param(value, "username");
        } else {
            EXPECT_FALSE(r->headerField("Authorization"));
        }
        EXPECT_EQ(sent, c.expected);
    }
}
