// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/EngineTicker.h"

#include "engine/ConnectionManager.h"
#include "engine/EngineClock.h"

namespace dv {

void EngineTick(TConnectionManager& manager, const TClockReading& now) {
    SetClock(now);
    manager.Step();
}

void EngineTick(TConnectionManager& manager, const DateTimeFields& now) {
    SetClock(now);
    manager.Step();
}

EngineTicker::EngineTicker(TConnectionManager& manager, ClockSource clock, int intervalMs)
    : manager_(manager), clock_(std::move(clock)), intervalMs_(intervalMs) {}

EngineTicker::~EngineTicker() { Stop(); }

void EngineTicker::Start() {
    running_ = true;
    if (timer_) return;
    timer_ = MessageLoop::instance().singleShot(intervalMs_, [this] {
        timer_ = 0;
        Tick();
    });
}

void EngineTicker::Stop() {
    running_ = false;
    if (timer_) MessageLoop::instance().stopTimer(timer_);
    timer_ = 0;
}

void EngineTicker::Tick() {
    // The timer stays off during the step, so the loop work a step runs (a
    // hang-up's wait) cannot start a second step.
    if (timer_) MessageLoop::instance().stopTimer(timer_);
    timer_ = 0;
    struct Restarter {
        EngineTicker& ticker;
        ~Restarter() {
            if (ticker.running_) ticker.Start();
        }
    } restarter{*this};
    EngineTick(manager_, clock_());
}

}  // namespace dv
