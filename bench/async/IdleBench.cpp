// The CPU time a process spends while its 15 threads have nothing to do.
//
//   IdleWorkers/ours       15 operations held at a gate until all 15 run at once, so the pool
//                          has grown to its 15 workers; once they ended, the process's user +
//                          system time (getrusage) over kIdleWindow of idling, the workers parked.
//   IdleWorkers/baseline   a child process with 15 std::threads blocked on one condition
//                          variable, the same measurement (a separate process, so that the
//                          pool's parked workers, if any, are not counted in it).
//
// Counters: cpu_ms (CPU time used in the window), voluntary_switches (how often a thread of the
// process went to sleep in the window: each is a wake-up before it), threads_parked.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "async/AYOperation.h"
#include "async/AYProxy.h"
#include "platform/Notification.h"

using namespace kvxbench;

namespace {

constexpr unsigned kWorkers = KVX_AYOperation::kMaxThreadCount;
constexpr auto kIdleWindow = std::chrono::seconds(2);
// After the last end, time for the workers to finish their bookkeeping and park.
constexpr auto kSettle = std::chrono::milliseconds(200);
// Longer than the whole benchmark, so no worker retires during the window.
constexpr double kWorkerIdleTime = 60.0;
constexpr double kDefaultWorkerIdleTime = 20.0;

struct IdleReading {
    double cpuMs = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    unsigned threadsParked = 0;
    bool ok = false;
};

void report(benchmark::State& state, const IdleReading& r) {
    state.counters["cpu_ms"] = r.cpuMs;
    state.counters["voluntary_switches"] = static_cast<double>(r.voluntarySwitches);
    state.counters["involuntary_switches"] = static_cast<double>(r.involuntarySwitches);
    state.counters["threads_parked"] = r.threadsParked;
}

IdleReading measureWindow() {
    IdleReading r;
    ProcessUsage before = ProcessUsage::now();
    std::this_thread::sleep_for(kIdleWindow);
    ProcessUsage used = ProcessUsage::now() - before;
    r.cpuMs = used.cpuMs;
    r.voluntarySwitches = used.voluntarySwitches;
    r.involuntarySwitches = used.involuntarySwitches;
    return r;
}

// ---- Ours ----

// Lets its callers through once `expected` of them are waiting at it.
class Gate {
public:
    explicit Gate(unsigned expected) : expected_(expected) {}
    void arriveAndWait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == expected_) changed_.notify_all();
        if (!changed_.wait_for(lock, kDeadline, [&] { return arrived_ >= expected_; })) failed_ = true;
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned expected_;
    unsigned arrived_ = 0;
    bool failed_ = false;
};

class GateOperation : public KVX_AYOperation {
public:
    void run(std::shared_ptr<Gate> gate) { gate->arriveAndWait(); }
};

class EndCounter : public AYNotificationDelegate {
public:
    void operation(const std::shared_ptr<KVX_AYOperation>& operation,
                   const std::shared_ptr<KVX_Notification>& notification) override {
        if (notification->name() != endedName) return;
        std::lock_guard lock(mutex);
        if (ended.insert(operation.get()).second && ended.size() == kWorkers) completion.arrive();
    }

    const std::string endedName = KVX_AYOperationEndedNotification;
    std::mutex mutex;
    std::set<const KVX_AYOperation*> ended;  // an ended notification may come twice
    Completion completion;
};

void IdleWorkers_ours(benchmark::State& state) {
    KVX_AYOperation::_setWorkerIdleTime(kWorkerIdleTime);
    auto delegate = std::make_shared<EndCounter>();
    auto gate = std::make_shared<Gate>(kWorkers);
    std::vector<std::shared_ptr<GateOperation>> ops;
    delegate->completion.reset(1);
    for (unsigned i = 0; i < kWorkers; ++i) {
        ops.push_back(std::make_shared<GateOperation>());
        ops.back()->setNotificationDelegate(delegate);
        ops.back()->async()->call(&GateOperation::run, gate);
    }
    if (!delegate->completion.wait() || gate->failed()) {
        state.SkipWithError("the 15 operations did not all run at once and end");
        return;
    }
    ops.clear();
    // Counted before the settling time: taking the pool's lock may wake the parked workers.
    unsigned workersBefore = KVX_AYOperation::_currentThreadCount();
    std::this_thread::sleep_for(kSettle);

    IdleReading reading;
    for (auto _ : state) {
        reading = measureWindow();
        state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
    }
    unsigned workersAfter = KVX_AYOperation::_currentThreadCount();
    KVX_AYOperation::_setWorkerIdleTime(kDefaultWorkerIdleTime);
    reading.threadsParked = workersAfter;
    report(state, reading);
    if (workersBefore != kWorkers || workersAfter != kWorkers)
        state.SkipWithError("the pool did not keep its 15 workers through the window");
}

// ---- Baseline, in a child process ----

IdleReading idleBareThreads() {
    std::mutex mutex;
    std::condition_variable parkedChanged, wake;
    unsigned parked = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&] {
            std::unique_lock lock(mutex);
            ++parked;
            parkedChanged.notify_one();
            wake.wait(lock, [&] { return stopping; });
        });
    }
    {
        std::unique_lock lock(mutex);
        parkedChanged.wait(lock, [&] { return parked == kWorkers; });
    }
    std::this_thread::sleep_for(kSettle);
    IdleReading r = measureWindow();
    {
        std::lock_guard lock(mutex);
        stopping = true;
        r.threadsParked = parked;
    }
    wake.notify_all();
    for (auto& thread : threads) thread.join();
    r.ok = true;
    return r;
}

bool readAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void IdleWorkers_baseline(benchmark::State& state) {
    IdleReading reading;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t child = fork();
        if (child < 0) {
            state.SkipWithError("fork failed");
            return;
        }
        if (child == 0) {
            close(fds[0]);
            IdleReading r = idleBareThreads();
            bool written = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
            _exit(written ? 0 : 1);
        }
        close(fds[1]);
        bool got = readAll(fds[0], &reading, sizeof reading);
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!got || !reading.ok) {
            state.SkipWithError("the child process gave no reading");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
    }
    report(state, reading);
}

}  // namespace

BENCHMARK(IdleWorkers_ours)->Name("IdleWorkers/ours")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IdleWorkers_baseline)
    ->Name("IdleWorkers/baseline")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KVX_AYOperation::initialize();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
