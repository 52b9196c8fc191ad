// bench_listmembers_client URL [--show-hidden]: "ours" in the ListMembers benchmark. One
// KVX_DAVListMembers of the collection at URL, dispatched in this thread; prints
// "members=N bytes=B log_lines=L" (B: the PROPFIND answer's body bytes) and exits 0, or prints
// the failure to standard error and exits 1. run_listmembers_bench.py times the whole process
// from outside, beside curl, davix-ls and rclone listing the same folder.
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "dav/DAVResourceRequests.h"
#include "platform/Log.h"
#include "platform/URL.h"

int main(int argc, char** argv) {
    std::string url;
    bool showHidden = false;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--show-hidden")
            showHidden = true;
        else if (url.empty())
            url = arg;
        else
            usable = false;
    }
    if (url.empty() || !usable) {
        std::fprintf(stderr, "usage: bench_listmembers_client URL [--show-hidden]\n");
        return 2;
    }

    // Log lines are counted, not written.
    static std::atomic<size_t> logLines{0};
    KVX_SetLogSink([](const std::string&) { logLines.fetch_add(1, std::memory_order_relaxed); });

    auto parsed = KVX_URL::URLWithString(url);
    auto request = parsed ? KVX_DAVListMembers::listMembersRequestWithURL(parsed, showHidden) : nullptr;
    if (!request) {
        std::fprintf(stderr, "bench_listmembers_client: no request for %s\n", url.c_str());
        return 1;
    }
    request->dispatch();
    KVX_SetLogSink({});
    auto members = request->members();
    if (request->error() || !members) {
        std::fprintf(stderr, "bench_listmembers_client: status %u, error %s\n", request->httpStatusCode(),
                     request->error() ? request->error()->description().c_str() : "none");
        return 1;
    }
    std::printf("members=%zu bytes=%lld log_lines=%zu\n", members->size(),
                static_cast<long long>(request->readLength()), logLines.load());
    return 0;
}
