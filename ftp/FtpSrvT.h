// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Date and time helpers of the FTP server: MDTM's UTC stamp and the pieces
// of a listing line.

#include <ctime>
#include <string>

namespace dv {

// n in decimal, padded with leading zeros to `width` digits.
std::string PadNumber(long long n, int width);

// "YYYYMMDDhhmmss.000": the modification time of linuxPath in UTC.
// Throws FtpServerException when the time cannot be read.
std::string FileTimeUtcText(const std::string& linuxPath);

// The same text for a given Unix time.
std::string UtcStampText(std::time_t t);

// Local calendar fields of a Unix time (year, month 1-12, day, hour, minute).
struct LocalStamp {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
};
LocalStamp LocalStampOf(std::time_t t);
int CurrentLocalYear();

}  // namespace dv
