// fetch_folder: lists a WebDAV folder and downloads its files into a local folder, every
// download at once on the library's worker pool, hearing how each went in its own run loop.
//
//   fetch_folder URL DIR [--user NAME] [--ca-file FILE]
//
// The password comes from $SELVAR_PASSWORD, never from the command line, where other users
// could read it. Each file is written to a private temporary file in DIR and renamed into
// place only after a complete 200 answer, so a failed download leaves no partial file and
// keeps an existing one as it was. Exit status: 0 when every file arrived, 1 otherwise, 2 for
// bad arguments.
#include <SelvarKit.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::shared_ptr<KVX_AYError> posixError(int code) {
    return KVX_AYError::errorWithDomain(KVX_AYPOSIXErrorDomain, code, std::nullopt);
}

// Receives one file's body in the request's thread (a worker of the pool) and writes it to a
// temporary file beside the target. The file goes into place in the application's thread,
// once the request has ended and only when its body was complete.
class FileWriter final : public DAVResponseBodyReader {
public:
    FileWriter(std::string target, mode_t mode) : target_(std::move(target)), mode_(mode) {}
    ~FileWriter() override { discard(); }

    bool request(KVX_DAVRequest& request, int32_t statusCode) override {
        if (statusCode != 200) return false;  // an error page never becomes the file
        discard();                            // a body of an earlier attempt, if any
        std::string pattern = target_ + ".part-XXXXXX";
        fd_ = mkstemp(pattern.data());  // exclusive create, owner-only
        if (fd_ < 0) {
            request.setError(posixError(errno));
            return false;
        }
        temp_ = pattern;
        return true;
    }

    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (fd_ < 0) return;
        if (!chunk) {  // the end of a complete body
            complete_ = fsync(fd_) == 0;
            if (!complete_) request.setError(posixError(errno));
            return;
        }
        const uint8_t* at = chunk->bytes();
        size_t left = chunk->length();
        while (left > 0) {
            ssize_t n = write(fd_, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                request.setError(posixError(errno));
                discard();
                return;
            }
            at += n;
            left -= static_cast<size_t>(n);
        }
    }
    // Each chunk is written before this returns and never kept, so the body may come straight
    // from the transfer, without the stream's copy of it.
    bool usesChunksInPassing() const override { return true; }

    // After the request ended: renames the file into place when the download succeeded,
    // removes it otherwise. True when the target now holds the whole body.
    bool commit(bool succeeded) {
        if (!succeeded || !complete_ || fd_ < 0) {
            discard();
            return false;
        }
        // mkstemp made the file owner-only; the finished one gets the usual permissions.
        bool ok = fchmod(fd_, mode_) == 0;
        ok = close(fd_) == 0 && ok;
        fd_ = -1;
        ok = ok && rename(temp_.c_str(), target_.c_str()) == 0;
        if (!ok) unlink(temp_.c_str());
        temp_.clear();
        return ok;
    }

private:
    void discard() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
        complete_ = false;
    }

    std::string target_;
    std::string temp_;
    mode_t mode_;
    int fd_ = -1;
    bool complete_ = false;
};

struct Download {
    std::string name;
    std::shared_ptr<KVX_DAVRequest> request;
    std::shared_ptr<FileWriter> writer;
};

std::string outcomeText(const KVX_DAVRequest& request) {
    if (auto error = request.error()) return KVX_format("%s %d", error->domain().c_str(), error->code());
    return KVX_format("HTTP %u", request.httpStatusCode());
}

int usage(const char* message) {
    std::fprintf(stderr, "fetch_folder: %s\nusage: fetch_folder URL DIR [--user NAME] [--ca-file FILE]\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::string> user, caFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--user" || arg == "--ca-file") && i + 1 < argc) {
            (arg == "--user" ? user : caFile) = argv[++i];
        } else if (arg.starts_with("--")) {
            return usage(("unknown option " + arg).c_str());
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage("a folder URL and a local folder are needed");
    auto url = KVX_URL::URLWithString(positional[0]);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return usage("not an http or https URL");
    const std::string dir = positional[1];
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return usage("the local folder does not exist");

    // This thread is the pool's main thread: it queues the downloads and the pool posts their
    // ended notifications back to it, handled whenever its run loop runs.
    KVX_AYOperation::initialize();

    auto session = KVX_DAVSession::sessionWithURL(url);
    if (!session) return usage("no session for that URL");
    if (const char* password = std::getenv("SELVAR_PASSWORD"); user && password) session->setUsername(user, password);
    if (caFile) session->setCAFile(caFile);
    std::string folder = KVX_stringByURLUnquoting(url->rawPath().value_or("/"));

    // The listing, run directly in this thread: one PROPFIND of depth 1.
    auto list = KVX_DAVListMembers::listMembersRequestWithSession(session, folder, false);
    list->dispatch();
    auto members = list->members();
    if (!members) {
        std::fprintf(stderr, "fetch_folder: cannot list %s: %s\n", url->absoluteString().c_str(),
                     outcomeText(*list).c_str());
        return 1;
    }

    const mode_t mask = umask(0);
    umask(mask);
    std::map<const KVX_Object*, Download> running;  // by request, until its end is heard
    size_t total = 0;
    int failed = 0;
    auto observation = KVX_NotificationCenter::defaultCenter().addObserver(
        KVX_AYOperationEndedNotification, nullptr, [&](const std::shared_ptr<KVX_Notification>& note) {
            auto found = running.find(note->object().get());
            if (found == running.end()) return;  // not ours, or told twice
            Download download = std::move(found->second);
            running.erase(found);
            const KVX_DAVRequest& request = *download.request;
            bool ok = !request.error() && request.httpStatusCode() == 200;
            if (download.writer->commit(ok)) {
                std::printf("fetched %s (%lld bytes)\n", download.name.c_str(),
                            static_cast<long long>(request.readLength()));
            } else {
                ++failed;
                std::printf("failed  %s: %s\n", download.name.c_str(), outcomeText(request).c_str());
            }
        });

    for (const KVX_Value& member : *members) {
        const KVX_Dictionary* infos = member.dictionary();
        if (!infos || infos->objectForKey(KVX_DAVIsCollectionInfo).boolValue()) continue;
        std::string path = infos->objectForKey(KVX_DAVPathInfo).stringValue();
        // Only the last component names the local file, so whatever the server lists stays in DIR.
        std::string name = path.substr(path.find_last_of('/') + 1);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) continue;
        auto request = KVX_DAVRequest::requestWithSession(session, KVX_DAVGETMethod, path);
        auto writer = std::make_shared<FileWriter>(dir + "/" + name, 0666 & ~mask);
        request->addResponseBodyReader(writer);
        running[request.get()] = {name, request, writer};
        ++total;
        // Queued on the pool; the session lets a bounded number of its requests run at once.
        request->async()->call(&KVX_DAVRequest::dispatch);
    }

    // The application's own loop: it sleeps until an ended notification arrives.
    auto loop = KVX_RunLoop::currentRunLoop();
    while (!running.empty()) loop->runInMode(KVX_DefaultRunLoopMode, 60.0, true);

    std::printf("%zu file(s), %d failed\n", total, failed);
    return failed == 0 ? 0 : 1;
}
