/*
 * Exercises KVX_RunLoop with the three kinds of source used here: timers, descriptor watchers and
 * message ports. A test schedules sources in named modes, runs a mode up to a limit, and checks
 * both the result and what the handlers recorded. A limit of 0 handles what is ready without
 * waiting, while a long limit goes with a run that must end for another reason, so a lost wake-up
 * shows as a wrong result. Handlers run on the thread that runs the loop, so their records need no
 * lock. Sources must leave the loop before a test ends, as the fixture checks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"

namespace {

using Result = KVX_RunLoopResult;
using Watcher = KVX_FileDescriptorWatcher;

// Puts the handler ahead of the repeat flag, so that one-shot timers can leave the flag out.
std::shared_ptr<KVX_Timer> timer(double seconds, std::function<void(KVX_Timer&)> handler, bool repeats = false) {
    return KVX_Timer::timerWithInterval(seconds, repeats, std::move(handler));
}

KVX_PortMessage message(int64_t first, int64_t second = 0) { return KVX_PortMessage{{first, second}}; }

// Two connected descriptors that close themselves.
struct SocketPair {
    // -1 marks an end as not open, and the destructor skips it: after a failed socketpair, and
    // after closeEnd, where a second close could hit a descriptor number reused meanwhile.
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void write(int end) { EXPECT_EQ(::write(fd[end], "x", 1), 1); }
    void closeEnd(int end) {
        close(fd[end]);
        fd[end] = -1;
    }
};

// The main thread's loop outlives a test, so each test runs in modes of its own and
// proves at the end that none of them, nor the common modes, kept a source.
class RunLoopTest : public ::testing::Test {
protected:
    // Prefixes the running test's name and records the mode for the check in TearDown. The same
    // suffix gives the same mode again, as in tests that loop over cases, so each round has to
    // leave it empty for the next.
    std::string mode(const std::string& suffix) {
        std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + suffix;
        modes_.insert(name);
        return name;
    }
    // A source that keeps a mode from being empty and never becomes ready.
    std::shared_ptr<Watcher> idle(const std::string& inMode, const std::shared_ptr<KVX_RunLoop>& in = nullptr) {
        // The eventfd counter starts at 0 and nobody writes to it, so the descriptor never turns
        // readable; being called at all is a failure.
        auto w = Watcher::watcherWithDescriptor(idleFD_, Watcher::Readable, [](Watcher&, uint32_t) { FAIL(); });
        (in ? in : loop)->addSource(w, inMode);
        return w;
    }
    void TearDown() override {
        for (const auto& m : modes_) EXPECT_EQ(loop->sourceCount(m), 0u) << m;
        EXPECT_EQ(loop->sourceCount(KVX_DefaultRunLoopMode), 0u);
        EXPECT_EQ(loop->sourceCount(KVX_RunLoopCommonModes), 0u);
        close(idleFD_);
    }

    std::shared_ptr<KVX_RunLoop> loop = KVX_RunLoop::currentRunLoop();

private:
    std::set<std::string> modes_;
    int idleFD_ = eventfd(0, EFD_CLOEXEC);
};

TEST_F(RunLoopTest, ResultTellsWhyTheRunEnded) {
    struct Case {
        const char* name;
        bool idleWatcher, dueTimer, timerStops, once;
        double seconds;
        Result expected;
    };
    // A run finishes as soon as its mode has no source left, so the idle watcher is what makes the
    // difference between timed out and finished. With a limit of 0 a due timer still fires before
    // the time-out. Runs given 1e6 seconds must end for another reason than the limit.
    const Case cases[] = {
        {"no source at all: finished at once", false, false, false, false, 1e6, Result::Finished},
        {"nothing ready: timed out", true, false, false, false, 0, Result::TimedOut},
        {"asked to return after one source", true, true, false, true, 1e6, Result::HandledSource},
        {"not asked: runs on to the limit", true, true, false, false, 0, Result::TimedOut},
        {"stop() from a handler", true, true, true, false, 1e6, Result::Stopped},
        {"its only timer fired: finished", false, true, false, false, 1e6, Result::Finished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string m = mode("M");
        std::shared_ptr<Watcher> keep = c.idleWatcher ? idle(m) : nullptr;
        int fired = 0;
        auto t = timer(0, [&](KVX_Timer&) {
            ++fired;
            if (c.timerStops) loop->stop();
        });
        if (c.dueTimer) loop->addSource(t, m);
        EXPECT_EQ(loop->runInMode(m, c.seconds, c.once), c.expected);
        EXPECT_EQ(fired, c.dueTimer ? 1 : 0);
        if (c.dueTimer) {
            EXPECT_FALSE(t->isValid()) << "a fired one-shot timer is invalidated";
        }
        // The cases share one mode, and a watcher left in it would keep a later run from
        // finishing.
        if (keep) keep->invalidate();
    }
}

TEST_F(RunLoopTest, SourcesFireOnlyInTheirModesAndTheCommonModes) {
    // In a thread of its own: a mode made common stays common for the life of its loop.
    std::thread([this] {
        // Hides the fixture's member of the same name, which belongs to another thread. TearDown
        // does not look into this loop, hence the counts at the end of the lambda.
        auto loop = KVX_RunLoop::currentRunLoop();
        std::string a = "A", b = "B", later = "MadeCommonLater";
        std::string fired;
        auto inA = timer(0, [&](KVX_Timer&) { fired += "a"; });
        auto inCommon = timer(0, [&](KVX_Timer&) { fired += "c"; }, true);
        loop->addSource(inA, a);
        loop->addSource(inCommon, KVX_RunLoopCommonModes);
        loop->addSource(inCommon, b);  // also explicitly in B
        // Makes the timer overdue before the first run. As it repeats with interval 0, the run
        // that reaches it asks to return after one source, which keeps the trace at a single c.
        inCommon->setFireDate(KVX_Date::now().addingTimeInterval(-1));
        auto keepB = idle(b, loop), keepLater = idle(later, loop);

        EXPECT_TRUE(loop->isCommonMode(KVX_DefaultRunLoopMode));
        EXPECT_EQ(loop->sourceCount(KVX_DefaultRunLoopMode), 1u);
        EXPECT_EQ(loop->runInMode(later, 0, false), Result::TimedOut);
        EXPECT_EQ(fired, "") << "neither in its own mode nor common yet";

        loop->addCommonMode(later);
        EXPECT_TRUE(loop->isCommonMode(later));
        EXPECT_EQ(loop->runInMode(later, 0, true), Result::HandledSource);
        EXPECT_EQ(fired, "c") << "the common source reached the mode made common after it was scheduled";
        EXPECT_EQ(loop->runInMode(a, 0, true), Result::HandledSource);
        EXPECT_EQ(fired, "ca");

        // Scheduling in the common modes and scheduling in B are separate: this undoes the first,
        // while B keeps the timer beside its idle watcher.
        loop->removeSource(inCommon, KVX_RunLoopCommonModes);
        EXPECT_EQ(loop->sourceCount(later), 1u) << "only the idle watcher";
        EXPECT_EQ(loop->sourceCount(b), 2u) << "still scheduled explicitly in B";
        loop->removeSource(inCommon, b);
        EXPECT_TRUE(inCommon->isValid()) << "removing is not invalidating";
        keepB->invalidate();
        keepLater->invalidate();
        for (const auto& m : {a, b, later, std::string(KVX_DefaultRunLoopMode), std::string(KVX_RunLoopCommonModes)})
            EXPECT_EQ(loop->sourceCount(m), 0u) << m;
    }).join();
}

TEST_F(RunLoopTest, TimersFireByFireDateThenByArmingOrder) {
    std::string m = mode("M");
    std::string order;
    std::vector<std::shared_ptr<KVX_Timer>> timers;
    for (char name : std::string("1234")) timers.push_back(timer(1e6, [&order, name](KVX_Timer&) { order += name; }));
    for (auto& t : timers) loop->addSource(t, m);
    // Re-armed from the far future to dates already past, so all are due at once.
    KVX_Date base = KVX_Date::now().addingTimeInterval(-10);
    // By date, 2 and 3 come first at +0, then 4 at +1 and 1 at +2. The tie goes to timer 2, armed
    // just before 3, which makes "2341".
    timers[0]->setFireDate(base.addingTimeInterval(2));
    timers[1]->setFireDate(base);
    timers[2]->setFireDate(base);
    timers[3]->setFireDate(base.addingTimeInterval(1));
    EXPECT_EQ(timers[3]->fireDate(), base.addingTimeInterval(1));
    EXPECT_EQ(loop->runInMode(m, 10, false), Result::Finished);
    EXPECT_EQ(order, "2341");
}

TEST_F(RunLoopTest, TimerHandlersInvalidateOrReArmTheirOwnTimer) {
    std::string m = mode("M");
    int repeated = 0, rearmed = 0;
    // Invalidating from inside the handler ends a repeating timer, while a one-shot timer lives on
    // only if its handler sets a new fire date. At its third call oneShot sets none and is
    // invalidated, so the mode empties and the run finishes.
    auto repeating = timer(0.001, [&](KVX_Timer& t) {
        if (++repeated == 3) t.invalidate();
    }, true);
    auto oneShot = timer(0, [&](KVX_Timer& t) {
        if (++rearmed < 3) t.setFireDate(KVX_Date::now());
    });
    loop->addSource(repeating, m);
    loop->addSource(oneShot, m);
    EXPECT_EQ(loop->runInMode(m, 10, false), Result::Finished);
    EXPECT_EQ(repeated, 3);
    EXPECT_EQ(rearmed, 3);
    EXPECT_FALSE(repeating->isValid());
    EXPECT_FALSE(oneShot->isValid());
}

TEST_F(RunLoopTest, WatcherReportsLevelTriggeredReadinessForItsInterest) {
    std::string m = mode("M");
    SocketPair pair;
    std::vector<uint32_t> seen;
    // The handler never reads, so the byte written below stays in the socket and keeps it
    // readable.
    auto w = Watcher::watcherWithDescriptor(pair.fd[0], Watcher::Writable,
                                            [&](Watcher&, uint32_t ready) { seen.push_back(ready); });
    loop->addSource(w, m);
    EXPECT_EQ(loop->runInMode(m, 0, true), Result::HandledSource);

    w->setEvents(Watcher::Readable);
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::TimedOut) << "nothing to read yet";
    pair.write(1);
    EXPECT_EQ(loop->runInMode(m, 0, true), Result::HandledSource);
    EXPECT_EQ(loop->runInMode(m, 0, true), Result::HandledSource) << "unread data is reported again";

    w->setEvents(0);
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::TimedOut) << "interest 0 keeps it scheduled, silent";
    EXPECT_EQ(loop->sourceCount(m), 1u);

    w->setEvents(Watcher::Writable);
    pair.closeEnd(1);  // a hang-up is reported as readable, even to a writer
    EXPECT_EQ(loop->runInMode(m, 0, true), Result::HandledSource);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], Watcher::Writable);
    EXPECT_EQ(seen[1], Watcher::Readable);
    EXPECT_EQ(seen[2], Watcher::Readable);
    // Only the one bit is tested, since the report of a hang-up may carry Writable as well.
    EXPECT_TRUE(seen[3] & Watcher::Readable);
    w->invalidate();
}

// A parked watcher (a connection kept between requests) counts for nothing, is never called,
// and works again once unparked, whether its registration was kept or dropped meanwhile.
TEST_F(RunLoopTest, ParkedWatcherIsNoSourceUntilUnparked) {
    std::string m = mode("M");
    SocketPair pair;
    int calls = 0;
    auto w = Watcher::watcherWithDescriptor(pair.fd[0], Watcher::Readable, [&](Watcher&, uint32_t) { ++calls; });
    loop->addSource(w, m);
    w->setParked(true);
    EXPECT_EQ(loop->sourceCount(m), 0u);
    EXPECT_EQ(loop->runInMode(m, 5, false), Result::Finished) << "nothing else to wait on";

    w->setParked(false);  // registration kept while parked
    pair.write(1);
    EXPECT_EQ(loop->runInMode(m, 0, true), Result::HandledSource);

    // Keeps the mode from being empty, so that the runs below really wait instead of finishing at
    // once.
    auto keeper = idle(m);
    w->setParked(true);  // the byte is still unread: ready while parked
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::TimedOut);
    // Level-triggered readiness nobody takes would wake every wait: the loop must drop it.
    timespec before{}, after{};
    // A thread's CPU time stands still while it sleeps, so a proper wait of 0.1 s costs next to
    // nothing, while a spinning one would use close to 0.1 s, twice the bound.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    EXPECT_EQ(loop->runInMode(m, 0.1, false), Result::TimedOut);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    EXPECT_LT((after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9, 0.05) << "spun";
    EXPECT_EQ(calls, 1) << "a parked watcher is not called";

    w->setParked(false);  // its dropped registration is made again
    EXPECT_EQ(loop->runInMode(m, 0, true), Result::HandledSource);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(loop->sourceCount(m), 2u);

    w->setParked(true);
    w->invalidate();  // parked or not, it leaves the loop
    keeper->invalidate();
}

// A parked timer (curl's, between transfers) is kept for later without counting as a source.
TEST_F(RunLoopTest, ParkedTimerFiresOnlyOnceUnparked) {
    std::string m = mode("M");
    int fired = 0;
    auto t = timer(0, [&](KVX_Timer& self) {
        ++fired;
        self.setParked(true);  // a one-shot timer parked by its handler stays
    });
    loop->addSource(t, m);
    EXPECT_EQ(loop->runInMode(m, 5, false), Result::Finished) << "fired, then parked: nothing left";
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(t->isValid());
    EXPECT_EQ(loop->sourceCount(m), 0u);

    t->setFireDate(KVX_Date::dateWithTimeIntervalSinceNow(0));  // due while parked
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::Finished);
    EXPECT_EQ(fired, 1);
    t->setParked(false);
    EXPECT_EQ(loop->runInMode(m, 5, false), Result::Finished);
    EXPECT_EQ(fired, 2);
    // Its handler has parked it again, so TearDown's count would not show it; it has to be taken
    // out of the loop explicitly.
    t->invalidate();
}

TEST_F(RunLoopTest, SourceTakenAwayWhileItsEventIsPendingDoesNotFire) {
    for (bool byInvalidate : {true, false}) {
        SCOPED_TRACE(byInvalidate ? "invalidated" : "removed from the mode");
        std::string m = mode("M"), other = mode("Other");
        SocketPair first, second;
        first.write(1);
        second.write(1);
        std::shared_ptr<Watcher> w[2];
        int calls = 0;
        for (int i = 0; i < 2; ++i) {
            // Whichever is handled first takes the other away; both are in the same epoll batch.
            w[i] = Watcher::watcherWithDescriptor((i ? second : first).fd[0], Watcher::Readable,
                                                  [&, other = 1 - i](Watcher&, uint32_t) {
                                                      // Within this lambda other is the index of the
                                                      // second watcher, not the mode name declared above.
                                                      ++calls;
                                                      if (byInvalidate) w[other]->invalidate();
                                                      else loop->removeSource(w[other], m);
                                                  });
            loop->addSource(w[i], m);
            loop->addSource(w[i], other);  // removed from m, it stays in the loop: found, but not in m
        }
        // The watcher that ran is still scheduled, hence a time-out and not a finish.
        EXPECT_EQ(loop->runInMode(m, 0, false), Result::TimedOut);
        EXPECT_EQ(calls, 1);
        // In the invalidating round one of the two has been invalidated already, so a second call
        // must be harmless.
        w[0]->invalidate();
        w[1]->invalidate();
    }
}

TEST_F(RunLoopTest, SeveralSendersLoseNothingAndKeepEachSendersOrder) {
    constexpr int kSenders = 4, kEach = 3000;
    std::string m = mode("M");
    auto port = KVX_MessagePort::port(64);  // small, so that senders wait for room
    std::vector<int64_t> next(kSenders, 0);
    int received = 0, outOfOrder = 0;
    // Each sender numbers its messages from 0, and next holds the number expected from it. Setting
    // that to n + 1 even after a gap counts the gap once: 0, 1, 3, 4 adds 1 to outOfOrder, not 2.
    port->setHandler([&](KVX_PortMessage& msg) {
        int64_t sender = *msg.components[0].integer(), n = *msg.components[1].integer();
        if (n != next[sender]) ++outOfOrder;
        next[sender] = n + 1;
        if (++received == kSenders * kEach) loop->stop();
    });
    loop->addSource(port, m);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int n = 0; n < kEach; ++n) EXPECT_TRUE(port->send(message(s, n)));
        });
    EXPECT_EQ(loop->runInMode(m, 60, false), Result::Stopped);
    port->invalidate();  // before joining: should messages be lost, the senders then fail instead of waiting
    for (auto& t : senders) t.join();
    EXPECT_EQ(received, kSenders * kEach);
    EXPECT_EQ(outOfOrder, 0);
}

TEST_F(RunLoopTest, SendToAFullPortFailsAtItsLimitDate) {
    auto port = KVX_MessagePort::port(1);
    EXPECT_TRUE(port->send(message(1)));
    // The port is in no loop, so nothing makes room and only the limit can end this send. The
    // check below allows one millisecond of slack between the dates.
    KVX_Date limit = KVX_Date::dateWithTimeIntervalSinceNow(0.05);
    EXPECT_FALSE(port->send(message(2), limit));
    EXPECT_GE(KVX_Date::now().timeIntervalSinceDate(limit), -0.001) << "not before the limit date";
    EXPECT_EQ(port->pendingCount(), 1u);
    port->invalidate();
    EXPECT_FALSE(port->send(message(3)));
}

TEST_F(RunLoopTest, InvalidateDropsQueuedMessagesAndFailsWaitingSenders) {
    // Counts its own destruction. The test keeps no reference to the objects it sends, so the
    // counter shows whether the port has let its queued messages go.
    struct Counted : KVX_Object {
        std::atomic<int>* destroyed;
        explicit Counted(std::atomic<int>* d) : destroyed(d) {}
        ~Counted() override { ++*destroyed; }
    };
    std::string m = mode("M");
    std::atomic<int> destroyed{0};
    int handled = 0;
    auto port = KVX_MessagePort::port(2);
    port->setHandler([&](KVX_PortMessage&) { ++handled; });
    loop->addSource(port, m);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(port->send(KVX_PortMessage{{KVX_Value(std::make_shared<Counted>(&destroyed))}}));
    // Starts as true, so that only a send that returned false passes. The thread may reach send
    // before or after the invalidation, and it must fail either way.
    bool lateSend = true;
    std::thread waiting([&] { lateSend = port->send(message(3)); });  // full: waits, with no limit
    port->invalidate();
    waiting.join();
    EXPECT_FALSE(lateSend);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(port->pendingCount(), 0u);
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::Finished);
    EXPECT_EQ(handled, 0);
}

TEST_F(RunLoopTest, InvalidateFromAnotherThreadWakesTheLoopThatLetsThePortGo) {
    std::string m = mode("M");
    auto port = KVX_MessagePort::port();
    loop->addSource(port, m);
    // The port is the mode's only source, so the run finishes once the loop lets it go; a missed
    // wake-up would appear as TimedOut after 60 seconds.
    std::thread other([&] { port->invalidate(); });
    EXPECT_EQ(loop->runInMode(m, 60, false), Result::Finished);  // woken, whether before or during the wait
    other.join();
}

TEST_F(RunLoopTest, ReturnAfterSourceHandledTakesOneMessage) {
    std::string m = mode("M");
    auto port = KVX_MessagePort::port();
    std::vector<int64_t> got;
    port->setHandler([&](KVX_PortMessage& msg) { got.push_back(*msg.components[0].integer()); });
    loop->addSource(port, m);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(port->send(message(i)));
    // Takes message 1 alone although three are queued. The next run has a limit of 0 and still
    // takes both of the others before it times out: the limit bounds the waiting, not the number
    // of messages.
    EXPECT_EQ(loop->runInMode(m, 10, true), Result::HandledSource);
    EXPECT_EQ(got, std::vector<int64_t>{1});
    EXPECT_EQ(port->pendingCount(), 2u);
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::TimedOut);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
    port->invalidate();
}

TEST_F(RunLoopTest, BusyPortDoesNotStarveTimers) {
    std::string m = mode("M");
    auto port = KVX_MessagePort::port();
    int handled = 0;
    auto stopper = timer(0.01, [&](KVX_Timer&) { loop->stop(); });
    port->setHandler([&](KVX_PortMessage&) {
        // The timer joins once the port is busy: on a loaded machine it could be due before
        // the loop first ran, and fire before any message.
        if (++handled == 1) loop->addSource(stopper, m);
        // Each call takes one message and puts one in, so the port stays ready and only the
        // timer's stop() can end the run before its 60 seconds.
        EXPECT_TRUE(port->send(message(0)));  // never empty
    });
    loop->addSource(port, m);
    EXPECT_TRUE(port->send(message(0)));
    EXPECT_EQ(loop->runInMode(m, 60, false), Result::Stopped);
    EXPECT_GT(handled, 0);
    port->invalidate();
}

TEST_F(RunLoopTest, StopEndsOnlyTheInnermostRun) {
    std::string a = mode("A"), b = mode("B");
    std::string trace;
    auto stopper = timer(0, [&](KVX_Timer&) {
        trace += "stop;";
        loop->stop();
    });
    auto outer = timer(1e6, [&](KVX_Timer&) {
        trace += "nested:";
        // The nested run completes before its result is appended, so the "stop;" written by the
        // inner timer comes first.
        trace += loop->runInMode(b, 60, false) == Result::Stopped ? "stopped;" : "?;";
        EXPECT_EQ(loop->currentMode(), a);
    });
    auto after = timer(1e6, [&](KVX_Timer&) { trace += "after;"; });
    loop->addSource(stopper, b);
    loop->addSource(outer, a);
    loop->addSource(after, a);
    // Both are overdue, outer for longer, so it fires first, and after has to wait until the
    // nested run in b has ended.
    outer->setFireDate(KVX_Date::now().addingTimeInterval(-2));
    after->setFireDate(KVX_Date::now().addingTimeInterval(-1));
    loop->stop();  // no run in progress: nothing
    // Finished, not Stopped: neither the stop() made before the run nor the one inside the nested
    // run carries over to this one.
    EXPECT_EQ(loop->runInMode(a, 60, false), Result::Finished);
    EXPECT_EQ(trace, "nested:stop;stopped;after;");
    EXPECT_EQ(loop->currentMode(), std::nullopt);
}

TEST_F(RunLoopTest, NestedRunInTheSameModeKeepsArrivalOrder) {
    std::string m = mode("M");
    auto port = KVX_MessagePort::port();
    std::string trace;
    port->setHandler([&](KVX_PortMessage& msg) {
        int64_t n = *msg.components[0].integer();
        trace += std::to_string(n);
        // Only message 1 nests, and its run handles one source, message 2. That works only if the
        // outer run has not taken all three messages out of the port beforehand; 3 is left for the
        // outer run, giving "1(2)3".
        if (n == 1) {
            trace += "(";
            EXPECT_EQ(loop->runInMode(m, 10, true), Result::HandledSource);
            trace += ")";
        }
    });
    loop->addSource(port, m);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(port->send(message(i)));
    EXPECT_EQ(loop->runInMode(m, 0, false), Result::TimedOut);
    EXPECT_EQ(trace, "1(2)3");
    port->invalidate();
}

TEST_F(RunLoopTest, SourcesAreScheduledOnlyFromTheLoopsThread) {
#ifdef NDEBUG
    GTEST_SKIP() << "the owner-thread check is a debug-build assertion";
#endif
    // This style runs the death test in a freshly started child process, since forking alone is
    // fragile once threads exist. The attempt to schedule happens in that child, so the loop of
    // this process stays empty for TearDown.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string m = mode("M");
    auto t = timer(1, [](KVX_Timer&) {});
    EXPECT_DEATH(std::thread([&] { loop->addSource(t, m); }).join(), "failed assertion");
}

}  // namespace
