// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds random bytes to the FTP control connection's line splitter in
// chunks of random sizes and parses every line it hands out, with the
// parameters of EPRT and OPTS MLST.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ftp/FtpCommandLine.h"
#include "ftp/FtpEprt.h"
#include "ftp/FtpFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the buffer size, the second the chunk size.
    std::size_t capacity = 7 + data[0] * 8;
    std::size_t chunk = 1 + data[1];
    data += 2;
    size -= 2;
    std::vector<char> buf(capacity);
    std::size_t length = 0;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t n = std::min({size - pos, chunk, capacity - length - 1});
        std::memcpy(buf.data() + length, data + pos, n);
        pos += n;
        length += n;
        buf[length] = 0;
        length = dv::SplitFtpLines(buf.data(), length, capacity, [&](const char* line, std::size_t len) {
            if (len >= capacity || line[len] != 0) __builtin_trap();
            dv::FtpCommandLine c = dv::ParseFtpCommandLine(line, len);
            if (c.keyword.size() > dv::kFtpStringMax || c.params.size() > len) __builtin_trap();
            // The parameters of the commands beside the table that are parsed.
            if (auto t = dv::ParseEprt(c.params); t && (t->port < 0 || t->port > 65535)) __builtin_trap();
            if (dv::ParseFactSelection(c.params) & ~dv::kAllFacts) __builtin_trap();
        });
        if (length >= capacity) __builtin_trap();
    }
    return 0;
}
