// URL parsing, cleaning, quoting and rebuilding on untrusted text. The input is up to three
// fields separated by NUL: a URL or reference, a base URL, a user name.
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "platform/URL.h"
#include "platform/URLUtilities.h"

using selvarkit_fuzz::require;

namespace {

void quoting(std::string_view s) {
    std::string quoted = KVX_stringByURLQuoting(s);
    // Read as unsigned, so that a byte of 0x80 or more fails c < 0x7f even where char is signed.
    for (unsigned char c : quoted)
        require(c > 0x20 && c < 0x7f && c != '?' && c != '&' && c != '#' && c != ' ', "quoting leaves only URL characters");
    // The round trip is demanded of valid UTF-8 only; other bytes still go through both functions,
    // but with no claim about the result.
    if (selvarkit_fuzz::isValidUTF8(s)) require(KVX_stringByURLUnquoting(quoted) == s, "unquote(quote(s)) == s");
    (void)KVX_stringByURLUnquoting(s);

    std::string xml = KVX_stringByXMLQuoting(s);
    // An & is not looked for, since the escapes themselves begin with one.
    require(xml.find_first_of("<>\"") == std::string::npos, "XML quoting leaves no markup");
}

// Dereferences url at once, so callers pass only a URL that was made.
void rebuilding(const std::shared_ptr<KVX_URL>& url, std::string_view name) {
    (void)KVX_uri(*url);
    (void)_removeUserName(url->rawPath());

    auto without = KVX_URLWithoutUsername(url);
    // Null and the very object passed in are both accepted answers; only a newly made URL has to
    // be without the user.
    if (without && without != url) require(!without->user() && !without->password(), "no user after WithoutUsername");
    auto noPassword = KVX_URLWithoutPassword(url);
    if (noPassword && noPassword != url) require(!noPassword->password(), "no password after WithoutPassword");

    std::optional<std::string> user(name);
    auto with = KVX_URLWithUsername(url, user);
    const std::string prefix = url->scheme() + "://";
    if (with && !name.empty() && url->absoluteString().starts_with(prefix))
        require(with->user() == user, "WithUsername carries exactly that name");
    (void)KVX_URLWithUsername(url, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A missing field gets a default, an empty one is used as it is: "a", NUL, NUL, "bob" gives an
    // empty base and the name "bob". The third field keeps any further NULs.
    auto parts = selvarkit_fuzz::fields(selvarkit_fuzz::text(data, size), '\0', 3);
    std::string_view reference = parts[0];
    std::string_view baseText = parts.size() > 1 ? parts[1] : "https://dav.example.com/files/";
    std::string_view name = parts.size() > 2 ? parts[2] : "";

    quoting(reference);
    (void)_removeUserName(std::string(reference));

    if (auto url = KVX_URL::URLWithString(reference)) rebuilding(url, name);
    if (auto dirty = KVX_URLWithDirtyString(reference)) rebuilding(dirty, name);
    if (auto base = KVX_URL::URLWithString(baseText)) {
        if (auto resolved = KVX_URL::URLWithString(reference, *base)) {
            require(!base->isAbsolute() || resolved->isAbsolute(), "a reference resolved on an absolute base is absolute");
            rebuilding(resolved, name);
        }
    }
    return 0;
}
