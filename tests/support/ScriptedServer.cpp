// ScriptedServer: the listening socket, the acceptor thread, the script and the record.
// How one connection is served is in ScriptedConnection.cpp.
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "support/ScriptedServerImpl.h"

namespace kvxtest {

// Runs the accepting side of the test server and keeps the state its threads share. The
// constructor opens a loopback listening socket and starts one acceptor thread, which gives each
// accepted connection a thread running serveConnection. Requests are matched to steps by claim,
// undone by release, and stored by record. The script, use counts, requests and problem lines sit
// behind one mutex, so test threads can query or extend them while connections are served.
// Teardown signals an eventfd, joins the acceptor, then the connection threads, and closes the
// descriptors last.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// The limit counts input bytes, not output characters, so escapes can make the result longer than
// max. Byte 0x1b becomes \x1b: the high nibble 1 and the low nibble 11 each index the hex digits.
std::string printable(std::string_view bytes, std::size_t max) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes.substr(0, max)) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
        else if (c < 0x20 || c >= 0x7f) out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        else out += static_cast<char>(c);
    }
    if (bytes.size() > max) out += "...";
    return out;
}

// With a repeated header only the first occurrence is seen, so mismatchOf checks that one alone.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

// Collects every failed check instead of stopping at the first, joined by "; ". Method and target
// are not compared here, since fits does that when a step is chosen.
std::string mismatchOf(const ExpectedRequest& expect, const ReceivedRequest& request) {
    std::string out;
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
    for (const auto& [name, value] : expect.headers) {
        auto got = request.header(name);
        if (!got) add("header " + name + " is missing, expected \"" + printable(value) + "\"");
        else if (*got != value)
            add("header " + name + " is \"" + printable(*got) + "\", expected \"" + printable(value) + "\"");
    }
    for (const auto& name : expect.present)
        if (!request.header(name)) add("header " + name + " is missing");
    for (const auto& name : expect.absent)
        if (auto got = request.header(name)) add("header " + name + " should be absent, is \"" + printable(*got) + "\"");
    // An unset body skips the check, while a set but empty one demands an empty body. Sizes are
    // printed because printable shortens long bodies, so two different ones could look alike.
    if (expect.body && *expect.body != request.body)
        add("body is " + std::to_string(request.body.size()) + " bytes \"" + printable(request.body) + "\", expected " +
            std::to_string(expect.body->size()) + " bytes \"" + printable(*expect.body) + "\"");
    return out;
}

namespace {

// Reads errno on entry, so nothing that may change it can run between the failed call and this
// one.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string describe(const ExpectedRequest& e) {
    return (e.method.empty() ? std::string("any method") : e.method) + " " +
           (e.target.empty() ? std::string("any target") : e.target);
}

// Compares exactly, case included. Headers and body play no part in the choice, so a wrong header
// is reported against the chosen step rather than passing the request to a later one.
bool fits(const ExpectedRequest& e, const ReceivedRequest& r) {
    return (e.method.empty() || e.method == r.method) && (e.target.empty() || e.target == r.target);
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure path below closes by hand
// what is already open.
ScriptedServer::ScriptedServer(std::vector<Step> script, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    // Made before any socket exists, so a throw here leaves no descriptor to close.
    if (options.tls) s.tls = std::make_unique<ScriptedTLS>();
    s.steps = std::move(script);
    // uses runs parallel to steps: the same index means the same step, and both must keep equal
    // length.
    s.uses.assign(s.steps.size(), 0);
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0) fail("scripted server: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname then writes the choice back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    if (::bind(s.listenFd, a, sizeof address) != 0 || ::listen(s.listenFd, 128) != 0 ||
        ::getsockname(s.listenFd, a, &length) != 0) {
        // close may overwrite errno, so the original error is kept for fail to report.
        int saved = errno;
        ::close(s.listenFd);
        errno = saved;
        fail("scripted server: bind/listen on 127.0.0.1");
    }
    s.port = ntohs(address.sin_port);
    s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stopFd < 0) {
        int saved = errno;
        ::close(s.listenFd);
        errno = saved;
        fail("scripted server: eventfd");
    }
    // Started last, because the loop reads both descriptors without a lock. The captured reference
    // stays valid since the destructor joins this thread before Impl is freed.
    s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

// The acceptor must be joined before the list is walked, as it may still be adding or removing
// connections. The descriptors are closed only once no thread can be polling them.
ScriptedServer::~ScriptedServer() {
    Impl& s = *impl_;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(s.stopFd, &one, sizeof one);
    s.acceptor.join();
    for (auto& c : s.connections) c.thread.join();
    ::close(s.listenFd);
    ::close(s.stopFd);
}

void ScriptedServer::Impl::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        // Stop is tested before accepting, so a connection still queued at shutdown is not picked
        // up.
        if (fds[1].revents) return;
        // The listening socket is non-blocking, so if the pending connection vanished after poll,
        // this fails at once instead of hanging where stopFd goes unseen.
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;  // the client gave up already, or a signal
        // Small pieces (trickled bodies, 100 Continue) leave at once instead of being merged.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int ordinal;
        {
            std::lock_guard lock(mutex);
            ordinal = ++accepted;
        }
        changed.notify_all();
        // Join the threads of connections that ended, so a long load loop keeps few.
        connections.remove_if([](Connection& c) {
            if (!c.done) return false;
            // Destroying a joinable std::thread terminates the process, so the join has to precede
            // removal.
            c.thread.join();
            return true;
        });
        // The thread keeps a reference to this element, which a std::list leaves in place while
        // others are added or erased.
        Connection& c = connections.emplace_back();
        c.thread = std::thread([this, fd, ordinal, &c] {
            serveConnection(*this, fd, ordinal);
            // Set as the thread's last act, so a join that follows seeing it true waits only
            // briefly.
            c.done = true;
        });
    }
}

// Search and count happen under one lock, so two connections cannot both take a step's last use.
// With times 2 on step 0 and a matching step 1, the third request goes to step 1.
std::optional<std::pair<int, Step>> ScriptedServer::Impl::claim(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (uses[i] < steps[i].times && fits(steps[i].expect, request)) {
            ++uses[i];
            return std::pair{static_cast<int>(i), steps[i]};
        }
    }
    return std::nullopt;
}

// The index is still right however late this comes, because steps are only ever appended. The step
// can then be claimed again, and otherwise shows up as unused in problems().
void ScriptedServer::Impl::release(int step) {
    std::lock_guard lock(mutex);
    --uses[step];
}

void ScriptedServer::Impl::record(const ReceivedRequest& request, const std::string& problem) {
    {
        std::lock_guard lock(mutex);
        received.push_back(request);
        // The size is read after the push, so the first request is number 1.
        if (!problem.empty())
            problemLines.push_back("request " + std::to_string(received.size()) + " \"" +
                                   printable(request.requestLine) + "\" on connection " +
                                   std::to_string(request.connection) + ": " + problem);
    }
    changed.notify_all();
}

void ScriptedServer::Impl::problem(const std::string& line) {
    std::lock_guard lock(mutex);
    problemLines.push_back(line);
}

void ScriptedServer::Impl::stallEnded() {
    std::lock_guard lock(mutex);
    stallEnds.push_back(std::chrono::steady_clock::now());
}

// Needs no lock: the port is set before the acceptor starts and never changes afterwards.
int ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string ScriptedServer::url(std::string_view target) const { return baseURL() + std::string(target); }

std::string ScriptedServer::httpsURL(std::string_view target) const {
    if (!impl_->tls) return {};
    return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

const std::string& ScriptedServer::certificateFile() const {
    // Gives the returned reference something that outlives the call when there is no TLS.
    static const std::string none;
    return impl_->tls ? impl_->tls->certificateFile() : none;
}

void ScriptedServer::add(Step step) {
    // Both vectors grow under one lock, so claim never sees a step without its counter.
    std::lock_guard lock(impl_->mutex);
    impl_->steps.push_back(std::move(step));
    impl_->uses.push_back(0);
}

std::vector<ReceivedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, since connection threads may append to the original once the lock is
    // released.
    return impl_->received;
}

int ScriptedServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::vector<std::chrono::steady_clock::time_point> ScriptedServer::stallEnds() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stallEnds;
}

bool ScriptedServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is checked before waiting and again at the limit, so requests that arrived
    // earlier count and n = 0 returns true at once.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

// Derived from the text of problems(), so the two share one definition of success. Call it after
// the traffic has finished, as a step with uses left counts as a problem.
bool ScriptedServer::allStepsUsed() const { return problems().empty(); }

std::string ScriptedServer::problems() const {
    std::lock_guard lock(impl_->mutex);
    std::string out;
    for (const auto& line : impl_->problemLines) out += line + "\n";
    for (std::size_t i = 0; i < impl_->steps.size(); ++i) {
        const Step& step = impl_->steps[i];
        // An unused first step for PROPFIND /dav/ reads "step 0 (PROPFIND /dav/) answered 0 of 1
        // requests". Steps are numbered from 0 here, requests from 1.
        if (impl_->uses[i] < step.times)
            out += "step " + std::to_string(i) + " (" + describe(step.expect) + ") answered " +
                   std::to_string(impl_->uses[i]) + " of " + std::to_string(step.times) + " requests\n";
    }
    return out;
}

}  // namespace kvxtest
