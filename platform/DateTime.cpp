// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

#include "platform/Convert.h"

namespace dv {

namespace {
// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls last in each year; January and February
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years, 146097 days; subtracting 399 first makes the division round negative
    // years down instead of towards zero.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year; the (153 * month + 2) / 5 term gives the days before the month,
    // months counted from March as 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
    // - 719468 is 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& year, int& month, int& day) {
    // The inverse of DaysFromCivil: z is split into era, year of era and day of year; months
    // counted from March (mp 0 to 11) map back to 3..12 and 1..2, and January or February add one
    // to the year.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// Days from 30 December 1899 to 1970-01-01: the offset between DaysFromCivil's day numbers and
// date-time values, so EncodeDate(1970, 1, 1) is 25569.0.
constexpr long long kUnixEpochDays = 25569;  // 1970-01-01 as a date-time value
}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

TDateTime EncodeDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        throw EConvertError("Invalid argument to date encode");
    return static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDays);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        throw EConvertError("Invalid argument to time encode");
    // Counted in milliseconds and divided by a day's worth: 12:00:00.000 gives 43200000 / 86400000
    // = 0.5.
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / 86400000.0;
}

TDateTime EncodeDateTime(const DateTimeFields& f) {
    return EncodeDate(f.year, f.month, f.day) + EncodeTime(f.hour, f.minute, f.second, f.millisecond);
}

DateTimeFields DecodeDateTime(TDateTime value) {
    // The integral part is the day, the fraction (taken as positive) the time.
    double dayPart = std::trunc(value);
    // The fraction is rounded to whole milliseconds and, for negative values, still counts forward
    // from midnight, so -1.25 decodes as day -1 (1899-12-29) at 06:00.
    long long ms = std::llround(std::fabs(value - dayPart) * 86400000.0);
    long long days = static_cast<long long>(dayPart);
    // Rounding can reach a full day, as for 0.9999999999; the time then becomes 00:00 and the day
    // moves one further from zero.
    if (ms >= 86400000) {
        ms -= 86400000;
        days += value < 0 ? -1 : 1;
    }
    DateTimeFields f;
    CivilFromDays(days - kUnixEpochDays, f.year, f.month, f.day);
    // Day 0, 30 December 1899, gives 6 (Saturday); the second modulo keeps negative day numbers in
    // 0..6.
    f.dayOfWeek = static_cast<int>(((days + 6) % 7 + 7) % 7);
    f.hour = static_cast<int>(ms / 3600000);
    f.minute = static_cast<int>(ms / 60000 % 60);
    f.second = static_cast<int>(ms / 1000 % 60);
    f.millisecond = static_cast<int>(ms % 1000);
    return f;
}

int DayOfWeek(TDateTime value) { return DecodeDateTime(value).dayOfWeek; }

DateTimeFields NowFields() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    DateTimeFields f;
    f.year = local.tm_year + 1900;
    f.month = local.tm_mon + 1;
    f.dayOfWeek = local.tm_wday;
    f.day = local.tm_mday;
    f.hour = local.tm_hour;
    f.minute = local.tm_min;
    // tm_sec can be 60 during a leap second; it is clamped to 59, which EncodeTime accepts.
    f.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // leap second
    f.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return f;
}

TDateTime Now() { return EncodeDateTime(NowFields()); }

TDateTime FromUnixTimeLocal(long long unixSeconds, int millisecond) {
    tm local{};
    time_t secs = static_cast<time_t>(unixSeconds);
    localtime_r(&secs, &local);
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, millisecond);
}

long long ToUnixTimeLocal(TDateTime value) {
    DateTimeFields f = DecodeDateTime(value);
    tm local{};
    local.tm_year = f.year - 1900;
    local.tm_mon = f.month - 1;
    local.tm_mday = f.day;
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = f.second;
    // -1 lets mktime decide whether daylight saving time applies; milliseconds are dropped.
    local.tm_isdst = -1;
    return static_cast<long long>(mktime(&local));
}

TDateTime FromUnixTimeUtc(long long unixSeconds) {
    // No time zone is applied: 86400 seconds give 25570.0, 1970-01-02 00:00.
    return static_cast<double>(unixSeconds) / 86400.0 + static_cast<double>(kUnixEpochDays);
}

}  // namespace dv
