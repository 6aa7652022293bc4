// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A manager over the scripted backend with a clock the test moves.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedRas.h"
#include "engine/Events.h"
#include "platform/MessageLoop.h"

namespace dv {

class EngineFixture : public ::testing::Test {
protected:
    struct Note {
        std::int32_t code;
        std::string name;
        bool operator==(const Note&) const = default;
    };

    void SetUp() override {
        SetRasApi(&ras);
        ras.AddEntry("Office", "saved-user", "saved-pw");
        SetAt(0);
        manager = std::make_unique<TConnectionManager>(nullptr, "Connection Manager",
                                                       [this](TElement* e, std::int32_t code, const std::string& text) {
                                                           notes.push_back({code, code == EntryFound ? text : e->Name});
                                                           // The host clears Changed once it has refreshed the row.
                                                           if (code == ElementChanged) e->Changed = false;
                                                           if (host) host(e, code);
                                                       });
        notes.clear();
    }
    void TearDown() override {
        manager.reset();
        Deliver();
        SetRasApi(nullptr);
    }

    // The clock at base + s seconds.
    void SetAt(double s) {
        seconds = s;
        SetClock(DecodeDateTime(base + s / kSecondsPerDay));
    }
    // One host tick `step` seconds after the last, then the notifier's reports.
    void Tick(double step = 1) {
        seconds += step;
        EngineTick(*manager, DecodeDateTime(base + seconds / kSecondsPerDay));
        Deliver();
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) Tick();
    }
    void Deliver() {
        ras.WaitNotifierIdle();
        MessageLoop::instance().processReady();
    }

    TEvRAS* Start(TJobSettings s = {}, const std::string& entry = "Office") {
        return manager->StartJob(entry, s, nullptr);
    }
    TEvRAS* Job(const std::string& entry = "Office") { return manager->FindJob(entry); }

    // Codes noted since the last call, ElementChanged left out unless asked.
    std::vector<std::int32_t> Codes(bool withChanged = false) {
        std::vector<std::int32_t> codes;
        for (const Note& n : notes)
            if (withChanged || n.code != ElementChanged) codes.push_back(n.code);
        notes.clear();
        return codes;
    }

    // The rest of the host's handling, where a test needs it.
    std::function<void(TElement*, std::int32_t)> host;
    ScriptedRas ras;
    std::unique_ptr<TConnectionManager> manager;
    std::vector<Note> notes;
    TDateTime base = EncodeDate(2026, 12, 7) + EncodeTime(10, 0, 0, 0);
    double seconds = 0;
};

}  // namespace dv
