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

bool TRASEvTime::Matches() const {
    const DateTimeFields& c = ClockFields;
    if (!AnyYear && c.year != Year) return false;
    if (!AnyMonth && c.month != Month) return false;
    if (!AnyDay && c.day != Day) return false;
    if (!AnyDayOfWeek && c.dayOfWeek != DayOfWeek) return false;
    if (!AnyHour && c.hour != Hour) return false;
    if (!AnyMinute && c.minute / MinuteStep * MinuteStep != Minute) return false;
    return true;
}

bool TRASEvTime::Step() {
    Due = Matches();
    if (!Due) Armed = true;
    if (!(Due && Armed)) return false;
    Armed = false;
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
