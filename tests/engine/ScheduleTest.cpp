// SPDX-License-Identifier: GPL-3.0-or-later
// Scheduled start events: decoding, matching with wildcards, once per period,
// the start requests and the schedules the host builds.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "VirtualClock.h"
#include "platform/Convert.h"

using namespace dv;

namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0); }

std::string Line(TDateTime start, const std::string& mark, int stopTimeOut, int mask) {
    return FloatToStr(start) + "\a" + mark + "\a" + std::to_string(stopTimeOut) + "\a" + std::to_string(mask);
}

// Collects the start requests the loop delivers.
struct Requests {
    Requests() {
        SetStartRequestHandler([this](const TStartRequest& r) { got.push_back(r); });
    }
    ~Requests() { SetStartRequestHandler(nullptr); }
    std::vector<TStartRequest> Take() {
        MessageLoop::instance().processReady();
        std::vector<TStartRequest> out;
        out.swap(got);
        return out;
    }
    std::vector<TStartRequest> got;
};

std::string Clock() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", ClockFields.hour, ClockFields.minute, ClockFields.second);
    return buf;
}

}  // namespace

TEST(OnTimeEvent, DecodesTheStartAndRoundsTheMinuteDown) {
    struct Case {
        int minuteStep;
        int minute;      // of 08:37:45 rounded
        int keptStep;
    };
    const Case cases[] = {{1, 37, 1}, {5, 35, 5}, {15, 30, 15}, {60, 30, 30}, {0, 37, 1}};
    for (const Case& c : cases) {
        TRASEvTime e("0", nullptr, nullptr, At(2026, 12, 7, 8, 37, 45), 64 | 8 | 1, 120, c.minuteStep);
        EXPECT_EQ(e.MinuteStep, c.keptStep);
        EXPECT_EQ(e.Minute, c.minute) << c.minuteStep;
        EXPECT_EQ(e.Year, 2026);
        EXPECT_EQ(e.Month, 12);
        EXPECT_EQ(e.Day, 7);
        EXPECT_EQ(e.DayOfWeek, 1);  // a Monday
        EXPECT_EQ(e.Hour, 8);
        EXPECT_EQ(e.Second, 45);
        EXPECT_TRUE(e.AnyYear);
        EXPECT_FALSE(e.AnyMonth);
        EXPECT_FALSE(e.AnyDay);
        EXPECT_TRUE(e.AnyDayOfWeek);
        EXPECT_FALSE(e.AnyHour);
        EXPECT_FALSE(e.AnyMinute);
        EXPECT_TRUE(e.Armed);
        EXPECT_EQ(e.StopTimeOut, 120);
    }
}

// A whole day, one tick a second: each event fires at the first tick of each
// of its periods and at no other.
TEST(OnTimeEvent, SimulatedDayFiresEachEventOncePerPeriod) {
    struct Case {
        const char* name;
        TDateTime start;
        int mask;
        int minuteStep;
        std::vector<std::string> fires;
    };
    std::vector<std::string> everyHourAt15;
    for (int h = 0; h < 24; ++h) everyHourAt15.push_back((h < 10 ? "0" : "") + std::to_string(h) + ":15:00");
    const std::vector<Case> cases = {
        {"once on the date", At(2026, 12, 7, 20, 0), 0, 1, {"20:00:00"}},
        {"once on another date", At(2026, 12, 8, 20, 0), 0, 1, {}},
        {"daily, seconds ignored", At(2019, 3, 2, 8, 30, 45), 15, 1, {"08:30:00"}},
        {"all day on the date", At(2026, 12, 7, 17, 45), 48, 1, {"00:00:00"}},
        {"all day on another date", At(2026, 12, 6, 17, 45), 48, 1, {}},
        {"always", At(2001, 1, 1, 1, 1), 63, 1, {"00:00:00"}},
        {"every hour", At(2026, 12, 7, 3, 15), 16, 1, everyHourAt15},
        {"the hour on the date", At(2026, 12, 7, 10, 55), 32, 1, {"10:00:00"}},
        {"quarter step", At(2019, 3, 2, 8, 37), 15, 15, {"08:30:00"}},
        {"Mondays", At(2026, 11, 30, 6, 0), 7, 1, {"06:00:00"}},
        {"Tuesdays", At(2026, 12, 1, 6, 0), 7, 1, {}},
        {"day 31 of any month", At(2026, 1, 31, 6, 0), 11, 1, {}},
    };
    TElementList schedules(nullptr, nullptr, "root");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto* list = new TElementList(nullptr, nullptr, std::to_string(i));
        list->Add(new TRASEvTime("0", nullptr, nullptr, cases[i].start, cases[i].mask, 60, cases[i].minuteStep));
        schedules.Add(list);
    }
    Requests requests;
    std::map<std::string, std::vector<std::string>> fired;
    const TDateTime day = EncodeDate(2026, 12, 7);
    for (int s = 0; s < 86400; ++s) {
        SetClock(DecodeDateTime(day + s / kSecondsPerDay));
        schedules.Step();
        for (const TStartRequest& r : requests.Take()) {
            EXPECT_TRUE(r.FromEvent);
            EXPECT_EQ(r.StopTimeOut, 60);
            fired[cases[std::stoul(r.RowName)].name].push_back(Clock());
        }
    }
    for (const Case& c : cases) EXPECT_EQ(fired[c.name], c.fires) << c.name;
}

TEST(OnTimeEvent, DayThirtyOneOfAnyMonthFiresOnlyInLongMonths) {
    TRASEvTime e("0", nullptr, nullptr, At(2026, 1, 31, 12, 0), 11, 0);
    Requests requests;
    std::vector<int> months;
    for (TDateTime d = EncodeDate(2027, 1, 1); d < EncodeDate(2028, 1, 1); d += 1) {
        for (int minute : {59, 0, 1}) {
            SetClock(DecodeDateTime(d + EncodeTime(minute == 59 ? 11 : 12, minute, 0, 0)));
            if (e.Step()) months.push_back(ClockFields.month);
        }
    }
    EXPECT_EQ(months, (std::vector<int>{1, 3, 5, 7, 8, 10, 12}));
    EXPECT_EQ(requests.Take().size(), 7u);
}

TEST(OnTimeEvent, ArmedAndDueFollowTheMatches) {
    TRASEvTime e("0", nullptr, nullptr, At(2026, 12, 7, 8, 30), 15, 0);
    struct Tick {
        int hour, minute, second;
        bool fires, due, armedAfter;
    };
    const Tick ticks[] = {
        {8, 29, 59, false, false, true}, {8, 30, 0, true, true, false},  {8, 30, 30, false, true, false},
        {8, 31, 0, false, false, true},
        // The clock set back into the minute that has fired: not again.
        {8, 30, 10, false, true, false},
        {8, 31, 0, false, false, true},
    };
    for (const Tick& t : ticks) {
        SetClock(DecodeDateTime(EncodeDate(2026, 12, 9) + EncodeTime(t.hour, t.minute, t.second, 0)));
        EXPECT_EQ(e.Step(), t.fires) << t.hour << ":" << t.minute << ":" << t.second;
        EXPECT_EQ(e.Due, t.due);
        EXPECT_EQ(e.Armed, t.armedAfter);
    }
    MessageLoop::instance().processReady();
}

// A daily event on the days the clock changes: once each day, at the first
// tick that reaches its local time (after the gap when the zone skips it),
// never a second time when the zone repeats it or the clock is set back.
TEST(OnTimeEvent, DailyEventFiresOnceADayAcrossClockChanges) {
    struct Case {
        const char* zone;
        int y, mo, d;          // the day of the change
        int hour, minute;      // the event's local time
        long long stepAtNoon;  // seconds the wall clock is set by at noon of that day
        std::vector<std::string> fires;
    };
    const Case cases[] = {
        {"Europe/Berlin", 2026, 3, 29, 2, 30, 0, {"03-29 03:00", "03-30 02:30", "03-31 02:30"}},
        {"Europe/Berlin", 2026, 10, 25, 2, 30, 0, {"10-25 02:30", "10-26 02:30", "10-27 02:30"}},
        {"Australia/Lord_Howe", 2026, 10, 4, 2, 15, 0, {"10-04 02:30", "10-05 02:15", "10-06 02:15"}},
        {"Australia/Lord_Howe", 2026, 4, 5, 1, 45, 0, {"04-05 01:45", "04-06 01:45", "04-07 01:45"}},
        {"America/Santiago", 2026, 9, 6, 0, 30, 0, {"09-06 01:00", "09-07 00:30", "09-08 00:30"}},
        {"America/Santiago", 2026, 4, 4, 23, 30, 0, {"04-03 23:30", "04-04 23:30", "04-05 23:30"}},
        // Set back a day and an hour at noon: the day's 08:30 has fired.
        {"UTC", 2026, 6, 10, 8, 30, -90000, {"06-10 08:30", "06-11 08:30"}},
        // Set forward two hours over the event: reached at once.
        {"UTC", 2026, 6, 10, 13, 30, 7200, {"06-10 14:00", "06-11 13:30", "06-12 13:30"}},
    };
    const char* savedTz = std::getenv("TZ");
    const std::string saved = savedTz ? savedTz : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.mo) + "-" + std::to_string(c.d));
        VirtualClock::UseZone(c.zone);
        VirtualClock clock;
        // From about 21:00 the day before.
        clock.utc = VirtualClock::LocalToUtc(c.y, c.mo, c.d, 12, 0) - 15 * 3600;
        ASSERT_GT(clock.utc, 0);
        SetClock(clock.Read());
        TRASEvTime e("0", nullptr, nullptr, At(2020, 1, 1, c.hour, c.minute), 15, 0);
        Requests requests;
        std::vector<std::string> fires;
        bool stepped = c.stepAtNoon == 0;
        for (int tick = 0; tick < 3 * 1440; ++tick) {
            clock.Advance(60);
            if (!stepped && clock.Read().Wall.hour == 12) {
                clock.StepWall(c.stepAtNoon);
                stepped = true;
            }
            SetClock(clock.Read());
            if (e.Step()) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", ClockFields.month, ClockFields.day,
                              ClockFields.hour, ClockFields.minute);
                fires.push_back(buf);
            }
        }
        EXPECT_EQ(fires, c.fires);
        EXPECT_EQ(requests.Take().size(), c.fires.size());
    }
    if (saved.empty()) unsetenv("TZ");
    else setenv("TZ", saved.c_str(), 1);
    tzset();
}

TEST(OnTimeEvent, BuildScheduleSkipsDisabledLinesAndNamesEventsByPosition) {
    int row = 0;
    std::unique_ptr<TElementList> schedule(BuildSchedule(
        &row, "12",
        {Line(At(2026, 12, 7, 8, 0), "", 30, 15), Line(At(2026, 12, 7, 9, 0), "-", 40, 15),
         Line(At(2026, 12, 7, 10, 0), "", 50, 0), "46000.5"}));
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(schedule->Name, "12");
    EXPECT_EQ(schedule->Data, &row);
    EXPECT_EQ(schedule->Count, 3);
    std::vector<std::string> seen;
    TElement* e = schedule->Current;
    for (int i = 0; i < schedule->Count; ++i, e = e->Next) {
        auto* ev = static_cast<TRASEvTime*>(e);
        EXPECT_EQ(ev->Data, &row);
        EXPECT_FALSE(static_cast<bool>(ev->OnNotify));
        seen.push_back(ev->Name + "@" + std::to_string(ev->Hour) + "/" + std::to_string(ev->StopTimeOut));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0@8/30", "1@10/50", "2@12/0"}));

    EXPECT_EQ(BuildSchedule(&row, "12", {Line(At(2026, 12, 7, 9, 0), "-", 40, 15)}), nullptr);
    EXPECT_EQ(BuildSchedule(&row, "12", {}), nullptr);
    for (const char* bad : {"x\a\a1\a0", "1\a\ax\a0", "1\a\a1\ax", "1e300\a\a1\a0", "-1e300\a\a1\a0", "3000000"})
        EXPECT_THROW(BuildSchedule(&row, "12", {bad}), EConvertError) << bad;
}

class ScheduledStartTest : public EngineFixture {
protected:
    // The host's start-request handling: a job for the row's entry with the
    // event's stop time-out.
    void SetUp() override {
        EngineFixture::SetUp();
        SetStartRequestHandler([this](const TStartRequest& r) {
            handled.push_back(r);
            TJobSettings s;
            s.StopTimeOut = r.FromEvent ? std::to_string(r.StopTimeOut) : "";
            s.StartTimeOut = "600";
            manager->StartJob(*static_cast<std::string*>(r.Row), s, r.Row);
        });
    }
    void TearDown() override {
        SetStartRequestHandler(nullptr);
        EngineFixture::TearDown();
    }
    std::string office = "Office";
    std::vector<TStartRequest> handled;
};

TEST_F(ScheduledStartTest, TwoEventsDueInOneMinuteStartOneJob) {
    SetAt(-3600);
    TElementList* schedule = BuildSchedule(
        &office, "1", {Line(base, "", 120, 15), Line(base + 20 * kOneSecond, "", 300, 15)});
    manager->Add(schedule);
    EXPECT_EQ(Codes(), std::vector<std::int32_t>{ElementAdded});
    SetAt(-1);
    Tick();  // 10:00:00
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(manager->Count, 2);  // the schedule and one job
    ASSERT_NE(Job(), nullptr);
    // The first request handled made the job, with its own stop time-out.
    EXPECT_DOUBLE_EQ(Job()->StopTimeOut * kSecondsPerDay, handled[0].StopTimeOut);
    Ticks(59);
    EXPECT_EQ(handled.size(), 2u);  // once per period
}

TEST_F(ScheduledStartTest, RequestOutlivesItsRebuiltSchedule) {
    TElementList* schedule = BuildSchedule(&office, "1", {Line(base, "", 77, 63)});
    manager->Add(schedule);
    manager->Step();  // fires: the request waits in the loop
    ASSERT_TRUE(handled.empty());
    delete manager->Remove(schedule);
    Deliver();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].Row, &office);
    EXPECT_EQ(handled[0].RowName, "1");
    EXPECT_EQ(handled[0].StopTimeOut, 77);
    EXPECT_NE(Job(), nullptr);
}

// A start-up request and an event's request reach the host's handler the
// same way: posted, in order, by value; only FromEvent tells them apart.
TEST_F(ScheduledStartTest, StartUpRequestIsHandledLikeAnEvent) {
    std::vector<TStartRequest> seen;
    SetStartRequestHandler([&](const TStartRequest& r) { seen.push_back(r); });
    TStartRequest startUp;
    startUp.Row = &office;
    PostStartRequest(startUp);
    TElementList* schedule = BuildSchedule(&office, "4", {Line(base, "", 77, 63)});
    manager->Add(schedule);
    Tick();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Row, &office);
    EXPECT_FALSE(seen[0].FromEvent);
    EXPECT_EQ(seen[0].RowName, "");
    EXPECT_EQ(seen[1].Row, &office);
    EXPECT_TRUE(seen[1].FromEvent);
    EXPECT_EQ(seen[1].RowName, "4");
    EXPECT_EQ(seen[1].StopTimeOut, 77);
    // The handler in place when a request runs gets it; none drops it.
    PostStartRequest(startUp);
    SetStartRequestHandler(nullptr);
    Deliver();
    SetStartRequestHandler([&](const TStartRequest& r) { seen.push_back(r); });
    Deliver();
    EXPECT_EQ(seen.size(), 2u);
}
