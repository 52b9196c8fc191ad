#include "Resources.h"

#include <expat.h>

#include <cstdlib>

#include "Options.h"
#include "dav/DAVErrors.h"
#include "dav/DAVResourceRequests.h"
#include "platform/URL.h"

Json resourceJson(const ResourceInfo& info) {
    Json json = Json::object();
    json.set("name", info.name);
    json.set("path", info.path);
    json.set("collection", info.collection);
    if (info.size) json.set("size", *info.size);
    if (info.modified) json.set("modified", isoDate(*info.modified));
    if (info.contentType) json.set("contentType", *info.contentType);
    if (info.locked) json.set("locked", *info.locked);
    if (info.lockToken) json.set("lockToken", *info.lockToken);
    if (info.lockOwner) json.set("lockOwner", *info.lockOwner);
    return json;
}

namespace {

// The elements read here; anything else is Other. expat names them with no separator: the
// namespace URI, then the local name.
enum class Tag { Other, Response, Href, Propstat, Prop, Status, Length, Type, Modified, ResourceType, Collection,
                 LockDiscovery, ActiveLock, LockToken, Owner };

Tag tagOf(std::string_view name) {
    static constexpr std::pair<std::string_view, Tag> kTags[] = {
        {"DAV:response", Tag::Response},           {"DAV:href", Tag::Href},
        {"DAV:propstat", Tag::Propstat},           {"DAV:prop", Tag::Prop},
        {"DAV:status", Tag::Status},               {"DAV:getcontentlength", Tag::Length},
        {"DAV:getcontenttype", Tag::Type},         {"DAV:getlastmodified", Tag::Modified},
        {"DAV:resourcetype", Tag::ResourceType},   {"DAV:collection", Tag::Collection},
        {"DAV:lockdiscovery", Tag::LockDiscovery}, {"DAV:activelock", Tag::ActiveLock},
        {"DAV:locktoken", Tag::LockToken},         {"DAV:owner", Tag::Owner},
    };
    if (name.size() < 5 || name.compare(0, 4, "DAV:") != 0) return Tag::Other;
    for (const auto& [text, tag] : kTags)
        if (text == name) return tag;
    return Tag::Other;
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// The properties of one propstat, applied to the resource only when its status is 200.
struct Props {
    std::optional<std::string> length, type, modified;
    bool resourceType = false, collection = false;
    bool lockDiscovery = false, activeLock = false;
    std::optional<std::string> lockToken, lockOwner;
};

}  // namespace

struct ListingReader::Parser {
    explicit Parser(std::vector<ResourceInfo>& entries) : entries(entries) {
        parser = XML_ParserCreateNS(nullptr, '\0');
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Parser::start, &Parser::end);
        XML_SetCharacterDataHandler(parser, &Parser::text);
        // Parameter entities stay unparsed and no external entity handler is set, so nothing
        // outside the body is read.
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Parser() { XML_ParserFree(parser); }

    // XML_Parse takes an int length.
    bool feed(const char* bytes, size_t length, bool final) {
        do {
            const size_t piece = std::min<size_t>(length, 1 << 30);
            if (XML_Parse(parser, bytes, static_cast<int>(piece), final && piece == length) != XML_STATUS_OK) return false;
            bytes += piece;
            length -= piece;
        } while (length > 0);
        return true;
    }

    static void XMLCALL start(void* data, const XML_Char* name, const XML_Char**) {
        static_cast<Parser*>(data)->open(tagOf(name));
    }
    static void XMLCALL end(void* data, const XML_Char*) { static_cast<Parser*>(data)->close(); }
    static void XMLCALL text(void* data, const XML_Char* bytes, int length) {
        auto* self = static_cast<Parser*>(data);
        if (self->collecting) self->buffer.append(bytes, static_cast<size_t>(length));
    }

    bool under(Tag tag) const {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if (*it == tag) return true;
        return false;
    }
    Tag parent() const { return stack.empty() ? Tag::Other : stack.back(); }

    void open(Tag tag) {
        const Tag up = parent();
        stack.push_back(tag);
        if (tag == Tag::Response) {
            href.clear();
            current = ResourceInfo{};
            return;
        }
        if (!under(Tag::Response)) return;
        if (tag == Tag::Propstat) {
            props = Props{};
            status = 0;
        } else if ((tag == Tag::Href && up == Tag::Response) || (tag == Tag::Status && up == Tag::Propstat)) {
            startText();
        } else if (up == Tag::Prop && under(Tag::Propstat)) {
            if (tag == Tag::Length || tag == Tag::Type || tag == Tag::Modified) startText();
            if (tag == Tag::ResourceType) props.resourceType = true;
            if (tag == Tag::LockDiscovery) props.lockDiscovery = true;
        } else if (tag == Tag::Collection && up == Tag::ResourceType) {
            props.collection = true;
        } else if (tag == Tag::ActiveLock && up == Tag::LockDiscovery) {
            props.activeLock = true;
        } else if (tag == Tag::Href && (up == Tag::LockToken || up == Tag::Owner) && under(Tag::ActiveLock)) {
            startText();
        }
    }

    void close() {
        if (stack.empty()) return;
        const Tag tag = stack.back();
        stack.pop_back();
        const Tag up = parent();
        if (tag == Tag::Response) {
            finishResponse();
            return;
        }
        if (tag == Tag::Propstat && status == 200) apply();
        if (!collecting) return;
        collecting = false;
        if (tag == Tag::Href && up == Tag::Response) {
            href = trimmed(buffer);
        } else if (tag == Tag::Status) {
            // "HTTP/1.1 200 OK": the second field.
            auto space = buffer.find(' ');
            status = space == std::string::npos ? 0 : std::atoi(buffer.c_str() + space + 1);
        } else if (tag == Tag::Length) {
            props.length = trimmed(buffer);
        } else if (tag == Tag::Type) {
            props.type = trimmed(buffer);
        } else if (tag == Tag::Modified) {
            props.modified = trimmed(buffer);
        } else if (tag == Tag::Href && up == Tag::LockToken) {
            if (!props.lockToken) props.lockToken = trimmed(buffer);
        } else if (tag == Tag::Href && up == Tag::Owner) {
            if (!props.lockOwner) props.lockOwner = trimmed(buffer);
        }
        buffer.clear();
    }

    void startText() {
        collecting = true;
        buffer.clear();
    }

    // The rules of the library's resource dictionaries (KVX__getInfosFromPoperties).
    void apply() {
        if (props.length) current.size = static_cast<int64_t>(std::strtoll(props.length->c_str(), nullptr, 0));
        if (props.type) {
            std::string type = *props.type;
            if (auto semicolon = type.find(';'); semicolon != std::string::npos) type = trimmed(type.substr(0, semicolon));
            current.contentType = std::move(type);
        }
        if (props.modified) {
            if (auto date = KVX_Date::dateWithHTTPDateString(*props.modified)) current.modified = *date;
        }
        if (props.resourceType) current.collection = props.collection;
        if (props.lockDiscovery) {
            current.locked = props.activeLock;
            if (props.activeLock && props.lockToken) {
                current.lockToken = props.lockToken;
                if (props.lockOwner) current.lockOwner = props.lockOwner;
            }
        }
    }

    void finishResponse() {
        if (href.empty()) return;
        auto url = KVX_URL::URLWithString(href);
        if (!url) return;
        current.path = KVX__DAVPathOfHref(*url);
        const auto slash = current.path.rfind('/');
        current.name = slash == std::string::npos ? current.path : current.path.substr(slash + 1);
        entries.push_back(std::move(current));
    }

    XML_Parser parser;
    std::vector<ResourceInfo>& entries;
    std::vector<Tag> stack;  // every open element
    bool collecting = false;
    std::string buffer;
    std::string href;
    int status = 0;
    Props props;
    ResourceInfo current;
};

ListingReader::ListingReader() = default;
ListingReader::~ListingReader() = default;

bool ListingReader::request(KVX_DAVRequest&, int32_t statusCode) {
    if (statusCode != 207) return false;
    _entries.clear();
    _parser = std::make_unique<Parser>(_entries);
    return true;
}

void ListingReader::request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {
    if (!_parser) return;
    const bool ok = chunk ? _parser->feed(reinterpret_cast<const char*>(chunk->bytes()), chunk->length(), false)
                          : _parser->feed(nullptr, 0, true);
    if (!ok) {
        _parser.reset();
        _entries.clear();
        request.setError(KVX__DAVError(KVX_DAVErrorNoResponse));
    }
}

std::shared_ptr<KVX_DAVRequest> listingRequest(const std::shared_ptr<KVX_DAVSession>& session, const std::string& path,
                                               const char* depth, std::shared_ptr<ListingReader>& reader) {
    auto request = KVX_DAVRequest::requestWithSession(session, KVX_DAVPROPFINDMethod, path);
    if (!request) return nullptr;
    // Not "DAV:displayname": names come from the paths, and a server that lacks the property
    // (Apache's mod_dav_fs) answers each member with an extra 404 propstat, which makes a
    // large listing more than twice as slow to build.
    static const char body[] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getlastmodified/><D:getcontentlength/><D:getcontenttype/>"
        "<D:lockdiscovery/><D:resourcetype/></D:prop></D:propfind>";
    request->setHeader(KVX_DAVDepthHeader, depth);
    request->setHeader(KVX_DAVContentTypeHeader, "text/xml; charset=\"utf-8\"");
    request->setRequestBodyWithData(KVX_Data::dataWithString(body));
    reader = std::make_shared<ListingReader>();
    request->addResponseBodyReader(reader);
    return request;
}
