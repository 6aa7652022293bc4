// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Date-time values: days since 30 December 1899 as a double, the time of day
// as its fraction. Durations are kept in days as well.

#include <string>

namespace dv {

using TDateTime = double;

inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr double kOneSecond = 1.0 / 86400.0;
inline constexpr double kOneMinute = 1.0 / 1440.0;

// Local calendar fields; dayOfWeek 0 is Sunday, month and day count from 1.
struct DateTimeFields {
    int year = 1899;
    int month = 12;
    int dayOfWeek = 6;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    bool operator==(const DateTimeFields&) const = default;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Throws EConvertError for fields out of range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
TDateTime EncodeDateTime(const DateTimeFields& f);   // dayOfWeek is ignored
DateTimeFields DecodeDateTime(TDateTime value);      // fills dayOfWeek
int DayOfWeek(TDateTime value);                      // 0 = Sunday

// The local clock.
DateTimeFields NowFields();
TDateTime Now();
// Seconds since the Unix epoch <-> local date-time value.
TDateTime FromUnixTimeLocal(long long unixSeconds, int millisecond = 0);
long long ToUnixTimeLocal(TDateTime value);
TDateTime FromUnixTimeUtc(long long unixSeconds);

}  // namespace dv
