// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated year of online-time statistics: the real engine, data file and
// statistics (no window) dial the stand-in pppd on a virtual clock, ticking
// once a simulated minute, in zones with and without daylight saving. Random
// connections (across midnight, month and year ends, clock changes), drops,
// redials, clock steps, suspends and program restarts; after every simulated
// day the figures are checked against what the test knows the link did.
//
// The stand-in is a real process and holds its link until it is told
// otherwise, so it runs on any clock: the test waits (in real time) for it
// to come up or go down and then ticks the engine at the same virtual time.
//
// By default a few days around each zone's changes, its month and year ends;
// DV_SOAK_FULL=1 runs the whole year 2026 (see the README), DV_SOAK_SEED=N
// another random plan.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VirtualClock.h"
#include "app/Statistics.h"
#include "engine/OnlineHistory.h"
#include "engine/EvTime.h"
#include "engine/Events.h"
#include "engine/RasPppd.h"
#include "platform/Convert.h"
#include "platform/MessageLoop.h"
#include "storage/DStorage.h"

using namespace dv;

namespace {

// Daily events (mask 15) at local times the zones skip or repeat; each is
// known by its stop time-out.
struct TEventTime {
    int id, hour, minute;
};
constexpr TEventTime kEvents[] = {{1, 0, 30}, {2, 1, 45}, {3, 2, 15}, {4, 2, 30}, {5, 23, 30}};

struct TWindow {
    int year, month, day;  // starts at 05:00 local of this day
    int days;
};

struct TZoneCase {
    const char* zone;
    std::vector<TWindow> windows;  // the short run
};

const TZoneCase kZones[] = {
    {"Europe/Berlin", {{2026, 3, 27, 3}, {2026, 10, 23, 3}, {2026, 12, 30, 3}}},
    {"America/Santiago", {{2026, 4, 2, 4}, {2026, 9, 4, 3}, {2026, 12, 30, 3}}},
    {"Australia/Lord_Howe", {{2026, 4, 3, 3}, {2026, 10, 2, 3}, {2026, 12, 30, 3}}},
    {"UTC", {{2026, 2, 26, 4}, {2026, 12, 30, 3}}},
};

// CTest lists the case by its zone.
void PrintTo(const TZoneCase& c, std::ostream* os) { *os << c.zone; }

std::string ZoneName(const ::testing::TestParamInfo<TZoneCase>& info) {
    std::string n = info.param.zone;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

class StatisticsSoak : public ::testing::TestWithParam<TZoneCase> {
protected:
    void SetUp() override {
        const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(shm) + "/dv-soak-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        for (const char* d : {"/peers", "/chat", "/run"}) mkdir((root + d).c_str(), 0750);
        entry = "soak-" + std::to_string(getpid());
        std::ofstream(root + "/peers/" + entry) << "/dev/ttyS0\n115200\n";
        setenv("DV_STANDIN_PEERS", (root + "/peers").c_str(), 1);
        setenv("DV_STANDIN_SCENARIO", "connect", 1);
        if (const char* tz = std::getenv("TZ")) savedTz = tz;
        VirtualClock::UseZone(GetParam().zone);
        SetStartRequestHandler([this](const TStartRequest& r) {
            const auto today = static_cast<std::int32_t>(std::floor(ClockNow));
            ++fired[{r.StopTimeOut, today}];
        });
    }
    void TearDown() override {
        StopProgram();
        SetStartRequestHandler(nullptr);
        unsetenv("DV_STANDIN_PEERS");
        unsetenv("DV_STANDIN_SCENARIO");
        if (savedTz.empty()) unsetenv("TZ");
        else setenv("TZ", savedTz.c_str(), 1);
        tzset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // --- the program: backend, data file, manager with the entry's schedule

    void StartProgram() {
        ras = std::make_unique<TRasPppd>(root + "/peers", STAND_IN_PPPD);
        ras->SetChatDir(root + "/chat");
        ras->SetRunDir(root + "/run");
        SetRasApi(ras.get());
        storage = std::make_unique<TDStorage>(root + "/Dvnw.dat", true);
        SetClock(clock.Read());
        manager = std::make_unique<TConnectionManager>(
            nullptr, "Connection Manager", [this](TElement* e, std::int32_t code, const std::string&) {
                if (code == ElementChanged) e->Changed = false;
                auto* job = dynamic_cast<TEvRAS*>(e);
                if (!job || !storage) return;
                if (code == StatsLoad) LoadStatistics(*storage, entry, *job);
                else if (code == StatsTick) UpdateStatistics(*storage, entry, *job);
                else if (code == EntryDisconnected) RecordConnectionEnd(*storage, entry);
            });
        manager->EnumEntries();
        std::vector<std::string> lines;
        for (const TEventTime& ev : kEvents)
            lines.push_back(FloatToStr(EncodeDate(2020, 1, 1) + EncodeTime(ev.hour, ev.minute, 0, 0)) + "\a\a" +
                            std::to_string(ev.id) + "\a15");
        manager->Add(BuildSchedule(nullptr, "1", lines));
        if (wantUp) StartJob();
    }
    void StopProgram() {
        EndLink();
        manager.reset();   // a running job hangs up and reports its end
        MessageLoop::instance().processReady();
        storage.reset();
        SetRasApi(nullptr);
        ras.reset();
    }
    void StartJob() {
        TJobSettings s;
        s.Stat = "1";
        ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
    }
    TEvRAS* Job() { return manager ? manager->FindJob(entry) : nullptr; }

    // --- the clock

    // One engine tick at the clock's time, then what the loop has.
    void Step() {
        EngineTick(*manager, clock.Read());
        MessageLoop::instance().processReady();
        CheckRollOver();
    }
    void Tick(long long seconds) {
        clock.Advance(seconds);
        Step();
        Settle();
    }
    // Waits for the stand-in to come up, go down or end, ticking at the same
    // virtual time, until the job is on line, waiting, or gone.
    void Settle() {
        MessageLoop& loop = MessageLoop::instance();
        for (int i = 0; i < 4000; ++i) {
            TEvRAS* job = Job();
            if (!job || !job->Conn) return;
            RasConnStatus st;
            const bool up = ras->RasGetConnectStatus(job->Conn, st) == kRasSuccess && st.state == kRasConnected;
            if (up && job->State == kRasConnected && !job->HangingUp) {
                if (!linkUp) {
                    linkUp = true;
                    upSince = clock.monotonic;
                    ++connections;
                }
                return;
            }
            loop.waitAndProcess(5);
            Step();
        }
        FAIL() << "the stand-in did not settle";
    }
    // The link stops counting now (the test's own ledger).
    void EndLink() {
        if (!linkUp) return;
        ledger += clock.monotonic - upSince;
        linkUp = false;
    }

    // --- what the test does to the link and the machine

    void Drop() {
        TEvRAS* job = Job();
        if (!job || !linkUp) return;
        const pid_t pid = ras->ProcessOf(job->Conn);
        ASSERT_GT(pid, 0);
        EndLink();
        ++drops;
        kill(pid, SIGHUP);
        MessageLoop& loop = MessageLoop::instance();
        for (int i = 0; i < 2000; ++i) {
            RasConnStatus st;
            if (ras->RasGetConnectStatus(job->Conn, st) != kRasSuccess || st.state != kRasConnected) break;
            loop.waitAndProcess(5);
        }
        Step();
        Settle();
    }
    void Suspend(long long seconds) {
        EndLink();
        ++suspends;
        Tick(seconds);
    }
    void Restart() {
        ++restarts;
        StopProgram();
        StartProgram();
    }

    // --- the invariants

    double Value(const char* key) {
        std::string v;
        storage->ReadValue(entry, key, v);
        return StoredFloat(v) * kSecondsPerDay;
    }
    std::int32_t Ref(const char* key) {
        std::string v;
        storage->ReadValue(entry, key, v);
        return StoredInt(v);
    }
    bool Has(const char* key) {
        std::string v;
        return storage->ReadValue(entry, key, v);
    }
    // Seconds of the History days in [from, to).
    static double Sum(const std::vector<THistoryDay>& days, std::int32_t from, std::int32_t to) {
        double s = 0;
        for (const THistoryDay& d : days)
            if (d.Day >= from && d.Day < to) s += static_cast<double>(d.Seconds);
        return s;
    }
    static double Rounding(const std::vector<THistoryDay>& days) { return 0.5 * static_cast<double>(days.size()) + 0.01; }

    void CheckDay() {
        SCOPED_TRACE("at " + FormatDateTime(ClockNow));
        // The ledger as of now: a link up still counts up to this tick.
        const double online = ledger + (linkUp ? clock.monotonic - upSince : 0);
        if (!Has("RDS")) {
            EXPECT_NEAR(online, 0, 1e-6) << "online time but no statistics";
            return;
        }
        const std::vector<THistoryDay> days = ReadHistory(*storage, entry);
        const std::int32_t rds = Ref("RDS"), rws = Ref("RWS"), rms = Ref("RMS");
        const double ds = Value("DS"), ws = Value("WS"), ms = Value("MS");
        ++checkedDays;
        // Everything the link was up is in the total and in the days.
        EXPECT_NEAR(Value("TS"), online, 0.01);
        EXPECT_NEAR(Sum(days, 0, rds) + ds, online, Rounding(days));
        EXPECT_EQ(Sum(days, rds + 1, 1 << 30), 0) << "no day after the current one";
        // A period is the sum of its days.
        EXPECT_NEAR(ws, Sum(days, rws, rds) + ds, Rounding(days));
        EXPECT_NEAR(ms, Sum(days, rms, rds) + ds, Rounding(days));
        EXPECT_GE(rds, lastRds) << "the day period never goes back";
        lastRds = rds;
        // Never negative, never longer than the period: a day has up to 25
        // hours, and more by what the clock was set back during it.
        const double hour = 3600;
        auto dayLength = [&](std::int32_t d) { return 25 * hour + setBack[d]; };
        for (const char* k : {"NS", "TS", "DS", "WS", "MS", "PDS", "PWS", "PMS"}) EXPECT_GE(Value(k), 0) << k;
        EXPECT_LE(ds, dayLength(rds));
        for (const THistoryDay& d : days) EXPECT_LE(static_cast<double>(d.Seconds), dayLength(d.Day)) << d.Day;
        for (const char* k : {"WS", "PWS"}) EXPECT_LE(Value(k), 7 * 86400 + hour + setBackTotal) << k;
        for (const char* k : {"MS", "PMS"}) EXPECT_LE(Value(k), 31 * 86400 + hour + setBackTotal) << k;
        // A schedule fires at most once a period.
        for (const auto& [key, count] : fired) EXPECT_LE(count, 1) << "event " << key.first << " day " << key.second;
    }

    // After every tick: at a roll-over the previous periods hold what the
    // current ones had, the days of the period that ended (as History has them).
    void CheckRollOver() {
        if (!storage) return;
        const std::int32_t rds = Ref("RDS"), rws = Ref("RWS"), rms = Ref("RMS");
        if (rds == tickRds && rws == tickRws && rms == tickRms) return;
        SCOPED_TRACE("roll-over at " + FormatDateTime(ClockNow));
        const std::vector<THistoryDay> days = ReadHistory(*storage, entry);
        if (tickRds && rds != tickRds) {
            EXPECT_GT(rds, tickRds) << "rolls over only forwards";
            EXPECT_NEAR(Value("PDS"), Sum(days, tickRds, tickRds + 1), 0.51);
        }
        if (tickRws && rws != tickRws) {
            EXPECT_NEAR(Value("PWS"), Sum(days, tickRws, rws), Rounding(days));
        }
        if (tickRms && rms != tickRms) {
            EXPECT_NEAR(Value("PMS"), Sum(days, tickRms, rms), Rounding(days));
        }
        tickRds = rds;
        tickRws = rws;
        tickRms = rms;
    }

    static std::string FormatDateTime(TDateTime t) {
        const DateTimeFields f = DecodeDateTime(t);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", f.year, f.month, f.day, f.hour, f.minute);
        return buf;
    }

    // --- one window of days, minute by minute

    void RunWindow(const TWindow& w, std::mt19937& rng) {
        clock.utc = VirtualClock::LocalToUtc(w.year, w.month, w.day, 5, 0);
        ASSERT_GT(clock.utc, 0);
        clock.monotonic += 86400;  // the machine was off meanwhile
        wantUp = false;
        StartProgram();
        const std::int32_t first = static_cast<std::int32_t>(EncodeDate(w.year, w.month, w.day));
        const long long end = VirtualClock::LocalToUtc(w.year, w.month, w.day, 5, 0) + w.days * 86400LL;
        std::uniform_real_distribution<double> u(0, 1);
        long long upFor = 0;         // minutes the planned connection still lasts
        int lastDay = ClockFields.day;
        std::int32_t disturbedDay = 0;
        struct {
            int kind = 0;          // 0 none, 1 step, 2 suspend, 3 restart
            int atMinute = 0;      // local minute of the day
            long long amount = 0;  // seconds
        } plan;
        while (clock.utc < end && !HasFatalFailure()) {
            // A new local day: check, and plan its disturbance.
            if (ClockFields.day != lastDay) {
                lastDay = ClockFields.day;
                CheckDay();
            }
            const auto today = static_cast<std::int32_t>(std::floor(ClockNow));
            if (today != disturbedDay) {
                disturbedDay = today;
                const double r = u(rng);
                plan = {};
                // Away from 21:00 to 05:00, where the zones change and the events lie.
                if (r < 0.25) plan = {1, 600 + static_cast<int>(u(rng) * 360), static_cast<long long>(5 + u(rng) * 295) * 60};
                else if (r < 0.45) plan = {2, 300 + static_cast<int>(u(rng) * 660), static_cast<long long>(10 + u(rng) * 290) * 60};
                else if (r < 0.65) plan = {3, 300 + static_cast<int>(u(rng) * 960), 0};
                if (plan.kind == 1 && u(rng) < 0.5) plan.amount = -plan.amount;
            }
            const int minuteOfDay = ClockFields.hour * 60 + ClockFields.minute;
            if (plan.kind && minuteOfDay >= plan.atMinute) {
                const int kind = plan.kind;
                plan.kind = 0;
                if (kind == 1) {
                    clock.StepWall(plan.amount);
                    if (plan.amount < 0) {
                        setBack[today] -= static_cast<double>(plan.amount);
                        setBackTotal -= static_cast<double>(plan.amount);
                    }
                } else if (kind == 2) {
                    Suspend(plan.amount);
                    continue;
                } else Restart();
            }
            // The connection plan.
            if (!wantUp && u(rng) < 1.0 / 400) {
                const double r = u(rng);
                upFor = r < 0.7 ? 5 + static_cast<long long>(u(rng) * 115)
                      : r < 0.95 ? 120 + static_cast<long long>(u(rng) * 480)
                                 : 600 + static_cast<long long>(u(rng) * 1200);
                wantUp = true;
                if (!Job()) StartJob();
            } else if (wantUp && --upFor <= 0) {
                wantUp = false;
                EndLink();
                manager->StopJob(entry);
                Step();
            } else if (linkUp && u(rng) < 1.0 / 1500) {
                Drop();
            }
            Tick(60);
        }
        CheckDay();
        StopProgram();
        // What the program left in its data file.
        storage = std::make_unique<TDStorage>(root + "/Dvnw.dat", true);
        CheckDay();
        storage.reset();
        // Every event fired once on every whole day of the window.
        for (std::int32_t d = first + 1; d < first + w.days; ++d)
            for (const TEventTime& ev : kEvents)
                EXPECT_EQ((fired[{ev.id, d}]), 1) << "event " << ev.hour << ":" << ev.minute << " on "
                                                  << FormatDateTime(d);
    }

    std::string root, entry, savedTz;
    VirtualClock clock;
    std::unique_ptr<TRasPppd> ras;
    std::unique_ptr<TDStorage> storage;
    std::unique_ptr<TConnectionManager> manager;
    std::map<std::pair<std::int32_t, std::int32_t>, int> fired;  // (event, day) -> firings
    bool wantUp = false, linkUp = false;
    double upSince = 0, ledger = 0;
    std::map<std::int32_t, double> setBack;  // seconds the clock was set back on each local day
    double setBackTotal = 0;
    std::int32_t lastRds = 0;                        // at the last day's check
    std::int32_t tickRds = 0, tickRws = 0, tickRms = 0;  // after the last tick
    int connections = 0, drops = 0, suspends = 0, restarts = 0, checkedDays = 0;
};

TEST_P(StatisticsSoak, FiguresHoldThroughTheYear) {
    const bool full = std::getenv("DV_SOAK_FULL") && std::string(std::getenv("DV_SOAK_FULL")) == "1";
    unsigned seed = 0;
    for (const char* c = GetParam().zone; *c; ++c) seed = seed * 31 + static_cast<unsigned char>(*c);
    if (const char* s = std::getenv("DV_SOAK_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    SCOPED_TRACE("zone " + std::string(GetParam().zone) + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<TWindow> windows = full ? std::vector<TWindow>{{2026, 1, 1, 366}} : GetParam().windows;
    for (const TWindow& w : windows) {
        RunWindow(w, rng);
        if (HasFatalFailure()) return;
    }
    std::printf("%s: %d days checked, %d connections, %d drops, %d suspends, %d restarts, %.1f hours on line\n",
                GetParam().zone, checkedDays, connections, drops, suspends, restarts, ledger / 3600);
    EXPECT_GT(connections, 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, StatisticsSoak, ::testing::ValuesIn(kZones), ZoneName);

}  // namespace
