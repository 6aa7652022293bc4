// SPDX-License-Identifier: GPL-3.0-or-later
// One engine tick with 1000 entries, 100 jobs online and 10 scheduled events
// per entry, measured against the tick period of one second.
//
// Usage: bench_engine_tick [ticks]   (default 2000)

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSchedules.h"
#include "ScriptedRas.h"
#include "engine/Events.h"
#include "platform/Convert.h"
#include "platform/MessageLoop.h"

using namespace dv;

namespace {

// CPU time of this thread only, not that of the backend's notifier thread.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 2000;
    // entries / jobs is 10, so a job runs on every tenth entry: Entry 0, Entry 10, …, Entry 990.
    const int entries = 1000, jobs = 100, eventsPerEntry = 10;

    ScriptedRas ras;
    SetRasApi(&ras);
    std::vector<std::string> names;
    for (int i = 0; i < entries; ++i) {
        names.push_back("Entry " + std::to_string(i));
        ras.AddEntry(names.back());
    }
    // From 09:00 on, at which time the bench schedules hold no events.
    const TDateTime base = EncodeDate(2026, 12, 7) + EncodeTime(9, 0, 0, 0);
    SetClock(DecodeDateTime(base));
    long notifications = 0;
    auto manager = std::make_unique<TConnectionManager>(
        nullptr, "Connection Manager", [&notifications](TElement* e, std::int32_t code, const std::string&) {
            // Every notification is counted for the printed total, and each change is acknowledged
            // by clearing Changed.
            ++notifications;
            if (code == ElementChanged) e->Changed = false;
        });
    manager->EnumEntries();

    AddBenchSchedules(*manager, entries, eventsPerEntry);
    TJobSettings settings;
    settings.Stat = "1";
    for (int i = 0; i < jobs; ++i) manager->StartJob(names[static_cast<std::size_t>(i * (entries / jobs))], settings, nullptr);

    MessageLoop& loop = MessageLoop::instance();
    double at = 0;
    auto tick = [&] {
        at += 1;
        EngineTick(*manager, DecodeDateTime(base + at / kSecondsPerDay));
        loop.processReady();
    };
    // Dial and come online.
    for (int i = 0; i < 3; ++i) tick();
    ras.WaitNotifierIdle();
    loop.processReady();
    int online = 0;
    // Walks the ring once from Current, counting connected jobs; the ring must not be empty.
    for (TElement* e = manager->Current;;) {
        if (std::string(e->KindName()) == "TEvRAS" && static_cast<TEvRAS*>(e)->State == kRasConnected) ++online;
        e = e->Next;
        if (e == manager->Current) break;
    }

    // Timing starts only once the jobs are online, so dialling is not measured.
    const double cpu0 = ThreadCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) tick();
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    const double perTickCpu = cpu / ticks;
    const double perTickWall = wall / ticks;
    std::printf("elements in the ring: %d (jobs online %d of %d, schedules %d x %d events)\n", manager->Count, online,
                jobs, entries, eventsPerEntry);
    std::printf("ticks: %d, notifications: %ld\n", ticks, notifications);
    std::printf("per tick: %.1f us CPU, %.1f us wall\n", perTickCpu * 1e6, perTickWall * 1e6);
    // With a 1 s period, the per-tick CPU in seconds times 100 is the percentage: 50 us gives
    // 0.005%, and the 0.1% target is 1 ms per tick.
    std::printf("share of the 1 s period: %.4f%% CPU (target below 0.1%%), ratio tick/period = %.6f\n",
                perTickCpu * 100.0, perTickCpu / 1.0);

    // The manager goes before the backend is removed, and the notifier is drained so that nothing
    // it posts reaches a manager that no longer exists.
    manager.reset();
    ras.WaitNotifierIdle();
    loop.processReady();
    SetRasApi(nullptr);
    return 0;
}
