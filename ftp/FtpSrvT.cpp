// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpSrvT.h"

#include <sys/stat.h>

#include "ftp/FtpException.h"

namespace dv {

// The sign is written outside the padding, so the width counts digits only: PadNumber(-7, 3) gives
// "-007". A number longer than the width is kept whole, so PadNumber(12345, 4) gives "12345".
std::string PadNumber(long long n, int width) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
    return n < 0 ? "-" + digits : digits;
}

std::string UtcStampText(std::time_t t) {
    std::tm tm {};
    if (!::gmtime_r(&t, &tm)) throw FtpServerException("Invalid argument to date encode");
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions: a tm_mon of 0 becomes
    // "01". The milliseconds are always ".000" because only whole seconds are used.
    return PadNumber(tm.tm_year + 1900, 4) + PadNumber(tm.tm_mon + 1, 2) + PadNumber(tm.tm_mday, 2) +
           PadNumber(tm.tm_hour, 2) + PadNumber(tm.tm_min, 2) + PadNumber(tm.tm_sec, 2) + ".000";
}

std::string FileTimeUtcText(const std::string& linuxPath) {
    std::string path = linuxPath;
    // A trailing separator gets "." appended, so stat reads the directory itself: "dir/" becomes
    // "dir/.".
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path += '.';
    struct stat st {};
    // An unreadable stamp fails the way a bad date conversion does.
    if (::stat(path.c_str(), &st) != 0) throw FtpServerException("Invalid argument to date encode");
    return UtcStampText(st.st_mtime);
}

LocalStamp LocalStampOf(std::time_t t) {
    std::tm tm {};
    LocalStamp s;
    // If the conversion fails, the default stamp (1970-01-01 00:00) is returned instead of
    // throwing.
    if (!::localtime_r(&t, &tm)) return s;
    s.year = tm.tm_year + 1900;
    s.month = tm.tm_mon + 1;
    s.day = tm.tm_mday;
    s.hour = tm.tm_hour;
    s.minute = tm.tm_min;
    return s;
}

int CurrentLocalYear() { return LocalStampOf(std::time(nullptr)).year; }

}  // namespace dv
