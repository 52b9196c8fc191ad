// Internals of ScriptedServer shared by its source files: the script and the record
// (ScriptedServer.cpp) and the serving of one connection (ScriptedConnection.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ScriptedServer.h"

namespace kvxtest {

// The TLS side of a server made with ServerOptions::tls (ScriptedTLS.cpp): an OpenSSL server
// context with a fresh key and certificate, and the certificate's PEM file.
class ScriptedTLS {
public:
    // Throws std::runtime_error when OpenSSL cannot make them.
    ScriptedTLS();
    ~ScriptedTLS();
    ScriptedTLS(const ScriptedTLS&) = delete;
    ScriptedTLS& operator=(const ScriptedTLS&) = delete;
    void* context() const { return context_; }  // the SSL_CTX
    const std::string& certificateFile() const { return certificateFile_; }

private:
    void* context_ = nullptr;
    std::string certificateFile_;
};

struct ScriptedServer::Impl {
    int listenFd = -1;
    int stopFd = -1;  // an eventfd made readable once, at destruction: every wait polls it
    int port = 0;
    std::unique_ptr<ScriptedTLS> tls;  // with ServerOptions::tls
    std::thread acceptor;

    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Connection> connections;  // touched only by the acceptor, then the destructor

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Step> steps;
    std::vector<int> uses;  // requests each step has answered (or is answering)
    std::vector<ReceivedRequest> received;
    std::vector<std::string> problemLines;
    std::vector<std::chrono::steady_clock::time_point> stallEnds;
    int accepted = 0;

    void acceptLoop();

    // The first step with uses left whose method and target fit, now counted as used
    // (a copy: add() may grow the script meanwhile); nullopt when none fits.
    std::optional<std::pair<int, Step>> claim(const ReceivedRequest& request);
    void release(int step);  // gives back a claim whose request did not pass its checks
    // Records a complete request; a non-empty problem is listed under its number.
    void record(const ReceivedRequest& request, const std::string& problem = {});
    void problem(const std::string& line);
    void stallEnded();
};

// Serves requests on an accepted socket until it closes or the server stops; closes fd.
void serveConnection(ScriptedServer::Impl& server, int fd, int ordinal);

// "What failed" for a request against a step's expectation; empty when it passes.
std::string mismatchOf(const ExpectedRequest& expect, const ReceivedRequest& request);

// Bytes made readable in messages: CR, LF and other controls as escapes, cut at max.
std::string printable(std::string_view bytes, std::size_t max = 120);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kvxtest
