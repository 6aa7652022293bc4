// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// EPRT's argument: "<d>proto<d>address<d>port<d>" with d any printable
// character but a digit; proto 1 is IPv4, 2 is IPv6.

#include <optional>
#include <string>

namespace dv {

struct EprtTarget {
    int proto = 0;
    std::string address;   // in the system's canonical text form
    int port = 0;
};

// The target, or nothing when the argument is malformed (an address that is
// not one of its protocol, a port outside 0..65535, text after the end).
std::optional<EprtTarget> ParseEprt(const std::string& argument);

}  // namespace dv
