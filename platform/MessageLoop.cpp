// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/MessageLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dv {

namespace {
// Epoll tags of the internal descriptors; watch ids are counted up from 1 by nextId_ and so stay
// below these values.
constexpr std::uint64_t kPostTag = ~std::uint64_t{0};
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0} - 1;

// Reads errno's text, so it must run before anything else can change errno.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("MessageLoop: ") + what + ": " + std::strerror(errno));
}

void addTag(int epfd, int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
}
}  // namespace

MessageLoop::MessageLoop() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) fail("epoll_create1");
    // The eventfd and timerfd are non-blocking so the drain loops end with EAGAIN instead of
    // blocking.
    postFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (postFd_ < 0) fail("eventfd");
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd_ < 0) fail("timerfd_create");
    addTag(epfd_, postFd_, kPostTag);
    addTag(epfd_, timerFd_, kTimerTag);
}

MessageLoop::~MessageLoop() {
    ::close(timerFd_);
    ::close(postFd_);
    ::close(epfd_);
}

MessageLoop& MessageLoop::instance() {
    static MessageLoop loop;
    return loop;
}

void MessageLoop::post(Callback fn) {
    std::lock_guard<std::mutex> lock(postMutex_);
    posts_.push_back(std::move(fn));
    // Only the first post after a drain writes to the eventfd; later posts just queue, so the
    // counter stays at 1 until it is read back.
    if (!postSignalled_) {
        postSignalled_ = true;
        std::uint64_t one = 1;
        ssize_t n = ::write(postFd_, &one, sizeof one);
        (void)n;  // the counter cannot overflow: it is read back before the next write
    }
}

MessageLoop::TimerId MessageLoop::startTimer(int intervalMs, bool periodic, Callback fn) {
    // A negative interval counts as 0, due at once.
    if (intervalMs < 0) intervalMs = 0;
    TimerId id = nextId_++;
    Timer t{Clock::now() + std::chrono::milliseconds(intervalMs), intervalMs, periodic,
            std::make_shared<Callback>(std::move(fn))};
    // The queue orders ids by due time and can hold several with the same time; timers_ keeps each
    // timer's details by id.
    timerQueue_.emplace(t.due, id);
    timers_.emplace(id, std::move(t));
    armTimerFd();
    return id;
}

void MessageLoop::stopTimer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // The queue entry is found by the timer's due time, then by id among the timers sharing that
    // time.
    auto range = timerQueue_.equal_range(it->second.due);
    for (auto q = range.first; q != range.second; ++q) {
        if (q->second == id) {
            timerQueue_.erase(q);
            break;
        }
    }
    timers_.erase(it);
    armTimerFd();
}

bool MessageLoop::timerActive(TimerId id) const { return timers_.count(id) != 0; }

void MessageLoop::armTimerFd() {
    itimerspec spec{};
    if (!timerQueue_.empty()) {
        // The earliest due time is given as an absolute CLOCK_MONOTONIC time, taking
        // steady_clock's count as that clock's; with no timers the zeroed spec disarms the
        // timerfd.
        auto due = timerQueue_.begin()->first.time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due).count();
        if (ns <= 0) ns = 1;  // zero would disarm
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void MessageLoop::applyInterest(const Watch& w, WatchId id, int op) {
    epoll_event ev{};
    ev.events = (w.readable ? EPOLLIN | EPOLLRDHUP : 0u) | (w.writable ? EPOLLOUT : 0u);
    ev.data.u64 = id;
    // Errors from epoll_ctl are ignored here, unlike in watch().
    epoll_ctl(epfd_, op, w.fd, &ev);
}

MessageLoop::WatchId MessageLoop::watch(int fd, bool readable, bool writable, WatchCallback fn) {
    WatchId id = nextId_++;
    Watch w{fd, readable, writable, std::make_shared<WatchCallback>(std::move(fn))};
    // A watch with no interest stays out of epoll, which would otherwise keep
    // reporting hang-ups of a paused descriptor.
    if (readable || writable) {
        epoll_event ev{};
        ev.events = (readable ? EPOLLIN | EPOLLRDHUP : 0u) | (writable ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl(ADD)");
    }
    watches_.emplace(id, std::move(w));
    return id;
}

void MessageLoop::setInterest(WatchId id, bool readable, bool writable) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    Watch& w = it->second;
    bool was = w.readable || w.writable;
    // Unchanged interest returns early; going to or from no interest deletes the descriptor from
    // epoll or adds it, as watch() does.
    if (w.readable == readable && w.writable == writable) return;
    w.readable = readable;
    w.writable = writable;
    bool now = readable || writable;
    if (was && now)
        applyInterest(w, id, EPOLL_CTL_MOD);
    else if (was)
        epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
    else if (now)
        applyInterest(w, id, EPOLL_CTL_ADD);
}

void MessageLoop::unwatch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    if (it->second.readable || it->second.writable)
        epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
}

bool MessageLoop::runPosts() {
    std::size_t n;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        std::uint64_t value;
        // Drained under the lock, so a post arriving after the lock is released finds
        // postSignalled_ false and signals again.
        while (::read(postFd_, &value, sizeof value) > 0) {
        }
        postSignalled_ = false;
        // Only calls queued now are run; calls they post wait for the next dispatch, which their
        // fresh signal brings.
        n = posts_.size();
    }
    // One at a time, so a nested processReady() inside a posted call keeps
    // taking the remaining posts in their order.
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        Callback fn;
        {
            std::lock_guard<std::mutex> lock(postMutex_);
            // A nested dispatch inside an earlier call may already have run the remaining ones.
            if (posts_.empty()) break;
            fn = std::move(posts_.front());
            posts_.pop_front();
        }
        any = true;
        if (fn) fn();
    }
    return any;
}

bool MessageLoop::runDueTimers() {
    std::uint64_t expirations;
    while (::read(timerFd_, &expirations, sizeof expirations) > 0) {
    }
    auto now = Clock::now();
    std::vector<TimerId> due;
    // Due ids are collected first because callbacks may start, stop or restart timers and so
    // change the queue during the walk.
    for (auto q = timerQueue_.begin(); q != timerQueue_.end() && q->first <= now; ++q)
        due.push_back(q->second);
    bool any = false;
    for (TimerId id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // stopped by an earlier callback
        // This copy keeps the callback alive when a one-shot entry is erased below or the callback
        // stops its own timer.
        std::shared_ptr<Callback> fn = it->second.fn;
        // Take the timer out of the queue before calling, so the callback may
        // stop or restart it.
        auto range = timerQueue_.equal_range(it->second.due);
        for (auto q = range.first; q != range.second; ++q) {
            if (q->second == id) {
                timerQueue_.erase(q);
                break;
            }
        }
        if (it->second.periodic) {
            // Rescheduled from now, not from the old due time, so a late dispatch does not fire
            // the timer several times in a row.
            it->second.due = now + std::chrono::milliseconds(it->second.intervalMs);
            timerQueue_.emplace(it->second.due, id);
        } else {
            timers_.erase(it);
        }
        any = true;
        (*fn)();
    }
    // Rearms for whatever is now earliest, including timers started by the callbacks.
    armTimerFd();
    return any;
}

bool MessageLoop::dispatch(int timeoutMs) {
    epoll_event events[64];
    int n = epoll_wait(epfd_, events, 64, timeoutMs);
    if (n < 0) {
        // An interrupted wait returns as nothing handled.
        if (errno == EINTR) return false;
        fail("epoll_wait");
    }
    ++depth_;
    bool any = false;
    bool timersSeen = false;
    bool postsSeen = false;
    for (int i = 0; i < n; ++i) {
        std::uint64_t tag = events[i].data.u64;
        if (tag == kPostTag) {
            postsSeen = true;
            continue;
        }
        if (tag == kTimerTag) {
            timersSeen = true;
            continue;
        }
        auto it = watches_.find(tag);
        if (it == watches_.end()) continue;  // dropped by an earlier callback
        const Watch& w = it->second;
        std::uint32_t ev = events[i].events;
        // Errors and hang-ups are passed on in every direction the watch asked for, so the
        // handler's read or write meets the error.
        bool trouble = ev & (EPOLLERR | EPOLLHUP);
        bool readable = w.readable && (ev & (EPOLLIN | EPOLLRDHUP) || trouble);
        bool writable = w.writable && (ev & EPOLLOUT || trouble);
        if (!readable && !writable) continue;
        // This copy keeps the callback alive if it unwatches itself.
        std::shared_ptr<WatchCallback> fn = w.fn;
        any = true;
        (*fn)(readable, writable);
    }
    // Timers run after the watch callbacks of this batch and before posted calls.
    if (timersSeen) any = runDueTimers() || any;
    if (postHolds_ > 0) {
        // Held: the signal is taken (so the wait does not spin) and the
        // calls stay queued; releasePosts() signals again.
        if (postsSeen) {
            std::lock_guard<std::mutex> lock(postMutex_);
            std::uint64_t value;
            while (::read(postFd_, &value, sizeof value) > 0) {
            }
            postSignalled_ = false;
        }
        --depth_;
        return any;
    }
    // Posts are also taken when the eventfd was already drained by an outer
    // dispatch that is still running its batch (nested processing).
    if (!postsSeen) {
        std::lock_guard<std::mutex> lock(postMutex_);
        postsSeen = !posts_.empty();
    }
    if (postsSeen) any = runPosts() || any;
    --depth_;
    return any;
}

void MessageLoop::holdPosts() { ++postHolds_; }

void MessageLoop::releasePosts() {
    // Only the release of the last hold acts; nothing is written when no calls wait or a signal is
    // already pending.
    if (--postHolds_ > 0) return;
    std::lock_guard<std::mutex> lock(postMutex_);
    if (posts_.empty() || postSignalled_) return;
    postSignalled_ = true;
    std::uint64_t one = 1;
    ssize_t n = ::write(postFd_, &one, sizeof one);
    (void)n;
}

bool MessageLoop::processReady() {
    bool any = false;
    // Bounded: work that keeps re-posting itself must not trap the caller.
    for (int round = 0; round < 64 && dispatch(0); ++round) any = true;
    return any;
}

bool MessageLoop::waitAndProcess(int timeoutMs) { return dispatch(timeoutMs); }

void MessageLoop::run() {
    while (!quit_) dispatch(-1);
    // Cleared so run() can be used again; a quit() before run() makes it return at once.
    quit_ = false;
}

void MessageLoop::quit() { quit_ = true; }

}  // namespace dv
