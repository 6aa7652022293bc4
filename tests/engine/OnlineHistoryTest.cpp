// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/OnlineHistory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "storage/DStorage.h"
#include "tests/storage/TempDir.h"

namespace {

// An entry's history in a data file of its own.
class OnlineHistoryTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Each test gets a fresh data file in its own temporary folder.
    dv::TDStorage storage_{dir_.file("Dvnw.dat"), true};
    dv::TDStorage* storage = &storage_;
};

TEST_F(OnlineHistoryTest, KeepsTheLast400DaysAndSkipsBadLines) {
    const int today = static_cast<int>(dv::EncodeDate(2026, 3, 4));
    // Starts with one unparsable line, one line with negative seconds, one for day 0, and then
    // days from 500 back to 50 back in steps of 50.
    std::vector<std::string> lines = {"junk", std::to_string(today - 10) + "\a-5", "0\a60"};
    for (int back = 500; back >= 1; back -= 50) lines.push_back(std::to_string(today - back) + "\a60");
    storage->WriteList("e", "History", lines);
    // Records half a day online for today, which is 0.5 * 86400 = 43200 seconds, and rewrites the
    // list.
    dv::RecordHistoryDay(*storage, "e", today, 0.5, today);
    const auto kept = dv::ReadHistory(*storage, "e");
    ASSERT_FALSE(kept.empty());
    // The days 500, 450 and 400 back have fallen out, so the oldest day kept is 350 back.
    EXPECT_EQ(kept.front().Day, today - 350);
    EXPECT_EQ(kept.back(), (dv::THistoryDay{today, 43200}));
    // Rewriting the list has also dropped the bad lines.
    for (const auto& line : storage->ReadList("e", "History")) EXPECT_EQ(line.find("junk"), std::string::npos);
    dv::RecordHistoryDay(*storage, "e", 0, 0.5, today);   // no period begun: nothing
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), kept);
}

TEST_F(OnlineHistoryTest, CountsFromTodayDropsFutureDaysAndMergesDuplicates) {
    const int today = static_cast<int>(dv::EncodeDate(2026, 3, 4));
    // A day far past today, which ReadHistory still returns but the next RecordHistoryDay drops.
    const int farAhead = static_cast<int>(dv::EncodeDate(7375, 1, 1));
    std::vector<std::string> lines;
    for (int back = 5; back >= 1; --back) lines.push_back(std::to_string(today - back) + "\a600");
    lines.push_back(std::to_string(today - 2) + "\a600");   // the same day twice
    lines.push_back(std::to_string(farAhead) + "\a60");
    storage->WriteList("e", "History", lines);
    // The five past days and the far-ahead day make six, because the duplicate line is merged.
    EXPECT_EQ(dv::ReadHistory(*storage, "e").size(), 6u) << "a day's two lines are one day";
    // 1/24 of a day is 3600 seconds. The expected list has one 600-second entry for the duplicated
    // day and has lost the far-ahead day.
    dv::RecordHistoryDay(*storage, "e", today, 1.0 / 24, today);
    std::vector<dv::THistoryDay> expected;
    for (int back = 5; back >= 1; --back) expected.push_back({today - back, 600});
    expected.push_back({today, 3600});
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), expected);
    // Later days are recorded too.
    dv::RecordHistoryDay(*storage, "e", today + 1, 0.5, today + 1);
    EXPECT_EQ(dv::ReadHistory(*storage, "e").back(), (dv::THistoryDay{today + 1, 43200}));
    // The day daylight saving ends has 25 hours, one the clock was set back
    // in more; only a damaged figure is cut.
    dv::RecordHistoryDay(*storage, "e", today + 2, 25.0 / 24, today + 2);
    EXPECT_EQ(dv::ReadHistory(*storage, "e").back(), (dv::THistoryDay{today + 2, 90000}));
    dv::RecordHistoryDay(*storage, "e", today + 2, 1e9, today + 2);
    EXPECT_EQ(dv::ReadHistory(*storage, "e").back(), (dv::THistoryDay{today + 2, dv::MaxDaySeconds}));
}

TEST(OnlineHistorySummary, LastDaysAndMonths) {
    const int today = static_cast<int>(dv::EncodeDate(2026, 3, 4));
    std::vector<dv::THistoryDay> days;
    // 401 days of 60 seconds each, up to and including today.
    for (int back = 400; back >= 0; --back) days.push_back({today - back, 60});
    const dv::THistorySummary s = dv::SummarizeHistory(days, today);
    ASSERT_EQ(s.Days.size(), 31u);
    ASSERT_EQ(s.Months.size(), 12u);
    for (auto v : s.Days) EXPECT_EQ(v, 60);
    // April 2025 to March 2026: March has 4 days so far, February 28.
    EXPECT_EQ(s.Months.front(), 30 * 60);
    EXPECT_EQ(s.Months[10], 28 * 60);
    EXPECT_EQ(s.Months.back(), 4 * 60);
    // The day after today counts nowhere. The day 40 days back lies outside the 31-day window, so
    // every Days value is zero.
    const dv::THistorySummary none = dv::SummarizeHistory({{today + 1, 60}, {today - 40, 60}}, today);
    EXPECT_EQ(none.Days, std::vector<std::int64_t>(31, 0));
    EXPECT_EQ(none.Months[10], 0);   // 40 days back is in January
    EXPECT_EQ(none.Months[9], 60);
}

}  // namespace
