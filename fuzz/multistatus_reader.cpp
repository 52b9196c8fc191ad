// An untrusted 207 body through the multistatus reader, as the request engine hands it over:
// in chunks, then the end. The first byte picks the chunk size and the response class; the
// rest is the body. Every reading of the responses made is then taken.
#include <algorithm>
#include <memory>

#include "FuzzSupport.h"
#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVMultiStatusResponse.h"
#include "dav/DAVRequest.h"
#include "platform/Data.h"
#include "platform/Exception.h"
#include "platform/URL.h"

using selvarkit_fuzz::require;

namespace {

// One request for the whole run: the reader only asks it for the announced length.
KVX_DAVRequest& request() {
    static std::shared_ptr<KVX_DAVRequest> request =
        KVX_DAVRequest::requestWithURL(KVX_URL::URLWithString("https://dav.example.com/files/"), "PROPFIND");
    require(request != nullptr, "the request of the run is made");
    return *request;
}

void readPropFind(const KVX_DAVPropFindResponse& response) {
    (void)response.getDisplayName();
    (void)response.creationDate();
    (void)response.ressourceType();
    (void)response.isCollection();
    (void)response.statusCodeForKey("DAV:getetag");
    try {
        (void)response.getContentLength();
    } catch (const KVX_Exception&) {
        // Absent: what the reader is documented to raise.
    }
    if (const auto* properties = response.properties())
        for (const auto& [name, element] : *properties) {
            require(element && element->name() == name, "a property is keyed by its element's name");
            (void)response._getPropertyForKey(name);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunkSize = 1 + (data[0] & 0x7f) * 16;
    const bool propFind = (data[0] & 0x80) == 0;
    ++data;
    --size;

    auto reader = propFind ? KVX_DAVMultiStatusBodyReader::propFindBodyReader()
                           : KVX_DAVMultiStatusBodyReader::multiStatusBodyReader();
    require(reader != nullptr, "a reader is made");
    require(reader->request(request(), 207), "207 is accepted");
    for (size_t at = 0; at < size; at += chunkSize)
        reader->request(request(), KVX_Data::dataWithBytes(data + at, std::min(chunkSize, size - at)));
    reader->request(request(), std::shared_ptr<const KVX_Data>());
    require(reader->responses() != nullptr, "the responses are there once the body has ended");

    for (const auto& response : *reader->responses()) {
        require(response != nullptr, "no response is none");
        (void)response->description();
        if (auto* p = dynamic_cast<const KVX_DAVPropFindResponse*>(response.get())) readPropFind(*p);
    }
    return 0;
}
