// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TRASEvTime: a scheduled start of an entry. It compares its calendar fields
// (with per-field wildcards) with the tick's clock and, at the first tick of
// each matching period, posts a start request to the host.
//
// Across daylight saving and clock corrections an event fires once per
// matching period, at the first tick in it, and never twice: a local time
// the clock skips (02:30 on the spring day) counts as reached at the first
// tick after the skip, and a period the clock comes back to (02:30 twice on
// the autumn day) does not fire again.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/Elements.h"
#include "platform/DateTime.h"

namespace dv {

// Mask bits of an event: the component is ignored when matching.
inline constexpr int AnyYearBit = 1;
inline constexpr int AnyMonthBit = 2;
inline constexpr int AnyDayBit = 4;
inline constexpr int AnyDayOfWeekBit = 8;
inline constexpr int AnyHourBit = 16;
inline constexpr int AnyMinuteBit = 32;
inline constexpr int AnySecondBit = 64;  // seconds are never compared anyway

// The host's "start this entry" request, by value so that it stays valid when
// the schedule is rebuilt before the host handles it.
struct TStartRequest {
    void* Row = nullptr;       // the host's row of the entry
    std::string RowName;       // the row's number (the schedule's name); empty for a start-up request
    bool FromEvent = false;    // true: StopTimeOut replaces the entry's "AT"
    std::int32_t StopTimeOut = 0;  // seconds
};
using TStartRequestHandler = std::function<void(const TStartRequest&)>;

// The host's handler of start requests (the instance message with first
// parameter 2). Main thread only; an empty handler drops requests.
void SetStartRequestHandler(TStartRequestHandler handler);
// Posts request to the message loop; the handler installed when it runs gets it.
void PostStartRequest(const TStartRequest& request);

class TRASEvTime : public TElement {
public:
    // start: date-time of the event; mask: Any* bits; stopTimeOut: seconds;
    // minuteStep: minute granularity, kept within 1 to 30. Raises EConvertError
    // for a start outside the years 1 to 9999.
    TRASEvTime(std::string name, void* row, TNotifyEvent onNotify, TDateTime start, int mask,
               std::int32_t stopTimeOut, int minuteStep = 1);

    const char* KindName() const override { return "TRASEvTime"; }

    // True when the event fired (posted its start request) in this step.
    bool Step() override;
    // Whether the tick's clock (ClockFields) falls in the event's period.
    bool Matches() const;
    bool Matches(const DateTimeFields& clock) const;
    // Local date-time at which the matching period holding clock begins: the
    // clock cut below the finest component the event compares (0 when it
    // compares none).
    TDateTime PeriodStart(const DateTimeFields& clock) const;

    std::uint16_t Year = 0, Month = 0, DayOfWeek = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
    bool AnyYear = false, AnyMonth = false, AnyDay = false, AnyDayOfWeek = false, AnyHour = false,
         AnyMinute = false;
    std::uint16_t MinuteStep = 1;
    bool Armed = true;
    bool Due = false;
    std::int32_t StopTimeOut = 0;
    // The period of the last firing (PeriodStart), while HasFired.
    bool HasFired = false;
    TDateTime LastFiredPeriod = 0;

private:
    // A matching period that began in wall time the clock skipped since the
    // previous tick (a jump forward of at most SkipLimitMinutes).
    bool SkippedMatch(TDateTime& period) const;
};

// Builds a schedule list for a row from the lines of its "OnTimeList":
// fields start date-time, mark ("-" disables), stop time-out, mask, split at
// BEL. Returns null when no line gives an event (nothing to add). Raises
// EConvertError for a field that is not a number.
TElementList* BuildSchedule(void* row, const std::string& rowName, const std::vector<std::string>& onTimeLines);

}  // namespace dv
