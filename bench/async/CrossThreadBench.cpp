// A method call carried to another thread and back, against a mailbox of one mutex and one
// condition variable per thread.
//
//   CrossThreadCall/ours       the benchmark thread sends ping(seq) with KVX__ay_performSelector
//                              to a thread running its run loop; ping sends pong(seq) back the
//                              same way, and the benchmark thread runs its own loop until pong
//                              has run. One iteration is one round trip.
//   CrossThreadCall/baseline   the same ping-pong between two std::threads through two mutex +
//                              condition-variable mailboxes of std::function calls that, like a
//                              performSelector request, own their receiver and argument.
//   CrossThreadBurst/ours      kBurst one-way calls sent at once, then the wait for the answer to
//   CrossThreadBurst/baseline  the last: the per-message cost when messages queue. Noisy: it
//                              depends on whether the receiver keeps up and sleeps between them.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "BenchSupport.h"
#include "async/AYOperation.h"
#include "async/InterThreadMessaging.h"
#include "platform/Object.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

using namespace kvxbench;

namespace {

constexpr uint64_t kBurst = 1000;

// ---- Ours ----

// Lives in the benchmark thread: pong runs there, inside that thread's run loop.
class Pinger : public KVX_Object {
public:
    void pong(uint64_t seq) { answered = seq; }
    uint64_t answered = 0;
};

// Lives in the echo thread.
class Echo : public KVX_Object {
public:
    void ping(uint64_t seq) { KVX__ay_performSelector(pinger, &Pinger::pong, seq, replyThread); }
    void note(uint64_t seq) { received = seq; }
    void noteAndAnswer(uint64_t seq) {
        received = seq;
        ping(seq);
    }
    void quit() {
        stopping = true;
        KVX_RunLoop::currentRunLoop()->stop();
    }

    std::shared_ptr<Pinger> pinger;
    std::shared_ptr<KVX_Thread> replyThread;
    uint64_t received = 0;
    bool stopping = false;
};

// A thread prepared for inter-thread messages that runs its loop until told to quit.
class EchoThread {
public:
    explicit EchoThread(std::shared_ptr<Pinger> pinger) : echo_(std::make_shared<Echo>()) {
        KVX__ay_prepareForInterThreadMessages();  // the answers come back to this thread
        echo_->pinger = std::move(pinger);
        echo_->replyThread = KVX_Thread::currentThread();
        auto startedThread = started_.get_future();
        thread_ = std::thread([this] {
            KVX__ay_prepareForInterThreadMessages();
            auto runLoop = KVX_RunLoop::currentRunLoop();
            started_.set_value(KVX_Thread::currentThread());
            while (!echo_->stopping) runLoop->runInMode(KVX_DefaultRunLoopMode, 3600, false);
        });
        thread = startedThread.get();
    }
    ~EchoThread() {
        KVX__ay_performSelector(echo_, &Echo::quit, thread);
        thread_.join();
    }
    const std::shared_ptr<Echo>& echo() const { return echo_; }

    std::shared_ptr<KVX_Thread> thread;

private:
    std::shared_ptr<Echo> echo_;
    std::promise<std::shared_ptr<KVX_Thread>> started_;
    std::thread thread_;
};

// Runs the calling thread's loop until pong(seq) has run there; false past the deadline.
bool runUntilAnswered(const Pinger& pinger, uint64_t seq) {
    auto runLoop = KVX_RunLoop::currentRunLoop();
    auto deadline = Clock::now() + kDeadline;
    while (pinger.answered != seq) {
        if (Clock::now() > deadline) return false;
        runLoop->runInMode(KVX_DefaultRunLoopMode, 1.0, true);
    }
    return true;
}

void CrossThreadCall_ours(benchmark::State& state) {
    auto pinger = std::make_shared<Pinger>();
    EchoThread echoThread(pinger);
    uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        KVX__ay_performSelector(echoThread.echo(), &Echo::ping, seq, echoThread.thread);
        if (!runUntilAnswered(*pinger, seq)) {
            state.SkipWithError("no answer in time");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void CrossThreadBurst_ours(benchmark::State& state) {
    auto pinger = std::make_shared<Pinger>();
    EchoThread echoThread(pinger);
    uint64_t seq = 0;
    for (auto _ : state) {
        for (uint64_t i = 1; i < kBurst; ++i) KVX__ay_performSelector(echoThread.echo(), &Echo::note, ++seq, echoThread.thread);
        KVX__ay_performSelector(echoThread.echo(), &Echo::noteAndAnswer, ++seq, echoThread.thread);
        if (!runUntilAnswered(*pinger, seq)) {
            state.SkipWithError("no answer in time");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}

// ---- Baseline: a mailbox per thread ----

class Mailbox {
public:
    void post(std::function<void()> call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_one();
    }
    // Waits for one call and runs it outside the lock; false past the limit.
    bool runOne(std::chrono::milliseconds limit = kDeadline) {
        std::function<void()> call;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit, [&] { return !calls_.empty(); })) return false;
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> calls_;
};

// The shape of a performSelector request: the call owns its receiver and its argument.
template <class C>
void postCall(Mailbox& mailbox, const std::shared_ptr<C>& receiver, void (C::*method)(uint64_t), uint64_t seq) {
    mailbox.post([receiver, method, seq] { ((*receiver).*method)(seq); });
}

struct BarePinger {
    void pong(uint64_t seq) { answered = seq; }
    uint64_t answered = 0;  // benchmark thread only
};

struct BareEcho {
    void ping(uint64_t seq) { postCall(*replies, pinger, &BarePinger::pong, seq); }
    void note(uint64_t seq) { received = seq; }
    void noteAndAnswer(uint64_t seq) {
        received = seq;
        ping(seq);
    }
    void quit(uint64_t) { stopping = true; }

    std::shared_ptr<BarePinger> pinger;
    Mailbox* replies = nullptr;
    uint64_t received = 0;  // echo thread only
    bool stopping = false;  // echo thread only
};

class BareEchoThread {
public:
    BareEchoThread() {
        echo->pinger = pinger;
        echo->replies = &replies;
        thread_ = std::thread([this] {
            while (!echo->stopping) inbox.runOne(std::chrono::hours(1));
        });
    }
    ~BareEchoThread() {
        postCall(inbox, echo, &BareEcho::quit, 0);
        thread_.join();
    }
    bool runUntilAnswered(uint64_t seq) {
        while (pinger->answered != seq)
            if (!replies.runOne()) return false;
        return true;
    }

    Mailbox inbox;    // drained by the echo thread
    Mailbox replies;  // drained by the benchmark thread
    std::shared_ptr<BarePinger> pinger = std::make_shared<BarePinger>();
    std::shared_ptr<BareEcho> echo = std::make_shared<BareEcho>();

private:
    std::thread thread_;
};

void CrossThreadCall_baseline(benchmark::State& state) {
    BareEchoThread echoThread;
    uint64_t seq = 0;
    for (auto _ : state) {
        postCall(echoThread.inbox, echoThread.echo, &BareEcho::ping, ++seq);
        if (!echoThread.runUntilAnswered(seq)) {
            state.SkipWithError("no answer in time");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void CrossThreadBurst_baseline(benchmark::State& state) {
    BareEchoThread echoThread;
    uint64_t seq = 0;
    for (auto _ : state) {
        for (uint64_t i = 1; i < kBurst; ++i) postCall(echoThread.inbox, echoThread.echo, &BareEcho::note, ++seq);
        postCall(echoThread.inbox, echoThread.echo, &BareEcho::noteAndAnswer, ++seq);
        if (!echoThread.runUntilAnswered(seq)) {
            state.SkipWithError("no answer in time");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}

}  // namespace

BENCHMARK(CrossThreadCall_ours)->Name("CrossThreadCall/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CrossThreadCall_baseline)->Name("CrossThreadCall/baseline")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CrossThreadBurst_ours)->Name("CrossThreadBurst/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CrossThreadBurst_baseline)->Name("CrossThreadBurst/baseline")->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KVX_AYOperation::initialize();  // the main thread, where the benchmarks run, is then prepared
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
