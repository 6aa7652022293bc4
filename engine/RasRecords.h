// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The buffer protocol of the enumerations in Ras.h, shared by the backends.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/Ras.h"

namespace dv {

// Copies records into out when byteCount is large enough; otherwise reports
// the count and bytes needed with kRasBufferTooSmall.
template <typename Record>
std::uint32_t FillRasRecords(Record* out, std::uint32_t& byteCount, std::uint32_t& count,
                             const std::vector<Record>& records) {
    if (!out || out[0].size != sizeof(Record)) return kRasInvalidSize;
    const std::uint64_t needed = std::uint64_t(records.size()) * sizeof(Record);
    const bool fits = byteCount >= needed;
    count = static_cast<std::uint32_t>(records.size());
    byteCount = static_cast<std::uint32_t>(needed);
    if (!fits) return kRasBufferTooSmall;
    std::copy(records.begin(), records.end(), out);
    return kRasSuccess;
}

}  // namespace dv
