// get and put: the transfers. Bodies stream both ways; neither is ever held whole in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "Commands.h"
#include "Console.h"
#include "Download.h"
#include "ExitCodes.h"
#include "dav/DAVRequestBody.h"

namespace {

// ---- get ---------------------------------------------------------------------------------

struct GetArguments {
    std::vector<std::string> urls;
    std::optional<std::string> output;
    size_t parallel = 4;
    std::optional<std::string> range;
    std::optional<std::string> ifModifiedSince;
    bool noSync = false;
};

// Ties a request to the object that receives its body: after the run, the status and error are
// read from the one and the fate of the local file from the other.
struct Download {
    std::shared_ptr<KVX_DAVRequest> request;
    std::shared_ptr<FileDownload> file;
};

// URLs, range, date and targets are all checked before the client is prepared, so a mistake in the
// last URL stops the command before any download starts. Results are reported in the order of the
// URLs, whatever order the downloads ended in.
int runGet(Client& client, const GetArguments& args) {
    std::vector<Remote> remotes;
    for (const auto& url : args.urls) remotes.push_back(parseRemote(url));
    std::optional<ByteRange> range;
    if (args.range) range = parseByteRange(*args.range);
    std::optional<KVX_Date> since;
    if (args.ifModifiedSince) since = parseDateArgument(*args.ifModifiedSince);
    // Gives one target per URL in the same order, so targets[i] belongs to remotes[i] below. It
    // throws when a target cannot be written or two URLs would share one.
    const std::vector<DownloadTarget> targets = planTargets(remotes, args.output);
    for (const auto& remote : remotes) client.prepare(remote);

    std::vector<Download> downloads;
    downloads.reserve(remotes.size());
    std::vector<std::shared_ptr<KVX_DAVRequest>> requests;
    std::unordered_map<const KVX_DAVRequest*, Download*> byRequest;
    for (size_t i = 0; i < remotes.size(); ++i) {
        auto request = KVX_DAVRequest::requestWithSession(client.session(remotes[i]), KVX_DAVGETMethod, remotes[i].path);
        if (!request) throw UsageError("no request can be made for " + remotes[i].text);
        // The file needs the range itself, not just the header: when the answer is a 200 with the
        // whole resource, it cuts the wanted bytes out as they pass.
        auto file = std::make_shared<FileDownload>(targets[i], range, !args.noSync);
        request->addResponseBodyReader(file);
        if (range) request->setHeader(KVX_DAVRangeHeader, range->headerValue());
        if (since) request->setHeader(KVX_DAVIfModifiedSinceHeader, since->HTTPDateString());
        downloads.push_back({request, file});
        requests.push_back(request);
    }
    // Filled only now that the vector is complete: the map points into its elements, which a
    // push_back beyond the reserved room would move.
    for (auto& download : downloads) byRequest[download.request.get()] = &download;

    // The callback is given only the request, hence the map. finish drops an incomplete file,
    // closes one written in place, and renames a temporary one, either at once or through
    // CommitQueue when it must first be flushed to disk.
    client.run(requests, args.parallel, ProgressKind::Download,
               [&](KVX_DAVRequest& request) { byRequest.at(&request)->file->finish(request); });
    // Queued files are put in place by other threads, which set completed() or localFailure() when
    // done. Reading the results before the queue is empty and idle could report a good download as
    // failed.
    CommitQueue::shared().drain();

    // Only ever raised with std::max, so the highest code among the downloads is returned and a
    // later success cannot hide an earlier failure.
    int exit = kExitOK;
    const bool json = client.options().json;
    Json results = Json::array();
    for (const auto& d : downloads) {
        const KVX_DAVRequest& request = *d.request;
        const uint32_t status = answeredStatus(request);
        Json result = Json::object();
        // Only what the JSON document needs: a thousand small files would pay for it twice over.
        if (json) result.set("url", requestURL(request)).set("file", d.file->target().path).set("status", status);
        // Asked first, and not by status: a 200 whose body broke off or whose rename failed is not
        // completed.
        if (d.file->completed()) {
            if (json) result.set("ok", true).set("bytes", d.file->bytesWritten());
            if (range && status == 200) Console::shared().note(requestURL(request) + ": the server sent the whole resource; the range was taken from it");
        } else if (!request.error() && status == 304) {
            // Counts as success and leaves the exit code alone. FileDownload opens no file for a
            // 304, so an existing target stays as it was.
            result.set("ok", true).set("modified", false);
            Console::shared().note(requestURL(request) + ": not modified");
        } else if (auto local = d.file->localFailure()) {
            // Set only once the body has arrived, when the mode, flush, close or rename failed. An
            // error in opening or writing the file during the transfer is put on the request
            // instead and is reported by the last case.
            Console::shared().error(d.file->target().path + ": " + errorSummary(local));
            result.set("ok", false).set("error", Json::object()
                                                     .set("domain", local->domain())
                                                     .set("code", local->code())
                                                     .set("message", errorSummary(local)));
            exit = std::max(exit, static_cast<int>(kExitRefused));
        } else {
            // With kExitRefused as the floor, an answer that carries no error but gave no complete
            // file still fails the command.
            const int code = std::max(exitCodeOf(request), static_cast<int>(kExitRefused));
            Console::shared().error(failureLine(request, client.hasUser()) +
                                    (request.error() || status >= 400 ? "" : " (unexpected answer)"));
            // FileDownload sets this error when the whole body ends at or before the first byte
            // wanted: for bytes 100-199 of a 100-byte resource it has seen 100 bytes, and offset
            // 100 does not exist.
            if (range && status == 200 && request.error() &&
                request.error()->isEqualDomainAndCode(KVX_DAVErrorDomain, KVX_DAVErrorUnexpectedStatus))
                Console::shared().error("  the server sent the whole resource, which ends before the range begins");
            // FileDownload refuses a 206 whose Content-Range does not begin at the first byte
            // asked for. With a range of 100-199 the value must start with "bytes 100-"; a missing
            // header fails the same test.
            if (status == 206 && request.error() &&
                request.error()->isEqualDomainAndCode(KVX_DAVErrorDomain, KVX_DAVErrorUnexpectedStatus)) {
                const std::string sent = responseHeader(request, KVX_DAVContentRangeHeader);
                Console::shared().error(sent.empty() ? "  the part sent has no Content-Range to say which it is"
                                                     : "  the part sent, " + Console::shared().shown(sent) +
                                                           ", is not the range asked for");
            }
            result.set("ok", false).set("error", failureJson(request));
            exit = std::max(exit, code);
        }
        if (json) results.push(std::move(result));
    }
    if (json)
        printJson(newDocument().set("ok", exit == kExitOK).set("exit", exit).set("results", std::move(results)));
    return exit;
}

// ---- put ---------------------------------------------------------------------------------

// A part of an open file, read with pread as it is sent (ranges, standard input).
class FilePartSource : public DAVRequestBodySource {
public:
    // Takes over the descriptor and closes it when destroyed, so the caller must not close it
    // afterwards. The caller also sees to it that start and length lie within the file.
    FilePartSource(int fd, int64_t start, int64_t length) : _fd(fd), _start(start), _length(length) {}
    ~FilePartSource() override { ::close(_fd); }
    int64_t length() const override { return _length; }
    // Going back is only a matter of the offset, since the descriptor's own position is never
    // used; this is what lets the same body be sent again.
    bool rewind() override {
        _offset = 0;
        return true;
    }
    ssize_t read(uint8_t* buffer, size_t length) override {
        // Never reads past the part, even when the file goes on: with 10 bytes in the part, 8
        // already sent and room for 64, it asks for 2. At the end it asks for 0, which is returned
        // as the end of the body.
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), _length - _offset));
        if (want == 0) return 0;
        ssize_t n;
        do {
            n = ::pread(_fd, buffer, want, _start + _offset);
        } while (n < 0 && errno == EINTR);
        if (n > 0) _offset += n;
        return n;
    }

private:
    int _fd;
    int64_t _start, _length, _offset = 0;
};

// Standard input as a file: itself when it is one, else copied to a private temporary file
// (already unlinked) so that its length is known and an answered challenge can send it again.
int standardInputAsFile(int64_t& start) {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        // Standard input may already have been read in part by another program sharing it, so the
        // upload begins at its current position and not at the top of the file.
        const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
        start = at > 0 ? at : 0;
        // A duplicate, so that the caller can close what it gets without closing standard input
        // itself.
        return ::dup(STDIN_FILENO);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvar-stdin-XXXXXX";
    // mkostemp replaces the X's in pattern itself, so afterwards the string holds the real name,
    // which the unlink needs.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot make a temporary file for standard input: " + std::string(std::strerror(errno)));
    ::unlink(pattern.c_str());
    std::vector<char> block(1 << 20);
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw UsageError("cannot read standard input: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        // write may take fewer bytes than offered, so the rest of the block is offered again until
        // all of it is stored.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(fd, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw UsageError("cannot keep standard input: " + std::string(std::strerror(errno)));
            done += w;
        }
    }
    // The descriptor now stands at the end of what was written, but needs no seek back:
    // FilePartSource reads with pread from start.
    start = 0;
    return fd;
}

struct PutArguments {
    std::string source;
    std::string url;
    std::optional<std::string> range;
    std::optional<std::string> lockToken;
};

// A body this large waits for the server's "100 Continue" (curl's threshold too): a server
// that refuses the upload (a missing folder, a lock, a challenge for credentials, which go out
// only once asked for) says so before the body goes out in vain, or twice. A smaller one
// costs less sent than a wait for a server that never answers the expectation.
constexpr int64_t kExpectContinueFrom = 1 << 20;

// Settles the target and checks the source first, then sends. There may be up to two targets, the
// URL as given and then the file inside it should it prove to be a folder, and for each a second
// try without the Expect header.
int runPut(Client& client, const PutArguments& args) {
    Remote remote = parseRemote(args.url);
    std::optional<ByteRange> range;
    if (args.range) range = parseByteRange(*args.range);
    std::optional<std::string> token;
    if (args.lockToken) token = parseLockToken(*args.lockToken);
    const bool fromStdin = args.source == "-";
    // Into a folder, under the file's own name; none for standard input.
    const std::string name = [&] {
        // "docs/a.txt" gives "a.txt" and "a.txt" gives itself, while a path ending in "/" gives an
        // empty name.
        auto slash = args.source.rfind('/');
        std::string last = slash == std::string::npos ? args.source : args.source.substr(slash + 1);
        return fromStdin || last == "." || last == ".." ? std::string() : last;
    }();
    if (remote.path.back() == '/') {
        if (name.empty()) throw UsageError(remote.text + " is a folder: name the target file");
        remote = remote.withPath(remote.path + name);
    }

    int fd = -1;
    int64_t start = 0, size = 0;
    if (fromStdin) {
        fd = standardInputAsFile(start);
    } else {
        fd = ::open(args.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw UsageError("cannot read " + args.source + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw UsageError(args.source + " is not a file");
    }
    // What is left to send from start on: standard input of 1000 bytes standing at 200 has a size
    // of 800, and ranges are counted within those 800.
    size = static_cast<int64_t>(st.st_size) - start;
    std::shared_ptr<DAVRequestBodySource> body;
    int64_t lastByte = 0;
    if (range) {
        // An open range ends at the last byte there is: "900-" of 1000 bytes becomes 900 to 999.
        // Because last is included, 1000 is already too far, and an empty source refuses every
        // range.
        lastByte = range->last.value_or(size - 1);
        if (range->first >= size || lastByte >= size) {
            ::close(fd);
            throw UsageError("the range " + range->text() + " goes past the end of " + args.source + " (" +
                             std::to_string(size) + " bytes)");
        }
        // Both ends are included, hence the + 1: 900 to 999 is 100 bytes.
        body = std::make_shared<FilePartSource>(fd, start + range->first, lastByte - range->first + 1);
    } else if (fromStdin) {
        body = std::make_shared<FilePartSource>(fd, start, size);
    } else {
        ::close(fd);
        // A whole file is read through the library's own source, made from the path; the
        // descriptor opened above served only for the checks.
        auto file = KVX_DAVFileBodySource::sourceWithPath(args.source);
        if (!file) throw UsageError("cannot read " + args.source + ": " + std::strerror(errno));
        body = file;
    }

    client.prepare(remote);
    std::string condition = token ? submitLockToken(client, remote, *token, true).condition : "";
    // Builds a new request for each attempt over the one shared body. Remote and condition are
    // captured by reference, so after they change below the same lambda sends to the new target.
    auto upload = [&](bool expectContinue) {
        auto request = KVX_DAVRequest::requestWithSession(client.session(remote), KVX_DAVPUTMethod, remote.path);
        if (!request) throw UsageError("no request can be made for " + remote.text);
        request->setRequestBodySource(body);
        keepMultiStatus(*request);
        if (expectContinue) request->setHeader("Expect", "100-continue");
        // Takes the resolved last byte, as a range given as "A-" has none of its own.
        if (range) request->setHeader(KVX_DAVContentRangeHeader, range->contentRangeValue(lastByte));
        if (token) request->setHeader(KVX_DAVIfHeader, condition);
        client.run(request, ProgressKind::Upload);
        return request;
    };
    // A server that cannot wait for the body (417) gets it at once.
    auto send = [&] {
        // Measured on what is sent, not on the file: a 500-byte range of a huge file goes out
        // without the wait.
        const bool expectContinue = body->length() >= kExpectContinueFrom;
        auto sent = upload(expectContinue);
        // Only a 417 to a request that carried the expectation is tried again, and just once,
        // since the second attempt has no expectation to refuse.
        if (expectContinue && !sent->error() && sent->httpStatusCode() == 417) sent = upload(false);
        return sent;
    };
    auto request = send();
    // An existing folder named without its "/" takes the file in it, as cp and mv put one; the
    // servers refuse the PUT itself (Apache 409, rclone 404), before the body when it is large.
    const uint32_t refused = request->httpStatusCode();
    if ((refused == 403 || refused == 404 || refused == 405 || refused == 409) && !remote.path.ends_with('/') &&
        isCollection(client, remote)) {
        // Only standard input gets here without a name: a source ending in ".", ".." or "/" was
        // turned away above as unreadable or not a file.
        if (name.empty()) {
            Console::shared().error(remote.text + " is a folder: name the target file");
            return printFailureJson(client, *request, newDocument().set("url", requestURL(*request)), kExitRefused);
        }
        remote = remote.withPath(remote.path + "/" + name);
        // The condition was made for the folder's URL, so it is made anew for the file inside it
        // before sending.
        if (token) condition = submitLockToken(client, remote, *token, true).condition;
        request = send();
    }

    Json doc = newDocument().set("url", requestURL(*request)).set("status", answeredStatus(*request));
    const uint32_t status = request->httpStatusCode();
    // A 207 is a refusal that names the resources it failed on (Apache: a locked folder).
    if (request->error() || status < 200 || status >= 300 || status == 207)
        return reportFailureNamingMembers(client, *request, std::move(doc));
    // A 201 means the resource is new; another success, such as 204, leaves created false. For a
    // range, bytes is the length of the part.
    doc.set("bytes", body->length()).set("created", status == 201);
    return reportSuccess(client, std::move(doc));
}

}  // namespace

void addTransferCommands(CLI::App& dav, Commands& commands) {
    {
        // The options write into these fields when the command line is parsed, after this function
        // has returned. The copy of the pointer held by slot.run keeps them alive until the
        // command runs.
        auto args = std::make_shared<GetArguments>();
        CommandSlot& slot = addCommand(dav, commands, "get",
                                       "Download files, several at once; a target is only ever replaced by a complete download");
        CLI::App& app = *slot.app;
        app.add_option("URL", args->urls, "The files to download")->required();
        app.add_option("-o,--output", args->output,
                       "Save as FILE (one URL), into the folder DIR, or to standard output (-)")
            ->type_name("FILE|DIR");
        app.add_option("--parallel", args->parallel, "Downloads at once (default 4)")
            ->check(CLI::Range(1, 15))
            ->type_name("N");
        app.add_option("--range", args->range, "Only bytes A to B (both included; A- to the end)")->type_name("A-B");
        app.add_option("--if-modified-since", args->ifModifiedSince,
                       "Only when changed after DATE (an HTTP date or 2024-05-01T12:00:00Z)")
            ->type_name("DATE");
        app.add_flag("--no-sync", args->noSync,
                     "Do not wait for each file to reach the disk before putting it in place (much faster for "
                     "many small files; after a crash of the machine a new file may then be empty)");
        slot.run = [args](Client& client) { return runGet(client, *args); };
    }
    {
        auto args = std::make_shared<PutArguments>();
        CommandSlot& slot = addCommand(dav, commands, "put",
                                       "Upload a file, streamed, or standard input (-), kept in a temporary file first");
        CLI::App& app = *slot.app;
        app.add_option("FILE", args->source, "The file to upload, or - for standard input")->required();
        app.add_option("URL", args->url, "Where to put it (into a folder, named with its / or not, under the file's own name)")->required();
        app.add_option("--range", args->range, "Send bytes A to B of FILE into the same bytes of the resource (a server without partial "
                       "writes may replace the whole resource instead)")
            ->type_name("A-B");
        app.add_option("--lock-token", args->lockToken, "The token of a lock held on the resource")->type_name("TOKEN");
        slot.run = [args](Client& client) { return runPut(client, *args); };
    }
}
