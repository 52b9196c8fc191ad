// Downloads to temporary files: where and how the files are made, what they receive, the data
// object that maps them (taken early, refreshed, deleting its file), a write that fails, and
// the in-memory fallback when no file can be made.
//
// Every test points TMPDIR at a folder of its own and proves it empty at the end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "async/AYError.h"
#include "dav/DAVTestSupport.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDataFromFile.h"

namespace {

using namespace kvxtest;

// A folder that cannot be opened gives an empty list, just like an empty one. Dot files are
// included, so downloads named ".QZ_..." show up; the order is whatever readdir yields.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Reads through the file system rather than a mapping, so a test can compare what is on disk with
// what the data object shows. A missing file reads as "".
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file if needed, even for empty text, and never truncates, so bytes already mapped
// keep their values. The stream closes on return, so the new size is visible to the caller at
// once.
void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// "(none)" keeps a null pointer apart from data that is present but empty.
std::string textOf(const std::shared_ptr<const KVX_Data>& data) {
    return data ? std::string(data->stringView()) : "(none)";
}

class QZDownloads : public DAVBothWays {
protected:
    void SetUp() override {
        DAVBothWays::SetUp();
        char pattern[] = "/tmp/qz-downloads-XXXXXX";
        // mkdtemp replaces the X's in place, hence the writable array and the copy into dir_ only
        // afterwards.
        ASSERT_TRUE(::mkdtemp(pattern));
        dir_ = pattern;
        const char* previous = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (previous) previousTMPDIR_ = previous;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        DAVBothWays::TearDown();
        // Requests and data objects local to the test body are destroyed by now, so any file they
        // own must already be gone.
        EXPECT_EQ(filesIn(dir_), std::vector<std::string>{}) << "temporary files left behind";
        // rmdir refuses a folder with entries, so leftovers are removed even after the check above
        // has failed.
        for (const auto& name : filesIn(dir_)) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
        // The optional tells a TMPDIR that was unset from one set to "", and each state is
        // restored as it was.
        if (previousTMPDIR_)
            ::setenv("TMPDIR", previousTMPDIR_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // The temporary file is made here, not in run(): tests read localPath() before running, and
    // TMPDIR matters only during this call.
    std::shared_ptr<KVX_QZDAVGet> download(ScriptedServer& server, const std::string& uri = "/u/f") {
        auto request = KVX_QZDAVGet::getRequestWithSession(sessionFor(server), uri, std::nullopt, false, 0, 0);
        EXPECT_TRUE(request);
        return request;
    }

    std::string dir_;
    std::optional<std::string> previousTMPDIR_;
};
INSTANTIATE_TEST_SUITE_P(, QZDownloads, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

TEST(QZTempFilePrefix, NamesTheProcessAndTheSecond) {
    const std::string prefix = KVX__tempFilePrefix();
    std::smatch match;
    // Group 1 is the process id, group 2 the seconds, followed by a literal "l": ".QZ_412:98765l:"
    // gives "412" and "98765".
    ASSERT_TRUE(std::regex_match(prefix, match, std::regex(R"(\.QZ_(\d+):(\d+)l:)"))) << prefix;
    EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
    EXPECT_NEAR(std::stod(match[2].str()), static_cast<double>(::time(nullptr)), 5.0);
}

TEST_P(QZDownloads, TwoDownloadsTwoPrivateFilesOnePrefix) {
    ScriptedServer server({{.reply = {.body = "first"}}, {.reply = {.body = "second"}}});
    auto a = download(server);
    auto b = download(server);
    // Both files exist before either request runs, so their names have to differ while the two are
    // in use together.
    ASSERT_TRUE(a->reader()->localPath() && b->reader()->localPath());
    const std::string pathA = *a->reader()->localPath();
    const std::string pathB = *b->reader()->localPath();
    EXPECT_NE(pathA, pathB);
    const std::string expected = dir_ + "/.QZ_" + std::to_string(::getpid()) + ":";
    // The + 2 keeps the "l:" itself. In ".../.QZ_412:98765l:abc" the cut falls just before "abc",
    // leaving folder, process id and time to compare.
    const size_t prefixLength = pathA.find("l:") + 2;
    EXPECT_TRUE(pathA.starts_with(expected)) << pathA;
    EXPECT_EQ(pathA.substr(0, prefixLength), pathB.substr(0, prefixLength)) << "one prefix per process";
    for (const auto& path : {pathA, pathB}) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of the file would fail the
        // regular-file check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";
    }
    run(a);
    run(b);
    EXPECT_EQ(contentsOf(pathA), "first");
    EXPECT_EQ(textOf(a->data()), "first");
    EXPECT_EQ(textOf(b->data()), "second");
}

// An HTTP error does not discard the body: error, status code and downloaded data are all
// available together.
TEST_P(QZDownloads, ErrorBodyStillGoesToTheFile) {
    ScriptedServer server({{.reply = {.status = 404, .body = "<h1>gone</h1>"}}});
    auto request = download(server);
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 10");
    EXPECT_EQ(request->httpStatusCode(), 404u);
    EXPECT_EQ(contentsOf(*request->reader()->localPath()), "<h1>gone</h1>");
    EXPECT_EQ(textOf(request->data()), "<h1>gone</h1>");
}

TEST_P(QZDownloads, DataTakenEarlyIsTheSameObjectRefreshed) {
    const std::string body(200000, 'q');
    // 200000 bytes are three pieces of 65536 (196608) plus 3392, so the body cannot fit in one
    // piece of that size.
    ScriptedServer server({{.reply = {.body = body}, .behaviour = {.trickleBytes = 65536}}});
    auto request = download(server);
    auto early = request->data();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->length(), 0u) << "nothing downloaded yet";
    EXPECT_TRUE(std::dynamic_pointer_cast<const KVX_QZDataFromFile>(early));
    run(request);
    auto late = request->data();
    EXPECT_EQ(late, early) << "the same object";
    // Checked through the pointer taken before the download: whoever asked early sees the full
    // body without asking for a new object.
    EXPECT_EQ(early->length(), body.size());
    EXPECT_EQ(early->stringView(), body);
    EXPECT_EQ(request->reader()->mappedData(), late);
    // Copied out because the reader may go away with the request on the next line.
    const std::string path = *request->reader()->localPath();
    request.reset();
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the data object still holds the file";
    EXPECT_EQ(late->stringView(), body);
    late.reset();
    early.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the last holder of the data removed the file";
}

TEST_P(QZDownloads, FailedWriteEndsTheRequestWithThePOSIXError) {
    // The file may not grow past 4 KiB: the write then fails with EFBIG (SIGXFSZ ignored);
    // this holds for root too.
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    // The default action of SIGXFSZ ends the process, so it must be ignored for the write to
    // return an error instead.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    struct rlimit previousLimit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    // Starting from the old limit keeps rlim_max. Lowering the hard limit too would stop an
    // unprivileged process from raising it again.
    struct rlimit limit = previousLimit;
    limit.rlim_cur = 4096;

    ScriptedServer server({{.reply = {.body = std::string(100000, 'z')}}});
    auto request = download(server);
    // The limit covers the whole process, so it is set only around run(), and lifted before the
    // checks that may leave the test early.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    run(request);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);

    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->domain(), KVX_AYPOSIXErrorDomain);
    EXPECT_EQ(request->error()->code(), EFBIG);
}

TEST_P(QZDownloads, FallbackInMemoryWhenNoFileCanBeMade) {
    // A regular file where the folder should be: no file can be made in it, not even by root.
    const std::string notAFolder = dir_ + "/not-a-folder";
    // Appending nothing still creates the file, which is all that is needed for paths below it to
    // fail.
    append(notAFolder, "");
    ::setenv("TMPDIR", notAFolder.c_str(), 1);
    ScriptedServer server({{.reply = {.status = 404, .body = "kept in memory"}}});
    auto request = download(server);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    EXPECT_FALSE(request->reader()->localPath());
    // Without a file there is no object to hand out early, so data() is null here, where the file
    // case gives an object of length 0.
    EXPECT_FALSE(request->data()) << "nothing downloaded yet";
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 10");
    // The body is reachable through data() alone; the reader has no mapping to offer.
    EXPECT_FALSE(request->reader()->mappedData());
    EXPECT_EQ(textOf(request->data()), "kept in memory");
    ::unlink(notAFolder.c_str());
}

// Deleting the file is the data object's job, not the reader's. Since none was taken here, the
// test removes the file itself to leave the folder empty.
TEST_P(QZDownloads, ReaderAloneLeavesItsFile) {
    auto reader = KVX__QZDAVGetToFileReader::readerWithSourcePath("/u/f");
    ASSERT_TRUE(reader && reader->localPath());
    const std::string path = *reader->localPath();
    reader.reset();
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "a reader whose data was never taken leaves its file";
    ::unlink(path.c_str());
}

// ---- The data object alone ----

TEST_P(QZDownloads, EarlierMappingsStayReadable) {
    const std::string path = dir_ + "/mapped";
    append(path, "abc");
    auto data = KVX_QZDataFromFile::dataWithLocalFile(path);
    ASSERT_TRUE(data);
    // Points straight into the first mapping and is read again after reinitialize(), so that
    // mapping must not be unmapped while the object lives.
    const uint8_t* before = data->bytes();
    auto snapshot = data->currentData();
    ASSERT_EQ(data->length(), 3u);
    append(path, "defgh");
    EXPECT_EQ(data->length(), 3u) << "the mapping shows the file as it was";
    data->reinitialize();
    EXPECT_EQ(data->stringView(), "abcdefgh");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(before), 3), "abc") << "old bytes still mapped";
    EXPECT_EQ(snapshot->stringView(), "abc");
    // The snapshot is still held at this point, so the file's removal depends on the data object
    // alone.
    data.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "destruction deletes the file";
}

// Counts this process's memory mappings of the file.
size_t mappingsOf(const std::string& path) {
    // Each line is one mapping and ends with its path; the leading space in the match prevents a
    // longer path with the same ending from counting. Once a file is unlinked the kernel adds "
    // (deleted)", so counts are taken before that.
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.ends_with(" " + path)) ++n;
    return n;
}

// Every state query of a transaction asks for its data: a file that has not changed must not
// gain a mapping each time (the process would run out of them, and the data with it), and a
// file removed meanwhile keeps what it showed.
TEST_P(QZDownloads, RefreshingAnUnchangedFileAddsNoMapping) {
    const std::string path = dir_ + "/steady";
    append(path, "abc");
    auto data = KVX_QZDataFromFile::dataWithLocalFile(path);
    ASSERT_TRUE(data);
    for (int i = 0; i < 1000; ++i) data->reinitialize();
    EXPECT_EQ(mappingsOf(path), 1u);
    EXPECT_EQ(data->stringView(), "abc");
    append(path, "d");
    data->reinitialize();
    EXPECT_EQ(data->stringView(), "abcd") << "a grown file is mapped again";
    // The old 3-byte mapping stays beside the new 4-byte one: each real change costs a mapping, an
    // unchanged file none.
    EXPECT_EQ(mappingsOf(path), 2u);
    ::unlink(path.c_str());
    data->reinitialize();
    EXPECT_EQ(data->stringView(), "abcd") << "a file gone meanwhile keeps its contents";
}

TEST_P(QZDownloads, EmptyAndMissingFiles) {
    const std::string empty = dir_ + "/empty";
    append(empty, "");
    // mmap rejects a length of zero, so an empty file cannot be mapped like others, yet it must
    // still count as present and be able to grow.
    auto data = KVX_QZDataFromFile::dataWithLocalFile(empty);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 0u);
    EXPECT_TRUE(data->currentData()) << "an empty file is an empty buffer";
    append(empty, "now");
    data->reinitialize();
    EXPECT_EQ(data->stringView(), "now");

    auto missing = KVX_QZDataFromFile::dataWithLocalFile(dir_ + "/missing");
    // A missing file still yields an object; null bytes() and a length of 0 are what mark it.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->bytes(), nullptr);
    EXPECT_EQ(missing->length(), 0u);
    append(dir_ + "/missing", "late");
    missing->reinitialize();
    EXPECT_EQ(missing->length(), 0u) << "without a mapping, reinitialize does nothing";
    // The object deletes its path even though it never mapped the file that appeared there later.
    missing.reset();
    EXPECT_NE(::access((dir_ + "/missing").c_str(), F_OK), 0);
}

}  // namespace
