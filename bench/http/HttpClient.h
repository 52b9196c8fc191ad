// What bench_http_client does in each mode, independent of the library layer that does it.
// One file implements all of it: HttpClientDAV.cpp over the request engine (KVX_DAVSession,
// KVX_DAVRequest), which is "ours" in the benchmarks, and HttpClientStream.cpp over the HTTP
// stream service alone (KVX_HTTPStream), which tells the engine's cost from the stream's.
//
// Every call runs in the calling thread, returns when its last response has ended (or at a
// deadline, as a failure), and discards response bodies as they arrive, so memory stays
// within the library's own buffers whatever the body's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvxhttpbench {

// Only there so that a broken library fails the run instead of hanging it.
constexpr double kDeadlineSeconds = 120.0;

struct Outcome {
    bool ok = true;
    uint64_t responses = 0;  // responses that ended with the expected status
    uint64_t bodyBytes = 0;  // response body bytes received (GET) or request body bytes sent (PUT)
    std::string error;       // the first failure, when !ok
};

// Which layer of the library the calls go through ("HTTPStream" or "DAVRequest").
const char* clientLayer();

// GET, status 200, the body read and thrown away.
Outcome getDiscarding(const std::string& url);
// PUT of size bytes made up while they are sent (a pull body stream); status 201 or 204.
Outcome putGenerated(const std::string& url, uint64_t size);
// PUT of a file's bytes, read from the file while they are sent; status 201 or 204.
Outcome putFile(const std::string& url, const std::string& path);
// One GET after the other, in order, each started when the previous one has ended.
Outcome sequentialGets(const std::vector<std::string>& urls);
// Every GET queued at once as an asynchronous request, at most maxAtOnce of them running.
Outcome pooledGets(const std::vector<std::string>& urls, size_t maxAtOnce);

}  // namespace kvxhttpbench
