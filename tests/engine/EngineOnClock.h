// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The engine over a real backend (pppd or NetworkManager) for a fixture of
// that backend: a manager on a clock the test moves one second a tick, with
// the loop run between ticks, and the reports the host would receive kept.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/Events.h"
#include "platform/MessageLoop.h"

namespace dv {

class EngineOnClock {
public:
    // loopWaitMs: how long each tick waits for the backend's events.
    explicit EngineOnClock(int loopWaitMs) : loopWaitMs_(loopWaitMs) {}

    // Installs the backend and makes the manager at the clock's base.
    void StartEngine(TRasApi& ras) {
        SetRasApi(&ras);
        SetClock(DecodeDateTime(base));
        manager = std::make_unique<TConnectionManager>(nullptr, "Connection Manager",
                                                       [this](TElement* e, std::int32_t code, const std::string& text) {
                                                           // The host clears Changed once it has refreshed the row.
                                                           if (code == ElementChanged) e->Changed = false;
                                                           else if (code == EntryFound) found.push_back(text);
                                                           else if (code >= DialStateChanged) codes.push_back(code);
                                                       });
    }
    void StopEngine() {
        manager.reset();
        SetRasApi(nullptr);
    }

    // One host tick a second (of the test's clock) later, then what the loop has.
    void Tick() {
        seconds += 1;
        EngineTick(*manager, DecodeDateTime(base + seconds / kSecondsPerDay));
        MessageLoop::instance().waitAndProcess(loopWaitMs_);
    }
    bool TickUntil(const std::function<bool()>& pred, int limitMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Tick();
        }
        return true;
    }

    std::unique_ptr<TConnectionManager> manager;
    std::vector<std::string> found;      // EntryFound reports: the names
    std::vector<std::int32_t> codes;     // dial-state reports
    TDateTime base = EncodeDate(2026, 12, 7) + EncodeTime(10, 0, 0, 0);
    double seconds = 0;

private:
    int loopWaitMs_;
};

}  // namespace dv
