// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ftp/FtpCommandLine.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpSrvT.h"

using namespace dv;

namespace {

// Each line goes through ParseFtpCommandLine with its length, so bytes past a zero or a 0xff are
// still seen. Leading blanks and tabs are skipped, the keyword is upper-cased and the parameters
// keep their trailing spaces ("cwd  /pub " gives "/pub "). A line that starts with no letter, such
// as "?", has an empty keyword and the whole line as parameters. The 0xff cases show that
// "\xff\xff" becomes one 0xff byte, "\xff\xf4" is dropped, and a lone 0xff at the end is dropped.
TEST(FtpCommandParsing, KeywordAndParams) {
    struct Case {
        std::string line, keyword, params;
    };
    const Case cases[] = {
        {"  list\t-la", "LIST", "-la"},
        {"cwd  /pub ", "CWD", "/pub "},
        {"?", "", "?"},
        {"", "", ""},
        {"FOO bar", "FOO", "bar"},
        {"noop a b  c", "NOOP", "a b  c"},
        {"Stor2x y", "STOR2X", "y"},
        {std::string("NOOP a\xff\xff" "b"), "NOOP", std::string("a\xff" "b")},
        {std::string("NOOP a\xff\xf4" "b"), "NOOP", "ab"},
        {std::string("\xff\xf4NOOP"), "NOOP", ""},
        {std::string("NOOP x\xff"), "NOOP", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The data and size are passed, not a C string, so the 0xff bytes are read as written.
        FtpCommandLine p = ParseFtpCommandLine(c.line.data(), c.line.size());
        EXPECT_EQ(p.keyword, c.keyword);
        EXPECT_EQ(p.params, c.params);
    }
    // A long parameter is taken whole: a cut name would be another name.
    std::string longLine = "STOR " + std::string(400, 'a');
    EXPECT_EQ(ParseFtpCommandLine(longLine.data(), longLine.size()).params, std::string(400, 'a'));
}

// Feeds the chunks one after another through a buffer of `capacity` bytes.
std::vector<std::string> Split(const std::vector<std::string>& chunks, std::size_t capacity) {
    // Lines come out in the order SplitFtpLines reports them, across all chunks.
    std::vector<std::string> lines;
    std::vector<char> buf(capacity);
    std::size_t length = 0;
    for (const auto& chunk : chunks) {
        std::size_t pos = 0;
        while (pos < chunk.size()) {
            // One byte is always kept free for the terminating zero, so at most capacity - 1 bytes
            // are ever held.
            std::size_t n = std::min(chunk.size() - pos, capacity - length - 1);
            std::memcpy(buf.data() + length, chunk.data() + pos, n);
            pos += n;
            length += n;
            buf[length] = 0;
            // SplitFtpLines calls back once per complete line and returns how many bytes of an
            // unfinished line remain; those stay at the front of buf for the next chunk.
            length = SplitFtpLines(buf.data(), length, capacity, [&](const char* l, std::size_t len) {
                // Each reported line must be zero-terminated right after its last byte.
                EXPECT_EQ(l[len], 0);
                lines.emplace_back(l, len);
            });
        }
    }
    return lines;
}

TEST(FtpLineSplitting, LinesInOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Split({"USER a\r\nPASS b\r\n"}, 2048), (V {"USER a", "PASS b"}));
    EXPECT_EQ(Split({"USER a\n", "PA", "SS b\r", "\n"}, 2048), (V {"USER a", "PASS b"}));
    // A line that is only "\r\n" comes out as "\r", while "PASS b\r\n" loses its CR; a bare "\n"
    // gives an empty line.
    EXPECT_EQ(Split({"\r\n\n"}, 2048), (V {"\r", ""}));
    // 2047 bytes without a line feed fill the buffer: OVER, the bytes are lost.
    EXPECT_EQ(Split({std::string(2047, 'a'), "NOOP\r\n"}, 2048), (V {"OVER", "NOOP"}));
    // 2046 bytes plus the line feed make 2047, which still fits below the 2048 capacity, so the
    // line survives whole.
    EXPECT_EQ(Split({std::string(2046, 'a') + "\n"}, 2048), (V {std::string(2046, 'a')}));
}

// Within the current year a line shows hour and minute; in another year it shows the year instead.
// The directory prints size 0 whatever its size field holds. A name starting with a dot gives an
// empty string and so is left out, but ".." is still printed. "*.*" also matches a name with no
// dot.
TEST(FtpListingFormat, DetailedLines) {
    int year = CurrentLocalYear();
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    // tm_isdst = -1 lets mktime decide on daylight saving, so the local 14:07 is what gets
    // formatted back.
    tm.tm_isdst = -1;
    ListingEntry file {"report.txt", false, false, false, 1234, std::mktime(&tm)};
    EXPECT_EQ(FormatListingLine(file, year),
              "-rw-rw-rw-   1 ftp      ftp         1234 Mar 05 14:07 report.txt\r\n");
    std::tm old {};
    old.tm_year = 2019 - 1900;
    old.tm_mon = 11;
    old.tm_mday = 31;
    old.tm_hour = 12;
    old.tm_isdst = -1;
    ListingEntry dir {"old", true, false, true, 4096, std::mktime(&old)};
    EXPECT_EQ(FormatListingLine(dir, year), "drw-rw-rw-   1 ftp      ftp            0 Dec 31  2019 old\r\n");
    ListingEntry ro {"run.sh", false, true, true, 5, std::mktime(&old)};
    EXPECT_EQ(FormatListingLine(ro, year).substr(0, 10), "-r-xr-xr-x");
    EXPECT_EQ(FormatListingLine({".hidden", false, false, false, 1, 0}, year), "");
    EXPECT_NE(FormatListingLine({"..", true, false, false, 1, 0}, year), "");
    EXPECT_TRUE(MatchesPattern("*.*", "noext"));
    EXPECT_TRUE(MatchesPattern("*.txt", "a.txt"));
    EXPECT_FALSE(MatchesPattern("*.txt", "a.bin"));
}

TEST(FtpTimeHelpers, UtcStampHasFourteenDigits) {
    // 5 March 2024 14:07:02 UTC.
    EXPECT_EQ(UtcStampText(1709647622), "20240305140702.000");
    EXPECT_EQ(PadNumber(7, 3), "007");
    // PadNumber pads with zeros to the width but never cuts a longer number.
    EXPECT_EQ(PadNumber(1234, 2), "1234");
}

}  // namespace
