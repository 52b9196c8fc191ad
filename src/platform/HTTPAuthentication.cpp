/*
 * Answers HTTP 401 and 407 challenges with Basic or Digest credentials. Header text is parsed into
 * challenges, the strongest usable one is kept with its origin, and applyCredentials() writes the
 * answer into a request for that origin. A later rejection goes to updateWithResponse(), which
 * adopts a renewed nonce or marks the object invalid. The mutex guards the digest challenge,
 * validity flag and nonce generator once the object is shared; scheme, realm, origin and proxy
 * flag are fixed by then. Nonce counts are shared by the whole process.
 */
#include "platform/HTTPAuthentication.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <deque>
#include <unordered_map>

#include "platform/Base64.h"
#include "platform/Format.h"

const char* const KVX_HTTPAuthenticationUsername = "username";
const char* const KVX_HTTPAuthenticationPassword = "password";
const char* const KVX_HTTPAuthenticationAccountDomain = "accountDomain";

// ---- challenge grammar (RFC 9110 section 11.2, list rules of section 5.6.1) ----------

namespace {

// Characters of an RFC 9110 token. Space, comma, "=" and the double quote are not among them,
// which is what makes token() stop at the end of a scheme or parameter name.
bool isTchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// "=" is left out because a token68 may have it only as trailing padding; token68() reads that
// part separately.
bool isToken68Char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
}

// Controls other than HTAB, and DEL. CR, LF and NUL are among them.
bool isForbiddenControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// ASCII only and independent of the locale, so bytes of UTF-8 text pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return KVX_headerNameEquals(a, b); }

// Reads one field value. Each list element is either "scheme [1*SP (token68 / auth-param)]",
// which starts a challenge, or "auth-param", which continues the current one; what tells them
// apart is the "=" after the first token.
class ChallengeReader {
public:
    explicit ChallengeReader(std::string_view text) : s_(text) {}

    // Appends the challenges of one field value to out, or returns false and leaves out as it was.
    // In "Basic realm=a, charset=b, Digest realm=c", "charset" is followed by "=" and so belongs
    // to Basic, while "Digest" is not and starts a second challenge.
    bool read(std::vector<KVX_HTTPAuthChallenge>& out) {
        for (unsigned char c : s_)
            if (isForbiddenControl(c)) return false;
        // Collected apart from out, so that a syntax error late in the text does not leave the
        // earlier challenges behind.
        std::vector<KVX_HTTPAuthChallenge> found;
        bool parameterDue = false;  // "scheme SP" was not followed by a token68
        while (true) {
            skipOWS();
            if (atEnd()) break;
            if (peek() == ',') {  // empty list elements are allowed
                ++i_;
                continue;
            }
            std::string_view name = token();
            if (name.empty()) return false;
            // Remembered to tell later whether white space followed the name: skipOWS() moves i_
            // on only if there was some.
            size_t afterName = i_;
            skipOWS();
            if (!atEnd() && peek() == '=') {
                // A parameter needs a challenge to belong to, and one that already holds a token68
                // cannot take parameters as well.
                if (found.empty() || found.back().token68) return false;
                if (!parameterValue(name, found.back()) || !endOfElement()) return false;
                parameterDue = false;
                continue;
            }
            // Reached by "Foo bar baz": "bar" is no token68, since more text follows it, and has
            // no "=" either, so the whole field is refused.
            if (parameterDue) return false;
            found.push_back({std::string(name), std::nullopt, {}});
            // A bare scheme such as "Negotiate" is a complete challenge with neither token68 nor
            // parameters.
            if (atEnd() || peek() == ',') continue;
            if (i_ == afterName) return false;  // no space after the scheme
            // Tried before parameters because both start with the same characters. For "Digest
            // realm=x" it reads "realm=", meets "x" instead of a comma or the end, and gives up
            // without moving i_, so the next pass rereads "realm" as a parameter name.
            if (token68(found.back())) continue;
            parameterDue = true;  // the next pass must read an auth-param
        }
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        return true;
    }

private:
    bool atEnd() const { return i_ >= s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
    void skipOWS() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++i_;
    }
    // The view points into the text being read and is empty when no token character stands at i_;
    // read() and parameterValue() take that as a syntax error.
    std::string_view token() {
        size_t begin = i_;
        while (!atEnd() && isTchar(peek())) ++i_;
        return s_.substr(begin, i_ - begin);
    }
    // After an element: optional white space, then a comma or the end.
    bool endOfElement() {
        skipOWS();
        return atEnd() || peek() == ',';
    }

    // token68 = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=", alone in its element.
    bool token68(KVX_HTTPAuthChallenge& challenge) {
        // Scans with its own index and stores it in i_ only on success, because read() depends on
        // the position being unchanged after a failure.
        size_t j = i_;
        while (j < s_.size() && isToken68Char(static_cast<unsigned char>(s_[j]))) ++j;
        if (j == i_) return false;
        while (j < s_.size() && s_[j] == '=') ++j;
        // The value ends here, before optional white space, which is skipped but not stored.
        size_t end = j;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j < s_.size() && s_[j] != ',') return false;
        challenge.token68 = std::string(s_.substr(i_, end - i_));
        i_ = j;
        return true;
    }

    // At the "=" of "name = value"; the value is a token or a quoted string.
    bool parameterValue(std::string_view name, KVX_HTTPAuthChallenge& challenge) {
        // Steps over the "="; white space on both sides of it is accepted, so "realm = x" reads
        // like "realm=x".
        ++i_;
        skipOWS();
        std::string value;
        if (atEnd()) return false;
        if (peek() == '"') {
            if (!quotedString(value)) return false;
        } else {
            std::string_view t = token();
            if (t.empty()) return false;
            value = t;
        }
        // Stored in lower case, while the value keeps its case. The lookup ignores case too, so
        // "Realm" after "realm" counts as a repeat and fails the field.
        std::string key = lowered(name);
        if (challenge.parameter(key)) return false;  // a parameter may be named once per challenge
        challenge.parameters.emplace_back(std::move(key), std::move(value));
        return true;
    }

    // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE; controls were refused up front.
    bool quotedString(std::string& value) {
        // Steps over the opening quote. The text is stored unescaped: a backslash is dropped and
        // the character after it is taken literally, so an escaped quote does not end the string.
        ++i_;
        while (!atEnd()) {
            unsigned char c = peek();
            ++i_;
            if (c == '"') return true;
            if (c == '\\') {
                if (atEnd()) return false;
                c = peek();
                ++i_;
            }
            value += static_cast<char>(c);
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

// Returns a copy, or nullopt when the name is absent; a parameter with an empty quoted value gives
// an empty string instead, so callers can tell the two apart.
std::optional<std::string> KVX_HTTPAuthChallenge::parameter(std::string_view name) const {
    for (auto& [key, value] : parameters)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

// The read result can be dropped because a malformed value leaves the list empty.
std::vector<KVX_HTTPAuthChallenge> KVX_parseAuthChallenges(std::string_view fieldValue) {
    std::vector<KVX_HTTPAuthChallenge> out;
    (void)ChallengeReader(fieldValue).read(out);
    return out;
}

std::vector<KVX_HTTPAuthChallenge> KVX_parseAuthChallenges(const std::vector<std::string>& fieldValues) {
    std::vector<KVX_HTTPAuthChallenge> out;
    // Values are read independently: a malformed one adds nothing, and the challenges of the
    // others still count, in field order.
    for (auto& value : fieldValues) (void)ChallengeReader(value).read(out);
    return out;
}

// ---- hashing, nonces, quoting ---------------------------------------------------------

namespace {

std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t k = 0; k < length; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 0xf];
    }
    return out;
}

// Lower-case hexadecimal digest, as Digest's H() is defined; empty when OpenSSL fails.
std::string digestHex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) return {};
    return hex(out, length);
}

std::string randomClientNonce() {
    unsigned char bytes[16];
    // 16 random bytes give 32 hexadecimal digits. If the generator fails the result is empty, and
    // digestAuthorization() then gives no answer rather than use a predictable nonce.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return hex(bytes, sizeof bytes);
}

// A quoted-string, with the two characters that need it escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Restores the escaping that quotedString() removed. The digests are computed over the
        // unescaped realm and nonce, and only the header carries the escaped form.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Stricter than isForbiddenControl(), as a tab counts too. The bytes are read as unsigned, since
// with a signed char the UTF-8 bytes from 0x80 up would be negative and pass for controls.
bool holdsControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
bool holdsHeaderBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Nonce counts per server nonce, process-wide: every answer computed for one nonce, by
// whichever object or one-shot call, counts once, so a server that checks counts never sees
// one twice. Bounded; an evicted nonce starts again at 1, which such a server answers with a
// stale challenge, and a new nonce.
class NonceCounts {
public:
    uint32_t next(const std::string& key) {
        std::lock_guard lock(mutex_);
        // A new key starts at 0 and is raised before it is returned, so the first count is 1.
        auto [it, inserted] = counts_.try_emplace(key, 0);
        if (inserted) {
            order_.push_back(key);
            // Eviction follows insertion order, not last use: the 1025th key removes the first
            // one. Erasing another element leaves "it" valid, and the key just added sits at the
            // back, so it cannot be the one removed.
            if (order_.size() > kLimit) {
                counts_.erase(order_.front());
                order_.pop_front();
            }
        }
        return ++it->second;
    }

private:
    static constexpr size_t kLimit = 1024;
    std::mutex mutex_;
    std::unordered_map<std::string, uint32_t> counts_;
    std::deque<std::string> order_;
};

NonceCounts& nonceCounts() {
    static NonceCounts* counts = new NonceCounts();  // never destroyed: threads may answer during exit
    return *counts;
}

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// An IPv6 literal gets its brackets back, since in "::1:443" the port could not be told from the
// address.
std::string hostForURI(const KVX_URL& url) { return url.hostIsIPLiteral() ? "[" + url.host() + "]" : url.host(); }

// Strength of a usable challenge; higher wins, the first of equals.
enum Strength { kBasic = 1, kDigestMD5 = 2, kDigestSHA256 = 3 };

}  // namespace

// ---- the authentication object --------------------------------------------------------

std::optional<KVX_HTTPAuthentication::Origin> KVX_HTTPAuthentication::originOf(const KVX_HTTPMessage& message) {
    const auto& url = message.url();
    if (!url || url->host().empty()) return std::nullopt;
    std::string scheme = lowered(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return Origin{scheme, lowered(url->host()), url->port() ? url->port() : defaultPort(scheme)};
}

std::optional<KVX_HTTPAuthentication::DigestChallenge> KVX_HTTPAuthentication::digestChallenge(
    const KVX_HTTPAuthChallenge& challenge) {
    // Turns a parsed challenge into one that can be answered, or nullopt. Realm and nonce are
    // required, though the realm may be empty; an unknown algorithm or a qop list without "auth"
    // rules the challenge out, so the caller can go on to another.
    if (!equalsIgnoringCase(challenge.scheme, "Digest") || challenge.token68) return std::nullopt;
    auto realm = challenge.parameter("realm");
    auto nonce = challenge.parameter("nonce");
    if (!realm || !nonce || nonce->empty()) return std::nullopt;

    DigestChallenge d;
    d.nonce = *nonce;
    d.opaque = challenge.parameter("opaque");
    if (auto algorithm = challenge.parameter("algorithm")) {
        // Kept so that the answer repeats the algorithm only to a server that named it.
        d.algorithmNamed = true;
        std::string a = lowered(*algorithm);
        if (a == "md5" || a == "md5-sess") {
            d.algorithm = Algorithm::MD5;
        } else if (a == "sha-256" || a == "sha-256-sess") {
            d.algorithm = Algorithm::SHA256;
        } else {
            return std::nullopt;
        }
        d.session = a.ends_with("-sess");
    }
    if (auto qop = challenge.parameter("qop")) {
        // A list of tokens; "auth-int" would need the body, so only "auth" is answered.
        std::string_view list = *qop;
        // For "auth-int, auth" the first pass takes "auth-int" and finds no match; the second
        // trims the space from " auth", matches and ends the loop.
        while (!list.empty() && !d.qopAuth) {
            size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            d.qopAuth = equalsIgnoringCase(item, "auth");
            list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
        }
        if (!d.qopAuth) return std::nullopt;
    }
    // A session algorithm needs a client nonce, which the form without qop does not send.
    if (d.session && !d.qopAuth) return std::nullopt;
    d.userhash = equalsIgnoringCase(challenge.parameter("userhash").value_or(""), "true");
    d.stale = equalsIgnoringCase(challenge.parameter("stale").value_or(""), "true");
    return d;
}

std::shared_ptr<KVX_HTTPAuthentication> KVX_HTTPAuthentication::authenticationWithResponse(
    const KVX_HTTPMessage& response) {
    std::shared_ptr<KVX_HTTPAuthentication> auth(new KVX_HTTPAuthentication());
    if (!auth->initWithResponse(response)) return nullptr;
    return auth;
}

// Runs before the factory hands the object out, so it writes the shared fields without the lock.
// False means that the response is no usable challenge, and the factory then returns null.
bool KVX_HTTPAuthentication::initWithResponse(const KVX_HTTPMessage& response) {
    if (response.isRequest()) return false;
    if (response.statusCode() != 401 && response.statusCode() != 407) return false;
    auto origin = originOf(response);
    if (!origin) return false;
    proxy_ = response.statusCode() == 407;
    origin_ = *origin;

    auto challenges =
        KVX_parseAuthChallenges(response.headerFieldValues(proxy_ ? "Proxy-Authenticate" : "WWW-Authenticate"));
    int best = 0;
    for (const auto& challenge : challenges) {
        if (equalsIgnoringCase(challenge.scheme, "Basic")) {
            // A Basic challenge is taken only while nothing else has been. With Basic, Digest MD5
            // and Digest SHA-256 on offer, SHA-256 is kept in whatever order they come.
            if (best >= kBasic) continue;
            best = kBasic;
            scheme_ = Scheme::Basic;
            realm_ = challenge.parameter("realm");
        } else if (auto d = digestChallenge(challenge)) {
            int strength = d->algorithm == Algorithm::SHA256 ? kDigestSHA256 : kDigestMD5;
            if (best >= strength) continue;
            best = strength;
            scheme_ = Scheme::Digest;
            realm_ = challenge.parameter("realm");
            digest_ = std::move(*d);
        }
    }
    return best > 0;
}

bool KVX_HTTPAuthentication::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

bool KVX_HTTPAuthentication::isStale() const {
    std::lock_guard lock(mutex_);
    return digest_.stale;
}

std::optional<std::string> KVX_HTTPAuthentication::realm() const { return realm_; }

// Compares the origin of the request's URL with that of the challenged URL, for a proxy challenge
// too; the proxy's own address plays no part. A response does not match.
bool KVX_HTTPAuthentication::appliesToRequest(const KVX_HTTPMessage& request) const {
    auto origin = request.isRequest() ? originOf(request) : std::nullopt;
    return origin && *origin == origin_;
}

// An empty function brings back the random nonces.
void KVX_HTTPAuthentication::_setClientNonceGenerator(std::function<std::string()> generator) {
    std::lock_guard lock(mutex_);
    clientNonce_ = std::move(generator);
}

// Writes the authorization field into the request and returns true, or returns false with the
// request untouched: for another origin, missing or non-string credentials, a refused username, or
// an object that is no longer valid.
bool KVX_HTTPAuthentication::applyCredentials(const KVX_Dictionary& credentials, KVX_HTTPMessage& request) {
    if (!appliesToRequest(request)) return false;
    const KVX_Value* user = credentials.find(KVX_HTTPAuthenticationUsername);
    const KVX_Value* pass = credentials.find(KVX_HTTPAuthenticationPassword);
    if (!user || !user->string() || !pass || !pass->string()) return false;
    const std::string& username = *user->string();
    const std::string& password = *pass->string();
    // The username can appear as plain text in the Digest header, where a control character has no
    // place.
    if (holdsControl(username)) return false;

    std::string value;
    if (scheme_ == Scheme::Basic) {
        // The first colon separates the two parts on the server's side: user "a:b" with password
        // "c" would be read as user "a" with password "b:c".
        if (username.find(':') != username.npos) return false;
        if (!isValid()) return false;
        value = "Basic " + KVX_base64Encode(username + ":" + password);
    } else {
        auto digest = digestAuthorization(username, password, request);
        if (!digest) return false;
        value = std::move(*digest);
    }
    // Built only from checked parts; this is the last guard before the value leaves.
    if (holdsHeaderBreak(value)) return false;
    request.setHeaderField(proxy_ ? "Proxy-Authorization" : "Authorization", std::move(value));
    return true;
}

// The request-target the answer is for: origin form to a server; to a proxy, the absolute
// form of a plain http request, and the authority form of the CONNECT that carries https.
std::string KVX_HTTPAuthentication::digestURI(const KVX_HTTPMessage& request) const {
    // The URL is present here, because appliesToRequest() has already refused a request without
    // one.
    const KVX_URL& url = *request.url();
    std::string target = url.rawPath().value_or("/");
    if (url.query()) target += "?" + *url.query();
    if (!proxy_) return target;
    std::string port = url.port() ? ":" + std::to_string(url.port()) : std::string();
    if (origin_.scheme == "https") return hostForURI(url) + ":" + std::to_string(origin_.port);
    return origin_.scheme + "://" + hostForURI(url) + port + target;
}

std::optional<std::string> KVX_HTTPAuthentication::digestAuthorization(const std::string& username,
                                                                       const std::string& password,
                                                                       const KVX_HTTPMessage& request) {
    DigestChallenge d;
    std::function<std::string()> clientNonce;
    {
        // Copies the challenge and generator in one go, so that a renewal on another thread cannot
        // mix two nonces in one answer, and the generator is called without the lock held.
        std::lock_guard lock(mutex_);
        if (!valid_) return std::nullopt;
        d = digest_;
        clientNonce = clientNonce_;
    }
    const EVP_MD* md = d.algorithm == Algorithm::SHA256 ? EVP_sha256() : EVP_md5();
    const std::string realm = realm_.value_or("");
    const std::string uri = digestURI(request);

    std::string cnonce, nc;
    if (d.qopAuth) {
        cnonce = clientNonce ? clientNonce() : randomClientNonce();
        // Checked before a count is drawn, so a failed client nonce uses up no number.
        if (cnonce.empty()) return std::nullopt;
        // Eight hexadecimal digits and the NUL; count 10 becomes "0000000a". The key joins origin,
        // realm and nonce with newlines, which the reader refuses in field values, so different
        // pairs cannot form the same key.
        char count[9];
        std::snprintf(count, sizeof count, "%08x",
                      nonceCounts().next(KVX_format("%@://%@:%d\n%@\n%@", origin_.scheme, origin_.host, origin_.port,
                                                    realm, d.nonce)));
        nc = count;
    }

    // HA1 covers the identity and HA2 the method and URI; the response binds both to the nonce.
    // With qop it also covers the count and client nonce, so those must be the very strings sent
    // below.
    std::string ha1 = digestHex(md, username + ":" + realm + ":" + password);
    if (d.session) ha1 = digestHex(md, ha1 + ":" + d.nonce + ":" + cnonce);
    std::string ha2 = digestHex(md, request.method() + ":" + uri);
    std::string response = d.qopAuth ? digestHex(md, ha1 + ":" + d.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                     : digestHex(md, ha1 + ":" + d.nonce + ":" + ha2);
    if (ha1.empty() || ha2.empty() || response.empty()) return std::nullopt;

    // With userhash the header carries a hash of name and realm in place of the name; HA1 above
    // still uses the plain username.
    std::string user = d.userhash ? digestHex(md, username + ":" + realm) : username;
    std::string value = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) + ", uri=" + quoted(uri);
    if (d.algorithmNamed) {
        value += ", algorithm=";
        value += d.algorithm == Algorithm::SHA256 ? "SHA-256" : "MD5";
        if (d.session) value += "-sess";
    }
    value += ", nonce=" + quoted(d.nonce);
    // The count and qop go unquoted, as the Digest syntax has them, while the client nonce is a
    // quoted string.
    if (d.qopAuth) value += ", nc=" + nc + ", cnonce=" + quoted(cnonce) + ", qop=auth";
    value += ", response=" + quoted(response);
    if (d.opaque) value += ", opaque=" + quoted(*d.opaque);
    if (d.userhash) value += ", userhash=true";
    return value;
}

// Takes the response to an answered request and returns whether the object can still be used. A
// response other than the matching 401 or 407 changes nothing.
bool KVX_HTTPAuthentication::updateWithResponse(const KVX_HTTPMessage& response) {
    std::lock_guard lock(mutex_);
    if (response.isRequest() || response.statusCode() != (proxy_ ? 407 : 401)) return valid_;
    if (!valid_) return false;
    // Cleared first, so that each early return below leaves the object invalid; only an accepted
    // renewal sets it again.
    valid_ = false;
    // Basic has no nonce to renew, so a second rejection means that the credentials were refused.
    if (scheme_ != Scheme::Digest) return false;
    auto challenges =
        KVX_parseAuthChallenges(response.headerFieldValues(proxy_ ? "Proxy-Authenticate" : "WWW-Authenticate"));
    // Prefer a renewal of the algorithm in use; a server offering several renews them all.
    std::optional<DigestChallenge> renewal;
    for (const auto& challenge : challenges) {
        auto d = digestChallenge(challenge);
        // A stale challenge says that the nonce expired, not that the credentials were wrong;
        // without that mark, or for another realm, the same credentials are not tried again.
        if (!d || !d->stale || challenge.parameter("realm") != realm_) continue;
        if (!renewal || (d->algorithm == digest_.algorithm && renewal->algorithm != digest_.algorithm))
            renewal = std::move(d);
    }
    if (!renewal) return false;
    digest_ = std::move(*renewal);
    valid_ = true;
    return true;
}

bool KVX_HTTPAuthentication::addCredentialsForFailedResponse(KVX_HTTPMessage& request,
                                                             const KVX_HTTPMessage& response,
                                                             std::string_view username, std::string_view password) {
    // The temporary object lives for this one answer, but its nonce count is drawn from the shared
    // table, so repeated calls for one nonce still count upward.
    auto auth = authenticationWithResponse(response);
    if (!auth) return false;
    KVX_Dictionary credentials{{KVX_HTTPAuthenticationUsername, std::string(username)},
                               {KVX_HTTPAuthenticationPassword, std::string(password)}};
    return auth->applyCredentials(credentials, request);
}

std::string KVX_HTTPAuthentication::description() const {
    std::string scheme = "Basic";
    if (scheme_ == Scheme::Digest) {
        // Held only within this block: isValid() below takes the same mutex, and locking it twice
        // on one thread would be undefined.
        std::lock_guard lock(mutex_);
        scheme = digest_.algorithm == Algorithm::SHA256 ? "Digest SHA-256" : "Digest MD5";
        if (digest_.session) scheme += "-sess";
    }
    return KVX_format("<%@ %p: %@ for %@ %@://%@:%d, realm %@%@>", className(), this, scheme,
                      proxy_ ? "proxy" : "server", origin_.scheme, origin_.host, origin_.port,
                      realm_ ? quoted(*realm_) : std::string("(none)"), isValid() ? "" : ", invalid");
}
