// The sessions of one selvar run and the running of its requests.
//
// Every request runs on the library's worker pool (request->async()->call(dispatch)); the
// main thread only waits, draws the progress bar and leaves signals to their own thread.
// Sessions are made once per origin with the common options (credentials, CA file, read
// time-out, proxies), so requests to one server share its connections and its stored
// Digest answer.
//
// Threads. Built and called by the main thread. The onEnded callbacks of run() come in the
// threads of the requests, one at a time per request, before run() returns.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Json.h"
#include "Options.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"

enum class ProgressKind { None, Download, Upload };

// A body reader the command adds to a request and finds again once it has run: kept in the
// request's information under key.
template <class Reader>
void keepReader(KVX_DAVRequest& request, const std::shared_ptr<Reader>& reader, const char* key) {
    request.addResponseBodyReader(reader);
    request.setInfo(KVX_Value(std::static_pointer_cast<KVX_Object>(reader)), key);
}
template <class Reader>
std::shared_ptr<Reader> keptReader(const KVX_DAVRequest& request, const char* key) {
    return request.infoForKey(key).template objectAs<Reader>();
}

class Client {
public:
    explicit Client(const CommonOptions& options);
    ~Client();

    const CommonOptions& options() const { return _options; }

    // Everything about the connection that can be checked before anything is sent: the CA
    // file, and the password when a user name is given (--user, else the URL's), asked for
    // once. Throws UsageError.
    void prepare(const Remote& remote);

    // The session of the remote's origin; prepare(remote) first.
    std::shared_ptr<KVX_DAVSession> session(const Remote& remote);

    // Runs the requests, at most maxAtOnce at a time, and returns once every one has ended.
    // onEnded runs in each request's own thread as it ends, after its -v line.
    void run(const std::vector<std::shared_ptr<KVX_DAVRequest>>& requests, size_t maxAtOnce = 1,
             ProgressKind progress = ProgressKind::None,
             const std::function<void(KVX_DAVRequest&)>& onEnded = {});
    void run(const std::shared_ptr<KVX_DAVRequest>& request, ProgressKind progress = ProgressKind::None) {
        run(std::vector<std::shared_ptr<KVX_DAVRequest>>{request}, 1, progress);
    }

    // Whether a user name is in use (so a 401 needs no hint).
    bool hasUser() const { return !_user.empty(); }

private:
    CommonOptions _options;
    std::string _user;
    std::optional<std::string> _password;
    bool _caFileChecked = false;
    std::map<std::string, std::shared_ptr<KVX_DAVSession>> _sessions;
};

// ---- Judging an ended request ----

// The absolute URL of the request (never with user information).
std::string requestURL(const KVX_DAVRequest& request);
// The -v line of an ended exchange: method, URL, status, bytes in and out, seconds, error.
std::string exchangeLine(const KVX_DAVRequest& request, double seconds);
// "Not Found" from "HTTP/1.1 404 Not Found"; "" when there is none.
std::string reasonPhrase(const KVX_DAVRequest& request);
// A header of the last response, its name compared without regard to case; "" when absent.
std::string responseHeader(const KVX_DAVRequest& request, std::string_view name);
// The status of the last attempt's answer; 0 when that attempt got none, where the request
// still holds the status of the one before it (a 401 or a redirect it answered).
uint32_t answeredStatus(const KVX_DAVRequest& request);
// The exit code the request earns (ExitCodes.h).
int exitCodeOf(const KVX_DAVRequest& request);
// The request's error; for a plain request refused with a status of 400 or more, the error
// the library's request classes make of that status, so every refusal names a domain and code
// (a redirect not followed: "redirect not followed", as the library's own).
std::shared_ptr<KVX_AYError> effectiveError(const KVX_DAVRequest& request);
// The failure in one line: "GET URL: 404 Not Found (DAVErrorDomain 10: not found)"; a failure of
// curl's family ends with its own words in brackets, a redirect not followed with where it
// points ("; it points to URL"), an answer that explains itself (a DAV:error document with
// mod_dav's m:human-readable, SabreDAV's s:message) with its words ('; the server says "..."').
std::string failureLine(const KVX_DAVRequest& request, bool hasUser);
// {"status": 404, "reason": "Not Found", "domain": "DAVErrorDomain", "code": 10, "message": "..."}, and
// "detail", curl's words, for a failure of its family (a certificate, a TLS alert), and
// "location" for a redirect not followed, "explanation" for the server's own words
Json failureJson(const KVX_DAVRequest& request);
