// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Online-time statistics of an entry, written at every engine tick while its
// connection is up: the online time measured since the last tick (elapsed
// time, not wall-clock differences) is added to the total and to the current
// day, week and month, which roll over when the local date has moved on.

#include <string>

namespace dv {
class TDStorage;
class TEvRAS;
}

// "TS", "DS", "WS", "MS", "RDS", "RWS", "RMS" of the entry into the job's
// bases; the connection's online time is counted from here on.
void LoadStatistics(dv::TDStorage& storage, const std::string& entryName, dv::TEvRAS& job);
// Writes "NS", "TS", "DS", "WS", "MS" (and on a new day the roll-overs, the
// finished day going into "History") from the job and the engine's clock
// snapshot, then refreshes an open Stats tab of the entry.
void UpdateStatistics(dv::TDStorage& storage, const std::string& entryName, dv::TEvRAS& job);
// At the end of a connection: the current day's figure into "History".
void RecordConnectionEnd(dv::TDStorage& storage, const std::string& entryName);
