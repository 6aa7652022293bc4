// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The entry's online time per day, kept in its list key "History": one line
// per day with online time, the day number (whole days since 30 December
// 1899), BEL, the seconds online that day. Lines are in day order and only
// the last HistoryDays days are kept.

#include <cstdint>
#include <string>
#include <vector>

namespace dv {

class TDStorage;

inline constexpr int HistoryDays = 400;

struct THistoryDay {
    std::int32_t Day = 0;
    std::int64_t Seconds = 0;
    bool operator==(const THistoryDay&) const = default;
};

// The stored days in day order; lines that are not two whole numbers are skipped.
std::vector<THistoryDay> ReadHistory(TDStorage& storage, const std::string& section);
// Sets the day's figure (a duration in days, as the statistics keep it) and
// drops the days that fall out of the kept period. Day 0 (no period begun
// yet) records nothing.
void RecordHistoryDay(TDStorage& storage, const std::string& section, std::int32_t day, double onlineDays);

// The seconds of the last 31 days (the last one today) and of the last 12
// calendar months (the last one the current month), oldest first.
struct THistorySummary {
    std::vector<std::int64_t> Days;
    std::vector<std::int64_t> Months;
};
THistorySummary SummarizeHistory(const std::vector<THistoryDay>& days, std::int32_t today);

}  // namespace dv
