// PROPFIND and PROPPATCH against Apache httpd with mod_dav (the apache fixture's /dav/).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "DAVTestSupport.h"
#include "dav/DAVMultiStatusRequest.h"

namespace {

using namespace kvxtest;

// Sends real PROPFIND and PROPPATCH requests to the Apache fixture and checks what comes back as
// response objects, once with each Dispatch value. SetUp turns the fixture's settings into a
// session and a path that belongs to this process and dispatch mode. Each test then creates its
// resource under that path, since the property requests need something to act on, reads it back
// through at() and text(), and deletes it as its last step.
class DAVMultiStatusApacheTest : public DAVBothWays {
protected:
    void SetUp() override {
        DAVBothWays::SetUp();
        env = serverEnv("SELVARKIT_APACHE_DIR");
        // Stops before the port is read: operator[] gives an empty string for a missing key, and
        // std::stoi throws on that.
        ASSERT_FALSE(HasFailure());
        s = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", std::stoi(env["APACHE_HTTP_PORT"]));
        // The process id and the suffix keep parallel runs and the two dispatch modes apart on the
        // shared server: process 4711 gets "/dav/ms-4711-d" or "/dav/ms-4711-p".
        base = "/dav/ms-" + std::to_string(::getpid()) + (GetParam() == Dispatch::Direct ? "-d" : "-p");
    }
    // The response whose decoded href path is the given path (Apache escapes in lower case).
    std::shared_ptr<KVX_DAVPropFindResponse> at(const std::shared_ptr<KVX_DAVMultiStatusRequest>& r,
                                                const std::string& path) {
        // The list is null when no body was read, so the caller's assertion on the result reports
        // it.
        if (!r->responses()) return nullptr;
        for (const auto& response : *r->responses())
            if (response->href() && KVX_stringByURLUnquoting(response->href()->rawPath().value_or("")) == path)
                return std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(response);
        return nullptr;
    }
    std::string text(const std::shared_ptr<KVX_DAVPropFindResponse>& r, const std::string& name) {
        auto node = r ? r->propertyForKey(name) : nullptr;
        // The marker tells a property that is missing or not under status 200 from one that is
        // present but empty.
        return node ? node->textContent() : "(absent)";
    }
    std::map<std::string, std::string> env;
    std::shared_ptr<KVX_DAVSession> s;
    std::string base;
};
INSTANTIATE_TEST_SUITE_P(, DAVMultiStatusApacheTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool),
                         dispatchName);

TEST_P(DAVMultiStatusApacheTest, PropFindDepthZeroAndOne) {
    auto mkcol = KVX_DAVRequest::requestWithSession(s, "MKCOL", base);
    run(mkcol);
    ASSERT_EQ(mkcol->httpStatusCode(), 201u);
    // The name needs care at two levels: the space and the é are escaped in the URL, and a bare
    // "&" may not stand in the XML of the answer.
    const std::string file = base + "/café & more.txt";
    auto put = KVX_DAVRequest::requestWithSession(s, "PUT", file);
    put->setRequestBodyWithData(KVX_Data::dataWithString(std::string(1234, 'x')));
    run(put);
    ASSERT_EQ(put->httpStatusCode(), 201u);

    const std::vector<std::string> names{"DAV:resourcetype", "DAV:getcontentlength", "DAV:quota-used-bytes"};
    auto zero = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVZeroDepth, file, names);
    run(zero);
    EXPECT_EQ(zero->httpStatusCode(), 207u);
    ASSERT_TRUE(zero->responses());
    EXPECT_EQ(zero->responses()->size(), 1u);
    auto f = at(zero, file);
    ASSERT_TRUE(f) << "the href names the file";
    EXPECT_EQ(f->getContentLength(), 1234);
    EXPECT_FALSE(f->isCollection());
    // Apache names this property in a 404 propstat for a file, so its code is known although it
    // has no value.
    EXPECT_EQ(f->statusCodeForKey("DAV:quota-used-bytes"), 404);

    // Depth one covers the folder and its only member, hence two responses. The folder is looked
    // up with its final "/", because at() compares whole paths.
    auto one = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVOneDepth, base + "/", names);
    run(one);
    ASSERT_TRUE(one->responses());
    EXPECT_EQ(one->responses()->size(), 2u);
    auto folder = at(one, base + "/");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isCollection());
    EXPECT_EQ(text(at(one, file), "DAV:getcontentlength"), "1234");

    // No list of names at all asks for allprop.
    auto all = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVZeroDepth, file, std::nullopt);
    run(all);
    auto a = at(all, file);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getContentLength(), 1234);
    EXPECT_TRUE(a->creationDate());
    // An empty string means the property came without a child element; a missing property would
    // give nullopt.
    EXPECT_EQ(a->ressourceType(), "");
    EXPECT_TRUE(a->propertyForKey("DAV:getlastmodified"));
    EXPECT_TRUE(a->propertyForKey("DAV:getetag"));

    run(KVX_DAVRequest::requestWithSession(s, "DELETE", base));
}

TEST_P(DAVMultiStatusApacheTest, PropPatchReadBack) {
    const std::string file = base + ".txt";
    auto put = KVX_DAVRequest::requestWithSession(s, "PUT", file);
    put->setRequestBodyWithData(KVX_Data::dataWithString("p"));
    run(put);
    ASSERT_EQ(put->httpStatusCode(), 201u);
    const std::string ns = "urn:selvar:props:";
    // A property whose value is an element with text "a", to see that structure survives storage
    // as well as plain text.
    auto t = KVX_DAVXMLNode::nodeWithName(ns + "t");
    t->addChild(KVX_Value("a"));

    auto set = KVX_DAVMultiStatusRequest::propPatchRequestWithSession(
        s, file, KVX_Dictionary{{ns + "color", "blue & green"}, {ns + "tags", KVX_Value(t)}, {ns + "gone", "x"}},
        std::nullopt);
    run(set);
    EXPECT_EQ(set->httpStatusCode(), 207u);
    EXPECT_EQ(at(set, file)->statusCodeForKey(ns + "color"), 200);

    // Only a removal this time, sent apart from the set so that "gone" has existed first.
    auto remove = KVX_DAVMultiStatusRequest::propPatchRequestWithSession(s, file, std::nullopt,
                                                                         std::vector<std::string>{ns + "gone"});
    run(remove);
    EXPECT_EQ(remove->httpStatusCode(), 207u);

    auto read = KVX_DAVMultiStatusRequest::propFindRequestWithSession(
        s, KVX_DAVZeroDepth, file, std::vector<std::string>{ns + "color", ns + "tags", ns + "gone"});
    run(read);
    auto r = at(read, file);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(r, ns + "color"), "blue & green");
    auto tags = r->propertyForKey(ns + "tags");
    ASSERT_TRUE(tags);
    // Finds the child by its namespaced name; textContent alone would also be "a" had the server
    // flattened the element.
    EXPECT_TRUE(tags->simpleTraverseWithPath(ns + "t"));
    EXPECT_EQ(tags->textContent(), "a");
    EXPECT_EQ(r->statusCodeForKey(ns + "gone"), 404);

    run(KVX_DAVRequest::requestWithSession(s, "DELETE", file));
}

}  // namespace
