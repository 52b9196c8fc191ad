/*
 * Checks the error value: how its texts are derived from domain, code and information, and how it
 * survives copying and archiving. Most tests run a table through one factory helper and compare
 * exact strings, so a change of wording or spacing shows up here. Creation and decoding treat a
 * missing domain differently: creation refuses it with null and a log line, while decoding still
 * gives an error, one that reports having no domain. Throughout, no information and empty
 * information are separate states that must not merge.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "async/AYError.h"
#include "platform/Coder.h"
#include "platform/Log.h"
#include "support/ValuePrinting.h"

namespace {

const KVX_Dictionary abortInfo{{"FxLocalizedDescription", KVX_Value("Async Operation was aborted")}};

// Leaving out the information means none, not an empty dictionary. The EXPECT records a null but
// doesn't stop the test, so the table tests assert again before they use the result.
std::shared_ptr<KVX_AYError> make(const char* domain, int32_t code, std::optional<KVX_Dictionary> info = std::nullopt) {
    auto error = KVX_AYError::errorWithDomain(std::string(domain), code, std::move(info));
    EXPECT_NE(error, nullptr) << domain;
    return error;
}

// Domains are written out rather than taken from the constants: they must match the platform's strings.
TEST(AYErrorTest, LocalizedDescriptionPrefersInformationThenBuiltInThenFallback) {
    // A text description in the information wins, then a sentence chosen by domain, then "Error",
    // the domain and the code. A description holding the number 5 is passed over, so that case
    // gives "Koral OS error 1". The POSIX texts call strerror here too, because its wording
    // differs between systems.
    struct Case {
        const char* name;
        const char* domain;
        int32_t code;
        std::optional<KVX_Dictionary> info;
        std::string expected;
    } cases[] = {
        {"POSIX code", "FxPOSIXErrorDomain", 2, std::nullopt, std::string("POSIX error: ") + std::strerror(2)},
        {"POSIX code the system does not know", "FxPOSIXErrorDomain", 100000, std::nullopt,
         std::string("POSIX error: ") + std::strerror(100000)},
        {"OS status", "FxOSStatusErrorDomain", -43, std::nullopt, "Koral OS error -43"},
        {"Mach code without a message table", "FxMachErrorDomain", 5, std::nullopt, "Mach error 5"},
        {"unknown domain", "D", 7, std::nullopt, "Error D 7"},
        {"unknown domain with other information", "D", -1, KVX_Dictionary{{"other", KVX_Value("x")}}, "Error D -1"},
        {"information wins over the built-in text", "FxPOSIXErrorDomain", 2,
         KVX_Dictionary{{"FxLocalizedDescription", KVX_Value("own words")}}, "own words"},
        {"a non-text description is not used", "FxOSStatusErrorDomain", 1,
         KVX_Dictionary{{"FxLocalizedDescription", KVX_Value(5)}}, "Koral OS error 1"},
        {"abort error", "AYErrorDomain", 1, abortInfo, "Async Operation was aborted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = make(c.domain, c.code, c.info);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->localizedDescription(), c.expected);
    }
}

TEST(AYErrorTest, DescriptionQuotesTheTextAndAddsInformationOnlyWhenThere) {
    // The quoted text appears only when it is not empty, and the UserInfo part only when there is
    // information. An empty description still counts as a description: it removes the quotes
    // altogether and does not bring back the fallback "Error X 4". An empty dictionary prints as
    // braces with nothing between, unlike none, which ends the line after the code.
    struct Case {
        const char* name;
        const char* domain;
        int32_t code;
        std::optional<KVX_Dictionary> info;
        std::string expected;
    } cases[] = {
        {"abort error", "AYErrorDomain", 1, abortInfo,
         "FxError \"Async Operation was aborted\" Domain=AYErrorDomain Code=1 UserInfo={\n"
         "    FxLocalizedDescription = \"Async Operation was aborted\";\n"
         "}"},
        {"unknown domain ends after the code", "D", 3, std::nullopt, "FxError \"Error D 3\" Domain=D Code=3"},
        {"empty description is left out", "X", 4, KVX_Dictionary{{"FxLocalizedDescription", KVX_Value("")}},
         "FxError Domain=X Code=4 UserInfo={\n    FxLocalizedDescription = \"\";\n}"},
        {"empty information is still shown", "X", 5, KVX_Dictionary{},
         "FxError \"Error X 5\" Domain=X Code=5 UserInfo={\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = make(c.domain, c.code, c.info);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->description(), c.expected);
        // Formatting an error with %@ must go through the same description, since log lines are
        // built that way.
        EXPECT_EQ(KVX_format("%@", error), c.expected);
    }
}

TEST(AYErrorTest, NoDomainGivesNoErrorAndOneLogLine) {
    // The capture has to exist before the call, or the line would be logged before anything
    // listens.
    KVX_LogCapture capture;
    EXPECT_EQ(KVX_AYError::errorWithDomain(std::nullopt, 1, abortInfo), nullptr);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Invalid domain=nil in -[FxError initWithDomain:code:userInfo:]"});
}

TEST(AYErrorTest, InformationIsCopiedAtCreation) {
    KVX_Dictionary info{{"k", KVX_Value("before")}};
    auto error = make("D", 1, info);
    // Changes the caller's dictionary after the error was made. Had the error kept a reference to
    // it, the lookup below would find "after".
    info.setObject(KVX_Value("after"), "k");
    ASSERT_TRUE(error->userInfo());
    EXPECT_EQ(error->userInfo()->objectForKey("k"), KVX_Value("before"));
}

TEST(AYErrorTest, CopyKeepsDomainCodeAndInformation) {
    for (const auto& info : {std::optional<KVX_Dictionary>(abortInfo), std::optional<KVX_Dictionary>()}) {
        SCOPED_TRACE(info ? "with information" : "without information");
        auto original = make("AYErrorDomain", -9, info);
        auto copy = original->copy();
        ASSERT_NE(copy, nullptr);
        // This compares pointers: the copy must be a separate object, even though all its values
        // are equal.
        EXPECT_NE(copy, original);
        EXPECT_EQ(copy->domain(), "AYErrorDomain");
        EXPECT_EQ(copy->code(), -9);
        // Both sides are optional, so for the second round the copy must have no information at
        // all; an empty dictionary would not compare equal.
        EXPECT_EQ(copy->userInfo(), info);
        EXPECT_EQ(copy->description(), original->description());
    }
}

// Round trips through both kinds of archive; "none" information must stay none, not become empty.
TEST(AYErrorTest, ArchivesReadBackTheSameError) {
    // The smallest 32-bit code shows that neither the sign nor the width is lost on the way
    // through an archive.
    struct Case {
        const char* name;
        const char* domain;
        int32_t code;
        std::optional<KVX_Dictionary> info;
    } cases[] = {
        {"abort error", "AYErrorDomain", 1, abortInfo},
        {"negative code, no information", "FxOSStatusErrorDomain", -43, std::nullopt},
        {"extreme code, empty information", "D", INT32_MIN, KVX_Dictionary{}},
    };
    for (bool keyed : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(keyed ? "keyed: " : "sequential: ") + c.name);
            auto original = make(c.domain, c.code, c.info);
            KVX_Archiver archiver(keyed);
            original->encodeWithCoder(archiver);
            KVX_Unarchiver unarchiver(archiver.archive());
            // Only the archiver is told which kind to write; the unarchiver works it out from the
            // archive. This check makes sure that each round really tests the intended kind.
            ASSERT_EQ(unarchiver.allowsKeyedCoding(), keyed);
            auto decoded = KVX_AYError::errorWithCoder(unarchiver);
            ASSERT_NE(decoded, nullptr);
            EXPECT_TRUE(decoded->hasDomain());
            EXPECT_EQ(decoded->domain(), c.domain);
            EXPECT_EQ(decoded->code(), c.code);
            EXPECT_EQ(decoded->userInfo(), c.info);
        }
    }
}

TEST(AYErrorTest, KeyedArchiveUsesThePlatformKeys) {
    auto error = make("D", 7, abortInfo);
    KVX_Archiver archiver(true);
    error->encodeWithCoder(archiver);
    // The whole dictionary is compared, so an additional or renamed key fails as well as a wrong
    // value.
    EXPECT_EQ(archiver.archive(), KVX_Value(KVX_Dictionary{
                                      {"FxCode", KVX_Value(7)},
                                      {"FxDomain", KVX_Value("D")},
                                      {"FxUserInfo", KVX_Value(abortInfo)},
                                  }));
}

// Hands back fewer values than asked for, as a coder of another making may.
class ShortCoder : public KVX_Unarchiver {
public:
    // The empty array makes this a sequential coder. Its contents don't matter, as the override
    // below supplies the values.
    ShortCoder() : KVX_Unarchiver(KVX_Value(KVX_Value::Array{})) {}
    // One value comes back whatever types are asked for. The reader must check how many it got
    // before it takes the domain and the information, or it would read past the end of the vector.
    std::vector<KVX_Value> decodeValuesOfObjCTypes(std::string_view) override { return {KVX_Value(12)}; }
};

TEST(AYErrorTest, ArchiveWithoutDomainGivesAnErrorWithoutOne) {
    // A sequential archive holds the code, then the domain, then the information. In the third
    // case the 4 stands where the domain belongs; it is not turned into the text "4" but leaves
    // the error without a domain, while the code 3 is kept.
    struct Case {
        const char* name;
        KVX_Value archive;
    } cases[] = {
        {"keyed", KVX_Value(KVX_Dictionary{{"FxCode", KVX_Value(3)}})},
        {"sequential", KVX_Value(KVX_Value::Array{KVX_Value(3)})},
        {"domain that is not text", KVX_Value(KVX_Value::Array{KVX_Value(3), KVX_Value(4), KVX_Value()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVX_Unarchiver unarchiver(c.archive);
        auto error = KVX_AYError::errorWithCoder(unarchiver);
        ASSERT_NE(error, nullptr);
        EXPECT_FALSE(error->hasDomain());
        EXPECT_EQ(error->code(), 3);
        EXPECT_FALSE(error->userInfo());
        // A missing domain prints as (null) in both places, and the description still works
        // without one.
        EXPECT_EQ(error->description(), "FxError \"Error (null) 3\" Domain=(null) Code=3");
    }
    ShortCoder shortCoder;
    auto error = KVX_AYError::errorWithCoder(shortCoder);
    ASSERT_NE(error, nullptr);
    // The one value supplied is the code, so it must be kept although everything after it is
    // missing.
    EXPECT_EQ(error->code(), 12);
    EXPECT_FALSE(error->hasDomain());
}

}  // namespace
