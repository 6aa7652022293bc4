// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The clock snapshot of the current engine tick. Every time comparison of the
// engine reads it, so one tick sees one instant. Main thread only.

#include "platform/DateTime.h"

namespace dv {

extern TDateTime ClockNow;
extern DateTimeFields ClockFields;

// ClockFields = fields; ClockNow = the same instant (millisecond resolution).
void SetClock(const DateTimeFields& fields);

}  // namespace dv
