// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Online-time statistics of an entry: loaded into its job when the connection
// comes up and written back at every engine tick while it is up, rolling the
// day, week and month over when the calendar has moved on.

#include <string>

namespace dv {
class TDStorage;
class TEvRAS;
}

// "TS", "DS", "WS", "MS", "RDS", "RWS", "RMS" of the entry into the job's bases.
void LoadStatistics(dv::TDStorage& storage, const std::string& entryName, dv::TEvRAS& job);
// Writes "NS", "TS", "DS", "WS", "MS" (and on a new day the roll-overs, the
// finished day going into "History") from the job and the engine's clock
// snapshot, then refreshes an open Stats tab of the entry.
void UpdateStatistics(dv::TDStorage& storage, const std::string& entryName, dv::TEvRAS& job);
// At the end of a connection: the current day's figure into "History".
void RecordConnectionEnd(dv::TDStorage& storage, const std::string& entryName);
