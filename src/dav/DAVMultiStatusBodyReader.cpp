#include "dav/DAVMultiStatusBodyReader.h"

#include <algorithm>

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
    auto list = std::make_shared<KVX_DAVMultiStatusResponseList>();
    {
        auto tree = KVX_DAVXMLTree::treeWithXMLData(*_readData);
        // The body is not needed once parsed; the tree goes at the end of this scope, and only
        // what the responses hold of it stays.
        _readData.reset();
        if (tree && tree->root()) {
            for (const auto& child : tree->root()->children()) {
                if (child->name() != KVX_DAVXMLResponseNodeName) continue;
                if (auto response = _responseClass(*child)) list->push_back(std::move(response));
            }
        }
    }
    _responses = std::move(list);
}
