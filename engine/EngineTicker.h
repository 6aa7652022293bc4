// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The host's engine tick: stop the timer, take the clock snapshot, step the
// manager, restart the timer. Steps never overlap, so the period is the
// interval plus the step's own time.

#include <functional>

#include "engine/EngineClock.h"
#include "platform/DateTime.h"
#include "platform/MessageLoop.h"

namespace dv {

class TConnectionManager;

// One tick without a timer: snapshot of now, then the manager's Step.
void EngineTick(TConnectionManager& manager, const TClockReading& now);
// The same with a monotonic time that follows the wall time.
void EngineTick(TConnectionManager& manager, const DateTimeFields& now);

class EngineTicker {
public:
    using ClockSource = std::function<TClockReading()>;

    explicit EngineTicker(TConnectionManager& manager, ClockSource clock = [] { return SystemClock().Read(); },
                          int intervalMs = 1000);
    ~EngineTicker();
    EngineTicker(const EngineTicker&) = delete;
    EngineTicker& operator=(const EngineTicker&) = delete;

    void Start();  // first tick after one interval
    void Stop();
    bool Active() const { return running_; }
    // One tick now; the timer (if running) restarts after it, also when the
    // step raises.
    void Tick();

private:
    TConnectionManager& manager_;
    ClockSource clock_;
    int intervalMs_;
    bool running_ = false;
    MessageLoop::TimerId timer_ = 0;
};

}  // namespace dv
