// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpCommandLine.h"

#include <cctype>
#include <cstring>

namespace dv {

// Cuts received bytes into command lines and splits a line into keyword and parameters.
// SplitFtpLines hands each LF-ended line, zero-terminated, to a handler and moves the rest to the
// front. ParseFtpCommandLine drops each 255 byte with the byte after it (a doubled 255 keeps one,
// a final lone 255 goes), then reads the keyword and keeps the rest whole.
FtpCommandLine ParseFtpCommandLine(const char* line, std::size_t length) {
    std::string buf;
    buf.reserve(length);
    auto append = [&buf](char c) { buf += c; };
    for (std::size_t i = 0; i < length; ++i) {
        auto b = static_cast<unsigned char>(line[i]);
        if (b != 255) {
            append(static_cast<char>(b));
        } else if (i + 1 < length) {
            if (static_cast<unsigned char>(line[i + 1]) == 255) append(static_cast<char>(255));
            ++i;
        }
    }
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    // Explicit ASCII ranges: a byte above 127 never counts as a letter, whatever the locale.
    auto isAlnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    std::size_t p = 0;
    while (p < buf.size() && isBlank(buf[p])) ++p;
    FtpCommandLine out;
    while (p < buf.size() && isAlnum(buf[p])) {
        // Letters past the cap are still consumed, so they never spill into params.
        if (out.keyword.size() < kFtpStringMax)
            out.keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(buf[p])));
        ++p;
    }
    while (p < buf.size() && isBlank(buf[p])) ++p;
    out.params = buf.substr(p);
    return out;
}

std::size_t SplitFtpLines(char* buf, std::size_t length, std::size_t capacity, const FtpLineHandler& onLine) {
    return SplitFtpLines(buf, length, capacity, onLine, nullptr);
}

std::size_t SplitFtpLines(char* buf, std::size_t length, std::size_t capacity, const FtpLineHandler& onLine,
                          const std::function<bool()>& stopAfter) {
    if (capacity < 7) return 0;   // too small to hold even "OVER\r\n" and its zero byte
    for (;;) {
        auto* lf = static_cast<char*>(std::memchr(buf, '\n', length));
        std::size_t i;
        if (!lf) {
            // While length is below capacity - 1, a partial line waits for more bytes.
            if (length < capacity - 1) return length;
            // A full buffer without a line end: its bytes are lost.
            std::memcpy(buf, "OVER\r\n", 7);
            length = 6;
            // Here i points at the LF of "OVER" CR LF, so the handler gets "OVER" with length 4
            // and the buffer ends empty.
            i = 5;
        } else {
            i = static_cast<std::size_t>(lf - buf);
        }
        buf[i] = 0;
        // The i > 1 test passes a lone CR on as a one-byte line.
        if (i > 1 && buf[i - 1] == '\r') {
            buf[i - 1] = 0;
            onLine(buf, i - 1);
            buf[i - 1] = '\r';
        } else {
            onLine(buf, i);
        }
        buf[i] = '\n';
        bool stop = stopAfter && stopAfter();
        if (i + 1 >= length) {
            buf[0] = 0;
            return 0;
        }
        // Example: length 10 with the LF at 3 moves 7 bytes, the 6 left plus the zero, and length
        // becomes 6.
        std::memmove(buf, buf + i + 1, length - i);   // the rest and its zero byte
        length -= i + 1;
        if (stop) return length;
    }
}

}  // namespace dv
