// The stream's own side: checking and preparing the request, assembling the response head,
// holding received bytes, and turning what the transfer recorded into events. Nothing here
// talks to curl; HTTPStreamCurl.cpp does.
#include "platform/HTTPStream.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Data.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/HTTPStreamCurl.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/SystemFacts.h"

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<int64_t> decimalCount(std::string_view s) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
    return n;
}

// "HTTP/1.1 200 OK" → version and code; false when it is no status line.
bool parseStatusLine(std::string_view line, std::string& version, int& code) {
    if (!line.starts_with("HTTP/")) return false;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view v = line.substr(5, space - 5);  // "1.1", "1.0", "2"
    bool versionOK = (v.size() == 1 && std::isdigit(static_cast<unsigned char>(v[0]))) ||
                     (v.size() == 3 && std::isdigit(static_cast<unsigned char>(v[0])) && v[1] == '.' &&
                      std::isdigit(static_cast<unsigned char>(v[2])));
    std::string_view rest = line.substr(space + 1);
    if (!versionOK || rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return false;
    code = 0;
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
        code = code * 10 + (rest[i] - '0');
    }
    if (code < 100) return false;
    version = std::string(line.substr(0, space));
    return true;
}

// Method, scheme, host, port and path: what a log line may show of a request.
std::string requestSummary(const KVX_HTTPMessage& request) {
    const auto& url = request.url();
    if (!url) return request.method();
    std::string host = url->hostIsIPLiteral() ? "[" + url->host() + "]" : url->host();
    std::string port = url->port() ? KVX_format(":%d", url->port()) : std::string();
    return KVX_format("%@ %@://%@%@%@", request.method(), url->scheme(), host, port, url->rawPath().value_or("/"));
}

// Received body bytes not read yet, in blocks. Each byte is copied once, from curl's buffer
// into a block; take() copies it out again, piece() hands it over in place, as a KVX_Data
// that shares the block (what the engine gives its body readers, so a body byte is copied
// once in all). Blocks double from the smallest, which a small response takes, up to the
// buffer limit (at most kLargest): a reader that keeps up takes what came in one pass in one
// piece. A largest block freed by the stream and by whoever kept its pieces goes back to the
// stream's spares, so a steady transfer allocates only the pieces' small headers.
class ReceivedBytes {
public:
    size_t size() const { return size_; }

    // limit: what the blocks held may add up to, unless one append needs more.
    void append(const char* data, size_t length, size_t limit) {
        while (length > 0) {
            if (blocks_.empty() || blocks_.back().end == blocks_.back().block->capacity) addBlock(limit);
            Entry& tail = blocks_.back();
            size_t n = std::min(length, tail.block->capacity - tail.end);
            std::memcpy(tail.block->bytes.get() + tail.end, data, n);
            tail.end += n;
            size_ += n;
            data += n;
            length -= n;
        }
    }

    size_t take(uint8_t* out, size_t maxLength) {
        size_t given = 0;
        while (given < maxLength && size_ > 0) {
            Entry& head = blocks_.front();
            size_t n = std::min(maxLength - given, head.end - head.begin);
            std::memcpy(out + given, head.block->bytes.get() + head.begin, n);
            consume(n);
            given += n;
        }
        return given;
    }

    // Up to maxLength bytes in place, from the first block that holds any: fewer when that
    // block holds fewer. None when nothing is held.
    std::shared_ptr<const KVX_Data> piece(size_t maxLength) {
        if (size_ == 0 || maxLength == 0) return nullptr;
        Entry& head = blocks_.front();
        size_t n = std::min(maxLength, head.end - head.begin);
        auto piece = std::make_shared<Piece>(head.block, head.block->bytes.get() + head.begin, n);
        consume(n);
        return piece;
    }

    void release() {
        blocks_.clear();
        size_ = 0;
        lastCapacity_ = 0;
        if (spares_) {
            std::lock_guard guard(spares_->mutex);
            spares_->closed = true;
            spares_->blocks.clear();
        }
        spares_.reset();
    }

private:
    static constexpr size_t kSmallest = 16 * 1024;
    static constexpr size_t kLargest = 4 * 1024 * 1024;

    // One smallest block per thread: a block that size is no cheap allocation, and one response
    // after another would take and free one each. The slot and the flag are plain values, good
    // through the whole of the thread's exit, which may still close streams; the keeper frees
    // the block as the thread ends.
    struct ThreadSpare {
        static inline thread_local uint8_t* block = nullptr;
        static inline thread_local bool threadEnding = false;
        struct Keeper {
            ~Keeper() {
                delete[] std::exchange(block, nullptr);
                threadEnding = true;
            }
        };
        static void keep(std::unique_ptr<uint8_t[]> bytes) {
            if (block || threadEnding || !bytes) return;  // bytes are freed here
            static thread_local Keeper keeper;
            (void)keeper;
            block = bytes.release();
        }
        static std::unique_ptr<uint8_t[]> take() { return std::unique_ptr<uint8_t[]>(std::exchange(block, nullptr)); }
    };

    // The stream's largest blocks once free, a few. A block comes back in whatever thread
    // lets go of its last piece, hence the lock.
    struct Spares {
        std::mutex mutex;
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        size_t keep = 0;
        bool closed = false;  // the stream let go: blocks coming back are freed
    };

    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        std::shared_ptr<Spares> spares;  // where a largest block goes back to

        ~Block() {
            if (capacity == kSmallest) {
                ThreadSpare::keep(std::move(bytes));
            } else if (spares) {
                std::lock_guard guard(spares->mutex);
                if (!spares->closed && spares->blocks.size() < spares->keep) spares->blocks.push_back(std::move(bytes));
            }
        }
    };

    // What read hands out: bytes of a block, which stays alive while the piece does.
    class Piece final : public KVX_Data {
    public:
        Piece(std::shared_ptr<Block> block, const uint8_t* bytes, size_t length)
            : block_(std::move(block)), bytes_(bytes), length_(length) {}
        const uint8_t* bytes() const override { return bytes_; }
        size_t length() const override { return length_; }
        std::string className() const override { return "KVX_Data"; }

    private:
        std::shared_ptr<Block> block_;
        const uint8_t* bytes_;
        size_t length_;
    };

    struct Entry {
        std::shared_ptr<Block> block;
        size_t begin = 0, end = 0;  // the bytes not read yet
    };

    // A block that is read to its end goes; the last one stays while it has room.
    void consume(size_t n) {
        Entry& head = blocks_.front();
        head.begin += n;
        size_ -= n;
        if (head.begin == head.end && (blocks_.size() > 1 || head.end == head.block->capacity)) blocks_.pop_front();
    }

    void addBlock(size_t limit) {
        // Doubling while a body ramps up, so that a small one takes one small block; never
        // much more than the limit.
        const size_t largest = std::min(kLargest, std::max(limit, kSmallest));
        size_t capacity = std::min(std::max(2 * lastCapacity_, kSmallest), largest);
        lastCapacity_ = capacity;
        auto block = std::make_shared<Block>();
        block->capacity = capacity;
        if (capacity == kSmallest) {
            block->bytes = ThreadSpare::take();
        } else if (capacity == largest) {
            // Two: the one being filled while the reader is done with the last.
            if (!spares_) {
                spares_ = std::make_shared<Spares>();
                spares_->keep = 2;
            }
            block->spares = spares_;
            std::lock_guard guard(spares_->mutex);
            if (!spares_->blocks.empty()) {
                block->bytes = std::move(spares_->blocks.back());
                spares_->blocks.pop_back();
            }
        }
        if (!block->bytes) block->bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        blocks_.push_back({std::move(block), 0, 0});
    }

    std::deque<Entry> blocks_;
    size_t size_ = 0;
    size_t lastCapacity_ = 0;
    std::shared_ptr<Spares> spares_;
};

}  // namespace

// ---- The head parser

KVX__HTTPHeadParser::Line KVX__HTTPHeadParser::feed(std::string_view line) {
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (complete_) {
        // The trailer section of a chunked body, ended by a blank line.
        if (!line.empty() && line.find(':') == std::string_view::npos) return Line::Bad;
        return Line::Trailer;
    }
    if (!building_) {
        if (!parseStatusLine(line, version_, code_)) return Line::Bad;
        statusLine_ = std::string(line);
        fields_.clear();
        fields_.reserve(16);  // a usual head's fields in one allocation, not five growing ones
        building_ = true;
        return Line::Field;
    }
    if (line.empty()) {
        building_ = false;
        if (code_ < 200 && code_ != 101) return Line::Interim;  // 100 Continue, 103 Early Hints
        head_ = KVX_HTTPMessage::responseWithStatus(code_, statusLine_, version_);
        head_->addHeaderFields(std::exchange(fields_, {}));  // the parsed fields, not copies
        complete_ = true;
        return Line::Final;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation: one space stands for the fold.
        if (fields_.empty()) return Line::Bad;
        std::string_view more = trimmed(line);
        std::string& value = fields_.back().second;
        if (!more.empty() && !value.empty()) value += ' ';
        value.append(more);
        return Line::Field;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Line::Bad;
    std::string_view name = trimmed(line.substr(0, colon));
    if (!KVX_isHTTPToken(name)) return Line::Bad;
    fields_.emplace_back(std::string(name), std::string(trimmed(line.substr(colon + 1))));
    return Line::Field;
}

void KVX__HTTPHeadParser::reset() {
    head_.reset();
    complete_ = building_ = false;
    fields_.clear();
}

// ---- The request's check

std::optional<std::string> KVX__HTTPRequestProblem(const KVX_HTTPMessage& request, bool hasBodyStream) {
    if (!request.isRequest() || !request.url()) return std::string("not a request message");
    if (!KVX_isHTTPToken(request.method())) return std::string("the method is not an HTTP token");
    for (const auto& [name, value] : request.allHeaderFields()) {
        // The name itself is not quoted: it could hold the very characters that break a line.
        if (!KVX_isHTTPToken(name)) return std::string("a header field name is not an HTTP token");
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return KVX_format("header field \"%@\" holds CR, LF or NUL", name);
        if (hasBodyStream && KVX_headerNameEquals(name, "Content-Length") && !decimalCount(value))
            return std::string("Content-Length is not a decimal byte count");
    }
    return std::nullopt;
}

// ---- The stream

struct KVX_HTTPStream::Impl final : KVX__HTTPTransferDelegate, std::enable_shared_from_this<KVX_HTTPStream::Impl> {
    enum class State { Created, Open, Ended, Failed, Closed };

    std::weak_ptr<KVX_HTTPStream> outer;
    std::shared_ptr<KVX_HTTPMessage> request;
    std::shared_ptr<KVX_HTTPBodyStream> body;
    bool persistent = true;
    std::optional<KVX_Dictionary> proxies;
    std::optional<std::string> caFile;
    size_t bufferLimit = kDefaultBufferLimit;
    std::shared_ptr<EventHandler> handler;  // copied for each call: a handler may replace itself
    BodySink sink;

    // The schedule: the stream is used by this loop's thread while it is set.
    std::shared_ptr<KVX_RunLoop> loop;
    std::string mode;
    std::shared_ptr<KVX__HTTPScheduler> scheduler;
    std::thread::id ownerThread;

    State state = State::Created;
    std::unique_ptr<KVX__HTTPTransfer> transfer;
    bool started = false;
    bool bodyOpened = false, bodyAtEOF = false;
    uint64_t bodyBytesGiven = 0;

    KVX__HTTPHeadParser parser;
    std::shared_ptr<KVX_HTTPMessage> head, tunnelHead;
    bool connected = false;
    ReceivedBytes received;
    KVX_StreamError error;
    std::string errorText;  // curl's words for the failure
    bool openReported = false, bytesSignal = false, lastReported = false;
    bool delivering = false;  // in transferDeliverEvents, which goes on to the end once the bytes are read

    size_t buffered() const { return received.size(); }

    // Whether nextEvent would have something to hand over (it changes nothing itself).
    bool hasPendingEvent() const {
        if (connected && !openReported) return true;
        if (lastReported) return false;
        return (head && buffered() > 0) || state == State::Ended || state == State::Failed;
    }

    void assertOwner() const {
#ifndef NDEBUG
        if (scheduler) KVX_ASSERT(std::this_thread::get_id() == ownerThread);
#endif
    }

    void requestDelivery() {
        if (scheduler) KVX__HTTPSchedulerRequestDelivery(*scheduler, weak_from_this());
    }

    bool failOpen(KVX_StreamError e) {
        state = State::Failed;
        error = e;
        lastReported = true;  // open() answered false: no event follows
        return false;
    }

    bool open();
    void close();
    void schedule(const std::shared_ptr<KVX_RunLoop>& runLoop, const std::string& runMode);
    void unschedule(const std::shared_ptr<KVX_RunLoop>& runLoop, const std::string& runMode);
    ssize_t read(uint8_t* out, size_t maxLength);
    ssize_t readData(size_t maxLength, std::shared_ptr<const KVX_Data>& data);
    ssize_t afterRead(size_t n);  // what a read of n bytes sets going, and its answer
    std::optional<KVX_HTTPStreamEvent> nextEvent(bool& bytesDelivered);

    // -- What the transfer records (inside curl)

    void transferConnected() override {
        // Whatever came before belonged to a proxy's CONNECT or an attempt curl gave up on.
        connected = true;
        parser.reset();
        tunnelHead.reset();
    }

    HeaderVerdict transferHeaderLine(std::string_view line) override {
        switch (parser.feed(line)) {
        case KVX__HTTPHeadParser::Line::Bad:
            return HeaderVerdict::Refuse;
        case KVX__HTTPHeadParser::Line::Trailer:
            return HeaderVerdict::TakeTrailer;
        case KVX__HTTPHeadParser::Line::Final:
            if (!connected) {
                // The proxy's answer to CONNECT: the tunnel's, not the response's.
                tunnelHead = parser.head();
                parser.reset();
            } else {
                head = parser.head();
                head->setURL(request->url());
            }
            return HeaderVerdict::Take;
        default:
            return HeaderVerdict::Take;
        }
    }

    // The sink owns the body from its first byte: bytes still held when it refuses are nobody's,
    // and left held they would keep the stream from telling its failure.
    ReceiveVerdict refusedBySink() {
        received.release();
        return ReceiveVerdict::Refuse;
    }

    ReceiveVerdict transferReceived(const char* data, size_t length) override {
        if (!head) return ReceiveVerdict::Take;  // curl hands over body bytes only after the head
        if (sink) {
            // Both copies: the sink's code may let go of the stream, and of the sink.
            auto self = shared_from_this();
            BodySink take = sink;
            // Bytes held from before the sink go to it first, in place, so it takes every byte
            // in order.
            while (buffered() > 0) {
                auto piece = received.piece(buffered());
                if (!take(piece->bytes(), piece->length())) return refusedBySink();
            }
            return take(reinterpret_cast<const uint8_t*>(data), length) ? ReceiveVerdict::Take : refusedBySink();
        }
        if (buffered() > 0 && buffered() + length > bufferLimit) return ReceiveVerdict::Pause;
        received.append(data, length, bufferLimit);
        bytesSignal = true;
        return ReceiveVerdict::Take;
    }

    ssize_t transferPullBody(char* out, size_t length) override {
        auto self = shared_from_this();  // the body stream's code may let go of the stream
        if (!body || bodyAtEOF) return 0;
        if (!body->canRead()) return kPullPause;
        bool atEOF = false;
        ssize_t n = body->read(reinterpret_cast<uint8_t*>(out), length, atEOF);
        if (n < 0 || static_cast<size_t>(n) > length) return kPullFailed;
        bodyAtEOF = atEOF;
        if (n == 0 && !atEOF) return kPullPause;
        bodyBytesGiven += static_cast<uint64_t>(n);
        return n;
    }

    bool transferRewindBody() override {
        auto self = shared_from_this();
        if (bodyBytesGiven > 0) {
            if (!body || !body->rewind()) return false;
        }
        bodyBytesGiven = 0;
        bodyAtEOF = false;
        return true;
    }

    // -- After curl returned

    void transferEnded(KVX_StreamError result, const std::string& curlMessage) override {
        if (state != State::Open) return;
        if (result == KVX_StreamError{}) {
            if (head) {
                state = State::Ended;
                return;
            }
            result = {KVX_StreamErrorDomainHTTP, KVX_StreamErrorUnparsableResponse};
        } else if (!connected && tunnelHead && tunnelHead->statusCode() == 407) {
            // The proxy asks for credentials before it opens the tunnel: its answer is the
            // response, so that the caller can answer the challenge as it would any other. A
            // refusal of another kind (403, 405, 502) fails the exchange in curl's words
            // ("CONNECT tunnel failed, response 405"): the server was never reached, and the
            // answer's body, which curl keeps, is not delivered.
            head = tunnelHead;
            head->setURL(request->url());
            connected = true;
            state = State::Ended;
            return;
        }
        state = State::Failed;
        error = result;
        errorText = curlMessage;
        KVX_Log("KVX_HTTPStream: %@ failed (%d, %d): %@", requestSummary(*request), result.domain, result.code,
                curlMessage);
    }

    void transferDeliverEvents() override {
        auto self = shared_from_this();
        auto stream = outer.lock();
        if (!stream) return;
        bool bytesDelivered = false;
        bool outerDelivering = std::exchange(delivering, true);
        while (scheduler && state != State::Closed) {
            std::optional<KVX_HTTPStreamEvent> event = nextEvent(bytesDelivered);
            if (!event) break;
            if (auto h = handler) (*h)(*stream, *event);
        }
        delivering = outerDelivering;
    }
};

// At most one HasBytesAvailable per delivery: a reader that leaves bytes is called again at
// the loop's next pass, so that other sources get their turn in between.
std::optional<KVX_HTTPStreamEvent> KVX_HTTPStream::Impl::nextEvent(bool& bytesDelivered) {
    if (connected && !openReported) {
        openReported = true;
        return KVX_HTTPStreamEvent::OpenCompleted;
    }
    if (lastReported) return std::nullopt;
    if (head && buffered() > 0) {
        if (!bytesSignal || bytesDelivered) return std::nullopt;
        bytesSignal = false;
        bytesDelivered = true;
        return KVX_HTTPStreamEvent::HasBytesAvailable;
    }
    if (state == State::Ended) {
        lastReported = true;
        return KVX_HTTPStreamEvent::EndEncountered;
    }
    if (state == State::Failed) {
        lastReported = true;
        return KVX_HTTPStreamEvent::ErrorOccurred;
    }
    return std::nullopt;
}

bool KVX_HTTPStream::Impl::open() {
    assertOwner();
    if (state != State::Created) return false;
    if (auto problem = KVX__HTTPRequestProblem(*request, body != nullptr)) {
        KVX_Log("KVX_HTTPStream: %@ not sent: %@", requestSummary(*request), *problem);
        return failOpen({KVX_StreamErrorDomainCurl, KVX__kCurlRefusedRequest});
    }
    KVX__HTTPTransferRequest r;
    r.url = request->url()->absoluteString();
    r.method = request->method();
    r.persistent = persistent;
    r.hasBody = body != nullptr;
    bool hasExpect = false, hasAccept = false;
    for (const auto& [name, value] : request->allHeaderFields()) {
        hasExpect = hasExpect || KVX_headerNameEquals(name, "Expect");
        hasAccept = hasAccept || KVX_headerNameEquals(name, "Accept");
        if (body && KVX_headerNameEquals(name, "Content-Length")) {
            r.bodyLength = decimalCount(value);  // curl writes the field from it
            continue;
        }
        // curl drops a field written "Name:"; "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        (KVX_headerNameEquals(name, "Proxy-Authorization") ? r.proxyHeaderLines : r.headerLines)
            .push_back(std::move(line));
    }
    // curl would add these of its own (Expect only to a request with a body); the request
    // carries what the message says and no more.
    if (!hasExpect && body) r.headerLines.emplace_back("Expect:");
    if (!hasAccept) r.headerLines.emplace_back("Accept:");
    if (proxies) {
        if (auto route = KVX_proxyRouteForURL(*proxies, *request->url())) {
            r.proxyURL = route->url;
            // https goes through an HTTP proxy in a CONNECT tunnel; a SOCKS proxy relays anyway.
            bool httpProxy = r.proxyURL.starts_with("http://") || r.proxyURL.starts_with("https://");
            r.tunnel = httpProxy && request->url()->scheme() == "https";
        }
    }
    // CA files matter only where TLS is spoken: to an https server or an https proxy.
    if (request->url()->scheme() == "https" || r.proxyURL.starts_with("https://")) {
        if (caFile && !caFile->empty()) r.caFiles.push_back(*caFile);
        if (auto file = KVX_processEnvironmentVariable("SSL_CERT_FILE"); file && !file->empty())
            r.caFiles.push_back(*file);
    }

    if (body) {
        bool opened = false;
        try {
            opened = body->open();
        } catch (const std::exception& e) {
            KVX_Log("KVX_HTTPStream: %@ raised in open: %@", body, KVX_exceptionDescription(e));
        }
        if (!opened) {
            KVX_Log("KVX_HTTPStream: %@ not sent: its body stream did not open", requestSummary(*request));
            return failOpen({KVX_StreamErrorDomainCurl, KVX__kCurlBodyFailed});
        }
        bodyOpened = true;
    }
    KVX_StreamError refused;
    transfer = KVX__HTTPTransfer::transferWithRequest(r, *this, refused);
    if (!transfer) return failOpen(refused);
    state = State::Open;
    if (scheduler) {
        started = true;
        transfer->start(scheduler, weak_from_this());
    }
    return true;
}

void KVX_HTTPStream::Impl::close() {
    if (state == State::Closed) return;
    assertOwner();
    transfer.reset();  // stops a running transfer: curl closes its connection
    state = State::Closed;
    if (bodyOpened) {
        bodyOpened = false;
        try {
            body->close();
        } catch (const std::exception& e) {
            KVX_Log("KVX_HTTPStream: %@ raised in close: %@", body, KVX_exceptionDescription(e));
        }
    }
    handler.reset();
    sink = nullptr;
    scheduler.reset();
    loop.reset();
    mode.clear();
    received.release();
}

void KVX_HTTPStream::Impl::schedule(const std::shared_ptr<KVX_RunLoop>& runLoop, const std::string& runMode) {
    if (!runLoop || state == State::Closed) return;
    // Sources join a loop only from its own thread.
    KVX_ASSERT(runLoop == KVX_RunLoop::currentRunLoop());
    if (scheduler) {
        KVX_ASSERT(loop == runLoop && mode == runMode);  // one loop and mode at a time
        return;
    }
    loop = runLoop;
    mode = runMode;
    ownerThread = std::this_thread::get_id();
    scheduler = KVX__HTTPSchedulerForRunLoop(loop, mode);
    if (state == State::Open && !started) {
        started = true;
        transfer->start(scheduler, weak_from_this());
    }
    if (hasPendingEvent()) requestDelivery();  // whatever was held while unscheduled
}

void KVX_HTTPStream::Impl::unschedule(const std::shared_ptr<KVX_RunLoop>& runLoop, const std::string& runMode) {
    if (!scheduler || runLoop != loop || runMode != mode) return;
    assertOwner();
    if (transfer && transfer->isRunning()) {
        transfer->stop();
        if (state == State::Open) {
            state = State::Failed;
            error = {KVX_StreamErrorDomainCurl, KVX__kCurlAbandoned};
        }
    }
    scheduler.reset();
    loop.reset();
    mode.clear();
    ownerThread = {};
}

ssize_t KVX_HTTPStream::Impl::read(uint8_t* out, size_t maxLength) {
    assertOwner();
    if (state == State::Created || state == State::Closed) return -1;
    return afterRead(received.take(out, maxLength));
}

ssize_t KVX_HTTPStream::Impl::readData(size_t maxLength, std::shared_ptr<const KVX_Data>& data) {
    assertOwner();
    data.reset();
    if (state == State::Created || state == State::Closed) return -1;
    data = received.piece(maxLength);
    return afterRead(data ? data->length() : 0);
}

ssize_t KVX_HTTPStream::Impl::afterRead(size_t n) {
    if (n > 0) {
        if (buffered() > 0) bytesSignal = true;
        // Bytes left wait for the next pass; the end after the last byte comes now when a
        // delivery is running (it goes on to the end), else at the next pass.
        bool ended = state == State::Ended || state == State::Failed;
        if (buffered() > 0 || (ended && !delivering)) requestDelivery();
    }
    // Receiving resumes once the reader has drained most of the buffer, not as soon as a
    // network read fits again: each pause and resume costs curl a copy of the bytes it holds
    // back, and the loop a watcher change.
    if (transfer && buffered() <= bufferLimit / 4) transfer->resumeReceiving();
    if (n == 0 && state == State::Failed) return -1;
    return static_cast<ssize_t>(n);
}

// ---- KVX_HTTPStream

std::shared_ptr<KVX_HTTPStream> KVX_HTTPStream::streamWithRequest(std::shared_ptr<KVX_HTTPMessage> request,
                                                                std::shared_ptr<KVX_HTTPBodyStream> body) {
    if (!request || !request->isRequest() || !request->url()) return nullptr;
    const std::string& scheme = request->url()->scheme();
    if (scheme != "http" && scheme != "https") return nullptr;
    std::shared_ptr<KVX_HTTPStream> stream(new KVX_HTTPStream());
    stream->impl_ = std::make_shared<Impl>();
    stream->impl_->outer = stream;
    stream->impl_->request = std::move(request);
    stream->impl_->body = std::move(body);
    return stream;
}

KVX_HTTPStream::~KVX_HTTPStream() {
    if (impl_) impl_->close();
}

void KVX_HTTPStream::setPersistentConnection(bool persistent) { impl_->persistent = persistent; }
void KVX_HTTPStream::setProxySettings(std::optional<KVX_Dictionary> settings) { impl_->proxies = std::move(settings); }
void KVX_HTTPStream::setCAFile(std::optional<std::string> path) { impl_->caFile = std::move(path); }
void KVX_HTTPStream::setBufferLimit(size_t bytes) { impl_->bufferLimit = std::max<size_t>(bytes, 1); }

void KVX_HTTPStream::setEventHandler(EventHandler handler) {
    impl_->assertOwner();
    impl_->handler = handler ? std::make_shared<EventHandler>(std::move(handler)) : nullptr;
}

void KVX_HTTPStream::setBodySink(BodySink sink) {
    impl_->assertOwner();
    if (impl_->state == Impl::State::Closed) return;
    impl_->sink = std::move(sink);
    // A receiving paused for a full buffer goes on: the sink takes the held bytes first.
    if (impl_->sink && impl_->transfer) impl_->transfer->resumeReceiving();
}

void KVX_HTTPStream::scheduleInRunLoop(const std::shared_ptr<KVX_RunLoop>& loop, const std::string& mode) {
    impl_->schedule(loop, mode);
}

void KVX_HTTPStream::unscheduleFromRunLoop(const std::shared_ptr<KVX_RunLoop>& loop, const std::string& mode) {
    impl_->unschedule(loop, mode);
}

bool KVX_HTTPStream::open() { return impl_->open(); }
ssize_t KVX_HTTPStream::read(uint8_t* buffer, size_t maxLength) { return impl_->read(buffer, maxLength); }
ssize_t KVX_HTTPStream::readData(size_t maxLength, std::shared_ptr<const KVX_Data>& data) {
    return impl_->readData(maxLength, data);
}

bool KVX_HTTPStream::hasBytesAvailable() const {
    impl_->assertOwner();
    return impl_->head && impl_->buffered() > 0;
}

size_t KVX_HTTPStream::bufferedByteCount() const {
    impl_->assertOwner();
    return impl_->buffered();
}

void KVX_HTTPStream::close() { impl_->close(); }

void KVX_HTTPStream::resumeBodyStream() {
    impl_->assertOwner();
    if (impl_->transfer) impl_->transfer->resumeSending();
}

std::shared_ptr<KVX_HTTPMessage> KVX_HTTPStream::responseHeader() const {
    impl_->assertOwner();
    return impl_->head;
}

KVX_StreamError KVX_HTTPStream::error() const {
    impl_->assertOwner();
    return impl_->error;
}

std::string KVX_HTTPStream::errorDescription() const {
    impl_->assertOwner();
    return impl_->error == KVX_StreamError{} ? std::string() : impl_->errorText;
}

std::string KVX_HTTPStream::description() const {
    return KVX_format("<%@: %p>{%@}", className(), this, requestSummary(*impl_->request));
}
