// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "net/WSockBuf.h"

TEST(TBuffer, AppendsWhatFitsAndReportsTheCount) {
    TBuffer b(10);
    EXPECT_EQ(b.Append("abcdef", 6), 6);
    EXPECT_EQ(b.Append("ghijkl", 6), 4);   // only 4 bytes of room left
    EXPECT_EQ(b.Append("x", 1), 0);        // full
    int len = 0;
    const char* p = b.PeekUnread(len);
    ASSERT_EQ(len, 10);
    EXPECT_EQ(std::string(p, 10), "abcdefghij");
}

TEST(TBuffer, PartialConsumeKeepsTheRestInFrontAndEmptiedBlockRestarts) {
    TBuffer b(8);
    b.Append("12345678", 8);
    EXPECT_EQ(b.Consume(3), 3);
    int len = 0;
    const char* p = b.PeekUnread(len);
    EXPECT_EQ(std::string(p, static_cast<std::size_t>(len)), "45678");
    EXPECT_EQ(b.Append("9", 1), 0);   // data is only appended at WritePos
    EXPECT_EQ(b.Consume(100), 5);     // never more than is unread
    EXPECT_EQ(b.ReadPos(), 0);
    EXPECT_EQ(b.WritePos(), 0);
    EXPECT_EQ(b.PeekUnread(len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(b.Append("abcdefgh", 8), 8);   // the whole block is usable again
}

TEST(TBuffer, CapacityRules) {
    struct Case {
        int asked;
        int expected;
    } cases[] = {{0, 1514}, {-5, 1514}, {1460, 1460}, {1, 1}};
    for (const auto& c : cases) {
        TBuffer b(c.asked);
        EXPECT_EQ(b.Capacity(), c.expected) << c.asked;
    }
    TBuffer b(4);
    b.Append("abcd", 4);
    b.Consume(1);
    b.SetCapacity(16);   // holding data: the bytes are kept
    EXPECT_EQ(b.Capacity(), 16);
    int len = 0;
    const char* p = b.PeekUnread(len);
    EXPECT_EQ(std::string(p, static_cast<std::size_t>(len)), "bcd");
    EXPECT_EQ(b.Append("efgh", 4), 4);
    EXPECT_THROW(b.SetCapacity(3), std::invalid_argument);   // below the data held
    EXPECT_EQ(b.Capacity(), 16);
}
