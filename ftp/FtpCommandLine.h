// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Cutting received bytes into command lines and a line into keyword and
// parameters. Kept apart from the sockets so both can be tested and fuzzed
// on their own.

#include <cstddef>
#include <functional>
#include <string>

namespace dv {

// Longest keyword that is looked at; parameters are taken whole, up to the
// line limit (a name is never shortened into another one).
inline constexpr std::size_t kFtpStringMax = 255;

struct FtpCommandLine {
    std::string keyword;   // letters and digits, upper case; may be empty
    std::string params;    // the rest of the line after blanks, unchanged
};

// Telnet IAC bytes are dropped with the byte after them ("255 255" stays as
// one 255), leading blanks and tabs skipped, the keyword upper-cased.
FtpCommandLine ParseFtpCommandLine(const char* line, std::size_t length);

// Takes every complete line out of buf[0..length), where buf holds
// `capacity` bytes and buf[length] is 0. Each line goes to onLine without its
// LF (and without a CR before it, unless the line is a lone CR), terminated
// by a zero byte. A full buffer without a line end is replaced by the line
// "OVER". Returns the bytes still held (a partial line, moved to the front).
using FtpLineHandler = std::function<void(const char* line, std::size_t length)>;
std::size_t SplitFtpLines(char* buf, std::size_t length, std::size_t capacity, const FtpLineHandler& onLine);
// The same, asking stopAfter after each line: once it says true, nothing
// more is cut and the bytes after that line are returned as they came
// (moved to the front), for the caller to hand elsewhere.
std::size_t SplitFtpLines(char* buf, std::size_t length, std::size_t capacity, const FtpLineHandler& onLine,
                          const std::function<bool()>& stopAfter);

}  // namespace dv
