// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/OnlineHistory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "engine/EntryKeys.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "storage/DStorage.h"

namespace dv {

namespace {
// Under this list key each entry section keeps one line per day; ReadHistory and RecordHistoryDay
// both read it and RecordHistoryDay writes it.
constexpr const char* kKey = "History";

// A line is taken only if it splits into exactly two integer fields with a positive day and
// non-negative seconds; a line with three fields or a day of 0 is skipped rather than repaired.
bool ParseLine(const std::string& line, THistoryDay& out) {
    const std::vector<std::string> f = SplitListLine(line);
    int day = 0, seconds = 0;
    if (f.size() != 2 || !TryStrToInt(f[0], day) || !TryStrToInt(f[1], seconds) || day <= 0 || seconds < 0)
        return false;
    out = {day, seconds};
    return true;
}

// The inverse of ParseLine: day {45000, 3600} becomes "45000", the list field separator, "3600".
std::string Line(const THistoryDay& d) {
    return IntToStr(d.Day) + ListFieldSeparator + IntToStr(d.Seconds);
}

// Into day order; lines of one day keep their stored order.
void SortByDay(std::vector<THistoryDay>& days) {
    // Stability matters to ReadHistory's merge, which only compares neighbours, so equal days must
    // end up next to each other.
    std::stable_sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.Day < b.Day; });
}
}  // namespace

std::vector<THistoryDay> ReadHistory(TDStorage& storage, const std::string& section) {
    std::vector<THistoryDay> days;
    for (const std::string& line : storage.ReadList(section, kKey)) {
        THistoryDay d;
        if (ParseLine(line, d)) days.push_back(d);
    }
    // Sorting first makes every duplicate of a day adjacent; e.g. lines (45001, 100), (45000, 50),
    // (45001, 300) merge to (45000, 50), (45001, 300).
    SortByDay(days);
    // A day's line twice (a copied line) is one day, not two.
    std::vector<THistoryDay> merged;
    for (const THistoryDay& d : days) {
        if (!merged.empty() && merged.back().Day == d.Day) merged.back().Seconds = std::max(merged.back().Seconds, d.Seconds);
        else merged.push_back(d);
    }
    return merged;
}

void RecordHistoryDay(TDStorage& storage, const std::string& section, std::int32_t day, double onlineDays,
                      std::int32_t today) {
    // Leaves the stored list untouched, so a NaN or infinite figure never reaches llround.
    if (day <= 0 || !std::isfinite(onlineDays)) return;
    // Negative durations count as 0; e.g. 0.25 days is a quarter of kSecondsPerDay, and a damaged
    // huge figure is capped at MaxDaySeconds.
    const auto seconds = std::clamp<std::int64_t>(std::llround(std::max(onlineDays, 0.0) * kSecondsPerDay), 0,
                                                  MaxDaySeconds);
    std::vector<THistoryDay> days = ReadHistory(storage, section);
    auto at = std::find_if(days.begin(), days.end(), [day](const auto& d) { return d.Day == day; });
    // The day's figure is replaced, not added to, since onlineDays is the whole day's total so
    // far.
    if (at != days.end()) at->Seconds = seconds;
    else days.push_back({day, seconds});
    SortByDay(days);
    // Counted back from today, not from the newest line: one line dated far
    // ahead would otherwise push every real day out.
    const std::int32_t first = today - HistoryDays + 1;
    std::vector<std::string> lines;
    std::int32_t future = 0;
    for (const THistoryDay& d : days) {
        // Days with 0 seconds are dropped too, so a day with no online time leaves no line.
        if (d.Day > today) ++future;
        else if (d.Day >= first && d.Seconds > 0) lines.push_back(Line(d));
    }
    if (future > 0) {
        // Function-local static: the message comes at most once per section per process.
        static std::set<std::string> told;
        if (told.insert(section).second)
            std::fprintf(stderr, "Dialvane: History of \"%s\": %d day(s) after today dropped (the clock was ahead?)\n",
                         section.c_str(), static_cast<int>(future));
    }
    // Writing only on a change spares storage a write on every call that alters nothing.
    if (lines != storage.ReadList(section, kKey)) storage.WriteList(section, kKey, lines);
}

THistorySummary SummarizeHistory(const std::vector<THistoryDay>& days, std::int32_t today) {
    THistorySummary s;
    // Days[30] is today and Days[0] thirty days back; Months[11] is the current month.
    s.Days.assign(31, 0);
    s.Months.assign(12, 0);
    const DateTimeFields now = DecodeDateTime(today);
    // Counting months from year 0 makes month differences plain subtraction: December of one year
    // and January of the next are one apart.
    const int thisMonth = now.year * 12 + now.month - 1;
    for (const THistoryDay& d : days) {
        const int back = today - d.Day;
        if (back >= 0 && back < 31) s.Days[static_cast<std::size_t>(30 - back)] += d.Seconds;
        // Future days and days more than 400 back are skipped before decoding; the oldest of the
        // 12 months starts under 400 days ago, so nothing counted is lost.
        if (back < 0 || back > 400) continue;
        const DateTimeFields f = DecodeDateTime(d.Day);
        const int monthsBack = thisMonth - (f.year * 12 + f.month - 1);
        if (monthsBack >= 0 && monthsBack < 12) s.Months[static_cast<std::size_t>(11 - monthsBack)] += d.Seconds;
    }
    return s;
}

}  // namespace dv
