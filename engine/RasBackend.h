// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which remote-access backend a data file uses: the key "RasBackend" of
// section "*" says "pppd" or "nm"; without it (or with anything else),
// NetworkManager is used when it answers on the system bus, pppd otherwise.

#include <string>

#include "platform/MessageLoop.h"

namespace dv {

inline constexpr const char* kRasBackendKey = "RasBackend";
inline constexpr const char* kRasBackendPppd = "pppd";
inline constexpr const char* kRasBackendNm = "nm";

// True when NetworkManager's name has an owner on the system bus. Asks
// asynchronously and keeps the loop running while it waits, at most limitMs.
bool NetworkManagerAnswers(MessageLoop& loop, int limitMs);

// kRasBackendPppd or kRasBackendNm for the key's value (empty: missing).
std::string ChooseRasBackend(const std::string& keyValue, MessageLoop& loop = MessageLoop::instance(),
                             int limitMs = 2000);

}  // namespace dv
