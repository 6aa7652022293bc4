// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/EngineClock.h"

namespace dv {

TDateTime ClockNow = 0.0;
DateTimeFields ClockFields;

void SetClock(const DateTimeFields& fields) {
    ClockFields = fields;
    ClockNow = EncodeDateTime(fields);
}

}  // namespace dv
