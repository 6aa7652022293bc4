// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Statistics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/EngineClock.h"
#include "engine/EvRas.h"
#include "engine/OnlineHistory.h"
#include "engine/Ras.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "storage/DStorage.h"
#include "tests/engine/ScriptedRas.h"
#include "tests/engine/VirtualClock.h"
#include "engine/Events.h"
#include "platform/MessageLoop.h"

namespace {

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv-stats-XXXXXX";
        dir = std::string(::mkdtemp(tmpl)) + "/";
        storage = std::make_unique<dv::TDStorage>(dir + "Dvnw.dat", true);
        ras.AddEntry("e");
        dv::SetRasApi(&ras);
        // This is the start date of the Statistics tests; SetNow recomputes the weekday from the
        // date, so the comment only records what 2026-03-04 is.
        SetNow(2026, 3, 4, 12, 0);   // a Wednesday
        job = std::make_unique<dv::TEvRAS>("e", dv::TJobSettings{}, nullptr, nullptr);
    }
    // The job is destroyed while the scripted backend is still installed as the API; only then is
    // the API cleared and the directory removed.
    void TearDown() override {
        job.reset();
        dv::SetRasApi(nullptr);
        std::filesystem::remove_all(dir);
    }
    // Installs a fixed local time as the clock. dayOfWeek is derived from the encoded date, so
    // callers give only the date and time.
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
        // ConnectTime and OnlineTime are set together so that OnlineTime equals ClockNow minus
        // since, in days; for example, a start one hour earlier gives 1/24.
        job->ConnectTime = since;
        job->OnlineTime = dv::ClockNow - since;
    }
    // Stored statistics are numbers in text form: durations in days and reference dates as day
    // serials.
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
    // ClockNow counts days with the time of day as a fraction, so truncating it gives today's
    // serial, the value the reference dates hold.
    const int today = static_cast<int>(dv::ClockNow);
    EXPECT_EQ(Get("RDS"), today);
    EXPECT_EQ(Get("RWS"), today);
    EXPECT_EQ(Get("RMS"), today);
    // On a first update there is no previous day, week or month, so none of the previous-period
    // keys is written.
    for (const char* k : {"PDS", "PWS", "PMS"}) EXPECT_FALSE(Has(k)) << k;
    EXPECT_NEAR(Get("NS"), 1.0 / 24, 1e-9);
    EXPECT_NEAR(Get("TS"), 1.0 / 24, 1e-9);
    // The connection began today: the whole hour counts for the day.
    EXPECT_NEAR(Get("DS"), 1.0 / 24, 1e-9);
}

TEST_F(StatisticsTest, MidnightMovesTheDayAndTotalsAddUp) {
    // Starting TS at 2 days shows that the total is added to rather than replaced.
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
    // From 23:59 to 01:00 is 61 minutes: 1 minute goes to PDS for the 4th and 60 minutes start DS
    // for the 5th, which is 1/24.
    SetNow(2026, 3, 5, 1, 0);
    Online(start);
    UpdateStatistics(*storage, "e", *job);
    // The step from 23:59 to 01:00 is split at midnight: its first minute is the 4th's.
    EXPECT_NEAR(Get("PDS"), beforeMidnight + 1.0 / 1440, 1e-9);
    EXPECT_NEAR(Get("DS"), 1.0 / 24, 1e-6);
    // TS is the stored 2 days plus the two hours from 23:00 to 01:00.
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
        // The trace packs both days into one number; for example, refDay 31 and nowDay 1 give
        // 3101.
        SCOPED_TRACE(c.refDay * 100 + c.nowDay);
        const int ref = static_cast<int>(dv::EncodeDate(2026, 3, c.refDay));
        // All three reference dates are set to the start day, and PWS and PMS are removed. Has
        // then shows whether this one update rolled the week or the month over.
        for (const char* k : {"RDS", "RWS", "RMS"}) storage->WriteValue("e", k, std::to_string(ref));
        storage->WriteValue("e", "WS", "0.5");
        storage->WriteValue("e", "MS", "0.75");
        storage->DeleteKey("e", "PWS");
        storage->DeleteKey("e", "PMS");
        LoadStatistics(*storage, "e", *job);
        SetNow(2026, c.nowMonth, c.nowDay, 10, 0);
        // A connection that begins now adds no time, so only the change of date matters.
        Online(dv::ClockNow);
        UpdateStatistics(*storage, "e", *job);
        EXPECT_EQ(Has("PWS"), c.week);
        EXPECT_EQ(Has("PMS"), c.month);
        // RWS moves to today only when the week rolls. In these cases the week rolls on reaching a
        // Sunday after the start, so Sunday the 1st to Saturday the 7th does not roll, while
        // Wednesday the 4th to Sunday the 8th does.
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
    UpdateStatistics(*storage, "e", *job);   // the day rolled over: 23:00 to midnight on the 4th
    // History entries are whole seconds per day serial: 23:00 to midnight gives 3600 for the 4th.
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), (std::vector<dv::THistoryDay>{{day1, 60 * 60}}));
    // The first call records the running day, 00:00 to 00:30 on the 5th, which is 1800 seconds.
    // The second call on the same day adds no further line.
    RecordConnectionEnd(*storage, "e");
    RecordConnectionEnd(*storage, "e");      // one line per day
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), (std::vector<dv::THistoryDay>{{day1, 60 * 60}, {day2, 30 * 60}}));
    // In storage, each history line is the day serial and the seconds, separated by a \a
    // character.
    EXPECT_EQ(storage->ReadList("e", "History"),
              (std::vector<std::string>{std::to_string(day1) + "\a3600", std::to_string(day2) + "\a1800"}));
    // The keys of the statistics keep their meaning.
    EXPECT_NEAR(Get("PDS"), 60.0 / 1440, 1e-9);
    EXPECT_NEAR(Get("DS"), 30.0 / 1440, 1e-9);
}

// The engine and the host's statistics on a virtual clock in a real time zone:
// connections over the scripted backend, ticks a minute apart.
class StatisticsOnClock : public ::testing::Test {
protected:
    void SetUp() override {
        // Every change of the data file is flushed to disk: a tick a minute
        // for hours is quick only in memory.
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/dv-statclock-XXXXXX";
        // This fixture keeps its own directory, storage and backend entry "e", separate from
        // StatisticsTest.
        dir = std::string(::mkdtemp(tmpl.data())) + "/";
        storage = std::make_unique<dv::TDStorage>(dir + "Dvnw.dat", true);
        ras.AddEntry("e");
        dv::SetRasApi(&ras);
        // TZ is saved because VirtualClock::UseZone changes the zone, and TearDown must put it
        // back.
        if (const char* tz = std::getenv("TZ")) savedTz = tz;
    }
    // The manager goes first. Then the backend's notifier is left to go idle and what it posted is
    // processed, so no late notification arrives after the API is cleared.
    void TearDown() override {
        manager.reset();
        ras.WaitNotifierIdle();
        dv::MessageLoop::instance().processReady();
        dv::SetRasApi(nullptr);
        if (savedTz.empty()) unsetenv("TZ");
        else setenv("TZ", savedTz.c_str(), 1);
        // tzset makes the C library read TZ again after it was restored or unset.
        tzset();
        std::filesystem::remove_all(dir);
    }
    // The zone and the local time the case begins at.
    void Begin(const char* zone, int y, int mo, int d, int h, int mi) {
        dv::VirtualClock::UseZone(zone);
        // Up() takes a second: the link comes up on the minute.
        clock.utc = dv::VirtualClock::LocalToUtc(y, mo, d, h, mi) - 1;
        // The local start time is converted to UTC, and the clock is set one second before it, so
        // Up's Tick(1) brings the link up exactly on the minute.
        ASSERT_GT(clock.utc, 0);
        dv::SetClock(clock.Read());
        // The host callback clears Changed on ElementChanged and, for TEvRAS jobs only, routes
        // StatsLoad, StatsTick and EntryDisconnected to LoadStatistics, UpdateStatistics and
        // RecordConnectionEnd for entry "e".
        manager = std::make_unique<dv::TConnectionManager>(
            nullptr, "Connection Manager", [this](dv::TElement* e, std::int32_t code, const std::string&) {
                if (code == dv::ElementChanged) e->Changed = false;
                auto* job = dynamic_cast<dv::TEvRAS*>(e);
                if (!job) return;
                if (code == dv::StatsLoad) LoadStatistics(*storage, "e", *job);
                else if (code == dv::StatsTick) UpdateStatistics(*storage, "e", *job);
                else if (code == dv::EntryDisconnected) RecordConnectionEnd(*storage, "e");
            });
    }
    // Moves the virtual clock, runs one engine tick at the new time, then waits for the backend's
    // notifier and processes what it posted. Job state and storage are therefore settled when Tick
    // returns.
    void Tick(long long seconds = 60) {
        clock.Advance(seconds);
        dv::EngineTick(*manager, clock.Read());
        ras.WaitNotifierIdle();
        dv::MessageLoop::instance().processReady();
    }
    dv::TEvRAS* Job() { return manager->FindJob("e"); }
    // A job with statistics on, on line from this moment.
    void Up() {
        // Stat set to "1" switches statistics on for the job; the first tick dials and the second,
        // without moving time, sees the connection.
        dv::TJobSettings s;
        s.Stat = "1";
        ASSERT_NE(manager->StartJob("e", s, nullptr), nullptr);
        Tick(1);   // dials
        Tick(0);   // connected
        ASSERT_EQ(Job()->State, dv::kRasConnected);
    }
    void Down() {
        manager->StopJob("e");
        Tick(0);
        ASSERT_EQ(Job(), nullptr);
    }
    // Stored durations are fractions of a day, so 1/24 comes back as 3600 seconds.
    double Seconds(const char* key) {
        std::string v;
        storage->ReadValue("e", key, v);
        return dv::StoredFloat(v) * dv::kSecondsPerDay;
    }
    bool Has(const char* key) {
        std::string v;
        return storage->ReadValue("e", key, v);
    }
    int Day(int y, int mo, int d) { return static_cast<int>(dv::EncodeDate(y, mo, d)); }

    std::string dir, savedTz;
    dv::ScriptedRas ras;
    dv::VirtualClock clock;
    std::unique_ptr<dv::TDStorage> storage;
    std::unique_ptr<dv::TConnectionManager> manager;
};

TEST_F(StatisticsOnClock, OnlineTimeIsElapsedTimeAssignedToLocalDays) {
    struct Case {
        const char* name;
        const char* zone;
        int y, mo, d, h, mi;   // local start
        int minutes;           // on line
        std::vector<dv::THistoryDay> days;
    };
    // Expected days count elapsed time, not wall-clock differences. Berlin in autumn runs 180
    // minutes between 01:30 and 03:30 local time. In Santiago, 22:30 to midnight (90 minutes) plus
    // 23:00 to midnight again (60 minutes) gives 9000 seconds for the 4th.
    const std::vector<Case> cases = {
        {"Berlin, autumn: 01:30 CEST to 03:30 CET", "Europe/Berlin", 2026, 10, 25, 1, 30, 180, {{Day(2026, 10, 25), 10800}}},
        {"Berlin, spring: 01:30 CET to 03:30 CEST", "Europe/Berlin", 2026, 3, 29, 1, 30, 60, {{Day(2026, 3, 29), 3600}}},
        {"Lord Howe, the half hour back", "Australia/Lord_Howe", 2026, 4, 5, 1, 0, 90, {{Day(2026, 4, 5), 5400}}},
        {"Lord Howe, the half hour forward", "Australia/Lord_Howe", 2026, 10, 4, 1, 45, 60, {{Day(2026, 10, 4), 3600}}},
        // At midnight the clock goes back to 23:00: that Saturday has 25 hours.
        {"Santiago, midnight comes twice", "America/Santiago", 2026, 4, 4, 22, 30, 180,
         {{Day(2026, 4, 4), 9000}, {Day(2026, 4, 5), 1800}}},
        {"Santiago, midnight skipped", "America/Santiago", 2026, 9, 5, 23, 0, 120,
         {{Day(2026, 9, 5), 3600}, {Day(2026, 9, 6), 3600}}},
        {"UTC, across a month end", "UTC", 2026, 3, 31, 23, 0, 120, {{Day(2026, 3, 31), 3600}, {Day(2026, 4, 1), 3600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the section removes statistics and history, so each case starts from nothing.
        storage->DeleteSection("e");
        Begin(c.zone, c.y, c.mo, c.d, c.h, c.mi);
        Up();
        for (int m = 0; m < c.minutes; ++m) {
            Tick();
            // After every minute, no period value may go negative, and DS may not exceed 25 hours,
            // the longest local day among these cases.
            for (const char* k : {"DS", "WS", "MS", "PDS", "PWS", "PMS"}) ASSERT_GE(Seconds(k), 0) << k;
            ASSERT_LE(Seconds("DS"), 25 * 3600);
        }
        EXPECT_NEAR(Seconds("NS"), c.minutes * 60, 1e-3);
        Down();
        EXPECT_NEAR(Seconds("TS"), c.minutes * 60, 1e-3);
        EXPECT_EQ(dv::ReadHistory(*storage, "e"), c.days);
        // Only cases that cross midnight leave a previous day in PDS to compare against.
        if (c.days.size() == 2) {
            EXPECT_NEAR(Seconds("PDS"), c.days[0].Seconds, 1e-3);
        }
        // RDS is a day serial stored as days; converting seconds back to days and adding 0.5
        // before truncating rounds away floating error.
        EXPECT_EQ(static_cast<int>(Seconds("RDS") / dv::kSecondsPerDay + 0.5), c.days.back().Day);
        // Each case ends with the manager destroyed, so the next Begin builds a fresh one under
        // the new zone.
        manager.reset();
    }
}

TEST_F(StatisticsOnClock, ClockStepsNeitherAddNorTakeAwayAndTheDayDoesNotGoBack) {
    Begin("UTC", 2026, 6, 10, 0, 10);
    Up();
    for (int m = 0; m < 10; ++m) Tick();
    // From 00:20 on the 10th, stepping back one hour lands at 23:20 on the 9th. The 20 ticks that
    // follow end at 23:40, still before midnight.
    clock.StepWall(-3600);   // to 23:20 of the 9th
    for (int m = 0; m < 20; ++m) Tick();
    EXPECT_EQ(dv::ClockFields.day, 9);
    // The ten minutes before the step and the twenty after it all count for the 10th, because the
    // reference day does not move back.
    EXPECT_NEAR(Seconds("DS"), 30 * 60, 1e-3) << "still the 10th's";
    EXPECT_FALSE(Has("PDS"));
    EXPECT_EQ(static_cast<int>(Seconds("RDS") / dv::kSecondsPerDay + 0.5), Day(2026, 6, 10));
    // From 23:40 on the 9th, five hours forward is 04:40 on the 10th; the jump adds nothing, and
    // the ten ticks bring the total to 40 minutes.
    clock.StepWall(5 * 3600);   // forward to 04:40 of the 10th
    for (int m = 0; m < 10; ++m) Tick();
    EXPECT_NEAR(Seconds("DS"), 40 * 60, 1e-3);
    EXPECT_NEAR(Seconds("NS"), 40 * 60, 1e-3);
    Down();
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), (std::vector<dv::THistoryDay>{{Day(2026, 6, 10), 2400}}));
}

TEST_F(StatisticsOnClock, ASuspendIsNotOnlineTimeAndTheConnectionIsMadeAgain) {
    Begin("Europe/Berlin", 2026, 6, 10, 9, 0);
    Up();
    for (int m = 0; m < 10; ++m) Tick();
    const auto dialsBefore = ras.dials.size();
    // A single step of three hours stands for a suspend: the engine hangs up, and only the ten
    // minutes before it count.
    Tick(3 * 3600);   // the machine slept three hours
    EXPECT_EQ(Job()->State, dv::kRasDisconnected) << "hung up after the resume";
    EXPECT_EQ(Job()->Breaks, 1);
    EXPECT_NEAR(Seconds("TS"), 10 * 60, 1e-3);
    EXPECT_EQ(dv::ReadHistory(*storage, "e"), (std::vector<dv::THistoryDay>{{Day(2026, 6, 10), 600}}));
    Tick(1);
    Tick(0);
    // One more dial follows the hang-up without a new StartJob.
    EXPECT_EQ(ras.dials.size(), dialsBefore + 1);
    EXPECT_EQ(Job()->State, dv::kRasConnected);
    for (int m = 0; m < 5; ++m) Tick();
    EXPECT_NEAR(Seconds("TS"), 15 * 60, 1e-3);
    // NS counts only the new connection's five minutes, while TS adds them to the earlier ten.
    EXPECT_NEAR(Seconds("NS"), 5 * 60, 1e-3);
}

}  // namespace
