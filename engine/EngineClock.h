// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The clock of the engine and the statistics. Every engine tick reads one
// TClockReading (local wall time and monotonic time) from a TClock: the
// program from the system, tests from a clock of their own. The reading
// becomes the tick's snapshot, so one tick sees one instant. Main thread only.
//
// Wall time says which local day, week, month and minute it is; it may jump
// (daylight saving, a manual correction, an NTP step). Monotonic time never
// jumps and keeps counting while the machine sleeps: durations (online time,
// time-outs) are measured on it.

#include "platform/DateTime.h"

namespace dv {

struct TClockReading {
    DateTimeFields Wall;    // local calendar fields
    double Monotonic = 0;   // seconds; only differences mean anything
};

class TClock {
public:
    virtual ~TClock() = default;
    virtual TClockReading Read() = 0;
};

// Local time and CLOCK_BOOTTIME (monotonic, counting suspended time).
TClock& SystemClock();

// A gap between two engine ticks this much longer than the tick period is a
// machine that slept (or a process that was stopped), not time online.
inline constexpr double SuspendGapSeconds = 120;

extern TDateTime ClockNow;           // local wall time of the tick
extern DateTimeFields ClockFields;   // the same instant as fields
extern double ClockMonotonic;        // monotonic seconds of the tick
// The snapshot before this one (ClockNow and ClockMonotonic), for what lay
// between two ticks.
extern TDateTime PrevClockNow;
extern double PrevClockMonotonic;

// Takes the reading as the tick's snapshot (millisecond resolution).
void SetClock(const TClockReading& reading);
// A snapshot whose monotonic time follows the wall time (tests that move
// one clock).
void SetClock(const DateTimeFields& fields);

// Seconds the wall clock went further than the monotonic one since the
// previous snapshot: about 3600 at the spring change of daylight saving,
// negative when the clock went back, about 0 otherwise.
double ClockSkipSeconds();

}  // namespace dv
