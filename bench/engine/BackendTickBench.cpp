// SPDX-License-Identifier: GPL-3.0-or-later
// One engine tick with 1000 entries and 100 jobs online, on the pppd backend
// (the stand-in pppd, 100 processes) and on the NetworkManager backend (the
// NetworkManager stand-in on a private bus, 1000 profiles), and the ratio of
// the two. Each entry also has 10 scheduled events, as in bench_engine_tick.
//
// Usage: bench_backend_tick [ticks]   (default 2000)

#include <time.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSchedules.h"
#include "NmStandIn.h"
#include "engine/Events.h"
#include "engine/RasNetworkManager.h"
#include "engine/RasPppd.h"
#include "platform/Convert.h"
#include "platform/MessageLoop.h"

using namespace dv;

namespace {

// kEntries / kJobs is 10, so jobs run on every tenth entry: 0, 10, …, 990.
constexpr int kEntries = 1000, kJobs = 100, kEventsPerEntry = 10;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Name(int i) { return "entry-" + std::to_string(i); }

void LoopUntilUp(testing::NmStandIn& standIn, const std::string& command) {
    // Sends the command again until its reply starts with "ok", bounded by LoopUntil's limit of
    // 20000.
    testing::LoopUntil([&] { return standIn.Raw(command).rfind("ok", 0) == 0; }, 20000);
}

struct Run {
    std::unique_ptr<TConnectionManager> manager;
    double at = 0;
    // The benchmark's start time; each Tick moves the engine clock on by one second from here.
    TDateTime base = EncodeDate(2026, 12, 7) + EncodeTime(9, 0, 0, 0);

    void Tick() {
        at += 1;
        // Seconds become a fraction of a day: at = 3600 gives base + 1/24, that is 10:00.
        EngineTick(*manager, DecodeDateTime(base + at / kSecondsPerDay));
        MessageLoop::instance().processReady();
    }
    void Start(const std::function<void(int)>& bringUp) {
        SetClock(DecodeDateTime(base));
        manager = std::make_unique<TConnectionManager>(nullptr, "Connection Manager",
                                                       [](TElement* e, std::int32_t code, const std::string&) {
                                                           // Each change is acknowledged by clearing Changed,
                                                           // so the element is not left marked as changed.
                                                           if (code == ElementChanged) e->Changed = false;
                                                       });
        manager->EnumEntries();
        AddBenchSchedules(*manager, kEntries, kEventsPerEntry);
        TJobSettings settings;
        settings.Stat = "1";
        for (int i = 0; i < kJobs; ++i) manager->StartJob(Name(i * (kEntries / kJobs)), settings, nullptr);
        // One tick lets the started jobs begin before bringUp is called for each entry with a job.
        Tick();
        for (int i = 0; i < kJobs; ++i) bringUp(i * (kEntries / kJobs));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // At most 60 s of wall time; measuring goes ahead even when fewer than kJobs came up, and
        // the printed count shows it.
        while (Online() < kJobs && std::chrono::steady_clock::now() < end) {
            Tick();
            MessageLoop::instance().waitAndProcess(20);
        }
    }
    int Online() {
        int online = 0;
        // The manager's elements form a ring from Current; the walk follows Next until it is back
        // at Current, so the ring must not be empty.
        for (TElement* e = manager->Current;;) {
            // Only connected jobs are counted; schedules and jobs still dialling are not.
            if (std::string(e->KindName()) == "TEvRAS" && static_cast<TEvRAS*>(e)->State == kRasConnected) ++online;
            e = e->Next;
            if (e == manager->Current) break;
        }
        return online;
    }
    // CPU seconds of this thread per tick.
    double Measure(int ticks, const char* label) {
        const double cpu0 = ThreadCpuSeconds();
        for (int i = 0; i < ticks; ++i) Tick();
        // The average CPU per tick, so ticks must be positive.
        const double perTick = (ThreadCpuSeconds() - cpu0) / ticks;
        std::printf("%-15s %d elements, %d of %d jobs online: %.1f us CPU per tick\n", label, manager->Count, Online(),
                    kJobs, perTick * 1e6);
        return perTick;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 2000;

    // pppd: a peers directory of 1000 entries and the stand-in pppd.
    char tmpl[] = "/tmp/dv-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl, peers = root + "/peers", run = root + "/run";
    mkdir(peers.c_str(), 0750);
    mkdir(run.c_str(), 0755);
    // One peer file per entry, named as Name(i), with a device line and a speed line.
    for (int i = 0; i < kEntries; ++i) std::ofstream(peers + "/" + Name(i)) << "/dev/ttyS0\n115200\n";
    setenv("DV_STANDIN_PEERS", peers.c_str(), 1);
    setenv("DV_STANDIN_RECORD", (root + "/record").c_str(), 1);
    setenv("DV_STANDIN_SCENARIO", "connect local=10.9.8.7 remote=127.0.0.3", 1);
    double pppd = 0;
    {
        auto ras = std::make_unique<TRasPppd>(peers, STAND_IN_PPPD);
        ras->SetRunDir(run);
        // The backend is installed before Run builds its manager, and the manager is reset before
        // the backend is removed, so the manager never runs without it.
        SetRasApi(ras.get());
        Run r;
        r.Start([](int) {});
        pppd = r.Measure(ticks, "pppd:");
        r.manager.reset();
        SetRasApi(nullptr);
    }

    // NetworkManager: 1000 gsm profiles on the stand-in.
    double nm = 0;
    {
        testing::NmStandIn standIn;
        // The profiles are named with the same "entry-" prefix as Name(i).
        standIn.Raw("bulk entry- " + std::to_string(kEntries));
        auto ras = std::make_unique<TRasNetworkManager>();
        ras->WaitReady(60000);
        SetRasApi(ras.get());
        Run r;
        r.Start([&](int i) {
            const std::string n = std::to_string(i % 250);
            // Once NetworkManager has the activation, it comes up.
            LoopUntilUp(standIn, "up " + Name(i) + " 10.64." + n + ".2 10.64." + n + ".1");
        });
        nm = r.Measure(ticks, "NetworkManager:");
        r.manager.reset();
        SetRasApi(nullptr);
    }
    std::filesystem::remove_all(root);
    // The ratio is printed as 0 when the pppd figure is 0.
    std::printf("ratio NetworkManager / pppd = %.3f\n", pppd > 0 ? nm / pppd : 0.0);
    return 0;
}
