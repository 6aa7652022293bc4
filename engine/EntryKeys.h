// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers for the list values of an entry's settings.

#include <string>
#include <vector>

namespace dv {

inline constexpr char ListFieldSeparator = '\a';  // BEL

// Splits a list line at single BEL characters; two BELs give an empty field.
std::vector<std::string> SplitListLine(const std::string& line);
// Field i of a line, empty when missing.
std::string ListField(const std::vector<std::string>& fields, std::size_t i);
// The numbers of "PhoneList" lines whose mark is not "-", in stored order.
std::vector<std::string> EnabledPhones(const std::vector<std::string>& phoneListLines);

}  // namespace dv
