// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The entry's online time per day, kept in its list key "History": one line
// per day with online time, the day number (whole days since 30 December
// 1899), BEL, the seconds online that day. Lines are in day order and only
// the last HistoryDays days up to today are kept: a line dated after today
// (a clock once set ahead, a hand edit) is dropped, and two lines of one day
// count once.

#include <cstdint>
#include <string>
#include <vector>

namespace dv {

class TDStorage;

inline constexpr int HistoryDays = 400;
// A day's figure passes 24 hours when the clock went back during the day (25
// on the day daylight saving ends, more after a correction); beyond a week it
// can only be a damaged value.
inline constexpr std::int64_t MaxDaySeconds = 7 * 86400;

struct THistoryDay {
    std::int32_t Day = 0;
    std::int64_t Seconds = 0;
    bool operator==(const THistoryDay&) const = default;
};

// The stored days in day order, one per day (of two lines of a day the
// larger figure); lines that are not two whole numbers are skipped.
std::vector<THistoryDay> ReadHistory(TDStorage& storage, const std::string& section);
// Sets the day's figure (a duration in days, as the statistics keep it) and
// keeps the days from today back HistoryDays days; days after today are
// dropped, and the first time in a run the log (standard error) says so.
// Day 0 (no period begun yet) records nothing.
void RecordHistoryDay(TDStorage& storage, const std::string& section, std::int32_t day, double onlineDays,
                      std::int32_t today);

// The seconds of the last 31 days (the last one today) and of the last 12
// calendar months (the last one the current month), oldest first.
struct THistorySummary {
    std::vector<std::int64_t> Days;
    std::vector<std::int64_t> Months;
};
THistorySummary SummarizeHistory(const std::vector<THistoryDay>& days, std::int32_t today);

}  // namespace dv
