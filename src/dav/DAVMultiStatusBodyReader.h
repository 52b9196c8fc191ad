// Reads a 207 (Multi-Status) or 424 (Failed Dependency) body and, once it has ended, gives
// a response object of the reader's response class for each "DAV:response" of it.
//
// The body is parsed piece by piece as it arrives, and each "DAV:response" is made into its
// object as soon as its element has ended and then dropped: neither the body nor the whole
// tree is ever held, only the responses stay, with the property elements living on inside
// them, and the parse overlaps the transfer. They count only when the whole body has proven
// well-formed.
//
// The body is untrusted: the tree it is parsed into reads no external entity and limits
// entity expansion; an unreadable body gives an empty list. A body past kMostBodyBytes (some
// 300,000 members of a listing) fails the request with "no usable answer" (DAVErrorDomain 1):
// what it holds is kept until the end, and a server sending without end would otherwise take
// all the memory there is. An exception from the response class comes out of the end-of-body
// call, unless the body proves unreadable.
//
// Threads. Called by the request's thread only, one exchange at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "dav/DAVMultiStatusResponse.h"
#include "dav/DAVRequest.h"
#include "dav/DAVXMLTree.h"
#include "platform/Data.h"
#include "platform/Object.h"

// The key a multistatus request keeps its reader under in its information store; the request
// engine looks the reader up there too.
extern const char* const KVX__DAVMultiStatusBodyReaderInfo;  // "_DAVMultiStatusBodyReaderInfo"

using KVX_DAVMultiStatusResponseList = std::vector<std::shared_ptr<KVX_DAVMultiStatusResponse>>;

class KVX_DAVMultiStatusBodyReader : public KVX_Object, public DAVResponseBodyReader, public DAVMultiStatusResponses {
public:
    // Response class KVX_DAVMultiStatusResponse.
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusBodyReader> multiStatusBodyReader();
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusBodyReader> multiStatusBodyReaderWithResponseClass(
        KVX_DAVMultiStatusResponseClass responseClass);
    // Response class KVX_DAVPropFindResponse.
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusBodyReader> propFindBodyReader();

    // request:acceptResponseWithHTTPStatusCode: exactly 207 and 424. Every final response
    // forgets what an earlier run of the request left here.
    bool request(KVX_DAVRequest& request, int32_t statusCode) override;
    // request:readResponseBody: appends a chunk; none (the end) makes the responses.
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override;

    // In document order; none until a body accepted here has ended.
    const std::shared_ptr<const KVX_DAVMultiStatusResponseList>& responses() const { return _responses; }
    bool hasResponses() const override { return _responses && !_responses->empty(); }

protected:
    KVX_DAVMultiStatusBodyReader() = default;
    [[nodiscard]] bool init();
    [[nodiscard]] bool initWithResponseClass(KVX_DAVMultiStatusResponseClass responseClass);
    [[nodiscard]] bool initForPropFind();

private:
    void _startParse();
    void _computeResponses();

    KVX_DAVMultiStatusResponseClass _responseClass;
    // While a body is read:
    std::unique_ptr<KVX_DAVXMLTree::Parser> _parser;
    KVX_DAVMultiStatusResponseList _made;
    std::exception_ptr _failure;  // from the response class, raised at the end if readable
    size_t _bodyBytes = 0;
    static constexpr size_t kMostBodyBytes = 128 << 20;
    std::shared_ptr<const KVX_DAVMultiStatusResponseList> _responses;
};
