// bench_qz_client MODE [OPTIONS] URL...: "ours" in the member-layer benchmarks. One process does
// one mode's work, prints "responses=N bytes=B" and exits 0, or prints the first failure to
// standard error and exits 1. run_qz_bench.py times the whole process from outside.
//
//   pool-transactions [--max N] URL...   one asynchronous transaction per GET, all queued at once,
//                                        at most N (default 15) running; the outcomes are told to
//                                        a delegate in this thread, through its run loop
//   download URL                         a synchronous transaction of the online-disk GET: the
//                                        body goes to a temporary file, handed out mapped
//
// An argument @FILE stands for the URLs in FILE, one a line. The bare requests the transactions
// are measured against are bench_http_client's pool-gets: the same requests without transactions.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../URLArguments.h"
#include "async/AYOperation.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/RunLoop.h"
#include "platform/URL.h"
#include "platform/URLUtilities.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZTransaction.h"

namespace {

constexpr double kDeadlineSeconds = 110;

int usage() {
    std::fprintf(stderr, "usage: bench_qz_client pool-transactions [--max N] URL... | download URL   (@FILE: URLs one a line)\n");
    return 2;
}

std::shared_ptr<KVX_DAVSession> sessionFor(const std::string& url) {
    auto parsed = KVX_URLWithDirtyString(url);
    return parsed ? KVX_DAVSession::sessionWithURL(parsed) : nullptr;
}

std::string uriOf(const std::string& url) {
    auto parsed = KVX_URL::URLWithString(url);
    return parsed ? KVX_uri(*parsed).value_or("/") : "/";
}

// Counts and drops the body, as bench_http_client's readers do.
class DiscardingReader : public DAVResponseBodyReader {
public:
    bool request(KVX_DAVRequest&, int32_t) override { return true; }
    void request(KVX_DAVRequest&, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (chunk) bytes += chunk->length();
    }
    bool usesChunksInPassing() const override { return true; }
    std::atomic<uint64_t> bytes{0};
};

class CountingDelegate : public KVX_QZTransactionDelegate {
public:
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>&) override { ++succeeded; }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override {
        if (failures++ == 0) firstFailure = t->description();
    }
    size_t succeeded = 0, failures = 0;  // told in this thread only
    std::string firstFailure;
};

int poolTransactions(const std::vector<std::string>& urls, size_t maxAtOnce) {
    KVX_AYOperation::initialize();
    KVX_DAVSession::setMaxWorkerThreadsPerSession(static_cast<uint32_t>(std::max<size_t>(maxAtOnce, 1)));
    auto session = sessionFor(urls.front());
    if (!session) return std::fprintf(stderr, "no session for %s\n", urls.front().c_str()), 1;
    auto reader = std::make_shared<DiscardingReader>();
    auto delegate = std::make_shared<CountingDelegate>();
    std::vector<std::shared_ptr<KVX_QZTransaction>> transactions;
    transactions.reserve(urls.size());
    for (const auto& url : urls) {
        auto request = KVX_DAVRequest::requestWithSession(session, KVX_DAVGETMethod, uriOf(url));
        if (!request) return std::fprintf(stderr, "no request for %s\n", url.c_str()), 1;
        request->addResponseBodyReader(reader);
        transactions.push_back(KVX_QZTransaction::_transactionWithRequest(request, false, delegate));
    }
    for (const auto& t : transactions) t->_dispatch();
    transactions.clear();  // the tracker keeps them until their outcome is told
    auto loop = KVX_RunLoop::currentRunLoop();
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kDeadlineSeconds);
    while (delegate->succeeded + delegate->failures < urls.size()) {
        if (std::chrono::steady_clock::now() > end) return std::fprintf(stderr, "the transactions did not all end\n"), 1;
        loop->runInMode(KVX_DefaultRunLoopMode, 1.0, true);
    }
    if (delegate->failures)
        return std::fprintf(stderr, "%zu failed, first: %s\n", delegate->failures, delegate->firstFailure.c_str()), 1;
    std::printf("responses=%zu bytes=%llu\n", delegate->succeeded, static_cast<unsigned long long>(reader->bytes.load()));
    return 0;
}

int download(const std::string& url) {
    auto session = sessionFor(url);
    if (!session) return std::fprintf(stderr, "no session for %s\n", url.c_str()), 1;
    auto request = KVX_QZDAVGet::getRequestWithSession(session, KVX_stringByURLUnquoting(uriOf(url)), std::nullopt,
                                                       false, 0, 0);
    auto t = KVX_QZTransaction::_transactionWithRequest(request, true);
    t->_setRawDataAccess(true);
    t->_setResultRequired(true);
    t->_dispatch();
    auto data = t->resultData();
    if (t->transactionState() != kQZTransactionStateSucceeded || !data)
        return std::fprintf(stderr, "download failed: %s\n", t->description().c_str()), 1;
    // Its first and last bytes, so the mapping is really there to read. Not every page: the
    // kernel maps 64 KiB around each touched page, which would count the file in the RSS.
    volatile uint8_t sink = 0;
    if (data->length()) sink = data->bytes()[0] + data->bytes()[data->length() - 1];
    std::printf("responses=1 bytes=%zu\n", data->length());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    size_t maxAtOnce = 15;
    std::vector<std::string> urls;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--max" && i + 1 < argc) {
            maxAtOnce = std::strtoul(argv[++i], nullptr, 10);
        } else if (!addURLs(arg, urls)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i] + 1);
            return 2;
        }
    }
    if (urls.empty()) return usage();
    if (mode == "pool-transactions") return poolTransactions(urls, maxAtOnce);
    if (mode == "download" && urls.size() == 1) return download(urls.front());
    return usage();
}
