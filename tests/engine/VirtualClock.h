// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A clock under the test's control: wall time as UTC seconds shown in the
// process's time zone (TZ), and a monotonic time of its own. Moving it moves
// both; a step or a change of zone rules moves only the wall time; a suspend
// moves both at once (the monotonic clock counts sleep, as CLOCK_BOOTTIME).

#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/EngineClock.h"

namespace dv {

class VirtualClock : public TClock {
public:
    // The zone for this process (e.g. "Europe/Berlin"); restored by the caller.
    static void UseZone(const std::string& zone) {
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    // UTC seconds of a local date and time in the current zone: the earlier
    // of two when the time comes twice, -1 when the zone skips it.
    static long long LocalToUtc(int year, int month, int day, int hour, int minute) {
        tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        const long long asUtc = timegm(&t);
        // Offsets of real zones lie within 15 hours of UTC.
        for (long long u = asUtc - 15 * 3600; u <= asUtc + 15 * 3600; u += 60) {
            const time_t secs = static_cast<time_t>(u);
            tm local{};
            localtime_r(&secs, &local);
            if (local.tm_year == t.tm_year && local.tm_mon == t.tm_mon && local.tm_mday == day &&
                local.tm_hour == hour && local.tm_min == minute)
                return u;
        }
        return -1;
    }

    TClockReading Read() override {
        TClockReading r;
        const time_t secs = static_cast<time_t>(utc);
        tm local{};
        localtime_r(&secs, &local);
        r.Wall.year = local.tm_year + 1900;
        r.Wall.month = local.tm_mon + 1;
        r.Wall.dayOfWeek = local.tm_wday;
        r.Wall.day = local.tm_mday;
        r.Wall.hour = local.tm_hour;
        r.Wall.minute = local.tm_min;
        r.Wall.second = local.tm_sec;
        r.Monotonic = monotonic;
        return r;
    }
    // Time passes.
    void Advance(long long seconds) {
        utc += seconds;
        monotonic += static_cast<double>(seconds);
    }
    // The wall clock is set (a correction, an NTP step); no time passes.
    void StepWall(long long seconds) { utc += seconds; }
    TDateTime LocalNow() { return EncodeDateTime(Read().Wall); }

    long long utc = 0;          // wall time, seconds since the Unix epoch
    double monotonic = 1000.0;  // seconds
};

}  // namespace dv
