// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Statistics.h"

#include <cmath>

#include "dialogs/EntryCfg.h"
#include "dialogs/OnlineHistory.h"
#include "engine/EngineClock.h"
#include "engine/EvRas.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "storage/DStorage.h"

using namespace dv;

namespace {
std::string Read(TDStorage& s, const std::string& section, const char* key) {
    std::string v;
    s.ReadValue(section, key, v);
    return v;
}

// Rolls one period over: the current figure becomes the previous one.
void Roll(TDStorage& s, const std::string& section, std::int32_t& ref, std::int32_t today, const char* refKey,
          double& base, const char* key, const char* prevKey) {
    ref = today;
    s.WriteValue(section, refKey, IntToStr(ref));
    base = 0;
    s.DeleteKey(section, prevKey);
    s.RenameKey(section, key, prevKey);
}

// The share of the connection inside the period, or the period's base plus it.
double PeriodValue(std::int32_t ref, double base, const TEvRAS& job) {
    if (static_cast<double>(ref) > job.ConnectTime) return ClockNow - ref;
    return base + job.OnlineTime;
}
// The day's figure as "DS" holds it, into the history; nothing before the
// first period has begun.
void RecordDayFromKey(TDStorage& s, const std::string& section, std::int32_t day) {
    std::string ds;
    double online = 0;
    if (day > 0 && s.ReadValue(section, "DS", ds) && TryStrToFloat("0" + ds, online))
        RecordHistoryDay(s, section, day, online);
}
}  // namespace

void LoadStatistics(TDStorage& storage, const std::string& entry, TEvRAS& job) {
    job.StatTotal = StoredFloat(Read(storage, entry, "TS"));
    job.StatDay = StoredFloat(Read(storage, entry, "DS"));
    job.StatWeek = StoredFloat(Read(storage, entry, "WS"));
    job.StatMonth = StoredFloat(Read(storage, entry, "MS"));
    job.StatDayRef = StoredInt(Read(storage, entry, "RDS"));
    job.StatWeekRef = StoredInt(Read(storage, entry, "RWS"));
    job.StatMonthRef = StoredInt(Read(storage, entry, "RMS"));
}

void UpdateStatistics(TDStorage& storage, const std::string& entry, TEvRAS& job) {
    storage.WriteValue(entry, "NS", FloatToStr(job.OnlineTime));
    storage.WriteValue(entry, "TS", FloatToStr(job.StatTotal + job.OnlineTime));
    const auto today = static_cast<std::int32_t>(std::floor(ClockNow));
    if (today != job.StatDayRef) {
        RecordDayFromKey(storage, entry, job.StatDayRef);
        Roll(storage, entry, job.StatDayRef, today, "RDS", job.StatDay, "DS", "PDS");
        // Weeks begin on Sunday; day of week counts 1 (Sunday) to 7.
        const int refDayOfWeek = DayOfWeek(job.StatWeekRef) + 1;
        if ((today - job.StatWeekRef) + refDayOfWeek > 7)
            Roll(storage, entry, job.StatWeekRef, today, "RWS", job.StatWeek, "WS", "PWS");
        const DateTimeFields ref = DecodeDateTime(job.StatMonthRef);
        if (ref.year != ClockFields.year || ref.month != ClockFields.month)
            Roll(storage, entry, job.StatMonthRef, today, "RMS", job.StatMonth, "MS", "PMS");
    }
    storage.WriteValue(entry, "DS", FloatToStr(PeriodValue(job.StatDayRef, job.StatDay, job)));
    storage.WriteValue(entry, "WS", FloatToStr(PeriodValue(job.StatWeekRef, job.StatWeek, job)));
    storage.WriteValue(entry, "MS", FloatToStr(PeriodValue(job.StatMonthRef, job.StatMonth, job)));
    RefreshEntryStats(entry);
}

void RecordConnectionEnd(TDStorage& storage, const std::string& entry) {
    int day = 0;
    if (TryStrToInt("0" + Read(storage, entry, "RDS"), day)) RecordDayFromKey(storage, entry, day);
}
