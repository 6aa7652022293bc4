// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The scheduled events of the tick benchmarks: per entry, daily, weekly and
// dated events spread over the day, none at 09:xx, so a run from 09:00
// measures matching, not job starts.

#include <string>
#include <vector>

#include "engine/Events.h"
#include "platform/Convert.h"

namespace dv {

inline void AddBenchSchedules(TConnectionManager& manager, int entries, int eventsPerEntry) {
    for (int i = 0; i < entries; ++i) {
        std::vector<std::string> lines;
        for (int k = 0; k < eventsPerEntry; ++k) {
            const int masks[] = {15, 7, 0, 11, 3};
            TDateTime start = EncodeDate(2026, 12, 1 + k) + EncodeTime(10 + k, (i * 7 + k) % 60, 0, 0);
            lines.push_back(FloatToStr(start) + "\a\a3600\a" + std::to_string(masks[k % 5]));
        }
        if (TElementList* schedule = BuildSchedule(nullptr, std::to_string(i), lines)) manager.Add(schedule);
    }
}

}  // namespace dv
