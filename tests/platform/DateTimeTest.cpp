// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/Convert.h"

using namespace dv;

// Day 0 is 30 December 1899, so 1 January 1970 is 25569. Monday is 1 and Saturday is 6, and 2100
// correctly has no 29 February.
TEST(DateTime, KnownDatesEncodeAndDecode) {
    struct Case {
        int y, m, d;
        double value;
        int dow;
    } cases[] = {
        {1899, 12, 30, 0, 6}, {1900, 1, 1, 2, 1}, {2000, 2, 29, 36585, 2},
        {2026, 12, 12, 46368, 6}, {1970, 1, 1, 25569, 4}, {2100, 3, 1, 73110, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value);
        DateTimeFields f = DecodeDateTime(c.value);
        EXPECT_EQ(f.year, c.y);
        EXPECT_EQ(f.month, c.m);
        EXPECT_EQ(f.day, c.d);
        EXPECT_EQ(f.dayOfWeek, c.dow);
    }
}

TEST(DateTime, TimeOfDayRoundTripsToTheMillisecond) {
    // The fields are year, month, dayOfWeek, day, hour, minute, second, millisecond. Encoding
    // ignores dayOfWeek, so it is set only before the comparison.
    DateTimeFields f{2024, 7, 0, 15, 23, 59, 58, 999};
    DateTimeFields back = DecodeDateTime(EncodeDateTime(f));
    f.dayOfWeek = 1;  // 15 July 2024 was a Monday
    EXPECT_EQ(back, f);
    EXPECT_DOUBLE_EQ(EncodeTime(1, 0, 0, 0), 1.0 / 24);
}

TEST(DateTime, ValueJustBelowMidnightRoundsIntoTheNextDay) {
    // The fraction is about 9 microseconds short of midnight. Decoding rounds to the millisecond,
    // which carries over into the next day, month and year.
    DateTimeFields f = DecodeDateTime(EncodeDate(2023, 12, 31) + 0.9999999999);
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.month, 1);
    EXPECT_EQ(f.day, 1);
    EXPECT_EQ(f.hour, 0);
}

TEST(DateTime, InvalidFieldsAreRefused) {
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2023, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
}

// The clock is read twice, so up to 5 seconds (5/86400 of a day) may pass between the two
// readings.
TEST(DateTime, NowMatchesTheLocalClock) {
    DateTimeFields f = NowFields();
    double now = Now();
    DateTimeFields g = DecodeDateTime(now);
    EXPECT_EQ(f.year, g.year);
    EXPECT_EQ(f.dayOfWeek, DayOfWeek(EncodeDate(f.year, f.month, f.day)));
    EXPECT_LT(std::fabs(now - EncodeDateTime(f)), 5.0 / 86400);
}

TEST(DateTime, UnixTimeRoundTripsThroughLocalTime) {
    long long t = 1700000000;
    EXPECT_EQ(ToUnixTimeLocal(FromUnixTimeLocal(t)), t);
    // Unix time 0 in UTC is the 1970 value from the table above.
    EXPECT_DOUBLE_EQ(FromUnixTimeUtc(0), 25569.0);
}
