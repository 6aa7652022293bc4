// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The connection engine's classes in one include: jobs, scheduled events,
// the manager, the clock snapshot and the host's tick.

#include "engine/ConnectionManager.h"
#include "engine/Elements.h"
#include "engine/EngineClock.h"
#include "engine/EngineTicker.h"
#include "engine/EntryKeys.h"
#include "engine/EvRas.h"
#include "engine/EvTime.h"
#include "engine/NotifyCodes.h"
