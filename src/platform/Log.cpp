/*
 * Sends each log line to one process-wide sink, or to syslog when none is set. It is mirrored to
 * stderr if SELVARKIT_LOG was "stderr" when the state was first used. A capture swaps in a
 * collecting sink and restores the previous one when destroyed, so nested captures must end in
 * reverse order.
 */
#include "platform/Log.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct LogState {
    std::mutex mutex;
    std::shared_ptr<const KVX_LogSink> sink;  // none: the system log
    bool mirrorToStderr;
    LogState() {
        const char* env = std::getenv("SELVARKIT_LOG");
        mirrorToStderr = env && std::strcmp(env, "stderr") == 0;
        openlog("SelvarKit", LOG_PID, LOG_USER);
    }
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: threads may log during exit
    return *s;
}

}  // namespace

void KVX_LogMessage(const std::string& line) {
    LogState& s = state();
    // Copied under the lock but called outside it, so a sink may itself log or be replaced without
    // deadlock, and stays alive through the call.
    std::shared_ptr<const KVX_LogSink> sink;
    {
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    if (sink)
        (*sink)(line);
    else
        syslog(LOG_NOTICE, "%s", line.c_str());
    if (s.mirrorToStderr) std::fprintf(stderr, "SelvarKit: %s\n", line.c_str());
}

KVX_LogSink KVX_SetLogSink(KVX_LogSink sink) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    KVX_LogSink previous = s.sink ? *s.sink : KVX_LogSink();
    // An empty function becomes null, since calling it would throw.
    s.sink = sink ? std::make_shared<const KVX_LogSink>(std::move(sink)) : nullptr;
    return previous;
}

KVX_LogCapture::KVX_LogCapture() : state_(std::make_shared<State>()) {
    // The sink co-owns the state, so a call still running in another thread can outlive the
    // capture.
    previous_ = KVX_SetLogSink([state = state_](const std::string& line) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
    });
}

KVX_LogCapture::~KVX_LogCapture() { KVX_SetLogSink(std::move(previous_)); }

std::vector<std::string> KVX_LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

size_t KVX_LogCapture::count(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    size_t n = 0;
    // Counts lines, not occurrences: "aa" adds one for "a".
    for (auto& l : state_->lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

void KVX_LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}
