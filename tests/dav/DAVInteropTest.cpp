// The engine against real servers, started by the CTest fixtures: Apache httpd with mod_dav
// (open, Basic and Digest folders, http and https) and squid demanding Basic proxy
// authentication. Each fixture's state folder holds server.env.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "DAVTestSupport.h"
#include "dav/DAVAuthentication.h"
#include "dav/DAVProxies.h"
#include "dav/DAVRequest.h"
#include "platform/CredentialStore.h"
#include "support/FakeSystemTree.h"

namespace {

using namespace kvxtest;

class DAVApacheTest : public DAVBothWays {
protected:
    void SetUp() override {
        DAVBothWays::SetUp();
        env = serverEnv("SELVARKIT_APACHE_DIR");
        ASSERT_FALSE(env.empty());
        port = std::stoi(env["APACHE_HTTP_PORT"]);
    }
    std::shared_ptr<KVX_DAVSession> session(const char* scheme = "http") {
        int p = std::string(scheme) == "https" ? std::stoi(env["APACHE_HTTPS_PORT"]) : port;
        return KVX_DAVSession::sessionWithScheme(scheme, "127.0.0.1", p);
    }
    // Runs the request and answers "status body" or the error.
    std::string fetch(const std::shared_ptr<KVX_DAVRequest>& request) {
        auto reader = std::make_shared<RecordingReader>();
        request->addResponseBodyReader(reader);
        run(request);
        if (request->error()) return errorText(request->error()) + " (status " + std::to_string(request->httpStatusCode()) + ")";
        return std::to_string(request->httpStatusCode()) + " " + reader->body;
    }
    std::map<std::string, std::string> env;
    int port = 0;
};
INSTANTIATE_TEST_SUITE_P(, DAVApacheTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

TEST_P(DAVApacheTest, WriteListReadAndDelete) {
    auto s = session();
    const std::string name = "/dav/interop-" + std::to_string(::getpid()) + (GetParam() == Dispatch::Direct ? "-d" : "-p");
    auto put = KVX_DAVRequest::requestWithSession(s, "PUT", name + ".txt");
    put->setRequestBodyWithData(KVX_Data::dataWithString(std::string(5000, 'w')));
    EXPECT_EQ(fetch(put).substr(0, 3), "201");
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", name + ".txt")), "200 " + std::string(5000, 'w'));
    auto propfind = KVX_DAVRequest::requestWithSession(s, "PROPFIND", "/dav/");
    propfind->setHeader("Depth", "1");
    propfind->setHeader("Content-Type", "text/xml");
    propfind->setRequestBodyWithString(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop><getcontentlength/></prop></propfind>",
        KVX_StringEncodingUTF8);
    std::string listing = fetch(propfind);
    EXPECT_EQ(listing.substr(0, 3), "207");
    EXPECT_NE(listing.find(name.substr(5) + ".txt"), std::string::npos);
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "DELETE", name + ".txt")).substr(0, 3), "204");
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", name + ".txt")).substr(0, 3), "404");
}

TEST_P(DAVApacheTest, BasicAndDigestChallenges) {
    struct Case {
        const char* path;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"/basic/", "APACHE_BASIC_USER", "APACHE_BASIC_PASSWORD"},
        {"/digest/", "APACHE_DIGEST_USER", "APACHE_DIGEST_PASSWORD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = session();
        s->setUsername(env[c.user], env[c.password]);
        const std::string hello = std::string(c.path) + "hello.txt";
        EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", hello)), "200 hello from " + std::string(c.path) + "\n");
        // Answered from the stored answer on the first message (a Digest one with its next count).
        EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "HEAD", hello)), "200 ");
        auto propfind = KVX_DAVRequest::requestWithSession(s, "PROPFIND", c.path);
        propfind->setHeader("Depth", "1");
        EXPECT_EQ(fetch(propfind).substr(0, 3), "207");

        auto wrong = session();
        wrong->setUsername(env[c.user], "not-the-password");
        EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(wrong, "GET", hello)), "DAVErrorDomain 3 (status 401)");
    }
}

TEST_P(DAVApacheTest, HTTPSNeedsATrustedCertificate) {
    auto untrusted = session("https");
    std::string refused = fetch(KVX_DAVRequest::requestWithSession(untrusted, "GET", "/dav/hello.txt"));
    EXPECT_EQ(refused, "Error domain 20 60 (status 0)");
    auto trusted = session("https");
    trusted->setCAFile(env["APACHE_CA_FILE"]);
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(trusted, "GET", "/dav/hello.txt")), "200 hello from /dav/\n");
}

// Through squid to Apache. The IPv4-mapped host is not one of the local hosts that never go
// through a proxy, and squid reaches it on 127.0.0.1.
class DAVSquidTest : public DAVApacheTest {
protected:
    void SetUp() override {
        DAVApacheTest::SetUp();
        squid = serverEnv("SELVARKIT_SQUID_DIR");
        ASSERT_FALSE(squid.empty());
        _DAVResetProxiesSupportForTesting();
        _DAVInitProxiesSupport(environmentOnly({{"http_proxy", squid["SQUID_PROXY_URL"]}}));
        store = KVX_InMemoryCredentialStore::store();
        KVX_CredentialStore::install(store);
        DAVAuthentication::_removeAllProxyCredentials();
    }
    void TearDown() override {
        KVX_CredentialStore::install(nullptr);
        DAVAuthentication::_removeAllProxyCredentials();
        _DAVResetProxiesSupportForTesting();
        DAVApacheTest::TearDown();
    }
    std::shared_ptr<KVX_DAVSession> proxied() {
        return KVX_DAVSession::sessionWithScheme("http", "::ffff:127.0.0.1", port);
    }
    std::map<std::string, std::string> squid;
    std::shared_ptr<KVX_InMemoryCredentialStore> store;
};
INSTANTIATE_TEST_SUITE_P(, DAVSquidTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

TEST_P(DAVSquidTest, ProxyChallengeAnsweredFromTheCredentialStore) {
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(proxied(), "GET", "/dav/hello.txt")),
              "DAVErrorDomain 4 (status 407)");
    ASSERT_TRUE(store->addInternetPassword(KVX_CredentialProtocolHTTPProxy, "127.0.0.1", std::stoi(squid["SQUID_PORT"]),
                                           squid["SQUID_USER"], squid["SQUID_PASSWORD"]));
    auto s = proxied();
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", "/dav/hello.txt")), "200 hello from /dav/\n");
    // Both challenges at once: the proxy's and then the server's.
    s->setUsername(env["APACHE_DIGEST_USER"], env["APACHE_DIGEST_PASSWORD"]);
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", "/digest/hello.txt")), "200 hello from /digest/\n");
}

// https goes through the proxy in a CONNECT tunnel: squid's 407 to the CONNECT is the answer
// to take, and the proxy credentials (the store's, for the https proxy) go to the proxy only.
TEST_P(DAVSquidTest, TunnelChallengeAnsweredFromTheCredentialStore) {
    _DAVResetProxiesSupportForTesting();
    _DAVInitProxiesSupport(environmentOnly({{"https_proxy", squid["SQUID_PROXY_URL"]}}));
    // The certificate names "localhost"; spelt in capitals it is still that host to squid and
    // to the certificate check, but not the literal local name that never goes through a proxy.
    auto tunnelled = [&] {
        auto s = KVX_DAVSession::sessionWithScheme("https", "LOCALHOST", std::stoi(env["APACHE_HTTPS_PORT"]));
        s->setCAFile(env["APACHE_CA_FILE"]);
        s->setUsername(env["APACHE_BASIC_USER"], env["APACHE_BASIC_PASSWORD"]);
        return s;
    };
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(tunnelled(), "GET", "/dav/hello.txt")),
              "DAVErrorDomain 4 (status 407)");
    ASSERT_TRUE(store->addInternetPassword(KVX_CredentialProtocolHTTPSProxy, "127.0.0.1",
                                           std::stoi(squid["SQUID_PORT"]), squid["SQUID_USER"],
                                           squid["SQUID_PASSWORD"]));
    auto s = tunnelled();
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", "/dav/hello.txt")), "200 hello from /dav/\n");
    // Inside the tunnel the server's own challenge is answered as on a direct connection.
    EXPECT_EQ(fetch(KVX_DAVRequest::requestWithSession(s, "GET", "/basic/hello.txt")), "200 hello from /basic/\n");
}

}  // namespace
