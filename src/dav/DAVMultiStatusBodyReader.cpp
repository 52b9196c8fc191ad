#include "dav/DAVMultiStatusBodyReader.h"

#include <algorithm>
#include <exception>

#include "dav/DAVXMLTree.h"

const char* const KVX__DAVMultiStatusBodyReaderInfo = "_DAVMultiStatusBodyReaderInfo";

namespace {
// An announced length is only a hint: a server could announce far more than it sends.
constexpr int64_t kLargestPresizedBuffer = 64 * 1024 * 1024;
}  // namespace

std::shared_ptr<KVX_DAVMultiStatusBodyReader> KVX_DAVMultiStatusBodyReader::multiStatusBodyReader() {
    std::shared_ptr<KVX_DAVMultiStatusBodyReader> reader(new KVX_DAVMultiStatusBodyReader());
    if (!reader->init()) return nullptr;
    return reader;
}

std::shared_ptr<KVX_DAVMultiStatusBodyReader> KVX_DAVMultiStatusBodyReader::multiStatusBodyReaderWithResponseClass(
    KVX_DAVMultiStatusResponseClass responseClass) {
    std::shared_ptr<KVX_DAVMultiStatusBodyReader> reader(new KVX_DAVMultiStatusBodyReader());
    if (!reader->initWithResponseClass(std::move(responseClass))) return nullptr;
    return reader;
}

std::shared_ptr<KVX_DAVMultiStatusBodyReader> KVX_DAVMultiStatusBodyReader::propFindBodyReader() {
    std::shared_ptr<KVX_DAVMultiStatusBodyReader> reader(new KVX_DAVMultiStatusBodyReader());
    if (!reader->initForPropFind()) return nullptr;
    return reader;
}

bool KVX_DAVMultiStatusBodyReader::init() { return initWithResponseClass(&KVX_DAVMultiStatusResponse::responseWithXMLNode); }

bool KVX_DAVMultiStatusBodyReader::initWithResponseClass(KVX_DAVMultiStatusResponseClass responseClass) {
    if (!responseClass) return false;
    _responseClass = std::move(responseClass);
    return true;
}

bool KVX_DAVMultiStatusBodyReader::initForPropFind() {
    return initWithResponseClass(&KVX_DAVPropFindResponse::responseWithXMLNode);
}

bool KVX_DAVMultiStatusBodyReader::request(KVX_DAVRequest&, int32_t statusCode) {
    _readData.reset();
    _responses.reset();
    return statusCode == 207 || statusCode == 424;
}

void KVX_DAVMultiStatusBodyReader::request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {
    if (chunk) {
        if (!_readData) {
            // One allocation for the whole body when its length is announced.
            const int64_t announced = request.responseContentLength();
            size_t capacity = chunk->length();
            if (announced > 0 && announced <= kLargestPresizedBuffer)
                capacity = std::max(capacity, static_cast<size_t>(announced));
            _readData = KVX_MutableData::data(capacity);
        }
        _readData->appendData(*chunk);
        return;
    }
    if (!_readData) _readData = KVX_MutableData::data();
    _computeResponses();
}

void KVX_DAVMultiStatusBodyReader::_computeResponses() {
    // Parsed whole, in one pass (piece by piece expat would also count lines after each piece).
    // Each response is made as soon as its element has ended, and its subtree dropped but for
    // what the response keeps.
    KVX_DAVMultiStatusResponseList made;
    std::exception_ptr failure;
    auto take = [&](const std::shared_ptr<KVX_DAVXMLNode>& child) {
        if (failure || child->name() != KVX_DAVXMLResponseNodeName) return;
        try {
            if (auto response = _responseClass(*child)) made.push_back(std::move(response));
        } catch (...) {
            // Raised only if the body proves readable, as if the responses had been made from
            // the finished tree.
            failure = std::current_exception();
        }
    };
    const bool readable = KVX_DAVXMLTree::treeWithXMLData(_readData->span(), take)->root() != nullptr;
    _readData.reset();
    if (!readable) made.clear();  // an unreadable body gives an empty list
    else if (failure) std::rethrow_exception(failure);
    made.shrink_to_fit();  // kept as long as the request: without the room left by its growth
    _responses = std::make_shared<const KVX_DAVMultiStatusResponseList>(std::move(made));
}
