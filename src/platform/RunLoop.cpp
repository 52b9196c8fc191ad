// The run loop over epoll and eventfd.
//
// Each mode in use has its own epoll instance holding the descriptors of the
// sources scheduled in it (a watcher's descriptor, a port's eventfd); a source
// scheduled for the common modes is in every common mode's instance. Timers are
// one ordered map per loop, filtered by mode when the loop looks for the next one.
// An epoll event carries the source's id, never a pointer: a source removed while
// its event is still in the batch is simply not found.
#include "platform/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/Thread.h"

const char* const KVX_DefaultRunLoopMode = "kKVXDefaultRunLoopMode";
const char* const KVX_RunLoopCommonModes = "kKVXRunLoopCommonModes";

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPortMessagesPerPass = 64;  // then the pass goes on, so timers cannot starve
constexpr int kEventsPerWait = 64;
constexpr double kMinimumRepeatInterval = 1e-4;

enum class Kind { Timer, Watcher, Port };

// What a loop shares with the threads that may invalidate its ports.
struct LoopShared {
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> purgePending{false};  // a port of this loop was invalidated from another thread
};

// The thread-safe half of a message port. The eventfd is a doorbell: it is set when
// the queue goes from empty to non-empty and reset by whoever empties it, so it is
// readable exactly while messages wait, however many senders rang.
struct PortQueue {
    std::mutex mutex;
    std::condition_variable room;
    std::deque<KVX_PortMessage> messages;
    size_t capacity = 1;
    bool valid = true;
    int doorbell = -1;
    std::weak_ptr<LoopShared> loop;  // the loop the port is scheduled in, if any

    ~PortQueue() {
        if (doorbell >= 0) close(doorbell);
    }
    void ring() const {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(doorbell, &one, sizeof one);
    }
    void silence() const {
        uint64_t count;
        [[maybe_unused]] ssize_t n = read(doorbell, &count, sizeof count);
    }
};

// An armed timer's place in its loop: by fire time, then by the order of arming.
struct TimerKey {
    Clock::time_point when;
    uint64_t sequence;
    bool operator<(const TimerKey& other) const {
        return when != other.when ? when < other.when : sequence < other.sequence;
    }
};

constexpr double kMaxAhead = 1e9;  // about 31 years: the distant future without overflow

// The marker KVX_RunLoopCommonModes as a string of its own: a source's modes are kept as
// pointers to the loop's copy of each name (this one for the marker), so that scheduling a
// source copies no name and finds one by pointer.
const std::string* commonModesName() {
    static const auto* name = new std::string(KVX_RunLoopCommonModes);  // never destroyed: loops outlive statics
    return name;
}

// The modes a source was added for, in the order given. Nearly every source has one or two,
// which live inside; more spill into a vector.
class ModeNames {
public:
    bool contains(const std::string* name) const {
        for (size_t i = 0; i < count_ && i < kInside; ++i)
            if (inside_[i] == name) return true;
        return std::find(more_.begin(), more_.end(), name) != more_.end();
    }
    // False when it was there already.
    bool insert(const std::string* name) {
        if (contains(name)) return false;
        if (count_ < kInside)
            inside_[count_] = name;
        else
            more_.push_back(name);
        ++count_;
        return true;
    }
    // False when it was not there.
    bool erase(const std::string* name) {
        for (size_t i = 0; i < count_ && i < kInside; ++i) {
            if (inside_[i] != name) continue;
            for (size_t j = i + 1; j < std::min(count_, kInside); ++j) inside_[j - 1] = inside_[j];
            if (!more_.empty()) {
                inside_[kInside - 1] = more_.front();
                more_.erase(more_.begin());
            }
            --count_;
            return true;
        }
        auto it = std::find(more_.begin(), more_.end(), name);
        if (it == more_.end()) return false;
        more_.erase(it);
        --count_;
        return true;
    }
    bool empty() const { return count_ == 0; }
    void clear() {
        count_ = 0;
        more_.clear();
    }

private:
    static constexpr size_t kInside = 2;
    const std::string* inside_[kInside] = {};
    size_t count_ = 0;
    std::vector<const std::string*> more_;
};

Clock::time_point deadlineAfter(double seconds) {
    seconds = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, kMaxAhead);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}


}  // namespace

// Handlers are held through shared pointers and copied for each call, so that a handler
// that invalidates its own source does not destroy itself while it runs.
struct KVX_RunLoopSource::Impl {
    Kind kind = Kind::Timer;
    std::atomic<bool> valid{true};

    // Scheduling, touched only in the loop's thread.
    KVX_RunLoop::Impl* loop = nullptr;
    uint64_t id = 0;                           // new for each time the source joins a loop
    ModeNames modes;  // as given to addSource, KVX_RunLoopCommonModes included

    // Timer.
    double interval = 0;
    bool repeats = false;
    KVX_Date fireDate;
    std::optional<TimerKey> armed;
    std::shared_ptr<KVX_Timer::Handler> timerHandler;

    bool parked = false;  // a timer or watcher kept out of its modes' members

    // Watcher.
    int fd = -1;
    uint32_t events = 0;
    std::shared_ptr<KVX_FileDescriptorWatcher::Handler> watcherHandler;

    // Port.
    std::unique_ptr<PortQueue> port;
    std::shared_ptr<KVX_MessagePort::Handler> portHandler;

    int descriptor() const { return kind == Kind::Port ? port->doorbell : fd; }
    // The epoll interest the source wants; 0 keeps it out of the epoll instance.
    uint32_t wantedInterest() const {
        if (kind == Kind::Port) return EPOLLIN;
        if (kind == Kind::Timer) return 0;
        return ((events & KVX_FileDescriptorWatcher::Readable) ? EPOLLIN : 0u) |
               ((events & KVX_FileDescriptorWatcher::Writable) ? EPOLLOUT : 0u);
    }
    void releaseHandlers() {
        timerHandler.reset();
        watcherHandler.reset();
        portHandler.reset();
    }
};

// Marks the queue invalid, drops its messages and fails the waiting senders. Returns
// false when it was invalid already; loop is the loop the port is scheduled in, if any.
static bool closePortQueue(PortQueue& q, std::shared_ptr<LoopShared>& loop) {
    std::deque<KVX_PortMessage> dropped;  // destroyed outside the lock: messages may own anything
    {
        std::lock_guard guard(q.mutex);
        if (!q.valid) return false;
        q.valid = false;
        dropped.swap(q.messages);
        loop = q.loop.lock();
        if (loop && loop->owner != std::this_thread::get_id()) {
            // The loop lets the port go in its own thread: flag it, then ring so that a loop
            // waiting on the port wakes for it.
            loop->purgePending = true;
            q.ring();
        }
    }
    q.room.notify_all();
    return true;
}

// ---- The loop

struct KVX_RunLoop::Impl {
    using Source = KVX_RunLoopSource::Impl;

    struct Mode {
        const std::string* name = nullptr;  // the key of its entry in modes
        int epfd = -1;
        // The sources in the mode (directly or through the common modes), by id, with the
        // epoll interest registered for each: epoll_ctl is called only when it changes.
        std::unordered_map<uint64_t, uint32_t> members;
        // Parked sources of the mode, out of members, with the interest still registered
        // (a watcher's, until readiness makes the loop drop it; always 0 for a timer).
        std::unordered_map<uint64_t, uint32_t> parked;
    };

    // One run in progress; runs nest.
    struct Frame {
        const std::string& mode;
        bool stopped = false;
    };

    std::shared_ptr<LoopShared> shared = std::make_shared<LoopShared>();
    std::map<std::string, std::unique_ptr<Mode>, std::less<>> modes;  // never erased: Mode pointers stay valid
    std::set<std::string, std::less<>> commonModes{KVX_DefaultRunLoopMode};
    std::unordered_map<uint64_t, std::shared_ptr<KVX_RunLoopSource>> sources;  // the loop keeps them alive
    std::map<TimerKey, uint64_t> timers;                                        // armed timers → source id
    std::vector<Frame*> frames;
    uint64_t nextID = 1;
    uint64_t nextSequence = 1;
    uint64_t waits = 0;  // epoll_wait calls so far, to notice a nested run
    std::optional<double> wallToSteady;  // seconds to add to a date to place it on the monotonic clock

    Impl() { mode(KVX_DefaultRunLoopMode); }
    ~Impl() {
        tearDown();
        for (auto& [name, m] : modes) close(m->epfd);
    }

    bool inOwnerThread() const { return shared->owner == std::this_thread::get_id(); }

    // -- Modes and membership

    Mode& mode(std::string_view name) {
        auto it = modes.find(name);
        if (it != modes.end()) return *it->second;
        auto m = std::make_unique<Mode>();
        m->epfd = epoll_create1(EPOLL_CLOEXEC);
        KVX_ASSERT(m->epfd >= 0);  // out of descriptors: nothing sensible to do
        auto entry = modes.emplace(std::string(name), std::move(m)).first;
        entry->second->name = &entry->first;
        return *entry->second;
    }

    Mode* findMode(std::string_view name) {
        auto it = modes.find(name);
        return it == modes.end() ? nullptr : it->second.get();
    }

    bool scheduledIn(const Source& s, const Mode& m) const {
        return s.modes.contains(m.name) || (s.modes.contains(commonModesName()) && commonModes.count(*m.name));
    }

    void syncInterest(Mode& m, Source& s) {
        auto it = m.members.find(s.id);
        uint32_t want = s.wantedInterest();
        if (it == m.members.end() || it->second == want) return;
        int op = it->second == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        epoll_event ev{};
        ev.events = want;  // level-triggered
        ev.data.u64 = s.id;
        if (epoll_ctl(m.epfd, op, s.descriptor(), &ev) != 0 && op != EPOLL_CTL_DEL) {
            // EEXIST: a second watcher for the descriptor; EBADF/ENOENT: closed before removal.
            KVX_Log("KVX_RunLoop: cannot watch descriptor %d: %s", s.descriptor(), std::strerror(errno));
            want = 0;
        }
        it->second = want;
    }

    void addToMode(Mode& m, Source& s) {
        if (s.parked) {
            if (!m.members.count(s.id)) m.parked.emplace(s.id, 0);  // registered when it is unparked
            return;
        }
        if (!m.members.emplace(s.id, 0).second) return;
        syncInterest(m, s);
    }

    void removeFromMode(Mode& m, Source& s) {
        auto& in = s.parked ? m.parked : m.members;
        auto it = in.find(s.id);
        if (it == in.end()) return;
        if (it->second) epoll_ctl(m.epfd, EPOLL_CTL_DEL, s.descriptor(), nullptr);  // a closed fd: nothing to undo
        in.erase(it);
    }

    // Moves a source between members and parked in every mode, its registration unchanged.
    void setParked(Source& s, bool parked) {
        s.parked = parked;
        for (auto& [name, m] : modes) {
            auto& from = parked ? m->members : m->parked;
            auto& to = parked ? m->parked : m->members;
            auto it = from.find(s.id);
            if (it == from.end()) continue;
            to.emplace(s.id, it->second);
            from.erase(it);
            if (!parked) syncInterest(*m, s);
        }
    }

    // Readiness of a parked watcher: nobody waits for it, and level-triggered it would wake
    // every wait until it ends; the registration goes (it is made again when unparked).
    void dropParkedInterest(Mode& m, Source& s) {
        auto it = m.parked.find(s.id);
        if (it == m.parked.end() || !it->second) return;
        epoll_ctl(m.epfd, EPOLL_CTL_DEL, s.descriptor(), nullptr);
        it->second = 0;
    }

    // False for a port that another thread has just invalidated.
    bool join(const std::shared_ptr<KVX_RunLoopSource>& source) {
        Source& s = *source->impl_;
        if (s.kind == Kind::Port) {
            // Under the port's lock, so that an invalidation from another thread either sees
            // the port scheduled here (and leaves it to this loop) or is seen here.
            std::lock_guard guard(s.port->mutex);
            if (!s.port->valid) return false;
            s.port->loop = shared;
        }
        s.loop = this;
        s.id = nextID++;
        sources.emplace(s.id, source);
        if (s.kind == Kind::Timer) arm(s, steadyTimeOf(s.fireDate));
        return true;
    }

    // Takes the source out of every mode and out of the loop; returns the loop's reference,
    // for the caller to drop once it is done with s.
    std::shared_ptr<KVX_RunLoopSource> leave(Source& s) {
        for (auto& [name, m] : modes) removeFromMode(*m, s);
        disarm(s);
        if (s.kind == Kind::Port) {
            std::lock_guard guard(s.port->mutex);
            s.port->loop.reset();
        }
        std::shared_ptr<KVX_RunLoopSource> reference;
        if (auto it = sources.find(s.id); it != sources.end()) {
            reference = std::move(it->second);
            sources.erase(it);
        }
        s.loop = nullptr;
        s.id = 0;
        s.modes.clear();
        return reference;
    }

    // Invalidates a source of this loop from the loop's thread (or from its destructor).
    void discard(Source& s) {
        s.valid = false;
        std::shared_ptr<LoopShared> ignored;
        if (s.kind == Kind::Port) closePortQueue(*s.port, ignored);
        auto reference = s.loop == this ? leave(s) : nullptr;
        s.releaseHandlers();
    }

    // Lets go of the ports that other threads invalidated since the last pass.
    void purgeInvalidated() {
        if (!shared->purgePending.exchange(false)) return;
        std::vector<std::shared_ptr<KVX_RunLoopSource>> invalid;
        for (auto& [id, source] : sources)
            if (!source->impl_->valid) invalid.push_back(source);
        for (auto& source : invalid) discard(*source->impl_);
    }

    void tearDown() {
        while (!sources.empty()) {
            auto source = sources.begin()->second;
            discard(*source->impl_);
        }
    }

    // -- Timers

    // A fire date on the monotonic clock, which timers wait on so that a change of the wall
    // clock does not shift them. The offset between the clocks is kept until it moves by
    // more than a millisecond (the wall clock was set): measured afresh for each date, its
    // jitter would put timers with equal fire dates out of their arming order.
    Clock::time_point steadyTimeOf(KVX_Date date) {
        using Seconds = std::chrono::duration<double>;
        double measured = Seconds(Clock::now().time_since_epoch()).count() - KVX_Date::now().timeIntervalSince1970();
        if (!wallToSteady || std::abs(measured - *wallToSteady) > 1e-3) wallToSteady = measured;
        double at = std::clamp(date.timeIntervalSince1970() + *wallToSteady, -kMaxAhead, kMaxAhead);
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Seconds(at)));
    }

    void arm(Source& s, Clock::time_point when) {
        disarm(s);
        TimerKey key{when, nextSequence++};
        timers.emplace(key, s.id);
        s.armed = key;
    }

    void disarm(Source& s) {
        if (!s.armed) return;
        timers.erase(*s.armed);
        s.armed.reset();
    }

    // The first armed timer of the mode that is due by now and was armed before the given
    // sequence number, or 0.
    uint64_t dueTimer(const Mode& m, Clock::time_point now, uint64_t armedBefore) const {
        for (const auto& [key, id] : timers) {
            if (key.when > now) break;
            if (key.sequence < armedBefore && m.members.count(id)) return id;
        }
        return 0;
    }

    std::optional<Clock::time_point> nextTimer(const Mode& m) const {
        for (const auto& [key, id] : timers)
            if (m.members.count(id)) return key.when;
        return std::nullopt;
    }

    void fireTimer(uint64_t id, Clock::time_point now) {
        auto source = sources.at(id);  // alive through its handler, even if invalidated there
        Source& s = *source->impl_;
        Clock::time_point was = s.armed->when;
        disarm(s);
        if (s.repeats) {
            // Re-armed before the handler runs, so that the handler's own setFireDate wins;
            // missed firings are skipped rather than fired in a burst.
            double late = std::chrono::duration<double>(now - was).count();
            double step = (std::floor(late / s.interval) + 1) * s.interval;
            s.fireDate = s.fireDate.addingTimeInterval(step);
            arm(s, was + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step)));
        }
        auto handler = s.timerHandler;
        if (handler) (*handler)(static_cast<KVX_Timer&>(*source));
        // A one-shot timer that its handler did not re-arm, nor park for later.
        if (!s.repeats && s.valid && !s.armed && !s.parked) discard(s);
    }

    // -- The run, phase by phase

    KVX_RunLoopResult run(const std::string& name, Clock::time_point deadline, bool once) {
        Frame frame{name};
        frames.push_back(&frame);
        struct Pop {
            std::vector<Frame*>& frames;
            ~Pop() { frames.pop_back(); }  // also when a handler throws
        } pop{frames};

        epoll_event events[kEventsPerWait];
        for (;;) {
            purgeInvalidated();
            if (frame.stopped) return KVX_RunLoopResult::Stopped;
            Mode* m = findMode(name);
            // Nothing to wait on: a caller must not sleep until its limit on nothing.
            if (!m || m->members.empty()) return KVX_RunLoopResult::Finished;
            if (fireDueTimers(frame, *m, once)) return KVX_RunLoopResult::HandledSource;
            if (frame.stopped) return KVX_RunLoopResult::Stopped;
            if (m->members.empty()) return KVX_RunLoopResult::Finished;  // its last one-shot timer fired
            int ready = wait(*m, waitTimeout(*m, deadline), events);
            if (dispatchReady(frame, *m, events, ready, once)) return KVX_RunLoopResult::HandledSource;
            if (frame.stopped) return KVX_RunLoopResult::Stopped;
            if (Clock::now() >= deadline) return KVX_RunLoopResult::TimedOut;
        }
    }

    // Fires the mode's due timers in fire-date order; true when once and one fired.
    bool fireDueTimers(Frame& frame, const Mode& m, bool once) {
        const Clock::time_point now = Clock::now();
        // Only timers armed before this phase: a handler that keeps re-arming a timer in
        // the past (or a repeating one always late) fires once per pass, not forever.
        const uint64_t armedBefore = nextSequence;
        while (uint64_t id = dueTimer(m, now, armedBefore)) {
            fireTimer(id, now);
            if (once) return true;
            if (frame.stopped) return false;
        }
        return false;
    }

    // Until the earlier of the limit and the mode's next timer, in whole milliseconds
    // rounded up: rounding down would wake before the time, find nothing due and wait 0,
    // a short spin before every timer.
    int waitTimeout(const Mode& m, Clock::time_point deadline) const {
        Clock::time_point until = deadline;
        if (auto next = nextTimer(m); next && *next < until) until = *next;
        Clock::time_point now = Clock::now();
        if (until <= now) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));  // a longer wait simply loops
    }

    int wait(Mode& m, int timeout, epoll_event* events) {
        ++waits;
        int n = epoll_wait(m.epfd, events, kEventsPerWait, timeout);
        if (n < 0) {
            if (errno != EINTR) KVX_Log("KVX_RunLoop: epoll_wait failed: %s", std::strerror(errno));
            return 0;
        }
        return n;
    }

    // Calls the handlers of the ready sources; true when once and one was handled.
    bool dispatchReady(Frame& frame, Mode& m, const epoll_event* events, int count, bool once) {
        const uint64_t batch = waits;
        for (int i = 0; i < count; ++i) {
            auto it = sources.find(events[i].data.u64);
            if (it == sources.end()) continue;  // removed since the wait
            auto source = it->second;           // alive through its handler
            Source& s = *source->impl_;
            if (s.parked) {
                dropParkedInterest(m, s);
                continue;
            }
            if (!s.valid || !m.members.count(s.id)) continue;  // invalidated, or left this mode
            bool handled = s.kind == Kind::Port
                               ? drainPort(frame, m, source, once ? 1 : kPortMessagesPerPass) > 0
                               : fireWatcher(source, events[i].events);
            if (handled && once) return true;
            if (frame.stopped) return false;
            // A handler ran the loop again: the rest of this batch may be stale. Readiness is
            // level-triggered, so the next wait reports again whatever still holds.
            if (waits != batch) return false;
        }
        return false;
    }

    bool fireWatcher(const std::shared_ptr<KVX_RunLoopSource>& source, uint32_t epollEvents) {
        Source& s = *source->impl_;
        uint32_t ready = 0;
        if (epollEvents & EPOLLIN) ready |= KVX_FileDescriptorWatcher::Readable;
        if (epollEvents & EPOLLOUT) ready |= KVX_FileDescriptorWatcher::Writable;
        ready &= s.events;  // the interest may have changed since the wait
        // A hang-up or an error is reported as readable: reading tells which it was.
        if (s.events && (epollEvents & (EPOLLHUP | EPOLLERR))) ready |= KVX_FileDescriptorWatcher::Readable;
        if (!ready) return false;
        auto handler = s.watcherHandler;
        if (handler) (*handler)(static_cast<KVX_FileDescriptorWatcher&>(*source), ready);
        return true;
    }

    // Hands up to limit queued messages to the port's handler, one at a time; returns how many.
    size_t drainPort(Frame& frame, const Mode& m, const std::shared_ptr<KVX_RunLoopSource>& source, size_t limit) {
        Source& s = *source->impl_;
        PortQueue& q = *s.port;
        size_t handled = 0;
        while (handled < limit) {
            KVX_PortMessage message;
            {
                std::lock_guard guard(q.mutex);
                if (!q.valid) break;
                if (q.messages.empty()) {
                    q.silence();
                    break;
                }
                message = std::move(q.messages.front());
                q.messages.pop_front();
                if (q.messages.empty()) q.silence();
            }
            q.room.notify_one();
            auto handler = s.portHandler;
            if (handler) (*handler)(message);
            ++handled;
            if (frame.stopped || !s.valid || !m.members.count(s.id)) break;
        }
        return handled;
    }
};

// ---- KVX_RunLoopSource

#ifndef NDEBUG
#define KVX__ASSERT_LOOP_THREAD(loopImpl) KVX_ASSERT((loopImpl)->inOwnerThread())
#else
#define KVX__ASSERT_LOOP_THREAD(loopImpl) ((void)0)
#endif

KVX_RunLoopSource::KVX_RunLoopSource() : impl_(std::make_unique<Impl>()) {}
KVX_RunLoopSource::~KVX_RunLoopSource() = default;

void KVX_RunLoopSource::invalidate() {
    if (impl_->loop) {
        KVX__ASSERT_LOOP_THREAD(impl_->loop);
        impl_->loop->discard(*impl_);
    } else {
        impl_->valid = false;
        impl_->releaseHandlers();
    }
}

bool KVX_RunLoopSource::isValid() const { return impl_->valid; }

// ---- KVX_Timer

std::shared_ptr<KVX_Timer> KVX_Timer::timerWithInterval(double interval, bool repeats, Handler handler) {
    std::shared_ptr<KVX_Timer> timer(new KVX_Timer());
    Impl& s = *timer->impl_;
    s.kind = Kind::Timer;
    s.interval = std::isnan(interval) || interval < 0 ? 0 : interval;
    if (repeats && s.interval < kMinimumRepeatInterval) s.interval = kMinimumRepeatInterval;
    s.repeats = repeats;
    s.fireDate = KVX_Date::dateWithTimeIntervalSinceNow(s.interval);
    s.timerHandler = std::make_shared<Handler>(std::move(handler));
    return timer;
}

void KVX_Timer::setFireDate(KVX_Date date) {
    impl_->fireDate = date;
    if (!impl_->loop || !impl_->valid) return;
    KVX__ASSERT_LOOP_THREAD(impl_->loop);
    impl_->loop->arm(*impl_, impl_->loop->steadyTimeOf(date));
}

KVX_Date KVX_Timer::fireDate() const { return impl_->fireDate; }
double KVX_Timer::interval() const { return impl_->interval; }
void KVX_Timer::invalidate() { KVX_RunLoopSource::invalidate(); }

// ---- KVX_FileDescriptorWatcher

std::shared_ptr<KVX_FileDescriptorWatcher> KVX_FileDescriptorWatcher::watcherWithDescriptor(int fd, uint32_t events,
                                                                                         Handler handler) {
    if (fd < 0) return nullptr;
    std::shared_ptr<KVX_FileDescriptorWatcher> watcher(new KVX_FileDescriptorWatcher());
    Impl& s = *watcher->impl_;
    s.kind = Kind::Watcher;
    s.fd = fd;
    s.events = events & (Readable | Writable);
    s.watcherHandler = std::make_shared<Handler>(std::move(handler));
    return watcher;
}

int KVX_FileDescriptorWatcher::descriptor() const { return impl_->fd; }
uint32_t KVX_FileDescriptorWatcher::events() const { return impl_->events; }

void KVX_FileDescriptorWatcher::setEvents(uint32_t events) {
    events &= Readable | Writable;
    if (events == impl_->events) return;
    impl_->events = events;
    if (!impl_->loop) return;
    KVX__ASSERT_LOOP_THREAD(impl_->loop);
    for (auto& [name, m] : impl_->loop->modes) impl_->loop->syncInterest(*m, *impl_);
}

void KVX_RunLoopSource::setParked(bool parked) {
    KVX_ASSERT(impl_->kind != Kind::Port);
    if (parked == impl_->parked) return;
    if (!impl_->loop) {
        impl_->parked = parked;
        return;
    }
    KVX__ASSERT_LOOP_THREAD(impl_->loop);
    impl_->loop->setParked(*impl_, parked);
}

bool KVX_RunLoopSource::isParked() const { return impl_->parked; }

// ---- KVX_MessagePort

std::shared_ptr<KVX_MessagePort> KVX_MessagePort::port(size_t capacity) {
    int doorbell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (doorbell < 0) return nullptr;
    std::shared_ptr<KVX_MessagePort> port(new KVX_MessagePort());
    Impl& s = *port->impl_;
    s.kind = Kind::Port;
    s.port = std::make_unique<PortQueue>();
    s.port->doorbell = doorbell;
    s.port->capacity = capacity ? capacity : 1;
    return port;
}

void KVX_MessagePort::setHandler(Handler handler) {
    if (impl_->loop) KVX__ASSERT_LOOP_THREAD(impl_->loop);
    impl_->portHandler = std::make_shared<Handler>(std::move(handler));
}

bool KVX_MessagePort::send(KVX_PortMessage message, std::optional<KVX_Date> limitDate) {
    PortQueue& q = *impl_->port;
    std::unique_lock guard(q.mutex);
    auto hasRoom = [&q] { return !q.valid || q.messages.size() < q.capacity; };
    if (!limitDate)
        q.room.wait(guard, hasRoom);
    else if (!q.room.wait_until(guard, limitDate->steadyDeadline(), hasRoom))
        return false;
    if (!q.valid) return false;
    q.messages.push_back(std::move(message));
    if (q.messages.size() == 1) q.ring();  // under the lock, so the doorbell matches the queue
    return true;
}

void KVX_MessagePort::invalidate() {
    impl_->valid = false;
    std::shared_ptr<LoopShared> loop;
    if (!closePortQueue(*impl_->port, loop)) return;
    if (!loop) {
        impl_->releaseHandlers();  // scheduled nowhere
    } else if (loop->owner == std::this_thread::get_id()) {
        impl_->loop->discard(*impl_);
    }  // else its loop lets it go at its next pass, in its own thread
}

size_t KVX_MessagePort::pendingCount() const {
    std::lock_guard guard(impl_->port->mutex);
    return impl_->port->messages.size();
}

// ---- KVX_RunLoop

KVX_RunLoop::KVX_RunLoop() : impl_(std::make_unique<Impl>()) {}
KVX_RunLoop::~KVX_RunLoop() = default;

std::shared_ptr<KVX_RunLoop> KVX_RunLoop::currentRunLoop() { return KVX_Thread::currentThread()->runLoop(); }

void KVX_RunLoop::_tearDown() {
    KVX__ASSERT_LOOP_THREAD(impl_);
    impl_->tearDown();
}

void KVX_RunLoop::addCommonMode(const std::string& mode) {
    KVX__ASSERT_LOOP_THREAD(impl_);
    if (mode == KVX_RunLoopCommonModes || !impl_->commonModes.insert(mode).second) return;
    Impl::Mode& m = impl_->mode(mode);
    for (auto& [id, source] : impl_->sources)
        if (source->impl_->modes.contains(commonModesName())) impl_->addToMode(m, *source->impl_);
}

bool KVX_RunLoop::isCommonMode(const std::string& mode) const {
    KVX__ASSERT_LOOP_THREAD(impl_);
    return impl_->commonModes.count(mode) > 0;
}

void KVX_RunLoop::addSource(const std::shared_ptr<KVX_RunLoopSource>& source, const std::string& mode) {
    KVX__ASSERT_LOOP_THREAD(impl_);
    if (!source || !source->isValid()) return;
    auto& s = *source->impl_;
    KVX_ASSERT(s.loop == nullptr || s.loop == impl_.get());  // a source lives in one loop
    if (!s.loop && !impl_->join(source)) return;
    if (mode == KVX_RunLoopCommonModes) {
        if (!s.modes.insert(commonModesName())) return;
        for (const auto& common : impl_->commonModes) impl_->addToMode(impl_->mode(common), s);
    } else {
        Impl::Mode& m = impl_->mode(mode);
        if (!s.modes.insert(m.name)) return;
        impl_->addToMode(m, s);
    }
}

void KVX_RunLoop::removeSource(const std::shared_ptr<KVX_RunLoopSource>& source, const std::string& mode) {
    KVX__ASSERT_LOOP_THREAD(impl_);
    if (!source || source->impl_->loop != impl_.get()) return;
    auto& s = *source->impl_;
    if (mode == KVX_RunLoopCommonModes) {
        if (!s.modes.erase(commonModesName())) return;
        for (const auto& common : impl_->commonModes) {
            Impl::Mode& m = impl_->mode(common);
            if (!s.modes.contains(m.name)) impl_->removeFromMode(m, s);
        }
    } else {
        Impl::Mode* m = impl_->findMode(mode);
        if (!m || !s.modes.erase(m->name)) return;  // a mode never used holds no source
        if (!impl_->scheduledIn(s, *m)) impl_->removeFromMode(*m, s);
    }
    if (s.modes.empty()) impl_->leave(s);
}

size_t KVX_RunLoop::sourceCount(const std::string& mode) const {
    KVX__ASSERT_LOOP_THREAD(impl_);
    size_t count = 0;
    if (mode == KVX_RunLoopCommonModes) {
        for (const auto& [id, source] : impl_->sources)
            count += source->isValid() && !source->impl_->parked && source->impl_->modes.contains(commonModesName());
        return count;
    }
    const Impl::Mode* m = impl_->findMode(mode);
    if (!m) return 0;
    for (const auto& [id, registered] : m->members) count += impl_->sources.at(id)->isValid();
    return count;
}

KVX_RunLoopResult KVX_RunLoop::runInMode(const std::string& mode, double seconds, bool returnAfterSourceHandled) {
    KVX__ASSERT_LOOP_THREAD(impl_);
    KVX_ASSERT(mode != KVX_RunLoopCommonModes);
    auto keepAlive = shared_from_this();  // a handler may drop the last other reference
    return impl_->run(mode, deadlineAfter(seconds), returnAfterSourceHandled);
}

KVX_RunLoopResult KVX_RunLoop::runInModeUntil(const std::string& mode, KVX_Date limit,
                                              bool returnAfterSourceHandled) {
    KVX__ASSERT_LOOP_THREAD(impl_);
    KVX_ASSERT(mode != KVX_RunLoopCommonModes);
    auto keepAlive = shared_from_this();
    return impl_->run(mode, limit.steadyDeadline(), returnAfterSourceHandled);
}

void KVX_RunLoop::stop() {
    KVX__ASSERT_LOOP_THREAD(impl_);
    if (!impl_->frames.empty()) impl_->frames.back()->stopped = true;
}

std::optional<std::string> KVX_RunLoop::currentMode() const {
    KVX__ASSERT_LOOP_THREAD(impl_);
    if (impl_->frames.empty()) return std::nullopt;
    return impl_->frames.back()->mode;
}
