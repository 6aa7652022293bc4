// SPDX-License-Identifier: GPL-3.0-or-later
// The on-disk form of records, byte for byte, and the reader's handling of
// damaged data.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "StorageFiles.h"
#include "storage/RecordCodec.h"

using dv::AppendEncodedRecord;
using dv::RecordReader;

namespace {

std::string Encode(const std::string& record) {
    std::string out;
    AppendEncodedRecord(out, record);
    return out;
}

}  // namespace

// Expected forms worked out by hand from the scrambling rule.
TEST(RecordCodec, EncodesByteForByte) {
    struct Case { std::string record, encoded; };
    const std::vector<Case> cases = {
        {"", "!"},
        {"\x04", "5F!"},
        {"Key=\x03", "162204.E16!"},
        {"[My Entry]", "06/A044D-4-3>B=B<0)A!"},
        // Hexadecimal F lowered by 0 stays "F" (70).
        {"\xa0", "FB!"},
        // 17 bytes: the lowering runs 0..14 and starts again at 0; the digit 0
        // lowered by 14 is '"' (34). A "!" in the text is scrambled like any byte.
        {"abcdefghijklmn3!x", "382F1201/4-B,E+D*0)7:A998C73\"A1AB3!"},
        {"Username=john doe", "0C1C10/3.D.6,0+E)4)7:E'58D)16BD4CC!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(Encode(c.record), c.encoded);
        RecordReader reader(c.encoded, true);
        ASSERT_TRUE(reader.Next());
        EXPECT_EQ(reader.Text(), c.record);
        EXPECT_TRUE(reader.Canonical());
        EXPECT_EQ(reader.Raw(), c.encoded);
        EXPECT_FALSE(reader.Next());
    }
}

TEST(RecordCodec, ScrambledTextNeverHoldsTheRecordEnd) {
    // Every byte value at every place of the lowering and offset cycles.
    std::string record;
    for (int round = 0; round < 8; ++round)
        for (int c = 0; c < 256; ++c) record.push_back(static_cast<char>(c));
    const std::string encoded = Encode(record);
    EXPECT_EQ(encoded.find('!'), encoded.size() - 1);
    RecordReader reader(encoded, true);
    ASSERT_TRUE(reader.Next());
    EXPECT_EQ(reader.Text(), record);
    EXPECT_FALSE(reader.Next());
}

TEST(RecordCodec, ReadsDamagedEncodedData) {
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"only a record end", "!", {""}},
        // "ZZ" is no hexadecimal number: value 0, so the byte is (0 xor 0x5A) - 1.
        {"non-hex pair", "ZZ!", {"Y"}},
        {"non-hex second digit", "0Z!" + Encode("K=V"), {"Y", "K=V"}},
        // Lower-case digits are hexadecimal too.
        {"lower-case digits", "5f!", {"\x04"}},
        {"last record without its end", Encode("[S]") + Encode("K=V").substr(0, 6), {"[S]", "K=V"}},
        // A lone first digit at the end: the pair is incomplete and reads as 0.
        {"odd tail", "5", {"Y"}},
        // A "!" where the second digit belongs is taken as that digit.
        {"record end in second place", "5!5F!", {"Y2"}},
        {"plain text read as encoded", "[S]\r\nK=V\r\n", {"YWUSQ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeRecords(c.data, true), c.records);
    }
    // The damaged forms are not copied as they are.
    for (const std::string data : {"ZZ!", "5f!", "5", "5F"}) {
        RecordReader reader(data, true);
        ASSERT_TRUE(reader.Next());
        EXPECT_FALSE(reader.Canonical()) << data;
    }
}

// The reading rule followed literally, one byte at a time: the reference for
// damaged data anywhere in a long file (where the reader works in blocks).
std::vector<std::string> ReadLiterally(const std::string& data, std::vector<bool>& clean) {
    auto hex = [](int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::string> records;
    clean.clear();
    std::size_t i = 0;
    while (i < data.size()) {
        std::string r;
        unsigned a = 0, b = 1;
        bool ended = false;
        while (i < data.size()) {
            const int x = static_cast<unsigned char>(data[i++]);
            if (x == '!') {
                ended = true;
                break;
            }
            const int y = i < data.size() ? static_cast<unsigned char>(data[i]) : -1;
            ++i;
            const int hi = hex((x + static_cast<int>(a)) % 256), lo = y < 0 ? -1 : hex(y);
            const int value = hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
            r.push_back(static_cast<char>(((value ^ 0x5A) - static_cast<int>(b)) & 255));
            a = a < 14 ? a + 1 : 0;
            b += 2;
        }
        std::string again;
        AppendEncodedRecord(again, r);
        clean.push_back(ended && data.compare(i - again.size(), again.size(), again) == 0);
        records.push_back(r);
    }
    return records;
}

TEST(RecordCodec, DamageAnywhereReadsAsTheRuleSays) {
    std::mt19937 random(7);
    const std::string alphabet = "0123456789ABCDEFabcdef!!Zz\x00\xff \"";
    for (int round = 0; round < 300; ++round) {
        // Whole records with a few bytes spoiled, so damage lands at every
        // place of a record.
        std::string data;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int r = 0; r < count; ++r) {
            std::string text(random() % 70, '\0');
            for (auto& c : text) c = static_cast<char>(random() % 256);
            AppendEncodedRecord(data, text);
        }
        const int spoil = static_cast<int>(random() % 4);
        for (int k = 0; k < spoil && !data.empty(); ++k)
            data[random() % data.size()] = alphabet[random() % alphabet.size()];
        if (random() % 4 == 0 && !data.empty()) data.resize(random() % data.size());

        std::vector<bool> clean;
        const auto expected = ReadLiterally(data, clean);
        RecordReader reader(data, true);
        for (std::size_t r = 0; r < expected.size(); ++r) {
            ASSERT_TRUE(reader.Next());
            ASSERT_EQ(reader.Text(), expected[r]) << "round " << round << " record " << r;
            ASSERT_EQ(reader.Canonical(), clean[r]) << "round " << round << " record " << r;
            ASSERT_EQ(reader.HasListStart(), expected[r].find('\x03') != std::string::npos);
        }
        ASSERT_FALSE(reader.Next());

        // The same answers without decoding first.
        RecordReader quick(data, true);
        for (std::size_t r = 0; r < expected.size(); ++r) {
            ASSERT_TRUE(quick.Next());
            ASSERT_EQ(quick.HasListStart(), expected[r].find('\x03') != std::string::npos)
                << "round " << round << " record " << r;
            const auto nonBlank = std::find_if(expected[r].begin(), expected[r].end(),
                                               [](char c) { return static_cast<unsigned char>(c) > ' '; });
            ASSERT_EQ(quick.FirstNonBlank(),
                      nonBlank == expected[r].end() ? -1 : static_cast<unsigned char>(*nonBlank));
            ASSERT_EQ(quick.Text(), expected[r]);
        }
        ASSERT_FALSE(quick.Next());

        RecordReader skim(data, true);
        RecordReader whole(data, true);
        for (std::size_t r = 0; r < expected.size(); ++r) {
            int firstNonBlank = 0;
            bool listStart = false;
            ASSERT_TRUE(skim.Skim(firstNonBlank, listStart));
            ASSERT_TRUE(whole.Next());
            ASSERT_EQ(skim.Raw(), whole.Raw()) << "round " << round << " record " << r;
            ASSERT_EQ(listStart, expected[r].find('\x03') != std::string::npos)
                << "round " << round << " record " << r;
            const auto nonBlank = std::find_if(expected[r].begin(), expected[r].end(),
                                               [](char c) { return static_cast<unsigned char>(c) > ' '; });
            ASSERT_EQ(firstNonBlank, nonBlank == expected[r].end() ? -1 : static_cast<unsigned char>(*nonBlank));
            ASSERT_EQ(skim.Text(), expected[r]);
        }
        int firstNonBlank = 0;
        bool listStart = false;
        ASSERT_FALSE(skim.Skim(firstNonBlank, listStart));
    }
}

TEST(RecordCodec, ListStartFoundWithoutDecoding) {
    // The character 3 at every place of a long record, in every spelling of
    // its digits, and pairs that are no number where they read as 3.
    for (std::size_t place : {0u, 7u, 8u, 15u, 43u, 100u, 171u, 1919u, 1920u, 1935u}) {
        std::string text(place + 20, 'a');
        text[place] = '\x03';
        std::string data;
        AppendEncodedRecord(data, text);
        std::string lower = data;
        for (auto& c : lower) if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
        for (const std::string& d : {data, lower, data + data}) {
            RecordReader r(d, true);
            ASSERT_TRUE(r.Next());
            EXPECT_TRUE(r.HasListStart()) << place;
            RecordReader skim(d, true);
            int first = 0;
            bool mark = false;
            ASSERT_TRUE(skim.Skim(first, mark));
            EXPECT_TRUE(mark) << place;
            EXPECT_EQ(first, 'a');
        }
        text[place] = 'b';
        std::string none;
        AppendEncodedRecord(none, text);
        RecordReader r(none, true);
        ASSERT_TRUE(r.Next());
        EXPECT_FALSE(r.HasListStart()) << place;
        // The next record's 3 is no concern of this one.
        const std::string both = none + data;
        RecordReader skim(both, true);
        int first = 0;
        bool mark = true;
        ASSERT_TRUE(skim.Skim(first, mark));
        EXPECT_FALSE(mark) << place;
        ASSERT_TRUE(skim.Skim(first, mark));
        EXPECT_TRUE(mark) << place;
    }
    // At place 43 the scrambled value of 3 is 0, so a pair that is no number
    // reads as 3 there.
    std::string text(60, 'a');
    std::string data;
    AppendEncodedRecord(data, text);
    data[2 * 43] = 'Z';
    RecordReader r(data, true);
    ASSERT_TRUE(r.Next());
    EXPECT_TRUE(r.HasListStart());
    EXPECT_EQ(r.Text()[43], '\x03');
    const std::string twice = data + data;
    RecordReader skim(twice, true);
    int first = 0;
    bool mark = false;
    ASSERT_TRUE(skim.Skim(first, mark));
    EXPECT_TRUE(mark);
}

TEST(RecordCodec, ReadsPlainLines) {
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"CR LF lines", "[S]\r\nK=V\r\n", {"[S]", "K=V"}},
        {"LF lines and an unterminated last line", "a\nb\r\nc", {"a", "b", "c"}},
        {"empty lines", "\r\n\r\n", {"", ""}},
        {"a CR inside a line", "a\rb\r\n", {"a\rb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeRecords(c.data, false), c.records);
    }
    EXPECT_EQ(EncodeRecords({"[S]", "K=V"}, false), "[S]\r\nK=V\r\n");
}

TEST(RecordCodec, OneHugeRecord) {
    // 8 MB of digits without a record end: one record of 4 MB.
    const std::string data(8u << 20, '7');
    RecordReader reader(data, true);
    ASSERT_TRUE(reader.Next());
    EXPECT_EQ(reader.Text().size(), 4u << 20);
    EXPECT_FALSE(reader.Next());
}
