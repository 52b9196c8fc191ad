// bench_http_client's calls over the HTTP stream service: each GET or PUT is one
// KVX_HTTPStream scheduled on the calling thread's run loop; the pooled GETs are up to
// maxAtOnce streams open at once on that one loop. Connections are the process-wide ones
// the stream service keeps, so one GET after another reuses the same connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "platform/Format.h"
#include "platform/HTTPMessage.h"
#include "platform/HTTPStream.h"
#include "platform/RunLoop.h"
#include "platform/URL.h"

namespace kvxhttpbench {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kMode = "kvxhttpbench";
constexpr size_t kReadSize = KVX_HTTPStream::kDefaultBufferLimit;

// Bytes made up as they are asked for: a repeating 1 MiB block, copied out piece by piece.
class GeneratedBody : public KVX_HTTPBodyStream {
public:
    explicit GeneratedBody(uint64_t size) : size_(size), block_(1 << 20) {
        for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>('a' + (i * 7 + i / 251) % 26);
    }
    bool open() override { return true; }
    bool canRead() override { return true; }
    ssize_t read(uint8_t* buffer, size_t length, bool& atEOF) override {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset_));
        for (size_t done = 0; done < n;) {
            size_t at = static_cast<size_t>((offset_ + done) % block_.size());
            size_t piece = std::min(n - done, block_.size() - at);
            std::memcpy(buffer + done, block_.data() + at, piece);
            done += piece;
        }
        offset_ += n;
        atEOF = offset_ == size_;
        return static_cast<ssize_t>(n);
    }
    bool rewind() override {
        offset_ = 0;
        return true;
    }
    std::string description() const override { return KVX_format("generated body of %@ bytes", size_); }

private:
    uint64_t size_;
    uint64_t offset_ = 0;
    std::vector<uint8_t> block_;
};

// A file's bytes, read with read(2) as they are asked for.
class FileBody : public KVX_HTTPBodyStream {
public:
    explicit FileBody(std::string path) : path_(std::move(path)) {}
    ~FileBody() override { close(); }
    bool open() override {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    bool canRead() override { return true; }
    ssize_t read(uint8_t* buffer, size_t length, bool& atEOF) override {
        ssize_t n;
        do n = ::read(fd_, buffer, length);
        while (n < 0 && errno == EINTR);
        atEOF = n == 0;
        return n;
    }
    bool rewind() override { return ::lseek(fd_, 0, SEEK_SET) == 0; }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string description() const override { return "file body " + path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// One request on its way: the stream, what came back, whether it ended.
struct Exchange {
    std::shared_ptr<KVX_HTTPStream> stream;
    uint64_t bytes = 0;
    bool ended = false;
};

// Runs the loop until done() or the deadline; false at the deadline or when nothing is left
// to wait on before done().
bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    auto loop = KVX_RunLoop::currentRunLoop();
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        if (loop->runInMode(kMode, 1.0, true) == KVX_RunLoopResult::Finished) return done();
    }
    return true;
}

Clock::time_point deadline() {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDeadlineSeconds));
}

// Opens a stream for the request on the calling thread's loop; its body bytes are read into
// scratch and dropped. The exchange is marked ended at its end or failure.
bool start(Exchange& x, const std::string& method, const std::string& url, std::shared_ptr<KVX_HTTPBodyStream> body,
           std::optional<uint64_t> bodyLength, std::vector<uint8_t>& scratch, Outcome& out) {
    auto message = KVX_HTTPMessage::requestWithMethod(method, KVX_URL::URLWithString(url));
    if (!message) {
        out = {false, 0, 0, "not a request URL: " + url};
        return false;
    }
    if (bodyLength) message->setHeaderField("Content-Length", std::to_string(*bodyLength));
    x.stream = KVX_HTTPStream::streamWithRequest(message, std::move(body));
    if (!x.stream) {
        out = {false, 0, 0, "no stream for " + url};
        return false;
    }
    Exchange* self = &x;
    x.stream->setEventHandler([self, &scratch](KVX_HTTPStream& s, KVX_HTTPStreamEvent event) {
        switch (event) {
        case KVX_HTTPStreamEvent::OpenCompleted:
            break;
        case KVX_HTTPStreamEvent::HasBytesAvailable:
            for (ssize_t n; (n = s.read(scratch.data(), scratch.size())) > 0;) self->bytes += static_cast<uint64_t>(n);
            break;
        case KVX_HTTPStreamEvent::EndEncountered:
        case KVX_HTTPStreamEvent::ErrorOccurred:
            self->ended = true;
            break;
        }
    });
    x.stream->scheduleInRunLoop(KVX_RunLoop::currentRunLoop(), kMode);
    if (!x.stream->open()) {
        auto e = x.stream->error();
        out = {false, 0, 0, KVX_format("open refused for %@: error (%d, %d)", url, e.domain, e.code)};
        x.stream->close();
        return false;
    }
    return true;
}

// Judges an ended exchange against the statuses wanted, adds it to out and closes it.
void finish(Exchange& x, std::initializer_list<int> wanted, Outcome& out) {
    auto head = x.stream->responseHeader();
    auto e = x.stream->error();
    int status = head ? head->statusCode() : 0;
    std::string what = x.stream->description();
    x.stream->close();
    x.stream.reset();
    if (e.domain != 0 || std::find(wanted.begin(), wanted.end(), status) == wanted.end()) {
        if (out.ok) out.error = KVX_format("%@: status %d, error (%d, %d)", what, status, e.domain, e.code);
        out.ok = false;
        return;
    }
    ++out.responses;
}

Outcome oneExchange(const std::string& method, const std::string& url, std::shared_ptr<KVX_HTTPBodyStream> body,
                    std::optional<uint64_t> bodyLength, std::initializer_list<int> wanted) {
    Outcome out;
    std::vector<uint8_t> scratch(kReadSize);
    Exchange x;
    if (!start(x, method, url, std::move(body), bodyLength, scratch, out)) return out;
    if (!runUntil([&] { return x.ended; }, deadline())) {
        x.stream->close();
        return {false, 0, 0, "no end before the deadline: " + url};
    }
    finish(x, wanted, out);
    out.bodyBytes = bodyLength ? *bodyLength : x.bytes;
    return out;
}

}  // namespace

const char* clientLayer() { return "HTTPStream"; }

Outcome getDiscarding(const std::string& url) { return oneExchange("GET", url, nullptr, std::nullopt, {200}); }

Outcome putGenerated(const std::string& url, uint64_t size) {
    return oneExchange("PUT", url, std::make_shared<GeneratedBody>(size), size, {201, 204});
}

Outcome putFile(const std::string& url, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {false, 0, 0, "cannot stat " + path + ": " + std::strerror(errno)};
    return oneExchange("PUT", url, std::make_shared<FileBody>(path), static_cast<uint64_t>(st.st_size), {201, 204});
}

Outcome sequentialGets(const std::vector<std::string>& urls) {
    Outcome out;
    std::vector<uint8_t> scratch(kReadSize);
    auto limit = deadline();
    for (const auto& url : urls) {
        Exchange x;
        if (!start(x, "GET", url, nullptr, std::nullopt, scratch, out)) return out;
        if (!runUntil([&] { return x.ended; }, limit)) {
            x.stream->close();
            return {false, out.responses, out.bodyBytes, "no end before the deadline: " + url};
        }
        out.bodyBytes += x.bytes;
        finish(x, {200}, out);
        if (!out.ok) return out;
    }
    return out;
}

Outcome pooledGets(const std::vector<std::string>& urls, size_t maxAtOnce) {
    Outcome out;
    std::vector<uint8_t> scratch(kReadSize);
    // Exchanges live in a deque, so the handlers' pointers to them stay valid as more start.
    std::deque<Exchange> exchanges;
    std::vector<Exchange*> running;
    size_t next = 0;
    auto limit = deadline();
    auto fill = [&] {
        while (out.ok && next < urls.size() && running.size() < std::max<size_t>(maxAtOnce, 1)) {
            Exchange& x = exchanges.emplace_back();
            if (!start(x, "GET", urls[next++], nullptr, std::nullopt, scratch, out)) return;
            running.push_back(&x);
        }
    };
    // Ended exchanges are closed here, outside their handlers, and replaced by new ones.
    auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            if (!(*it)->ended) {
                ++it;
                continue;
            }
            out.bodyBytes += (*it)->bytes;
            finish(**it, {200}, out);
            it = running.erase(it);
        }
        fill();
        return running.empty();
    };
    fill();
    if (!runUntil(reap, limit)) {
        for (Exchange* x : running) x->stream->close();
        return {false, out.responses, out.bodyBytes, "no end before the deadline"};
    }
    return out;
}

}  // namespace kvxhttpbench
