// The per-thread run loop and its sources: message ports, file-descriptor
// watchers and timers.
//
// A run loop belongs to one thread and is run only by that thread; sources are
// added and removed only from that thread. The exceptions, which any thread may
// call, are KVX_MessagePort::send and KVX_MessagePort::invalidate.
//
// A source is scheduled for one or more modes (or for the common modes, which
// stand for every mode added with addCommonMode). It fires only while its loop
// runs in one of its modes. Handlers run one at a time in the loop's thread;
// a handler may add and remove sources and may run the loop again (nested runs).
// The loop sleeps in epoll_wait: nothing polls, nothing busy-waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Object.h"
#include "platform/Value.h"

extern const char* const KVX_DefaultRunLoopMode;  // "kKVXDefaultRunLoopMode"; always a common mode
extern const char* const KVX_RunLoopCommonModes;  // "kKVXRunLoopCommonModes"; schedules for every common mode

enum class KVX_RunLoopResult {
    Finished,       // the mode has no sources to wait on
    Stopped,        // stop() ended the run
    TimedOut,       // the time limit passed
    HandledSource,  // one source was handled and the caller asked to return after one
};

class KVX_RunLoop;

// Base of everything a run loop can wait on. A source is scheduled in at most
// one run loop (in any number of modes); the loop keeps it alive while it is
// scheduled.
class KVX_RunLoopSource : public KVX_Object {
public:
    ~KVX_RunLoopSource() override;
    // Removes the source from its run loop in every mode; it never fires again.
    virtual void invalidate();
    bool isValid() const;
    // A parked timer or watcher stays in its loop, ready to be used again, but is no source of
    // it: sourceCount leaves it out, a run with nothing else to wait on finishes, and its
    // handler is not called (a timer due meanwhile fires once unparked; a one-shot timer that
    // its handler parks is kept). A parked watcher's interest stays registered with the
    // kernel, so that unparking it with the same events costs no system call (an idle
    // connection between requests, say); readiness meanwhile makes the loop drop the
    // registration, which unparking makes again. Invalidate a watcher before closing its
    // descriptor, parked or not. Ports are never parked.
    void setParked(bool parked);
    bool isParked() const;

protected:
    KVX_RunLoopSource();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class KVX_RunLoop;
};

// Fires once at its fire date, or repeatedly every interval.
// A one-shot timer is invalidated once it has fired, unless its handler re-armed it
// with setFireDate. A repeating timer that fires late skips the firings it missed.
class KVX_Timer : public KVX_RunLoopSource {
public:
    using Handler = std::function<void(KVX_Timer&)>;
    // interval in seconds (0 fires at once; a repeating timer's is at least 0.1 ms), counted
    // from now; repeats: fire again every interval.
    [[nodiscard]] static std::shared_ptr<KVX_Timer> timerWithInterval(double interval, bool repeats, Handler handler);

    void setFireDate(KVX_Date date);  // re-arms a valid timer (also from its own handler)
    KVX_Date fireDate() const;
    double interval() const;
    void invalidate() override;

private:
    KVX_Timer() = default;
    friend class KVX_RunLoop;
};

// Watches one descriptor for readiness (level-triggered). At most one watcher per
// descriptor in one loop; remove or invalidate it before closing the descriptor.
class KVX_FileDescriptorWatcher : public KVX_RunLoopSource {
public:
    enum : uint32_t { Readable = 1u << 0, Writable = 1u << 1 };
    // events: the readiness the handler is called for; readyEvents may also hold Readable
    // for a hang-up or an error on the descriptor. The watcher does not own the descriptor.
    using Handler = std::function<void(KVX_FileDescriptorWatcher&, uint32_t readyEvents)>;
    [[nodiscard]] static std::shared_ptr<KVX_FileDescriptorWatcher> watcherWithDescriptor(int fd, uint32_t events,
                                                                                       Handler handler);
    int descriptor() const;
    uint32_t events() const;
    // Changes the interest; the kernel hears of it only when it differs from the current one.
    // 0 keeps the watcher scheduled without waking for it.
    void setEvents(uint32_t events);

private:
    KVX_FileDescriptorWatcher() = default;
    friend class KVX_RunLoop;
};

// A message: components handed from the sender to the receiving thread.
struct KVX_PortMessage {
    std::vector<KVX_Value> components;
};

// A bounded queue of messages drained by the run loop it is scheduled in, one
// message at a time, in arrival order; the handler runs in that loop's thread.
// A pass of the loop handles a bounded number of messages and keeps the rest
// pending, so a busy port cannot starve the loop's timers.
class KVX_MessagePort : public KVX_RunLoopSource {
public:
    static constexpr size_t kDefaultCapacity = 16384;
    using Handler = std::function<void(KVX_PortMessage& message)>;
    [[nodiscard]] static std::shared_ptr<KVX_MessagePort> port(size_t capacity = kDefaultCapacity);

    // Set before the port is scheduled.
    void setHandler(Handler handler);
    // Any thread. Waits for room until the limit date (none: forever); false when the date
    // passed first or the port is invalid. Never waits for the message to be handled.
    [[nodiscard]] bool send(KVX_PortMessage message, std::optional<KVX_Date> limitDate = std::nullopt);
    // Any thread. Queued messages are dropped without being handled, and waiting senders fail.
    // From another thread than the loop's, the loop lets the port go at its next pass
    // (sourceCount no longer counts it at once).
    void invalidate() override;
    size_t pendingCount() const;

private:
    KVX_MessagePort() = default;
    friend class KVX_RunLoop;
};

class KVX_RunLoop : public KVX_Object {
public:
    // The calling thread's loop, made on first use.
    static std::shared_ptr<KVX_RunLoop> currentRunLoop();

    void addCommonMode(const std::string& mode);
    bool isCommonMode(const std::string& mode) const;
    // mode may be KVX_RunLoopCommonModes. Adding a source already in the mode changes nothing.
    void addSource(const std::shared_ptr<KVX_RunLoopSource>& source, const std::string& mode);
    void removeSource(const std::shared_ptr<KVX_RunLoopSource>& source, const std::string& mode);
    // Sources scheduled in the mode (directly or through the common modes).
    size_t sourceCount(const std::string& mode) const;

    // Runs in mode until the limit (seconds from now; 0 makes one pass without waiting),
    // until stop(), or, when returnAfterSourceHandled, until one source has been handled
    // (one timer firing, one port message, one descriptor's readiness). Returns Finished
    // at once when the mode has no sources (a mode with only timers waits for them).
    // A handler may run the loop again, in the same mode or another (nested runs).
    KVX_RunLoopResult runInMode(const std::string& mode, double seconds, bool returnAfterSourceHandled);
    KVX_RunLoopResult runInModeUntil(const std::string& mode, KVX_Date limit, bool returnAfterSourceHandled);
    // Ends the innermost run now in progress in this loop (after the handler that called it
    // returns); nothing when no run is in progress.
    void stop();
    // The mode of the innermost run in progress, or none.
    std::optional<std::string> currentMode() const;

    ~KVX_RunLoop() override;

private:
    KVX_RunLoop();
    // At its thread's exit: invalidates every source, so none keeps the loop's handlers alive.
    void _tearDown();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class KVX_RunLoopSource;
    friend class KVX_Timer;
    friend class KVX_FileDescriptorWatcher;
    friend class KVX_MessagePort;
    friend class KVX_Thread;
};
