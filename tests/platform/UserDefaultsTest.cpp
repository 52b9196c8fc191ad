/*
 * Drives the KVX_UserDefaults store through its public calls and compares what it holds in memory
 * with what stands in its file. The fixture points SELVARKIT_DEFAULTS into a fresh temporary
 * folder before the store is asked for, because the standard store is picked by the path in force
 * at that moment. Tests then change values through the store and read the file back with the
 * property-list parser. Writing the file directly, or opening a second store on it, plays the part
 * of another program.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "support/ValuePrinting.h"
#include "support/ScopedEnv.h"

namespace fs = std::filesystem;

namespace {

using kvxtest::ScopedEnv;

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the whole text is on disk before the
// store reads it. Folders are not created: the parent must exist.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// What another program finds in the file.
KVX_Dictionary fileContents(const fs::path& p) {
    std::string text = readText(p);
    KVX_Value v = KVX_propertyListFromBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    // A missing file also ends here as an empty dictionary, so the absence of a key proves little
    // unless another key is checked as present.
    return v.dictionary() ? *v.dictionary() : KVX_Dictionary();
}

std::string plistWith(const KVX_Dictionary& d) { return *KVX_XMLPropertyListFromValue(KVX_Value(d)); }

// Each test has its own folder and its own SELVARKIT_DEFAULTS, in a folder not yet made.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp() needs the six X at the end and overwrites
        // them in place, so the pattern is a writable string and dir_ is taken from it afterwards.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvarkit-defaults-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir_ = pattern;
        file_ = dir_ / "config" / "SelvarKit" / "defaults.plist";
        // The override can start only now that the path is known, hence the optional; TearDown()
        // ends it with reset().
        env_.emplace("SELVARKIT_DEFAULTS", file_.string());
    }
    void TearDown() override {
        env_.reset();
        std::error_code ignored;
        // The error_code overload reports failure through its argument, so a failed cleanup does
        // not throw out of TearDown().
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_, file_;
    std::optional<ScopedEnv> env_;
};

}  // namespace

TEST_F(UserDefaultsTest, ChangesAreWrittenAtOnceOwnerOnlyAndAtomically) {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->path(), file_.string());
    EXPECT_TRUE(defaults->objectForKey("TavrinMember").isNone());

    ASSERT_TRUE(defaults->setObject(KVX_Value("alice"), "TavrinMember"));
    ASSERT_TRUE(defaults->setObject(KVX_Value(KVX_Value::Array{KVX_Value("fr"), KVX_Value("en")}), "HollinLanguages"));
    EXPECT_EQ(defaults->stringForKey("TavrinMember"), "alice");
    EXPECT_EQ(defaults->stringForKey("HollinLanguages"), std::nullopt);  // not a string

    KVX_Dictionary onDisk = fileContents(file_);
    EXPECT_EQ(onDisk.objectForKey("TavrinMember"), KVX_Value("alice"));
    EXPECT_EQ(onDisk.objectForKey("HollinLanguages"), defaults->objectForKey("HollinLanguages"));

    // Masking with perms::all keeps the nine rwx bits, so a set-group-ID bit inherited from the
    // temporary folder does not matter. The file must be 0600 and both folders the store had to
    // create 0700.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file_.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Nothing but the file itself is left in its folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"defaults.plist"});

    ASSERT_TRUE(defaults->removeObjectForKey("TavrinMember"));
    EXPECT_TRUE(defaults->objectForKey("TavrinMember").isNone());
    EXPECT_FALSE(fileContents(file_).hasKey("TavrinMember"));
    // The key left alone must survive the removal; the check above would also pass on a file that
    // had vanished.
    EXPECT_TRUE(fileContents(file_).hasKey("HollinLanguages"));
}

// Another program writes the file: synchronize() sees its values, and our next write keeps them.
TEST_F(UserDefaultsTest, SynchronizeReadsAnotherProgramsValuesAndWritesMergeWithThem) {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    // This first write also creates the folders, without which writeText() below could not make
    // the file.
    ASSERT_TRUE(defaults->setObject(KVX_Value("mine"), "ours"));

    writeText(file_, plistWith({{"ours", "mine"}, {"theirs", "written elsewhere"}}));
    EXPECT_TRUE(defaults->objectForKey("theirs").isNone());  // read from memory until synchronized
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(defaults->stringForKey("theirs"), "written elsewhere");

    writeText(file_, plistWith({{"ours", "mine"}, {"theirs", "changed"}, {"late", int64_t(7)}}));
    // No synchronize() comes after the file changed, so "changed" and "late" can reach the
    // expected result only if setObject() rereads the file and adds its one change to what it
    // finds.
    ASSERT_TRUE(defaults->setObject(KVX_Value(true), "flag"));
    KVX_Dictionary expected{{"ours", "mine"}, {"theirs", "changed"}, {"late", int64_t(7)}, {"flag", true}};
    EXPECT_EQ(fileContents(file_), expected);
    EXPECT_EQ(defaults->dictionaryRepresentation(), expected);
}

TEST_F(UserDefaultsTest, AMissingOrBrokenFileIsEmptyAndABrokenOneIsReplaced) {
    {
        KVX_LogCapture log;
        EXPECT_TRUE(KVX_UserDefaults::standardUserDefaults()->dictionaryRepresentation().empty());
        EXPECT_TRUE(log.lines().empty());  // a missing file is the normal first run
    }
    // So far the store has only been read, which creates no folder.
    fs::create_directories(file_.parent_path());
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not a property list", "{ this is not a plist"},
        {"an array at the root", *KVX_XMLPropertyListFromValue(KVX_Value(KVX_Value::Array{KVX_Value(1)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file_, c.text);
        // The standard store for this path has already answered as empty above, so each case opens
        // a store of its own to read the broken text.
        auto defaults = KVX_UserDefaults::userDefaultsWithPath(file_.string());
        // Capture starts after the store is made, so the one message counted below comes from the
        // first read, in dictionaryRepresentation().
        KVX_LogCapture log;
        EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
        EXPECT_EQ(log.count("User defaults"), 1u);
        ASSERT_TRUE(defaults->setObject(KVX_Value("v"), "k"));
        EXPECT_EQ(fileContents(file_), (KVX_Dictionary{{"k", "v"}}));
    }
}

// A file that is there but cannot be read is never replaced: its values would be lost.
TEST_F(UserDefaultsTest, AnUnreadableFileIsNotReplaced) {
    // Unlike permission bits, a folder in the way stops root as well, so the test does not depend
    // on who runs it.
    fs::create_directories(file_);  // a folder where the file should be: open works, read fails
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    KVX_LogCapture log;
    EXPECT_FALSE(defaults->setObject(KVX_Value("v"), "k"));
    EXPECT_GE(log.count("cannot read"), 1u);
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_EQ(defaults->stringForKey("k"), "v");  // kept in memory, still pending
}

// A change that cannot be written stays pending and goes with the next synchronize().
TEST_F(UserDefaultsTest, AFailedWriteStaysPendingUntilSynchronizeCanWrite) {
    fs::create_directories(file_.parent_path().parent_path());
    // With a plain file in place of the SelvarKit folder, neither the folder nor defaults.plist in
    // it can be created.
    writeText(file_.parent_path(), "a file where the folder should be");
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    EXPECT_FALSE(defaults->setObject(KVX_Value("alice"), "TavrinMember"));
    EXPECT_EQ(defaults->stringForKey("TavrinMember"), "alice");
    EXPECT_FALSE(defaults->synchronize());

    fs::remove(file_.parent_path());
    // The value was set once, before the obstacle went away; synchronize() makes the folder and
    // writes it without another setObject().
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(fileContents(file_), (KVX_Dictionary{{"TavrinMember", "alice"}}));
}

TEST_F(UserDefaultsTest, ValuesThatCannotBeWrittenAreRefusedAndChangeNothing) {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    ASSERT_TRUE(defaults->setObject(KVX_Value("before"), "k"));
    // The explicit length 3 keeps the zero byte; as a plain literal the string would end after
    // "a". XML has no way to write that character.
    EXPECT_FALSE(defaults->setObject(KVX_Value(std::string("a\0b", 3)), "k"));
    EXPECT_FALSE(defaults->setObject(KVX_Value(std::make_shared<KVX_Object>()), "k"));
    EXPECT_EQ(defaults->stringForKey("k"), "before");
    // A refused value differs from a failed write: it is not kept as pending, so synchronize()
    // succeeds and the file keeps "before".
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(fileContents(file_), (KVX_Dictionary{{"k", "before"}}));
}

TEST_F(UserDefaultsTest, TheFileComesFromTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> defaults, xdg, home;
        std::string expected;
    };
    const Case cases[] = {
        {"SELVARKIT_DEFAULTS first", "/x/d.plist", "/xdg", "/home/u", "/x/d.plist"},
        {"then XDG_CONFIG_HOME", std::nullopt, "/xdg", "/home/u", "/xdg/SelvarKit/defaults.plist"},
        {"empty values do not count", "", "", "/home/u", "/home/u/.config/SelvarKit/defaults.plist"},
        {"a relative XDG_CONFIG_HOME is ignored", std::nullopt, "rel", "/home/u",
         "/home/u/.config/SelvarKit/defaults.plist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The overrides end with each pass of the loop. The first one must also hide the fixture's
        // own SELVARKIT_DEFAULTS, which would otherwise win over XDG_CONFIG_HOME and HOME.
        ScopedEnv d("SELVARKIT_DEFAULTS", c.defaults), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(KVX_UserDefaults::defaultsFilePath(), c.expected);
    }
}

TEST_F(UserDefaultsTest, TheStandardStoreFollowsTheEnvironment) {
    auto first = KVX_UserDefaults::standardUserDefaults();
    // The same path gives the same store, compared by pointer.
    EXPECT_EQ(KVX_UserDefaults::standardUserDefaults(), first);
    ASSERT_TRUE(first->setObject(KVX_Value("one"), "k"));

    fs::path other = dir_ / "other.plist";
    // Declared in the test body, this override ends before TearDown() resets env_, so the two
    // unwind in reverse order.
    ScopedEnv elsewhere("SELVARKIT_DEFAULTS", other.string());
    auto second = KVX_UserDefaults::standardUserDefaults();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->path(), other.string());
    EXPECT_TRUE(second->objectForKey("k").isNone());
}

// Several threads, and a second store on the same file standing for another program: every
// change lands, none is lost to another's write.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    constexpr int kThreads = 6, kKeys = 10;
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference, which holds because the threads are joined before the test returns.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                // Keys such as "t3k7" are distinct across threads, so 6 threads with 10 keys must
                // leave 60 entries. A write made from a stale copy would drop another thread's
                // keys and lower the count.
                std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
                EXPECT_TRUE(defaults->setObject(KVX_Value(int64_t(k)), key));
                EXPECT_EQ(defaults->objectForKey(key), KVX_Value(int64_t(k)));
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fileContents(file_).count(), size_t(kThreads * kKeys));

    auto otherProgram = KVX_UserDefaults::userDefaultsWithPath(file_.string());
    ASSERT_TRUE(otherProgram->setObject(KVX_Value("x"), "other"));
    // Until this call the first store has not seen the key "other"; afterwards it holds 60 + 1 =
    // 61.
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(defaults->dictionaryRepresentation().count(), size_t(kThreads * kKeys + 1));
}
