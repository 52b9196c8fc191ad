/*
 * Bytes of a body go to an incremental parser, whose callback turns finished elements into objects
 * in _made or keeps the first exception in _failure; the end of the body publishes _made as the
 * shared, constant list in _responses. An exchange must begin with the status call, which clears
 * what these steps share, followed by the chunks and a last call without one. The parser's
 * callback holds a plain pointer to the reader, which owns the parser.
 */
#include "dav/DAVMultiStatusBodyReader.h"

#include <exception>
#include <utility>

#include "dav/DAVErrors.h"
#include "dav/DAVXMLTree.h"

const char* const KVX__DAVMultiStatusBodyReaderInfo = "_DAVMultiStatusBodyReaderInfo";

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
    // An empty function is refused here because the parser's callback calls _responseClass without
    // testing it.
    if (!responseClass) return false;
    _responseClass = std::move(responseClass);
    return true;
}

bool KVX_DAVMultiStatusBodyReader::initForPropFind() {
    return initWithResponseClass(&KVX_DAVPropFindResponse::responseWithXMLNode);
}

bool KVX_DAVMultiStatusBodyReader::request(KVX_DAVRequest&, int32_t statusCode) {
    // Cleared before the status is judged, so a 404 after a 207 also leaves responses() none.
    _parser.reset();
    _made.clear();
    _failure = nullptr;
    _responses.reset();
    _bodyBytes = 0;
    return statusCode == 207 || statusCode == 424;
}

void KVX_DAVMultiStatusBodyReader::request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {
    // Also done for a call without a chunk, so an empty body still has a parser to finish.
    if (!_parser) _startParse();
    if (chunk) {
        _bodyBytes += chunk->length();
        // Tested before the chunk is parsed: 128 << 20 is 134,217,728 bytes, which still pass,
        // while one more ends the parse with _responses left none.
        if (_bodyBytes > kMostBodyBytes) {
            _parser.reset();
            _made = {};
            _failure = nullptr;
            request.setError(KVX__DAVError(KVX_DAVErrorNoResponse));  // ends the request
            return;
        }
        _parser->appendData(chunk->span());
        return;
    }
    _computeResponses();
}

void KVX_DAVMultiStatusBodyReader::_startParse() {
    _parser = std::make_unique<KVX_DAVXMLTree::Parser>([this](const std::shared_ptr<KVX_DAVXMLNode>& child) {
        if (_failure || child->name() != KVX_DAVXMLResponseNodeName) return;
        try {
            // A response class that returns null adds nothing, so the list can be shorter than the
            // number of elements.
            if (auto response = _responseClass(*child)) _made.push_back(std::move(response));
        } catch (...) {
            // Raised only if the body proves readable, as if the responses had been made from
            // the finished tree.
            _failure = std::current_exception();
        }
    });
}

void KVX_DAVMultiStatusBodyReader::_computeResponses() {
    const bool readable = _parser->finish()->root() != nullptr;
    _parser.reset();
    // The members are emptied before the rethrow below, so an exception leaves _responses none and
    // nothing of this body behind.
    KVX_DAVMultiStatusResponseList made = std::move(_made);
    _made.clear();
    std::exception_ptr failure = std::exchange(_failure, nullptr);
    if (!readable) made.clear();  // an unreadable body gives an empty list
    else if (failure) std::rethrow_exception(failure);
    made.shrink_to_fit();  // kept as long as the request: without the room left by its growth
    _responses = std::make_shared<const KVX_DAVMultiStatusResponseList>(std::move(made));
}
