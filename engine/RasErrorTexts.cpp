// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/RasErrorTexts.h"

#include "engine/Ras.h"

namespace dv {

// Only the results Ras.h itself defines are worded here; any other code returns false and is left
// to the backend's own switch.
bool CommonRasErrorText(std::uint32_t error, std::string& text) {
    switch (error) {
    case kRasSuccess: text = "No error."; return true;
    case kRasInvalidHandle: text = "The connection handle is not valid."; return true;
    case kRasBufferTooSmall: text = "The buffer is too small."; return true;
    case kRasInvalidSize: text = "A record has the wrong size."; return true;
    default: return false;
    }
}

// The number is kept in the text, e.g. error 777 gives "Unknown remote access error 777."; the
// non-zero result tells the caller the code is unknown.
std::uint32_t UnknownRasErrorText(std::uint32_t error, std::string& text) {
    text = "Unknown remote access error " + std::to_string(error) + ".";
    return 87;
}

}  // namespace dv
