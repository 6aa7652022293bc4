// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/MessageLoop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using dv::MessageLoop;

namespace {
// Runs the loop until pred holds or the time is up.
template <class Pred>
bool RunUntil(MessageLoop& loop, Pred pred, int ms = 3000) {
    // The deadline is fixed once, so the total wait is bounded even when each pass returns early;
    // a false result lets the caller report a timeout instead of hanging.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // A bounded wait, so pred is checked again even when nothing arrives.
        loop.waitAndProcess(20);
    }
    return true;
}

struct SocketPair {
    int fd[2];
    // Both ends are nonblocking, so a test's write or the loop's read never stalls; the destructor
    // closes both ends when the test ends.
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};
}  // namespace

// A call posted from inside a running handler goes behind those already queued: a finishes, then
// b, then the c that a posted.
TEST(MessageLoop, PostsRunAfterTheHandlerInPostingOrder) {
    MessageLoop loop;
    std::vector<std::string> log;
    loop.post([&] {
        log.push_back("a");
        loop.post([&] { log.push_back("c"); });
        log.push_back("a-end");
    });
    loop.post([&] { log.push_back("b"); });
    EXPECT_TRUE(RunUntil(loop, [&] { return log.size() == 4; }));
    EXPECT_EQ(log, (std::vector<std::string>{"a", "a-end", "b", "c"}));
}

// processReady inside a handler runs the calls still queued (2 and 3) before the outer handler
// resumes, so 99 comes last.
TEST(MessageLoop, NestedProcessingKeepsPostOrder) {
    MessageLoop loop;
    std::vector<int> log;
    loop.post([&] {
        log.push_back(1);
        loop.processReady();  // a blocking wait that keeps the work going
        log.push_back(99);
    });
    loop.post([&] { log.push_back(2); });
    loop.post([&] { log.push_back(3); });
    RunUntil(loop, [&] { return log.size() == 4; });
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 99}));
}

// 4 threads post 2000 calls each. Only the order within one thread is checked, since calls from
// different threads may interleave in any way.
TEST(MessageLoop, PostsFromOtherThreadsAllArriveInEachThreadsOrder) {
    MessageLoop loop;
    constexpr int kThreads = 4, kPosts = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // t and i are captured by value because the calls run long after this loop has moved
            // on.
            for (int i = 0; i < kPosts; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
        });
    // The threads are joined before the loop runs, so all 8000 calls are queued first and seen is
    // only touched on this thread.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(RunUntil(loop, [&] {
        for (auto& s : seen)
            if (s.size() != kPosts) return false;
        return true;
    }));
    for (auto& s : seen)
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(s[i], i);
}

// run() must wake for a call posted from another thread after it started blocking; if it never
// returned, the test would hang rather than fail.
TEST(MessageLoop, RunReturnsAfterQuitPostedFromAnotherThread) {
    MessageLoop loop;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        loop.post([&] { loop.quit(); });
    });
    loop.run();
    t.join();
    SUCCEED();
}

// The timers are registered out of due order (60, 10, 30) and must fire by due time. The stopped
// one is cancelled before the loop ever runs, and timerCount of 0 shows fired single shots are
// removed.
TEST(MessageLoop, TimersFireInDueOrderAndCanBeStopped) {
    MessageLoop loop;
    std::vector<std::string> log;
    loop.singleShot(60, [&] { log.push_back("late"); });
    loop.singleShot(10, [&] { log.push_back("early"); });
    auto stopped = loop.singleShot(30, [&] { log.push_back("stopped"); });
    loop.stopTimer(stopped);
    EXPECT_FALSE(loop.timerActive(stopped));
    RunUntil(loop, [&] { return log.size() == 2; });
    EXPECT_EQ(log, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(loop.timerCount(), 0u);
}

// The second argument makes the timer repeat. The callback stops it on its third tick, and the
// extra wait leaves time for a fourth tick that must not come.
TEST(MessageLoop, PeriodicTimerRepeatsUntilItStopsItself) {
    MessageLoop loop;
    int ticks = 0;
    // Captured by reference, so the callback reads the id that startTimer returns, which is
    // assigned before the loop first runs.
    MessageLoop::TimerId id = 0;
    id = loop.startTimer(5, true, [&] {
        if (++ticks == 3) loop.stopTimer(id);
    });
    RunUntil(loop, [&] { return ticks >= 3; });
    loop.waitAndProcess(30);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(loop.timerActive(id));
}

// Both timers fall due together. When the first fires, it stops the second, and the second must
// then be skipped even if it was already found due in the same pass.
TEST(MessageLoop, TimerCallbackMayStopAnotherDueTimer) {
    MessageLoop loop;
    MessageLoop::TimerId second = 0;
    bool secondRan = false;
    loop.singleShot(5, [&] { loop.stopTimer(second); });
    second = loop.singleShot(5, [&] { secondRan = true; });
    loop.waitAndProcess(100);
    loop.waitAndProcess(30);
    EXPECT_FALSE(secondRan);
}

// The byte written below is never read, so a level-triggered watch reports the socket readable on
// every pass. Dropping write interest from inside the callback keeps writes at 1.
TEST(MessageLoop, WatchIsLevelTriggeredAndInterestCanChange) {
    MessageLoop loop;
    SocketPair sp;
    int reads = 0, writes = 0;
    MessageLoop::WatchId id = 0;
    id = loop.watch(sp.fd[0], true, true, [&](bool r, bool w) {
        if (r) ++reads;
        if (w) {
            ++writes;
            loop.setInterest(id, true, false);  // from inside the callback
        }
    });
    // An idle socket pair is writable but not readable, so only the write branch runs here.
    loop.processReady();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(reads, 0);
    ASSERT_EQ(::write(sp.fd[1], "x", 1), 1);
    loop.processReady();
    int afterFirst = reads;
    EXPECT_GE(afterFirst, 1);
    loop.processReady();  // nothing read: still readable
    EXPECT_GT(reads, afterFirst);
    EXPECT_EQ(writes, 1);
    loop.unwatch(id);
}

// Both sockets are ready in the same fetch. The first callback drops both watches, so the second
// event must be discarded: one call, and no watches left.
TEST(MessageLoop, DroppedWatchIsNotCalledForEventsAlreadyFetched) {
    MessageLoop loop;
    SocketPair a, b;
    int calls = 0;
    MessageLoop::WatchId wa = 0, wb = 0;
    // Whichever runs first drops the other; the other must not run.
    wa = loop.watch(a.fd[0], true, false, [&](bool, bool) {
        ++calls;
        loop.unwatch(wb);
        loop.unwatch(wa);
    });
    wb = loop.watch(b.fd[0], true, false, [&](bool, bool) {
        ++calls;
        loop.unwatch(wa);
        loop.unwatch(wb);
    });
    ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(::write(b.fd[1], "x", 1), 1);
    loop.processReady();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.watchCount(), 0u);
}

// With no interest set, even the hang-up after shutdown is not reported and processReady returns
// false. Once read interest is set, the hang-up arrives as readable.
TEST(MessageLoop, PausedWatchSeesNothingEvenAfterHangUp) {
    MessageLoop loop;
    SocketPair sp;
    int calls = 0;
    auto id = loop.watch(sp.fd[0], false, false, [&](bool, bool) { ++calls; });
    ::shutdown(sp.fd[1], SHUT_RDWR);
    EXPECT_FALSE(loop.processReady());
    loop.setInterest(id, true, false);
    loop.processReady();
    EXPECT_GE(calls, 1);  // the hang-up reads as readable
}

// An idle loop must return at once and report that nothing ran; one second is a generous bound.
TEST(MessageLoop, ProcessReadyDoesNotBlockWhenIdle) {
    MessageLoop loop;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.processReady());
    EXPECT_FALSE(loop.waitAndProcess(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// descriptor() lets an outer select wait on the loop. It is readable while a call is queued and no
// longer readable once the queue is drained.
TEST(MessageLoop, DescriptorIsReadableWhileWorkIsPending) {
    MessageLoop loop;
    bool ran = false;
    loop.post([&] { ran = true; });
    fd_set set;
    FD_ZERO(&set);
    FD_SET(loop.descriptor(), &set);
    timeval tv{1, 0};
    ASSERT_EQ(select(loop.descriptor() + 1, &set, nullptr, nullptr, &tv), 1);
    loop.processReady();
    EXPECT_TRUE(ran);
    FD_ZERO(&set);
    FD_SET(loop.descriptor(), &set);
    timeval zero{0, 0};
    EXPECT_EQ(select(loop.descriptor() + 1, &set, nullptr, nullptr, &zero), 0);
}

namespace {
// The zero timeout makes select a poll, so this never waits.
bool Readable(MessageLoop& loop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(loop.descriptor(), &set);
    timeval zero{0, 0};
    return select(loop.descriptor() + 1, &set, nullptr, nullptr, &zero) == 1;
}
}  // namespace

// A held loop keeps running timers and watches but no posted calls; they run
// in order once released, and the descriptor says so (a driving Qt loop
// wakes), while a held wait does not spin on the queued calls.
TEST(MessageLoop, HeldPostsWaitForTheReleaseWhileTimersStillRun) {
    // PostHold is scoped: while it lives, queued calls wait, even ones posted before it or from
    // another thread, but timers still fire.
    MessageLoop loop;
    std::vector<std::string> ran;
    loop.post([&] { ran.push_back("before"); });
    bool timerRan = false;
    {
        MessageLoop::PostHold hold(loop);
        loop.singleShot(0, [&] { timerRan = true; });
        std::thread other([&] { loop.post([&] { ran.push_back("other thread"); }); });
        other.join();
        EXPECT_TRUE(RunUntil(loop, [&] { return timerRan; }));
        loop.processReady();
        EXPECT_TRUE(ran.empty());
        // While the hold lasts, the descriptor must not report the held calls, or an outer select
        // would wake at once again and again.
        EXPECT_FALSE(Readable(loop)) << "a held wait would spin";
    }
    // Leaving the scope releases the hold; the descriptor turns readable, and the held calls then
    // run in posting order.
    EXPECT_TRUE(Readable(loop));
    loop.processReady();
    EXPECT_EQ(ran, (std::vector<std::string>{"before", "other thread"}));
}
