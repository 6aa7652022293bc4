// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one message loop of the process: posted calls, timers and file-descriptor
// watches, all dispatched on the thread that runs the loop.
//
// Everything except post() must be called on the loop's thread. post() may be
// called from any thread; it is how worker threads report to the main thread.
//
// The loop is built on one epoll descriptor (eventfd for posts, timerfd for
// timers), so a foreign event loop (Qt) can drive it: watch descriptor() for
// readability and call processReady() whenever it fires.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace dv {

class MessageLoop {
public:
    using Callback = std::function<void()>;
    using TimerId = std::uint64_t;   // 0 is never a valid id
    using WatchId = std::uint64_t;   // 0 is never a valid id
    // Called with the readiness seen: readable, writable, and error/hang-up
    // (error also reports as readable and writable so a handler's read or
    // write finds out what happened).
    using WatchCallback = std::function<void(bool readable, bool writable)>;

    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // The process's loop, created on first use.
    static MessageLoop& instance();

    // Runs fn after the current handler has returned, in posting order.
    // Safe from any thread.
    void post(Callback fn);

    // Timers in milliseconds. A periodic timer runs every intervalMs until
    // stopped; a one-shot timer is forgotten after it has fired.
    TimerId startTimer(int intervalMs, bool periodic, Callback fn);
    TimerId singleShot(int delayMs, Callback fn) { return startTimer(delayMs, false, std::move(fn)); }
    void stopTimer(TimerId id);   // unknown or already fired ids are ignored
    bool timerActive(TimerId id) const;

    // Level-triggered watch of fd. Interest can be changed or the watch
    // dropped at any time, also from inside any callback; a dropped watch is
    // never called again, even for events already fetched.
    WatchId watch(int fd, bool readable, bool writable, WatchCallback fn);
    void setInterest(WatchId id, bool readable, bool writable);
    void unwatch(WatchId id);     // unknown ids are ignored

    // Runs until quit() is called (from a handler or via post()).
    void run();
    void quit();   // from another thread: post([&]{ loop.quit(); })
    bool quitRequested() const { return quit_; }

    // Handles everything that is ready now, without blocking. Returns true if
    // anything was handled. Re-entrant: a handler may call it (a blocking wait
    // that keeps the program's work going).
    bool processReady();

    // Waits up to timeoutMs (-1: no limit) for something to become ready and
    // handles it. Returns true if anything was handled.
    bool waitAndProcess(int timeoutMs);

    // While a hold is in place, posted calls stay queued in their order and
    // only timers and watches are dispatched; the calls run after the last
    // hold is released. For waits whose caller must not have other work run
    // under it (the engine's pass).
    void holdPosts();
    void releasePosts();
    class PostHold {
    public:
        explicit PostHold(MessageLoop& loop) : loop_(loop) { loop_.holdPosts(); }
        ~PostHold() { loop_.releasePosts(); }
        PostHold(const PostHold&) = delete;
        PostHold& operator=(const PostHold&) = delete;
    private:
        MessageLoop& loop_;
    };

    // The epoll descriptor: readable whenever processReady() has work.
    int descriptor() const { return epfd_; }

    std::size_t watchCount() const { return watches_.size(); }
    std::size_t timerCount() const { return timers_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        int intervalMs;
        bool periodic;
        std::shared_ptr<Callback> fn;
    };
    struct Watch {
        int fd;
        bool readable;
        bool writable;
        std::shared_ptr<WatchCallback> fn;
    };

    bool dispatch(int timeoutMs);
    bool runPosts();
    bool runDueTimers();
    void armTimerFd();
    void applyInterest(const Watch& w, WatchId id, int op);

    int epfd_ = -1;
    int postFd_ = -1;
    int timerFd_ = -1;

    std::mutex postMutex_;
    std::deque<Callback> posts_;
    bool postSignalled_ = false;

    std::uint64_t nextId_ = 1;
    std::map<TimerId, Timer> timers_;
    std::multimap<Clock::time_point, TimerId> timerQueue_;
    std::unordered_map<WatchId, Watch> watches_;
    std::atomic<bool> quit_{false};
    int depth_ = 0;
    int postHolds_ = 0;
};

}  // namespace dv
