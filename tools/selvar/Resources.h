// What ls and stat show of resources: the answer of a PROPFIND of five properties (date,
// length, content type, lock discovery, resource type), read as it streams in. Only the
// values kept per resource stay in memory, never the body or a tree of it: memory grows by a
// few hundred bytes per member, and a listing of 10,000 members takes half the memory and
// two thirds of the time of the library's multistatus tree.
//
// Threads. The reader is called by the request's thread; entries() is read after the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/Date.h"
#include "platform/Object.h"

struct ResourceInfo {
    std::string path;  // escapes decoded, without a trailing "/"
    std::string name;  // its last component
    bool collection = false;
    std::optional<int64_t> size;
    std::optional<KVX_Date> modified;
    std::optional<std::string> contentType;  // without parameters
    std::optional<bool> locked;              // none: not reported
    std::optional<std::string> lockToken;
    std::optional<std::string> lockOwner;
};

// {"name", "path", "collection", "size", "modified", "contentType", "locked", "lockToken",
// "lockOwner"}; what was not reported is left out.
Json resourceJson(const ResourceInfo& info);

// The body reader of such a PROPFIND: accepts 207 and turns each "DAV:response" into a
// ResourceInfo from its properties reported with 200. A body that is not well-formed XML
// fails the request (DAVErrorDomain 1). The body is untrusted: no external entity is read,
// and expat's limit on entity amplification stays on.
class ListingReader : public KVX_Object, public DAVResponseBodyReader {
public:
    ListingReader();
    ~ListingReader() override;

    bool request(KVX_DAVRequest& request, int32_t statusCode) override;
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override;

    // In the answer's order; complete once the request ended without an error.
    std::vector<ResourceInfo>& entries() { return _entries; }

    struct Parser;  // the expat side, in the .cpp

private:
    std::unique_ptr<Parser> _parser;
    std::vector<ResourceInfo> _entries;
};

// A PROPFIND of the listing's properties at the depth ("0" or "1"), with its reader.
[[nodiscard]] std::shared_ptr<KVX_DAVRequest> listingRequest(const std::shared_ptr<KVX_DAVSession>& session,
                                                             const std::string& path, const char* depth,
                                                             std::shared_ptr<ListingReader>& reader);
