// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Settings, FTP commands and addresses lose every byte up to the space at
// both ends, and nothing else: UTF-8 beyond ASCII and DEL stay.
TEST(Trim, BlanksAreTheSpaceAndTheControlCharactersAtEitherEnd) {
    const struct {
        std::string in, both, left;
    } cases[] = {
        {"", "", ""},
        {" \t\r\n\x01\x1f ", "", ""},
        {"  a b  ", "a b", "a b  "},
        {std::string("\0x\0", 3), "x", std::string("x\0", 2)},
        {"\x7f" "a\x7f", "\x7f" "a\x7f", "\x7f" "a\x7f"},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},   // a no-break space is text
        {"\tkey=value \r", "key=value", "key=value \r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dv::TrimBlanks(c.in), c.both) << c.in;
        EXPECT_EQ(dv::TrimBlanksView(c.in), c.both) << c.in;
        EXPECT_EQ(dv::TrimBlanksLeftView(c.in), c.left) << c.in;
    }
}

TEST(Trim, Utf16UnitsFollowTheSameRule) {
    EXPECT_EQ(dv::TrimBlanksView(std::u16string_view(u"\t 0123 \x1f")), u"0123");
    EXPECT_EQ(dv::TrimBlanksView(std::u16string_view(u"\u00a0x\u3000")), u"\u00a0x\u3000");
    EXPECT_EQ(dv::TrimBlanksView(std::u16string_view(u"  ")), u"");
}

}  // namespace
