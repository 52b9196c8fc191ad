// WebDAV write locks: LOCK takes an exclusive write lock on a resource and its whole subtree,
// or refreshes one held already; UNLOCK gives it up. Both end with a "DAVErrorDomain" error
// when the server refuses (finalizeOperation); nothing is retried here.
//
// A LOCK is a multistatus request with a second body reader: the multistatus reader takes a
// 207 or 424 (the resources that kept the lock from being taken, dependenciesList()), the lock
// reader a 200 or 201 (the token and time-out of the "DAV:lockdiscovery" answer; 201 is a lock
// of a name that did not exist, which the server made an empty resource). A 200 or 201
// without a token still succeeds: callers check lockToken(). The token is sent back as the
// server gave it; one holding CR, LF or NUL makes the refresh or unlock fail unsent (code 5).
//
// Threads. As every request: built by one thread, run by dispatch, read after the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVRequest.h"
#include "platform/Data.h"
#include "platform/Object.h"

// The key a LOCK request keeps its lock body reader under in its information store.
extern const char* const KVX__DAVLockBodyReaderInfo;  // "_DAVLockBodyReaderInfo"

// Reads the token and time-out of a 200 answer to a LOCK. The body is untrusted: it is parsed
// as every response body is (no external entities), and an unreadable one leaves no token.
//
// Threads. Called by the request's thread only, one exchange at a time.
class KVX__DAVLockBodyReader : public KVX_Object, public DAVResponseBodyReader {
public:
    [[nodiscard]] static std::shared_ptr<KVX__DAVLockBodyReader> lockBodyReader();

    // request:acceptResponseWithHTTPStatusCode: 200 and 201. Every final response forgets
    // what an earlier run of the request left here.
    bool request(KVX_DAVRequest& request, int32_t statusCode) override;
    // request:readResponseBody: appends a chunk; none (the end) reads the lock information.
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override;

    // The text of "DAV:locktoken/DAV:href" of the first active lock, without surrounding
    // white space; none before the end of a 200 or 201 body or when the answer has none.
    const std::optional<std::string>& lockToken() const { return _lockToken; }
    // Seconds of "Second-N"; 0 for "Infinite" and when there is no "DAV:timeout"; -1 for any
    // other text.
    int32_t lockTimeout() const { return _timeout; }

protected:
    KVX__DAVLockBodyReader() = default;
    [[nodiscard]] bool init() { return true; }

private:
    void _calculateLockInfos();

    static constexpr size_t kMostAnswerBytes = 16 << 20;
    std::shared_ptr<KVX_MutableData> _readData;
    std::optional<std::string> _lockToken;
    int32_t _timeout = 0;
};

class KVX_DAVLock : public KVX_DAVMultiStatusRequest {
public:
    // A new lock. The body names the session's lock owner ("anonymous" when it has none),
    // escaped, so any owner text reads back unchanged; "Timeout: Second-3600",
    // "Depth: infinity".
    [[nodiscard]] static std::shared_ptr<KVX_DAVLock> lockRequestWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] static std::shared_ptr<KVX_DAVLock> lockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                           std::string_view path);
    // The refresh of a held lock: no body, "If: (<token>)" and the same "Timeout" and "Depth".
    [[nodiscard]] static std::shared_ptr<KVX_DAVLock> relockRequestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                                         const std::string& lockToken);
    [[nodiscard]] static std::shared_ptr<KVX_DAVLock> relockRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path, const std::string& lockToken);

    // The token of a 200 or 201 answer; none before the end or when the answer has none.
    std::optional<std::string> lockToken() const;
    // The time-out of a 200 or 201 answer as KVX__DAVLockBodyReader tells it; 0 without a reader.
    int32_t lockTimeout() const;
    // Of a 207 or 424 answer: the paths (escapes decoded, a trailing "/" removed) of the
    // responses reported 423, in order, possibly none of them; none for any other answer.
    std::optional<std::vector<std::string>> dependenciesList() const;

    // 200 and 201 succeed; 207 and 424 end with code 13, 423 with 12, 404 with 10, any other
    // with 30.
    void finalizeOperation() override;

protected:
    KVX_DAVLock() = default;
    [[nodiscard]] bool initLockWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] bool initLockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path);
    [[nodiscard]] bool initRelockWithURL(const std::shared_ptr<KVX_URL>& url, const std::string& lockToken);
    [[nodiscard]] bool initRelockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                             const std::string& lockToken);

    // Reader, owner body and headers of a new lock.
    [[nodiscard]] bool _initLockRequest();
    // Reader and headers of a refresh.
    [[nodiscard]] bool _initRelockRequestWithToken(const std::string& lockToken);

private:
    [[nodiscard]] bool _attachLockReader();
    std::shared_ptr<KVX__DAVLockBodyReader> _lockReader() const;
};

class KVX_DAVUnlock : public KVX_DAVRequest {
public:
    // "Lock-Token: <token>", no body.
    [[nodiscard]] static std::shared_ptr<KVX_DAVUnlock> unlockRequestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                                           const std::string& lockToken);
    [[nodiscard]] static std::shared_ptr<KVX_DAVUnlock> unlockRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path, const std::string& lockToken);

    // 200 and 204 succeed; 404 ends with code 10, any other with 30.
    void finalizeOperation() override;

protected:
    KVX_DAVUnlock() = default;
    [[nodiscard]] bool initUnlockWithURL(const std::shared_ptr<KVX_URL>& url, const std::string& lockToken);
    [[nodiscard]] bool initUnlockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                             const std::string& lockToken);
    void _initUnlockForToken(const std::string& lockToken);
};
