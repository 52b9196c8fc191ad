// The worker pool's throughput and latency on operations that do nothing, against a bare
// 15-thread pool made of one mutex and one condition variable.
//
//   Pool/ours/threads:N          batches of kBatch no-op operations queued from N threads at
//   Pool/baseline/threads:N      once; each thread waits until every one of its batch ended.
//   PoolOneAtATime/ours          one operation in flight: queue it, wait for its end, again;
//   PoolOneAtATime/baseline      the wake-up cost of an idle pool.
//
// Latency is measured from just before the call is queued to the ended notification (ours)
// or to the end of the task (baseline), and reported as p50_us and p99_us. Under a batch it
// is mostly time spent waiting in the queue, the same for both sides.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "async/AYOperation.h"
#include "async/AYProxy.h"
#include "platform/Notification.h"

using namespace kvxbench;

namespace {

constexpr size_t kBatch = 20000;
constexpr unsigned kBareThreads = KVX_AYOperation::kMaxThreadCount;

// ---- Ours ----

class NoopOperation : public KVX_AYOperation {
public:
    void run() {}

    size_t index = 0;
    Clock::time_point queuedAt;
    std::atomic<bool> endHeard{false};  // an ended notification may come twice
};

// Hears every notification of its thread's operations (marks too, in the queueing thread
// with the pool's lock held: kept short); counts the ended ones.
class BatchDelegate : public AYNotificationDelegate {
public:
    explicit BatchDelegate(size_t capacity) : latencies(capacity) {}

    void operation(const std::shared_ptr<KVX_AYOperation>& operation,
                   const std::shared_ptr<KVX_Notification>& notification) override {
        if (notification->name() != endedName) return;
        auto* op = static_cast<NoopOperation*>(operation.get());
        if (op->endHeard.exchange(true, std::memory_order_relaxed)) return;
        latencies[op->index] = nanosecondsSince(op->queuedAt);
        completion.arrive();
    }

    const std::string endedName = KVX_AYOperationEndedNotification;
    std::vector<int64_t> latencies;  // each slot written by one worker, read after the batch
    Completion completion;
};

// Kept alive for ever once a batch has timed out: its late operations still report to it.
void abandon(std::shared_ptr<BatchDelegate> delegate) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<BatchDelegate>> abandoned;
    std::lock_guard lock(mutex);
    abandoned.push_back(std::move(delegate));
}

void queueNoop(const std::shared_ptr<BatchDelegate>& delegate, size_t index) {
    auto op = std::make_shared<NoopOperation>();
    op->index = index;
    op->setNotificationDelegate(delegate);
    op->queuedAt = Clock::now();
    op->async()->call(&NoopOperation::run);
}

void Pool_ours(benchmark::State& state) {
    auto delegate = std::make_shared<BatchDelegate>(kBatch);
    LatencySamples samples;
    ProcessUsage start = ProcessUsage::now();
    for (auto _ : state) {
        delegate->completion.reset(kBatch);
        for (size_t i = 0; i < kBatch; ++i) queueNoop(delegate, i);
        if (!delegate->completion.wait()) {
            abandon(delegate);
            state.SkipWithError("the batch's operations did not all end in time");
            break;
        }
        state.PauseTiming();
        samples.append(delegate->latencies);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    reportSwitchesPerItem(state, start, static_cast<int64_t>(state.iterations() * kBatch));
    samples.report(state);
}

void PoolOneAtATime_ours(benchmark::State& state) {
    auto delegate = std::make_shared<BatchDelegate>(1);
    LatencySamples samples;
    ProcessUsage start = ProcessUsage::now();
    for (auto _ : state) {
        delegate->completion.reset(1);
        queueNoop(delegate, 0);
        if (!delegate->completion.wait()) {
            abandon(delegate);
            state.SkipWithError("the operation did not end in time");
            break;
        }
        samples.add(delegate->latencies[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    reportSwitchesPerItem(state, start, static_cast<int64_t>(state.iterations()));
    samples.report(state);
}

// ---- Baseline: one mutex, one condition variable, a queue of std::function ----

class BarePool {
public:
    explicit BarePool(unsigned threadCount) {
        for (unsigned i = 0; i < threadCount; ++i) threads_.emplace_back([this] { work(); });
    }
    ~BarePool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    void push(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        changed_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // destroyed outside the lock, as the pool lets its calls go
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::unique_ptr<BarePool> g_barePool;
void startBarePool(const benchmark::State&) { g_barePool = std::make_unique<BarePool>(kBareThreads); }
void stopBarePool(const benchmark::State&) { g_barePool.reset(); }

struct BareBatch {
    explicit BareBatch(size_t capacity) : latencies(capacity) {}
    std::vector<int64_t> latencies;
    Completion completion;
};

void queueBare(const std::shared_ptr<BareBatch>& batch, size_t index) {
    Clock::time_point queuedAt = Clock::now();
    g_barePool->push([batch, index, queuedAt] {
        // The no-op work, then the completion, counted as the ended notification is.
        batch->latencies[index] = nanosecondsSince(queuedAt);
        batch->completion.arrive();
    });
}

void Pool_baseline(benchmark::State& state) {
    auto batch = std::make_shared<BareBatch>(kBatch);
    LatencySamples samples;
    ProcessUsage start = ProcessUsage::now();
    for (auto _ : state) {
        batch->completion.reset(kBatch);
        for (size_t i = 0; i < kBatch; ++i) queueBare(batch, i);
        if (!batch->completion.wait()) {
            state.SkipWithError("the batch's tasks did not all end in time");
            break;
        }
        state.PauseTiming();
        samples.append(batch->latencies);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    reportSwitchesPerItem(state, start, static_cast<int64_t>(state.iterations() * kBatch));
    samples.report(state);
}

void PoolOneAtATime_baseline(benchmark::State& state) {
    auto batch = std::make_shared<BareBatch>(1);
    LatencySamples samples;
    ProcessUsage start = ProcessUsage::now();
    for (auto _ : state) {
        batch->completion.reset(1);
        queueBare(batch, 0);
        if (!batch->completion.wait()) {
            state.SkipWithError("the task did not end in time");
            break;
        }
        samples.add(batch->latencies[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    reportSwitchesPerItem(state, start, static_cast<int64_t>(state.iterations()));
    samples.report(state);
}

}  // namespace

BENCHMARK(Pool_ours)->Name("Pool/ours")->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pool_baseline)
    ->Name("Pool/baseline")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Setup(startBarePool)
    ->Teardown(stopBarePool);
BENCHMARK(PoolOneAtATime_ours)->Name("PoolOneAtATime/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PoolOneAtATime_baseline)
    ->Name("PoolOneAtATime/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Setup(startBarePool)
    ->Teardown(stopBarePool);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The pool's first use records the main thread; then one batch grows it to its 15 workers,
    // so no measured run pays for starting threads.
    KVX_AYOperation::initialize();
    {
        auto delegate = std::make_shared<BatchDelegate>(kBatch);
        delegate->completion.reset(kBatch);
        for (size_t i = 0; i < kBatch; ++i) queueNoop(delegate, i);
        if (!delegate->completion.wait()) abandon(delegate);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
