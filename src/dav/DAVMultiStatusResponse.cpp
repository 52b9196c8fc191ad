/*
 * Turns parsed "DAV:response" elements into response objects and answers questions about the
 * properties they carry. A static factory constructs the object, then initWithXMLNode resets it
 * and walks the children: the base class keeps href, status and description, and passes other
 * elements to handleResponseSubnode. The PROPFIND form overrides that hook to file the properties
 * of each propstat under its status code, and its typed readers look at the 200 group alone. The
 * status and date parsers work on text without shared state.
 */
#include "dav/DAVMultiStatusResponse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/URLUtilities.h"

// These pointers are initialised from literals, hence before any dynamic initialisation, so the
// string views further down can be built from them.
const char* const KVX_DAVXMLActiveLockNodeName = "DAV:activelock";
const char* const KVX_DAVXMLAllPropNodeName = "DAV:allprop";
const char* const KVX_DAVXMLChildCountNodeName = "DAV:childcount";
const char* const KVX_DAVXMLCommentNodeName = "DAV:comment";
const char* const KVX_DAVXMLContentClassNodeName = "DAV:contentclass";
const char* const KVX_DAVXMLCreationDateNodeName = "DAV:creationdate";
const char* const KVX_DAVXMLDepthNodeName = "DAV:depth";
const char* const KVX_DAVXMLDisplayNameNodeName = "DAV:displayname";
const char* const KVX_DAVXMLExclusiveNodeName = "DAV:exclusive";
const char* const KVX_DAVXMLGetContentLengthNodeName = "DAV:getcontentlength";
const char* const KVX_DAVXMLGetContentTypeNodeName = "DAV:getcontenttype";
const char* const KVX_DAVXMLGetLastModifiedNodeName = "DAV:getlastmodified";
const char* const KVX_DAVXMLHREFNodeName = "DAV:href";
const char* const KVX_DAVXMLHasChildrenNodeName = "DAV:haschildren";
const char* const KVX_DAVXMLHasSubsNodeName = "DAV:hassubs";
const char* const KVX_DAVXMLIdNodeName = "DAV:id";
const char* const KVX_DAVXMLIsCollectionNodeName = "DAV:iscollection";
const char* const KVX_DAVXMLIsFolderNodeName = "DAV:isfolder";
const char* const KVX_DAVXMLIsHiddenNodeName = "DAV:ishidden";
const char* const KVX_DAVXMLIsReadOnlyNodeName = "DAV:isreadonly";
const char* const KVX_DAVXMLIsStructuredDocumentNodeName = "DAV:isstructureddocument";
const char* const KVX_DAVXMLLockDiscoveryNodeName = "DAV:lockdiscovery";
const char* const KVX_DAVXMLLockScopeNodeName = "DAV:lockscope";
const char* const KVX_DAVXMLLockTokenNodeName = "DAV:locktoken";
const char* const KVX_DAVXMLLockTypeNodeName = "DAV:locktype";
const char* const KVX_DAVXMLMultiStatusNodeName = "DAV:multistatus";
const char* const KVX_DAVXMLNoSubsNodeName = "DAV:nosubs";
const char* const KVX_DAVXMLObjectCountNodeName = "DAV:objectcount";
const char* const KVX_DAVXMLOwnerNodeName = "DAV:owner";
const char* const KVX_DAVXMLPropFindNodeName = "DAV:propfind";
const char* const KVX_DAVXMLPropNodeName = "DAV:prop";
const char* const KVX_DAVXMLPropStatNodeName = "DAV:propstat";
const char* const KVX_DAVXMLPropertyUpdateNodeName = "DAV:propertyupdate";
const char* const KVX_DAVXMLQuotaNodeName = "DAV:quota";
const char* const KVX_DAVXMLQuotaUsedNodeName = "DAV:quotaused";
const char* const KVX_DAVXMLRemoveNodeName = "DAV:remove";
const char* const KVX_DAVXMLResourceTypeNodeName = "DAV:resourcetype";
const char* const KVX_DAVXMLResponseDescriptionNodeName = "DAV:responsedescription";
const char* const KVX_DAVXMLResponseNodeName = "DAV:response";
const char* const KVX_DAVXMLSetNodeName = "DAV:set";
const char* const KVX_DAVXMLStatusNodeName = "DAV:status";
const char* const KVX_DAVXMLSupportedLockNodeName = "DAV:supportedlock";
const char* const KVX_DAVXMLUIdNodeName = "DAV:uid";
const char* const KVX_DAVXMLVisibleCountNodeName = "DAV:visiblecount";

const std::string& KVX_DAVXMLHollinDoubleHeaderNodeName() {
    // The name is composed on the first call and then kept, so a change of the namespace setting
    // after that call does not alter it.
    static const std::string name = HollinWebDAVNameSpace() + "hollindoubleheader";
    return name;
}

const char* const KVX_DAVNoPropertyException = "DAVNoPropertyException";

namespace {

// The names read here, with their lengths, so that most comparisons end at the length.
const std::string_view kHref{KVX_DAVXMLHREFNodeName};
const std::string_view kStatus{KVX_DAVXMLStatusNodeName};
const std::string_view kResponseDescription{KVX_DAVXMLResponseDescriptionNodeName};
const std::string_view kPropStat{KVX_DAVXMLPropStatNodeName};
const std::string_view kProp{KVX_DAVXMLPropNodeName};

// The cast is needed because isspace is undefined for negative values, which bytes above 127
// become where char is signed.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The result views the caller's characters and must not outlive them; a text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Seconds since 1970 of a civil date in GMT (days from civil, proleptic Gregorian).
int64_t secondsSinceEpoch(int year, int month, int day, int hour, int minute, int second) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    year -= month <= 2;
    // Integer division truncates toward zero, so a negative year is shifted first to round down:
    // January of year 0 becomes year -1 and falls in era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    // Days since 1 March. For 1 December the month index is 9, and (153 * 9 + 2) / 5 + 1 - 1 gives
    // 275.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970. For that last date
    // year is 1969, era 4, yoe 369 and doy 306, so doe is 135080 and the sum comes to 0.
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// RFC 3339 date-time, "1997-12-01T17:42:21Z" or with "+01:00" and fractions.
std::optional<KVX_Date> dateWithRFC3339String(std::string_view text) {
    // digits and expect share this cursor and move it only when they succeed, so a failed expect
    // leaves the character for the next test. The zone check below relies on that.
    size_t pos = 0;
    auto digits = [&](size_t count) -> std::optional<int> {
        // A field must have its full count of digits: "1997-1-" fails at the month, whose second
        // character is a hyphen.
        if (pos + count > text.size()) return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return value;
    };
    auto expect = [&](auto predicate) {
        if (pos >= text.size() || !predicate(text[pos])) return false;
        ++pos;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };
    auto year = digits(4);
    if (!year || !expect(is('-'))) return std::nullopt;
    auto month = digits(2);
    if (!month || !expect(is('-'))) return std::nullopt;
    auto day = digits(2);
    if (!day || !expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !expect(is(':'))) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !expect(is(':'))) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    // Second 60 is let through for leap seconds; the arithmetic carries it over, so 23:59:60
    // equals 00:00:00 of the following day.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    double fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Each digit weighs a tenth of the one before it: ".25" adds 2 * 0.1 and 5 * 0.01.
        double scale = 0.1;
        size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += (text[pos++] - '0') * scale;
            scale /= 10;
        }
        // A point without a digit after it makes the whole text unreadable.
        if (pos == start) return std::nullopt;
    }
    int64_t offset = 0;
    // The branch is empty because expect has already consumed the letter and the offset of 0 is
    // right for GMT.
    if (expect([](char c) { return c == 'Z' || c == 'z'; })) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        auto oh = digits(2);
        if (!oh || !expect(is(':'))) return std::nullopt;
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The offset says how far the written time is ahead of GMT, so it is subtracted below:
        // 17:42:21+01:00 has offset 3600 and becomes 16:42:21 GMT.
        offset = sign * (*oh * 3600 + *om * 60);
    } else {
        // A time without a zone is refused rather than taken for GMT.
        return std::nullopt;
    }
    // Text left over after the zone refuses the whole date instead of being ignored.
    if (pos != text.size()) return std::nullopt;
    const int64_t seconds = secondsSinceEpoch(*year, *month, *day, *hour, *minute, *second) - offset;
    return KVX_Date::dateWithTimeIntervalSince1970(static_cast<double>(seconds) + fraction);
}

}  // namespace

int32_t KVX__DAVStatusCodeFromStatusText(std::string_view text) {
    // Fields are split at runs of blanks, so a status pretty-printed over several lines reads
    // like one written on one line.
    text = trimmed(text);
    // The first field is skipped whatever it holds; the protocol name and version are not checked.
    size_t end = 0;
    while (end < text.size() && !isBlank(text[end])) ++end;
    text.remove_prefix(end);
    text = trimmed(text);
    if (text.empty()) return 0;
    // Leading digits only: Apache writes "HTTP/1.1 424 (status)".
    int64_t code = 0;
    size_t i = 0;
    bool negative = false;
    // The text is not empty here, so text[0] exists. A lone sign, or a word such as "OK", leaves
    // the code at 0.
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The limit is tested after every digit, so code is at most INT32_MAX before each
        // multiplication and the 64-bit product cannot overflow, however many digits follow.
        code = code * 10 + (text[i] - '0');
        if (code > INT32_MAX) return 0;  // no status code; never wrap to a plausible one
    }
    return static_cast<int32_t>(negative ? -code : code);
}

// ---- KVX_DAVMultiStatusResponse ----

std::shared_ptr<KVX_DAVMultiStatusResponse> KVX_DAVMultiStatusResponse::responseWithXMLNode(
    const KVX_DAVXMLNode& node) {
    auto response = std::make_shared<KVX_DAVMultiStatusResponse>(ConstructionKey());
    // The object is filled after construction because a virtual call made inside the base
    // constructor would not reach a subclass's override.
    if (!response->initWithXMLNode(node)) return nullptr;
    return response;
}

void KVX_DAVMultiStatusResponse::init() {
    _href.reset();
    _responseDescription.reset();
    _statusCode = 0;
}

bool KVX_DAVMultiStatusResponse::initWithXMLNode(const KVX_DAVXMLNode& node) {
    // Runs the most derived init, so a subclass's state is cleared as well before the first child
    // is handed to it.
    init();
    for (const auto& child : node.children()) {
        const std::string_view name = child->name();
        if (name == kHref) {
            _href = KVX_URLWithServerString(child->textContent());
        } else if (name == kStatus) {
            _statusCode = KVX__DAVStatusCodeFromStatusText(child->textContent());
        } else if (name == kResponseDescription) {
            _responseDescription = child->textContent();
        } else if (!child->isTextNode()) {
            // The result is not looked at: an element that nobody consumes is passed over and does
            // not fail the response. Text nodes, such as indentation between elements, never get
            // this far.
            handleResponseSubnode(child);
        }
    }
    // Missing elements are no failure: a response without an href is still made, and its href() is
    // null.
    return true;
}

std::string KVX_DAVMultiStatusResponse::description() const {
    return KVX_format("<%@ %p> %@ %d", className(), static_cast<const void*>(this), _href, _statusCode);
}

// ---- KVX_DAVPropFindResponse ----

std::shared_ptr<KVX_DAVMultiStatusResponse> KVX_DAVPropFindResponse::responseWithXMLNode(const KVX_DAVXMLNode& node) {
    // Returned as the base type, which lets this function serve as a
    // KVX_DAVMultiStatusResponseClass; a caller has to cast down to reach the properties.
    auto response = std::make_shared<KVX_DAVPropFindResponse>(ConstructionKey());
    if (!response->initWithXMLNode(node)) return nullptr;
    return response;
}

void KVX_DAVPropFindResponse::init() {
    // The override replaces the base version, so it must call it or the href and status of an
    // earlier reading would remain.
    KVX_DAVMultiStatusResponse::init();
    _categorizedProperties.reset();
}

bool KVX_DAVPropFindResponse::handleResponseSubnode(const std::shared_ptr<KVX_DAVXMLNode>& node) {
    // Made before the name is checked, so a response whose only extra child is, say, "DAV:error"
    // has an empty map rather than none.
    if (!_categorizedProperties) _categorizedProperties.emplace();
    if (std::string_view(node->name()) != kPropStat) return false;
    // Stays 0 for a propstat without a status; its properties are then filed under 0, where
    // propertyForKey does not look.
    int32_t code = 0;
    const KVX_DAVXMLNode* prop = nullptr;
    // The first of each kind, as a path lookup would find it.
    bool statusSeen = false;
    for (const auto& child : node->children()) {
        const std::string_view name = child->name();
        // A flag marks the status as seen because the code cannot: an unreadable status gives 0
        // too.
        if (!statusSeen && name == kStatus) {
            code = KVX__DAVStatusCodeFromStatusText(child->textContent());
            statusSeen = true;
        } else if (!prop && name == kProp) {
            prop = child.get();
        }
    }
    // Filed below even when it stays empty, so that the code is still known to have been reported.
    // A later propstat with the same code replaces this map as a whole.
    KVX_DAVPropertyMap properties;
    if (prop) {
        for (const auto& property : prop->children()) {
            if (property->isTextNode()) continue;
            // The key views the name inside the element that the mapped pointer keeps alive.
            // try_emplace leaves an existing entry untouched and reports that through added.
            auto [at, added] = properties.try_emplace(property->name(), property);
            if (added) continue;
            // A later namesake replaces key and element together: assigning the element alone
            // would keep the key viewing the name of the element it drops.
            properties.erase(at);
            properties.emplace(property->name(), property);
        }
    }
    (*_categorizedProperties)[code] = std::move(properties);
    return true;
}

const KVX_DAVPropertyMap* KVX_DAVPropFindResponse::propertiesWithStatusCode(int32_t code) const {
    if (!_categorizedProperties) return nullptr;
    auto it = _categorizedProperties->find(code);
    // The pointer leads into this response and must not be kept after the response is gone.
    return it == _categorizedProperties->end() ? nullptr : &it->second;
}

std::shared_ptr<KVX_DAVXMLNode> KVX_DAVPropFindResponse::propertyForKey(std::string_view name) const {
    // A property reported under another code, say 404, counts as absent here.
    const KVX_DAVPropertyMap* props = properties();
    if (!props) return nullptr;
    auto it = props->find(name);
    return it == props->end() ? nullptr : it->second;
}

int32_t KVX_DAVPropFindResponse::statusCodeForKey(std::string_view name) const {
    if (!_categorizedProperties) return 0;
    // The map iterates in ascending order, so a name under both 200 and 404 gives 200. A name
    // filed under code 0 gets the same answer as one not found.
    for (const auto& [code, props] : *_categorizedProperties)
        if (props.find(name) != props.end()) return code;
    return 0;
}

std::string KVX_DAVPropFindResponse::_getPropertyForKey(std::string_view name) const {
    auto property = propertyForKey(name);
    // Raising keeps an absent property apart from one that is present but empty.
    if (!property)
        throw KVX_Exception(KVX_DAVNoPropertyException,
                            KVX_format("%@ has no getcontentlength property %@", href(), name));
    return property->content();
}

int64_t KVX_DAVPropFindResponse::getContentLength() const {
    auto property = propertyForKey(KVX_DAVXMLGetContentLengthNodeName);
    if (!property)
        throw KVX_Exception(KVX_DAVNoPropertyException,
                            KVX_format("%@ has no getcontentlength property %@", href(),
                                       KVX_DAVXMLGetContentLengthNodeName));
    const std::string text = property->textContent();
    // Leading blanks are skipped and reading stops at the first character that does not fit. Text
    // without a number gives 0, and a value out of range is held at the nearest int64_t limit.
    return std::strtoll(text.c_str(), nullptr, 0);
}

std::optional<KVX_Date> KVX_DAVPropFindResponse::creationDate() const {
    auto property = propertyForKey(KVX_DAVXMLCreationDateNodeName);
    if (!property) return std::nullopt;
    // The trimmed view below points into this string, so it has to stay a named local until both
    // date readers have run.
    const std::string text = property->textContent();
    std::string_view value = trimmed(text);
    // The strict form is tried first: "Mon, 01 Dec 1997 17:42:21 GMT" fails at its first character
    // and falls through to the HTTP date reader.
    if (auto date = dateWithRFC3339String(value)) return date;
    return KVX_Date::dateWithHTTPDateString(value);
}

std::optional<std::string> KVX_DAVPropFindResponse::getDisplayName() const {
    auto property = propertyForKey(KVX_DAVXMLDisplayNameNodeName);
    if (!property) return std::nullopt;
    return property->textContent();
}

std::optional<std::string> KVX_DAVPropFindResponse::ressourceType() const {
    auto property = propertyForKey(KVX_DAVXMLResourceTypeNodeName);
    if (!property) return std::nullopt;
    // Text nodes are passed over, so a line break before the first element does not hide it.
    for (const auto& child : property->children())
        if (!child->isTextNode()) return child->name();
    return std::string();
}

bool KVX_DAVPropFindResponse::isCollection() const {
    auto property = propertyForKey(KVX_DAVXMLResourceTypeNodeName);
    if (!property) return false;
    // Looks at every child, unlike ressourceType, so a collection listed after another type is
    // still recognised.
    for (const auto& child : property->children())
        if (child->name() == KVX_DAVXMLCollectionNodeName) return true;
    return false;
}
