// An untrusted 200 answer to a LOCK through the lock body reader, as the request engine hands
// it over: in chunks, then the end. The first byte picks the chunk size; the rest is the body.
// The same body read again in one piece must give the same token and time-out, and a token
// never keeps the white space around it.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "dav/DAVLock.h"
#include "dav/DAVRequest.h"
#include "platform/Data.h"
#include "platform/URL.h"

using selvarkit_fuzz::require;

namespace {

// One request for the whole run: the reader never asks it for anything.
KVX_DAVRequest& request() {
    static std::shared_ptr<KVX_DAVRequest> request =
        KVX_DAVRequest::requestWithURL(KVX_URL::URLWithString("https://dav.example.com/files/notes.txt"), "LOCK");
    require(request != nullptr, "the request of the run is made");
    return *request;
}

struct Reading {
    std::optional<std::string> token;
    int32_t timeout;
};

Reading read(KVX__DAVLockBodyReader& reader, const uint8_t* data, size_t size, size_t chunkSize) {
    require(reader.request(request(), 200), "200 is accepted");
    for (size_t at = 0; at < size; at += chunkSize)
        reader.request(request(), KVX_Data::dataWithBytes(data + at, std::min(chunkSize, size - at)));
    reader.request(request(), std::shared_ptr<const KVX_Data>());
    return {reader.lockToken(), reader.lockTimeout()};
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunkSize = 1 + data[0] * 4;
    ++data;
    --size;

    auto reader = KVX__DAVLockBodyReader::lockBodyReader();
    require(reader != nullptr, "a reader is made");
    const Reading chunked = read(*reader, data, size, chunkSize);
    if (chunked.token && !chunked.token->empty())
        require(!isBlank(chunked.token->front()) && !isBlank(chunked.token->back()), "a token is trimmed");

    // The same reader once more, in one piece: nothing of the first reading may be left over.
    const Reading whole = read(*reader, data, size, size + 1);
    require(whole.token == chunked.token, "the token does not depend on the chunks");
    require(whole.timeout == chunked.timeout, "the time-out does not depend on the chunks");

    require(!reader->request(request(), 207), "only 200 is accepted");
    require(!reader->lockToken() && reader->lockTimeout() == 0, "a refused answer leaves nothing");
    return 0;
}
