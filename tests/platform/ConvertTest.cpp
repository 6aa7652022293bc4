// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Convert.h"

#include <gtest/gtest.h>

using namespace dv;

// StoredInt reads the text with "0" put in front, so an empty text gives 0 and "x1F" becomes
// "0x1F", which is hexadecimal 31.
TEST(Convert, StoredIntegersReadAsZeroPlusText) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"", 0}, {"12", 12}, {"007", 7}, {"2147483647", 2147483647}, {"x1F", 31}};
    for (const auto& c : cases) EXPECT_EQ(StoredInt(c.text), c.value) << c.text;
}

TEST(Convert, InvalidIntegerTextsNameThemselves) {
    // Each text fails once "0" is put in front of it: "0-5" and "01.5" are not integers,
    // "099999999999" overflows int, and a space before or after the digits is refused.
    const char* bad[] = {"abc", "-5", "1.5", "99999999999", " 1", "1 "};
    for (const char* text : bad) {
        try {
            StoredInt(text);
            FAIL() << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'0" + std::string(text) + "' is not a valid integer value");
        }
    }
    // StrToInt accepts the lowest int; the expected value is written as -2147483647 - 1 because
    // 2147483648 does not fit in int. Unlike StoredInt, it refuses an empty text.
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
    EXPECT_THROW(StrToInt("2147483648"), EConvertError);
    EXPECT_THROW(StrToInt(""), EConvertError);
}

TEST(Convert, FloatsReadWithDotSeparator) {
    EXPECT_DOUBLE_EQ(StoredFloat(""), 0.0);
    EXPECT_DOUBLE_EQ(StoredFloat(".5"), 0.5);
    EXPECT_DOUBLE_EQ(StoredFloat("1.25"), 1.25);
    EXPECT_DOUBLE_EQ(StrToFloat("1E-7"), 1e-7);
    try {
        StrToFloat("x");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'x' is not a valid floating point value");
    }
    // Only a dot separates decimals, and nan and hexadecimal floats are refused.
    EXPECT_THROW(StrToFloat("1,5"), EConvertError);
    EXPECT_THROW(StrToFloat("nan"), EConvertError);
    EXPECT_THROW(StrToFloat("0x10"), EConvertError);
}

TEST(Convert, FloatToStrUsesFifteenSignificantDigits) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0 / 24, "0.0416666666666667"}, {0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {1e20, "1E20"},
        {1.5e-7, "1.5E-7"}, {123456789012345.0, "123456789012345"}, {1.0 / 86400, "1.15740740740741E-5"},
    };
    // Values are rounded to fifteen significant digits, with trailing zeros dropped, and exponents
    // are written as "E" with no plus sign or leading zeros.
    for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text);
    // What is written reads back to within the printed precision.
    double v = 45678.123456789;
    EXPECT_NEAR(StrToFloat(FloatToStr(v)), v, 1e-9);
}
