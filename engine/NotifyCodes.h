// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Notification codes the engine sends to its host through OnNotify.

#include <cstdint>
#include <functional>
#include <string>

namespace dv {

class TElement;

inline constexpr std::int32_t ElementAdded = 0;
inline constexpr std::int32_t ElementRemoved = 1;
inline constexpr std::int32_t ElementChanged = 2;
// element is the manager and text the entry name, not an element of its own.
inline constexpr std::int32_t EntryFound = 1000;
// Sent by the host to its own handler after deleting an entry.
inline constexpr std::int32_t EntryDeleted = 1001;
inline constexpr std::int32_t DialStateChanged = 1002;
inline constexpr std::int32_t EntryConnected = 1003;
inline constexpr std::int32_t EntryDisconnected = 1004;
inline constexpr std::int32_t StatsLoad = 1005;
inline constexpr std::int32_t StatsTick = 1006;

// (element, code, text): text carries the entry name of EntryFound and is
// empty for every other code.
using TNotifyEvent = std::function<void(TElement* element, std::int32_t code, const std::string& text)>;

}  // namespace dv
