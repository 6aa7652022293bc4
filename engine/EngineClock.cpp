// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/EngineClock.h"

#include <ctime>

namespace dv {

TDateTime ClockNow = 0.0;
DateTimeFields ClockFields;
double ClockMonotonic = 0.0;
TDateTime PrevClockNow = 0.0;
double PrevClockMonotonic = 0.0;

namespace {
class TSystemClock : public TClock {
public:
    // Monotonic seconds come from CLOCK_BOOTTIME: tv_sec 5 and tv_nsec 250000000 give 5.25.
    TClockReading Read() override {
        TClockReading r;
        r.Wall = NowFields();
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        r.Monotonic = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        return r;
    }
};
}  // namespace

TClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

// The previous snapshot is saved before it is overwritten. The zero check makes ClockSkipSeconds
// return 0 after the first snapshot.
void SetClock(const TClockReading& reading) {
    PrevClockNow = ClockNow;
    PrevClockMonotonic = ClockMonotonic;
    ClockFields = reading.Wall;
    ClockNow = EncodeDateTime(reading.Wall);
    ClockMonotonic = reading.Monotonic;
    // The first snapshot has nothing before it.
    if (PrevClockNow == 0.0) {
        PrevClockNow = ClockNow;
        PrevClockMonotonic = ClockMonotonic;
    }
}

void SetClock(const DateTimeFields& fields) {
    // Wall days times kSecondsPerDay keep both clocks in step, so the skip stays 0.
    SetClock(TClockReading{fields, EncodeDateTime(fields) * kSecondsPerDay});
}

// Example: wall time moved 3660 s while monotonic time moved 60 s, giving 3600.
double ClockSkipSeconds() {
    return (ClockNow - PrevClockNow) * kSecondsPerDay - (ClockMonotonic - PrevClockMonotonic);
}

}  // namespace dv
