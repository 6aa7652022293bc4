// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/EvTime.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/EngineClock.h"
#include "engine/EntryKeys.h"
#include "platform/Convert.h"
#include "platform/MessageLoop.h"

namespace dv {

namespace {
TStartRequestHandler& StartRequestHandler() {
    static TStartRequestHandler handler;
    return handler;
}
}  // namespace

void SetStartRequestHandler(TStartRequestHandler handler) { StartRequestHandler() = std::move(handler); }

void PostStartRequest(const TStartRequest& request) {
    MessageLoop::instance().post([request] {
        if (StartRequestHandler()) StartRequestHandler()(request);
    });
}

TRASEvTime::TRASEvTime(std::string name, void* row, TNotifyEvent onNotify, TDateTime start, int mask,
                       std::int32_t stopTimeOut, int minuteStep)
    : TElement(row, std::move(onNotify), std::move(name)) {
    // Days of the years 1 to 9999; anything else (a damaged data file) has no
    // calendar fields.
    if (!std::isfinite(start) || start < -693593.0 || start >= 2958466.0)
        throw EConvertError("'" + FloatToStr(start) + "' is not a valid date and time");
    StopTimeOut = stopTimeOut;
    // A step of 0 would divide by zero in every comparison.
    MinuteStep = static_cast<std::uint16_t>(std::clamp(minuteStep, 1, 30));
    DateTimeFields f = DecodeDateTime(start);
    Year = static_cast<std::uint16_t>(f.year);
    Month = static_cast<std::uint16_t>(f.month);
    Day = static_cast<std::uint16_t>(f.day);
    Hour = static_cast<std::uint16_t>(f.hour);
    Minute = static_cast<std::uint16_t>(f.minute);
    Second = static_cast<std::uint16_t>(f.second);
    MSec = static_cast<std::uint16_t>(f.millisecond);
    DayOfWeek = static_cast<std::uint16_t>(f.dayOfWeek);
    Minute = static_cast<std::uint16_t>(Minute / MinuteStep * MinuteStep);
    AnyYear = mask & AnyYearBit;
    AnyMonth = mask & AnyMonthBit;
    AnyDay = mask & AnyDayBit;
    AnyDayOfWeek = mask & AnyDayOfWeekBit;
    AnyHour = mask & AnyHourBit;
    AnyMinute = mask & AnyMinuteBit;
    Armed = true;
}

bool TRASEvTime::Matches() const { return Matches(ClockFields); }

bool TRASEvTime::Matches(const DateTimeFields& c) const {
    if (!AnyYear && c.year != Year) return false;
    if (!AnyMonth && c.month != Month) return false;
    if (!AnyDay && c.day != Day) return false;
    if (!AnyDayOfWeek && c.dayOfWeek != DayOfWeek) return false;
    if (!AnyHour && c.hour != Hour) return false;
    if (!AnyMinute && c.minute / MinuteStep * MinuteStep != Minute) return false;
    return true;
}

TDateTime TRASEvTime::PeriodStart(const DateTimeFields& c) const {
    int finest = 0;  // 1 year, 2 month, 3 day, 4 hour, 5 minute
    if (!AnyYear) finest = 1;
    if (!AnyMonth) finest = 2;
    if (!AnyDay || !AnyDayOfWeek) finest = 3;
    if (!AnyHour) finest = 4;
    if (!AnyMinute) finest = 5;
    if (finest == 0) return 0;
    return EncodeDate(c.year, finest >= 2 ? c.month : 1, finest >= 3 ? c.day : 1) +
           EncodeTime(finest >= 4 ? c.hour : 0, finest >= 5 ? c.minute / MinuteStep * MinuteStep : 0, 0, 0);
}

namespace {
// A forward jump of the wall clock up to this long (the spring change is 30
// or 60 minutes) makes the skipped times count; a longer one (a clock that
// was set days behind) does not start everything it passed over.
constexpr int SkipLimitMinutes = 180;
constexpr double SkipThresholdSeconds = 2;
}  // namespace

bool TRASEvTime::SkippedMatch(TDateTime& period) const {
    if (ClockSkipSeconds() <= SkipThresholdSeconds) return false;
    // Whole minutes after the previous tick's minute and before this one's.
    const auto from = static_cast<long long>(std::floor(PrevClockNow * 1440 + 1e-7)) + 1;
    const auto to = static_cast<long long>(std::floor(ClockNow * 1440 + 1e-7));
    if (to - from > SkipLimitMinutes) return false;
    for (long long m = from; m < to; ++m) {
        const DateTimeFields f = DecodeDateTime(static_cast<double>(m) / 1440);
        if (Matches(f)) {
            period = PeriodStart(f);
            return true;
        }
    }
    return false;
}

bool TRASEvTime::Step() {
    TDateTime period = 0;
    Due = Matches();
    if (Due) period = PeriodStart(ClockFields);
    else Due = SkippedMatch(period);
    if (!Due) Armed = true;
    if (!(Due && Armed)) return false;
    Armed = false;
    // The clock went back into a period that has fired already (the hour
    // repeated in autumn, a correction): not again. A clock set back by
    // days is a correction of a wrong date, and its periods fire anew.
    if (HasFired && period <= LastFiredPeriod && LastFiredPeriod - period < 2) return false;
    HasFired = true;
    LastFiredPeriod = period;
    TStartRequest request;
    request.Row = Data;
    request.RowName = Owner ? Owner->Name : std::string();
    request.FromEvent = true;
    request.StopTimeOut = StopTimeOut;
    PostStartRequest(request);
    return true;
}

TElementList* BuildSchedule(void* row, const std::string& rowName, const std::vector<std::string>& onTimeLines) {
    auto schedule = std::make_unique<TElementList>(row, nullptr, rowName);
    for (const std::string& line : onTimeLines) {
        std::vector<std::string> fields = SplitListLine(line);
        TDateTime start = StoredFloat(ListField(fields, 0));
        if (ListField(fields, 1) == "-") continue;
        std::int32_t stopTimeOut = StoredInt(ListField(fields, 2));
        int mask = StoredInt(ListField(fields, 3));
        schedule->Add(new TRASEvTime(IntToStr(schedule->Count), row, nullptr, start, mask, stopTimeOut, 1));
    }
    if (schedule->Count == 0) return nullptr;
    return schedule.release();
}

}  // namespace dv
