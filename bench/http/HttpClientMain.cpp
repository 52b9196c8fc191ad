// bench_http_client MODE [OPTIONS] URL...: "ours" in the HTTP benchmarks. One process does one
// mode's work against the URLs, prints one line and exits 0, or prints the first failure
// to standard error and exits 1. run_http_bench.py times the whole process from outside.
//
//   get URL                       GET, body discarded
//   put-gen --size BYTES URL      PUT of BYTES generated while they are sent
//   put-file --file PATH URL      PUT of a file
//   seq-gets URL...               one GET after the other, on one session
//   pool-gets [--max N] URL...    all GETs queued at once, at most N (default 15) running
//
// An argument @FILE stands for the URLs in FILE, one a line.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../URLArguments.h"
#include "HttpClient.h"
#include "platform/Log.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: bench_http_client get URL | put-gen --size BYTES URL | put-file --file PATH URL |\n"
                 "       seq-gets URL... | pool-gets [--max N] URL...   (@FILE: URLs one a line)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    uint64_t size = 0;
    size_t maxAtOnce = 15;
    std::string file;
    std::vector<std::string> urls;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            size = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--max" && i + 1 < argc) {
            maxAtOnce = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--file" && i + 1 < argc) {
            file = argv[++i];
        } else if (!addURLs(arg, urls)) {
            std::fprintf(stderr, "bench_http_client: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (urls.empty()) return usage();

    // Whatever the library logs is counted, not written: a log line per request would be a
    // cost worth knowing of.
    static std::atomic<size_t> logLines{0};
    KVX_SetLogSink([](const std::string&) { logLines.fetch_add(1, std::memory_order_relaxed); });

    using namespace kvxhttpbench;
    Outcome out;
    bool single = urls.size() == 1;
    if (mode == "get" && single) {
        out = getDiscarding(urls[0]);
    } else if (mode == "put-gen" && single && size > 0) {
        out = putGenerated(urls[0], size);
    } else if (mode == "put-file" && single && !file.empty()) {
        out = putFile(urls[0], file);
    } else if (mode == "seq-gets") {
        out = sequentialGets(urls);
    } else if (mode == "pool-gets") {
        out = pooledGets(urls, maxAtOnce);
    } else {
        return usage();
    }
    KVX_SetLogSink({});
    if (!out.ok) {
        std::fprintf(stderr, "bench_http_client %s: %s\n", mode.c_str(), out.error.c_str());
        return 1;
    }
    std::printf("layer=%s responses=%llu bytes=%llu log_lines=%zu\n", clientLayer(),
                static_cast<unsigned long long>(out.responses), static_cast<unsigned long long>(out.bodyBytes),
                logLines.load());
    return 0;
}
