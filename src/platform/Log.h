// The library's log.
//
// One function, printf-like through KVX_format, to one sink. The default sink
// is the system log (ident "SelvarKit"); SELVARKIT_LOG=stderr mirrors every line
// to standard error as well. Never log a password, an Authorization value or a
// secret. Safe to call from any thread; a sink is called outside any lock of
// the log, so it may log itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Format.h"

using KVX_LogSink = std::function<void(const std::string& line)>;

void KVX_LogMessage(const std::string& line);

template <class... Args>
void KVX_Log(std::string_view format, const Args&... args) {
    KVX_LogMessage(KVX_format(format, args...));
}

// Replaces the sink and returns the previous one; an empty sink restores the system log.
KVX_LogSink KVX_SetLogSink(KVX_LogSink sink);

// Collects every line logged while it exists (tests use it), then puts the previous sink back.
class KVX_LogCapture {
public:
    KVX_LogCapture();
    ~KVX_LogCapture();
    KVX_LogCapture(const KVX_LogCapture&) = delete;
    KVX_LogCapture& operator=(const KVX_LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain the text.
    size_t count(std::string_view text) const;
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
    KVX_LogSink previous_;
};
