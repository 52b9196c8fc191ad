// The file-manager layer against the reference member service: a local tree with nested
// folders and names with spaces and non-ASCII letters goes up, is listed, comes back byte for
// byte, is copied and moved on the disk without overwriting, and is removed; a tree download
// that fails midway leaves nothing on the local side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "dav/DAVTestSupport.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "support/AsyncTestSupport.h"

namespace {

using namespace kvxtest;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on the disk. A file that cannot be opened gives an empty
// string, the same as an empty file, so a test that must tell the two apart checks existence as
// well.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The unnamed stream closes at the end of the statement, so the bytes are in the file before the
// next line uploads or compares it. The parent folder has to exist, and a failed write is not
// reported here.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The sequence of mt19937 is fixed by the standard, so the same length and seed give the same
// bytes again: a test can compare a download with a second call instead of keeping the first
// result.
std::string randomBytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// Every entry below the folder, relative and sorted, folders ending in "/", each file with
// its bytes: two trees compare as one map.
std::map<std::string, std::string> contentsOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code forms end the walk instead of throwing, so a root that does not exist gives
    // an empty map. The tests therefore assert the copy itself before they compare two trees.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = fs::relative(it->path(), root).string();
        if (it->is_directory())
            out[name + "/"] = "";
        else
            out[name] = readFile(it->path());
    }
    return out;
}

class QZKofraFileManagerInterop : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = serverEnv("SELVARKIT_MEMBER_DIR");
        ASSERT_FALSE(env_["MEMBER_URL"].empty());
        // temp_directory_path reads TMPDIR, so the folder is chosen before TMPDIR is pointed
        // inside it below. The process id keeps parallel runs apart, and remove_all clears what an
        // earlier process with the same id left.
        dir_ = fs::temp_directory_path() / ("qz-file-manager-interop-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(local());
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(waitForIdlePool());
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a download's temporary file stayed";
        for (const auto& entry : fs::recursive_directory_iterator(local()))
            EXPECT_EQ(entry.path().filename().string().find(".QZ_"), std::string::npos)
                << "a staging folder stayed: " << entry.path();
        // The next SetUp asks for the temporary folder again; with TMPDIR still set it would build
        // its tree below the one removed here.
        unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    // A synchronous session of alice.
    std::shared_ptr<KVX_QZKofraSession> alice() {
        auto url = KVX_URL::URLWithString(env_["MEMBER_URL"]);
        EXPECT_TRUE(url);
        // Each call builds its own account and session, so two sessions of alice are separate
        // clients to the service; the lock test relies on this to have one without the token.
        auto account = KVX_QZMemberAccount::accountWithName("alice", env_["MEMBER_ALICE_PASSWORD"], "TestApp1");
        account->_setDiskHost(url->host(), url->port(), url->scheme());
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
        EXPECT_TRUE(session);
        session->setIsSynchronous(true);
        return session;
    }
    // Keeps runs and tests apart on the service. The result depends on the name, the process and
    // the running test alone, so a second call in the same test gives the same path: process 42
    // gets midway-42-TreeDownloadFailingMidwayLeavesNothing both times.
    std::string unique(const std::string& name) const {
        return name + "-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    fs::path local() const { return dir_ / "local"; }
    // Where the service keeps a path of alice's disk.
    fs::path onServer(const std::string& path) const {
        // at() instead of [] because the method is const; a missing MEMBER_DOCUMENT_ROOT throws
        // here instead of giving a relative path.
        return fs::path(env_.at("MEMBER_DOCUMENT_ROOT")) / "alice" / path;
    }

    std::map<std::string, std::string> env_;
    fs::path dir_;
};

TEST_F(QZKofraFileManagerInterop, TreeGoesUpAndComesBackByteForByte) {
    const fs::path tree = local() / "Tree ü";
    // The innermost folder has no files, so the later comparison fails if empty folders get lost
    // in either direction.
    fs::create_directories(tree / "Ordner ä" / "deeper" / "empty");
    writeFile(tree / "a file.txt", "some text\n");
    writeFile(tree / "zero.txt", "");
    writeFile(tree / ".hidden", "hidden");
    writeFile(tree / "Ordner ä" / "ñame é.bin", randomBytes(300000, 1));
    writeFile(tree / "Ordner ä" / "deeper" / "日本.txt", randomBytes(1000, 2));

    auto session = alice();
    const std::string disk = "Documents/" + unique("Tree ü");
    ASSERT_TRUE(session->copyPath(tree.string(), disk));
    EXPECT_FALSE(session->copyPath(tree.string(), disk)) << "an existing destination is not overwritten";

    auto names = session->directoryContentsAtPath(disk);
    ASSERT_TRUE(names);
    // The order of a listing is left to the service, so the names are sorted by byte before the
    // comparison: the dot comes first, then the capital O, then the small letters. Entries of
    // deeper levels must not appear.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "Ordner ä", "a file.txt", "zero.txt"}));
    bool folder = false;
    EXPECT_TRUE(session->fileExistsAtPath(disk + "/Ordner ä", &folder));
    EXPECT_TRUE(folder);
    EXPECT_TRUE(session->fileExistsAtPath(disk + "/Ordner ä/ñame é.bin", &folder));
    EXPECT_FALSE(folder);
    auto contents = session->contentsAtPath(disk + "/a file.txt");
    ASSERT_TRUE(contents);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(contents->bytes()), contents->length()), "some text\n");
    contents.reset();

    const fs::path back = local() / "back";
    ASSERT_TRUE(session->copyPath(disk, back.string()));
    EXPECT_EQ(contentsOf(back), contentsOf(tree));
    EXPECT_FALSE(session->copyPath(disk, back.string())) << "an existing local destination is kept";
    const fs::path file = local() / "one.bin";
    ASSERT_TRUE(session->movePath(disk + "/Ordner ä/ñame é.bin", file.string()));
    EXPECT_EQ(readFile(file), randomBytes(300000, 1));
    EXPECT_TRUE(session->fileExistsAtPath(disk + "/Ordner ä/ñame é.bin")) << "a move across sides copies";

    // On the disk: copy and move refuse to replace.
    const std::string copy = disk + " copy";
    const std::string moved = disk + " moved";
    EXPECT_TRUE(session->copyPath(disk, copy));
    EXPECT_FALSE(session->copyPath(disk, copy));
    EXPECT_TRUE(session->movePath(copy, moved));
    EXPECT_FALSE(session->fileExistsAtPath(copy));
    EXPECT_TRUE(session->fileExistsAtPath(moved + "/Ordner ä/deeper/日本.txt"));
    // The first copy was moved away, so it is made again: now both names exist and the move has to
    // be refused.
    EXPECT_TRUE(session->copyPath(disk, copy));
    EXPECT_FALSE(session->movePath(copy, moved));
    EXPECT_TRUE(session->fileExistsAtPath(copy)) << "the refused move left its source";

    for (const std::string& path : {disk, copy, moved}) {
        EXPECT_TRUE(session->removeFileAtPath(path)) << path;
        EXPECT_FALSE(session->fileExistsAtPath(path)) << path;
    }
    EXPECT_EQ(session->directoryContentsAtPath(disk), std::nullopt);
}

TEST_F(QZKofraFileManagerInterop, TreeDownloadFailingMidwayLeavesNothing) {
    const fs::path tree = local() / "source";
    fs::create_directories(tree / "sub");
    writeFile(tree / "a.txt", randomBytes(200000, 3));
    writeFile(tree / "sub" / "b.txt", "b");
    writeFile(tree / "z.txt", "z");
    auto session = alice();
    const std::string disk = "Documents/" + unique("midway");
    ASSERT_TRUE(session->copyPath(tree.string(), disk));

    // The service can no longer read one file, as if it was taken away while the tree comes
    // down: it is still listed, its GET is refused.
    const fs::path unreadable = onServer("Documents/" + unique("midway") + "/sub/b.txt");
    // Confirms that onServer names the stored file; otherwise the permission change would not
    // touch what the service reads.
    ASSERT_TRUE(fs::exists(unreadable));
    // Permission bits do not stop root, so the refusal depends on the service running as an
    // ordinary user.
    fs::permissions(unreadable, fs::perms::none);
    const fs::path target = local() / "copy";
    EXPECT_FALSE(session->copyPath(disk, target.string()));
    fs::permissions(unreadable, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(target));
    // The same target is used again: since an existing destination is refused, this success also
    // shows that the failed try left nothing there.
    ASSERT_TRUE(session->copyPath(disk, target.string())) << "that file was all that stood in the way";
    EXPECT_EQ(contentsOf(target), contentsOf(tree));

    // An existing destination stays as it was, however the download ends.
    fs::create_directories(local() / "file-target");
    writeFile(local() / "file-target" / "a.txt", "mine");
    EXPECT_FALSE(session->copyPath(disk + "/a.txt", (local() / "file-target" / "a.txt").string()));
    EXPECT_EQ(readFile(local() / "file-target" / "a.txt"), "mine");
    EXPECT_FALSE(session->copyPath(disk + "/missing.txt", (local() / "file-target" / "m.txt").string()));
    EXPECT_FALSE(fs::exists(local() / "file-target" / "m.txt"));

    EXPECT_TRUE(session->removeFileAtPath(disk));
}

TEST_F(QZKofraFileManagerInterop, WritesIntoALockedFolderCarryItsToken) {
    const fs::path tree = local() / "t";
    fs::create_directories(tree / "sub");
    writeFile(tree / "sub" / "x.txt", "x");
    writeFile(tree / "y.txt", "y");
    auto owner = alice();
    auto other = alice();
    const std::string folder = "Documents/" + unique("locked");
    ASSERT_TRUE(owner->createDirectoryAtPath(folder));
    auto lock = owner->lockResourceAtPath(folder);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->isSuccessful()) << lock->httpStatusCode();

    EXPECT_FALSE(other->copyPath(tree.string(), folder + "/t")) << "no token, no write";
    EXPECT_FALSE(other->fileExistsAtPath(folder + "/t"));
    EXPECT_TRUE(owner->copyPath(tree.string(), folder + "/t"));
    EXPECT_TRUE(owner->fileExistsAtPath(folder + "/t/sub/x.txt"));
    EXPECT_TRUE(owner->copyPath(folder + "/t", folder + "/t2"));
    EXPECT_TRUE(owner->movePath(folder + "/t2", folder + "/t3"));
    // What was made inside the folder falls under its lock as well: the session without the token
    // cannot delete it, while the owner can on the next line.
    EXPECT_FALSE(other->removeFileAtPath(folder + "/t3"));
    EXPECT_TRUE(owner->removeFileAtPath(folder + "/t3"));
    EXPECT_TRUE(owner->removeFileAtPath(folder + "/t"));

    auto unlock = owner->unlockResourceAtPath(folder);
    ASSERT_TRUE(unlock);
    EXPECT_TRUE(unlock->isSuccessful());
    EXPECT_TRUE(owner->removeFileAtPath(folder));
}

}  // namespace
