// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Statistics.h"

#include <algorithm>
#include <cmath>

#include "dialogs/EntryCfg.h"
#include "engine/EngineClock.h"
#include "engine/EvRas.h"
#include "engine/OnlineHistory.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "storage/DStorage.h"

using namespace dv;

namespace {
std::string Read(TDStorage& s, const std::string& section, const char* key) { return s.ReadValueOr(section, key); }

// The stored figures of an entry: what is counted so far in each period.
struct TFigures {
    double Total = 0, Day = 0, Week = 0, Month = 0;
    std::int32_t DayRef = 0, WeekRef = 0, MonthRef = 0;
};

TFigures ReadFigures(TDStorage& s, const std::string& section) {
    TFigures f;
    f.Total = StoredFloat(Read(s, section, "TS"));
    f.Day = StoredFloat(Read(s, section, "DS"));
    f.Week = StoredFloat(Read(s, section, "WS"));
    f.Month = StoredFloat(Read(s, section, "MS"));
    f.DayRef = StoredInt(Read(s, section, "RDS"));
    f.WeekRef = StoredInt(Read(s, section, "RWS"));
    f.MonthRef = StoredInt(Read(s, section, "RMS"));
    return f;
}

void WriteCurrent(TDStorage& s, const std::string& section, const TFigures& f) {
    s.WriteValue(section, "TS", FloatToStr(f.Total));
    s.WriteValue(section, "DS", FloatToStr(f.Day));
    s.WriteValue(section, "WS", FloatToStr(f.Week));
    s.WriteValue(section, "MS", FloatToStr(f.Month));
}

// The job's bases follow the stored figures.
void CopyToJob(const TFigures& f, TEvRAS& job) {
    job.StatTotal = f.Total;
    job.StatDay = f.Day;
    job.StatWeek = f.Week;
    job.StatMonth = f.Month;
    job.StatDayRef = f.DayRef;
    job.StatWeekRef = f.WeekRef;
    job.StatMonthRef = f.MonthRef;
}

void Add(TFigures& f, double days) {
    f.Total += days;
    f.Day += days;
    f.Week += days;
    f.Month += days;
}

// Rolls one period over: the current figure becomes the previous one.
void Roll(TDStorage& s, const std::string& section, std::int32_t& ref, std::int32_t today, const char* refKey,
          double& figure, const char* key, const char* prevKey) {
    ref = today;
    s.WriteValue(section, refKey, IntToStr(ref));
    figure = 0;
    s.DeleteKey(section, prevKey);
    s.RenameKey(section, key, prevKey);
}

std::int32_t Today() { return static_cast<std::int32_t>(std::floor(ClockNow)); }

// The day the History counts up to: today, or the current day period when the
// clock went back less than a day (the periods are kept then).
std::int32_t HistoryToday(std::int32_t dayRef) {
    const std::int32_t today = Today();
    return dayRef > today && dayRef - today <= 1 ? dayRef : today;
}

// The day's figure as "DS" holds it, into the history; nothing before the
// first period has begun.
void RecordDayFromKey(TDStorage& s, const std::string& section, std::int32_t day) {
    std::string ds;
    double online = 0;
    if (day > 0 && s.ReadValue(section, "DS", ds) && TryStrToFloat("0" + ds, online))
        RecordHistoryDay(s, section, day, online, HistoryToday(day));
}
}  // namespace

void LoadStatistics(TDStorage& storage, const std::string& entry, TEvRAS& job) {
    CopyToJob(ReadFigures(storage, entry), job);
    job.StatCounted = job.OnlineTime;
}

void UpdateStatistics(TDStorage& storage, const std::string& entry, TEvRAS& job) {
    // The online time since the last tick (elapsed, from the job's monotonic
    // measure) goes to the local day of this tick. The stored figures are
    // read back every time, so a Clear while on line starts them afresh.
    double added = std::max(job.OnlineTime - job.StatCounted, 0.0);
    job.StatCounted = job.OnlineTime;
    storage.WriteValue(entry, "NS", FloatToStr(job.OnlineTime));
    TFigures f = ReadFigures(storage, entry);
    const std::int32_t today = Today();
    // Periods roll over only forwards: a clock going back (a zone that
    // changes at midnight, an NTP step) keeps counting into the current ones.
    // Back by more than a day is a correction of a wrong date: the periods
    // start again from today.
    const bool newDay = today > f.DayRef;
    const bool corrected = f.DayRef - today > 1;
    if (newDay || corrected) {
        if (newDay && f.DayRef > 0) {
            // The part of the last step that lay before midnight (by the wall
            // clock of the previous tick) is the old day's.
            const double before = std::clamp(today - PrevClockNow, 0.0, added);
            Add(f, before);
            added -= before;
            WriteCurrent(storage, entry, f);
        }
        RecordDayFromKey(storage, entry, f.DayRef);
        Roll(storage, entry, f.DayRef, today, "RDS", f.Day, "DS", "PDS");
        // Weeks begin on Sunday; day of week counts 1 (Sunday) to 7.
        const int refDayOfWeek = DayOfWeek(f.WeekRef) + 1;
        if (corrected || (today - f.WeekRef) + refDayOfWeek > 7)
            Roll(storage, entry, f.WeekRef, today, "RWS", f.Week, "WS", "PWS");
        const DateTimeFields ref = DecodeDateTime(f.MonthRef);
        if (corrected || ref.year != ClockFields.year || ref.month != ClockFields.month)
            Roll(storage, entry, f.MonthRef, today, "RMS", f.Month, "MS", "PMS");
    }
    Add(f, added);
    WriteCurrent(storage, entry, f);
    CopyToJob(f, job);
    RefreshEntryStats(entry);
}

void RecordConnectionEnd(TDStorage& storage, const std::string& entry) {
    int day = 0;
    if (TryStrToInt("0" + Read(storage, entry, "RDS"), day)) RecordDayFromKey(storage, entry, day);
    RefreshEntryStats(entry);
}
