// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dialogs/OnlineHistory.h"
#include "engine/EngineClock.h"
#include "engine/EvRas.h"
#include "engine/Ras.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "storage/DStorage.h"
#include "tests/engine/ScriptedRas.h"

namespace {

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv-stats-XXXXXX";
        dir = std::string(::mkdtemp(tmpl)) + "/";
        storage = std::make_unique<dv::TDStorage>(dir + "Dvnw.dat", true);
        ras.AddEntry("e");
        dv::SetRasApi(&ras);
        SetNow(2026, 3, 4, 12, 0);   // a Wednesday
        job = std::make_unique<dv::TEvRAS>("e", dv::TJobSettings{}, nullptr, nullptr);
    }
    void TearDown() override {
        job.reset();
        dv::SetRasApi(nullptr);
        std::filesystem::remove_all(dir);
    }
    void SetNow(int y, int mo, int d, int h, int mi) {
        dv::DateTimeFields f;
        f.year = y;
        f.month = mo;
        f.day = d;
        f.hour = h;
        f.minute = mi;
        f.dayOfWeek = dv::DayOfWeek(dv::EncodeDate(y, mo, d));
        dv::SetClock(f);
    }
    // The connection has been up since `since`.
    void Online(dv::TDateTime since) {
        job->ConnectTime = since;
        job->OnlineTime = dv::ClockNow - since;
    }
    double Get(const char* key) {
        std::string v;
        storage->ReadValue("e", key, v);
        return dv::StoredFloat(v);
    }
    bool Has(const char* key) {
        std::string v;
        return storage->ReadValue("e", key, v);
    }

    std::string dir;
    dv::ScriptedRas ras;
    std::unique_ptr<dv::TDStorage> storage;
    std::unique_ptr<dv::TEvRAS> job;
};

TEST_F(StatisticsTest, FirstTickRollsEveryPeriodOverFromNothing) {
    LoadStatistics(*storage, "e", *job);
    Online(dv::ClockNow - 1.0 / 24);
    UpdateStatistics(*storage, "e", *job);
    const int today = static_cast<int>(dv::ClockNow);
    EXPECT_EQ(Get("RDS"), today);
    EXPECT_EQ(Get("RWS"), today);
    EXPECT_EQ(Get("RMS"), today);
    for (const char* k : {"PDS", "PWS", "PMS"}) EXPECT_FALSE(Has(k)) << k;
    EXPECT_NEAR(Get("NS"), 1.0 / 24, 1e-9);
    EXPECT_NEAR(Get("TS"), 1.0 / 24, 1e-9);
    // The connection began today: the whole hour counts for the day.
    EXPECT_NEAR(Get("DS"), 1.0 / 24, 1e-9);
}

TEST_F(StatisticsTest, MidnightMovesTheDayAndTotalsAddUp) {
    storage->WriteValue("e", "TS", "2");
    LoadStatistics(*storage, "e", *job);
    SetNow(2026, 3, 4, 23, 0);
    const dv::TDateTime start = dv::ClockNow;
    Online(start);
    UpdateStatistics(*storage, "e", *job);   // rolls over from nothing
    SetNow(2026, 3, 4, 23, 59);
    Online(start);
    UpdateStatistics(*storage, "e", *job);
    const double beforeMidnight = Get("DS");
    SetNow(2026, 3, 5, 1, 0);
    Online(start);
    UpdateStatistics(*storage, "e", *job);
    EXPECT_NEAR(Get("PDS"), beforeMidnight, 1e-9);
    EXPECT_NEAR(Get("DS"), 1.0 / 24, 1e-6);
    EXPECT_NEAR(Get("TS"), 2 + 2.0 / 24, 1e-6);
}

TEST_F(StatisticsTest, WeekAndMonthRollOverDates) {
    struct Case {
        int refDay;          // day of March 2026 the periods began
        int nowMonth, nowDay;
        bool week, month;
    } cases[] = {
        {4, 3, 7, false, false},   // Wednesday to Saturday
        {4, 3, 8, true, false},    // Wednesday to Sunday
        {1, 3, 7, false, false},   // Sunday to Saturday
        {1, 3, 8, true, false},    // Sunday to the next Sunday
        {31, 4, 1, false, true},   // a new month after one day (31st is a Tuesday)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refDay * 100 + c.nowDay);
        const int ref = static_cast<int>(dv::EncodeDate(2026, 3, c.refDay));
        for (const char* k : {"RDS", "RWS", "RMS"}) storage->WriteValue("e", k, std::to_string(ref));
        storage->WriteValue("e", "WS", "0.5");
        storage->WriteValue("e", "MS", "0.75");
        storage->DeleteKey("e", "PWS");
        storage->DeleteKey("e", "PMS");
        LoadStatistics(*storage, "e", *job);
        SetNow(2026, c.nowMonth, c.nowDay, 10, 0);
        Online(dv::ClockNow);
        UpdateStatistics(*storage, "e", *job);
        EXPECT_EQ(Has("PWS"), c.week);
        EXPECT_EQ(Has("PMS"), c.month);
        EXPECT_EQ(static_cast<int>(Get("RWS")), c.week ? static_cast<int>(dv::ClockNow) : ref);
    }
}

TEST_F(StatisticsTest, DaysGoIntoTheHistoryAtTheRollOverAndAtTheConnectionsEnd) {
    const int day1 = static_cast<int>(dv::EncodeDate(2026, 3, 4)), day2 = day1 + 1;
    LoadStatistics(*storage, "e", *job);
    SetNow(2026, 3, 4, 23, 0);
    const dv::TDateTime start = dv::ClockNow;
    Online(start);
    UpdateStatistics(*storage, "e", *job);   // the first periods begin: no day to record
    EXPECT_TRUE(dv::ReadHistory(*storage, "e").empty());
    SetNow(2026, 3, 4, 23, 59);
    Online(start);
    UpdateStatistics(*storage, "e", *job);
    SetNow(2026, 3, 5, 0, 30);
    Online(start);
    UpdateStatistics(*storage, "e", *job);   // the day rolled over: 59 minutes on the 4th
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), (std::vector<dv::THistoryDay>{{day1, 59 * 60}}));
    RecordConnectionEnd(*storage, "e");
    RecordConnectionEnd(*storage, "e");      // one line per day
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), (std::vector<dv::THistoryDay>{{day1, 59 * 60}, {day2, 30 * 60}}));
    EXPECT_EQ(storage->ReadList("e", "History"),
              (std::vector<std::string>{std::to_string(day1) + "\a3540", std::to_string(day2) + "\a1800"}));
    // The keys of the statistics keep their meaning.
    EXPECT_NEAR(Get("PDS"), 59.0 / 1440, 1e-9);
    EXPECT_NEAR(Get("DS"), 30.0 / 1440, 1e-9);
}

TEST_F(StatisticsTest, HistoryKeepsTheLast400DaysAndSkipsBadLines) {
    const int today = static_cast<int>(dv::EncodeDate(2026, 3, 4));
    std::vector<std::string> lines = {"junk", std::to_string(today - 10) + "\a-5", "0\a60"};
    for (int back = 500; back >= 1; back -= 50) lines.push_back(std::to_string(today - back) + "\a60");
    storage->WriteList("e", "History", lines);
    dv::RecordHistoryDay(*storage, "e", today, 0.5);
    const auto kept = dv::ReadHistory(*storage, "e");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().Day, today - 350);
    EXPECT_EQ(kept.back(), (dv::THistoryDay{today, 43200}));
    for (const auto& line : storage->ReadList("e", "History")) EXPECT_EQ(line.find("junk"), std::string::npos);
    dv::RecordHistoryDay(*storage, "e", 0, 0.5);   // no period begun: nothing
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), kept);
}

TEST(OnlineHistory, SummaryOfTheLastDaysAndMonths) {
    const int today = static_cast<int>(dv::EncodeDate(2026, 3, 4));
    std::vector<dv::THistoryDay> days;
    for (int back = 400; back >= 0; --back) days.push_back({today - back, 60});
    const dv::THistorySummary s = dv::SummarizeHistory(days, today);
    ASSERT_EQ(s.Days.size(), 31u);
    ASSERT_EQ(s.Months.size(), 12u);
    for (auto v : s.Days) EXPECT_EQ(v, 60);
    // April 2025 to March 2026: March has 4 days so far, February 28.
    EXPECT_EQ(s.Months.front(), 30 * 60);
    EXPECT_EQ(s.Months[10], 28 * 60);
    EXPECT_EQ(s.Months.back(), 4 * 60);
    const dv::THistorySummary none = dv::SummarizeHistory({{today + 1, 60}, {today - 40, 60}}, today);
    EXPECT_EQ(none.Days, std::vector<std::int64_t>(31, 0));
    EXPECT_EQ(none.Months[10], 0);   // 40 days back is in January
    EXPECT_EQ(none.Months[9], 60);
}

}  // namespace
