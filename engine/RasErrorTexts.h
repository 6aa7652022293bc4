// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The texts of the results of Ras.h that every backend words the same way.

#include <cstdint>
#include <string>

namespace dv {

// Sets text and returns true for a result of Ras.h itself; false for the
// errors a backend explains in its own words.
bool CommonRasErrorText(std::uint32_t error, std::string& text);

// The text of an error no one knows; returns what RasGetErrorString answers
// then (an invalid parameter).
std::uint32_t UnknownRasErrorText(std::uint32_t error, std::string& text);

}  // namespace dv
