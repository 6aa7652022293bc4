// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers to build and inspect data files record by record.

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "storage/RecordCodec.h"

// A file that cannot be opened gives an empty string, since the stream yields no characters.
inline std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file and writes the bytes unchanged, in binary mode so no newline
// translation happens.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Frames each record with the codec's encoded or plain appender, in the same framing TDStorage is
// opened with.
inline std::string EncodeRecords(const std::vector<std::string>& records, bool encoded) {
    std::string out;
    for (const auto& r : records) {
        if (encoded) dv::AppendEncodedRecord(out, r);
        else dv::AppendPlainRecord(out, r);
    }
    return out;
}

// Collects each record's text until Next reports that no records remain.
inline std::vector<std::string> DecodeRecords(const std::string& bytes, bool encoded) {
    std::vector<std::string> records;
    dv::RecordReader reader(bytes, encoded);
    while (reader.Next()) records.emplace_back(reader.Text());
    return records;
}

inline void WriteRecords(const std::string& path, const std::vector<std::string>& records, bool encoded) {
    WriteBytes(path, EncodeRecords(records, encoded));
}

inline std::vector<std::string> ReadRecords(const std::string& path, bool encoded) {
    return DecodeRecords(FileBytes(path), encoded);
}

// "\x03" and "\x04" in fixtures.
inline const std::string kL = "\x03";
// Ends a list that a key written as name=kL opened. Fixtures build lists as "L=" + kL, then the
// items, then kE.
inline const std::string kE = "\x04";
