// Threads: the per-thread object, detached threads and the will-exit notification.
//
// Each thread's KVX_Thread lives in a thread-local KVX__ThreadState made on the
// first currentThread(). Its destructor, which the C++ runtime runs when the
// thread exits (at exit() for the main thread), posts the will-exit notification;
// a thread we started posts it itself at the end of its body instead, while
// everything the body used is still there.
#include "platform/Thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Notification.h"
#include "platform/RunLoop.h"

const char* const KVX_ThreadWillExitNotification = "KVX_ThreadWillExitNotification";

struct KVX__ThreadState {
    std::shared_ptr<KVX_Thread> thread;
    bool finished = false;

    ~KVX__ThreadState();
    // Makes the calling thread's state; once per thread.
    static KVX__ThreadState& make(std::string name);
    // Posts the will-exit notification in this thread, then tears the thread's run loop down.
    void finish();
};

namespace {
// Plain pointers and flags: readable at any moment of the thread's exit, even after the
// state itself has been destroyed.
thread_local KVX__ThreadState* tState = nullptr;
thread_local bool tStateGone = false;
}  // namespace

KVX__ThreadState& KVX__ThreadState::make(std::string name) {
    static thread_local KVX__ThreadState state;  // constructed on the first call in each thread
    state.thread = std::make_shared<KVX_Thread>(std::move(name), static_cast<long>(gettid()));
    tState = &state;
    return state;
}

void KVX__ThreadState::finish() {
    if (finished) return;
    finished = true;
    // Observers run while the thread's run loop still works (they may invalidate its ports).
    KVX_NotificationCenter::defaultCenter().postNotificationName(KVX_ThreadWillExitNotification, thread);
    thread->tearDown();
}

KVX__ThreadState::~KVX__ThreadState() {
    finish();
    tState = nullptr;
    tStateGone = true;
}

// ---- KVX_Thread

KVX_Thread::KVX_Thread(std::string name, long tid) : name_(std::move(name)), tid_(tid) {}
KVX_Thread::~KVX_Thread() = default;

std::shared_ptr<KVX_Thread> KVX_Thread::currentThread() {
    if (tState) return tState->thread;
    if (tStateGone) {
        // A thread-local destructor running after ours: the thread's object is gone.
        auto standIn = std::make_shared<KVX_Thread>(std::string(), static_cast<long>(gettid()));
        standIn->exited_ = true;
        return standIn;
    }
    return KVX__ThreadState::make({}).thread;
}

// The longest prefix of name that fits the kernel's 16 bytes (with the NUL) and does not
// cut a UTF-8 sequence.
static std::string kernelThreadName(const std::string& name) {
    size_t length = std::min<size_t>(name.size(), 15);
    while (length > 0 && length < name.size() && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    return name.substr(0, length);
}

// Grows the process's descriptor table to what a busy process needs (up to 1024 slots), once,
// before the first thread we start. The kernel grows the table by doubling from 64 slots; when
// threads share it, each growth waits for an RCU grace period (milliseconds, longer on a busy
// machine), so a pool whose workers open their sockets and event descriptors in parallel
// would stall several times. Grown while the process may still have one thread, it costs
// nothing. The probe descriptor is the lowest free one at or above the target, so it never
// replaces one the application holds.
static void reserveDescriptorTable() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
        int target = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024) - 1);
        int probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, target);
        if (probe < 0) probe = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, target);
        if (probe >= 0) close(probe);
    });
}

void KVX_Thread::detachNewThread(std::function<void()> body, std::string name) {
    reserveDescriptorTable();
    std::thread([body = std::move(body), name = std::move(name)]() mutable {
        if (!name.empty()) pthread_setname_np(pthread_self(), kernelThreadName(name).c_str());
        KVX__ThreadState& state = KVX__ThreadState::make(std::move(name));
        body();
        body = nullptr;  // its captures go while the run loop still works
        state.finish();
    }).detach();
}

std::shared_ptr<KVX_RunLoop> KVX_Thread::runLoop() {
#ifndef NDEBUG
    KVX_ASSERT(isCurrentThread());
#endif
    if (!runLoop_) runLoop_.reset(new KVX_RunLoop());
    return runLoop_;
}

void KVX_Thread::tearDown() {
    // A handler released by the teardown may ask for the loop again: tear that one down too.
    while (auto loop = std::move(runLoop_)) loop->_tearDown();
    exited_ = true;
}

bool KVX_Thread::isCurrentThread() const { return tState && tState->thread.get() == this; }
bool KVX_Thread::isMainThread() const { return tid_ == static_cast<long>(getpid()); }
bool KVX_Thread::hasExited() const { return exited_; }

std::string KVX_Thread::description() const {
    return KVX_Object::description() + KVX_format("{name = %s, tid = %d}", name_, tid_);
}
