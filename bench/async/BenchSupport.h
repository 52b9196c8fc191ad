// Helpers shared by the operation-layer benchmarks: a completion counter that a batch
// waits on, latency samples with their percentiles, and CPU-time readings.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kvxbench {

using Clock = std::chrono::steady_clock;

// Only there so that a broken library fails the benchmark instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(30);

inline int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Counts arrivals with an atomic; the last arrival of a batch wakes the waiter through
// a condition variable, so the waiter sleeps instead of spinning and no arrival but the
// last touches the mutex.
class Completion {
public:
    void reset(size_t expected) {
        std::lock_guard lock(mutex_);
        done_ = expected == 0;
        remaining_.store(expected, std::memory_order_relaxed);
    }
    void arrive() {
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_one();
    }
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_; });
    }

private:
    std::atomic<size_t> remaining_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = true;
};

// Latencies in nanoseconds; percentiles by nearest rank.
class LatencySamples {
public:
    void reserve(size_t n) { samples_.reserve(n); }
    void add(int64_t ns) { samples_.push_back(ns); }
    void append(const std::vector<int64_t>& batch) { samples_.insert(samples_.end(), batch.begin(), batch.end()); }
    size_t size() const { return samples_.size(); }

    // Sets p50_us and p99_us; averaged over the benchmark's threads, each having its own samples.
    void report(benchmark::State& state) {
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        state.counters["p50_us"] = benchmark::Counter(percentile(0.50) / 1e3, benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(percentile(0.99) / 1e3, benchmark::Counter::kAvgThreads);
    }

private:
    double percentile(double p) const {
        size_t rank = static_cast<size_t>(p * static_cast<double>(samples_.size()) + 0.999999);
        rank = std::clamp<size_t>(rank, 1, samples_.size());
        return static_cast<double>(samples_[rank - 1]);
    }
    std::vector<int64_t> samples_;
};

// The process's user plus system CPU time in milliseconds, and its context switches.
struct ProcessUsage {
    double cpuMs = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;

    static ProcessUsage now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
        return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
    }
    ProcessUsage operator-(const ProcessUsage& earlier) const {
        return {cpuMs - earlier.cpuMs, voluntarySwitches - earlier.voluntarySwitches,
                involuntarySwitches - earlier.involuntarySwitches};
    }
};

// Sets switches_per_op: the process's context switches (all its threads, voluntary or not)
// from `start` to now, per item; with several benchmark threads each measures the whole
// process over about the same time, so the figure is averaged and shared between them.
inline void reportSwitchesPerItem(benchmark::State& state, const ProcessUsage& start, int64_t itemsOfThisThread) {
    if (itemsOfThisThread <= 0) return;
    ProcessUsage used = ProcessUsage::now() - start;
    double switches = static_cast<double>(used.voluntarySwitches + used.involuntarySwitches);
    double perItem = switches / static_cast<double>(itemsOfThisThread) / state.threads();
    state.counters["switches_per_op"] = benchmark::Counter(perItem, benchmark::Counter::kAvgThreads);
}

}  // namespace kvxbench
