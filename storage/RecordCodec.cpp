#include "storage/RecordCodec.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace dv {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Hexadecimal digit value; lower-case digits carry 0x10 (valid, but not what
// the writer produces), anything else 0x80.
constexpr std::array<std::uint8_t, 256> MakeHexTable() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') t[c] = static_cast<std::uint8_t>(c - '0');
        else if (c >= 'A' && c <= 'F') t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') t[c] = static_cast<std::uint8_t>(0x10 | (c - 'a' + 10));
        else t[c] = 0x80;
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> kHex = MakeHexTable();

}  // namespace

void AppendEncodedRecord(std::string& out, std::string_view record) {
    const std::size_t start = out.size();
    out.resize(start + record.size() * 2 + 1);
    char* w = out.data() + start;
    unsigned a = 0;
    std::uint8_t b = 1;
    for (unsigned char c : record) {
        const std::uint8_t v = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c + b) ^ kScrambleKey);
        w[0] = static_cast<char>(kUpperHex[v >> 4] - a);
        w[1] = kUpperHex[v & 15];
        w += 2;
        a = a < 14 ? a + 1 : 0;
        b = static_cast<std::uint8_t>(b + 2);
    }
    *w = kRecordEnd;
}

void AppendPlainRecord(std::string& out, std::string_view record) {
    out.append(record);
    out.append("\r\n", 2);
}

bool RecordReader::Next() {
    const std::size_t size = data_.size();
    if (pos_ >= size) return false;
    const char* base = data_.data();
    const std::size_t start = pos_;

    if (!encoded_) {
        const void* lf = std::memchr(base + start, '\n', size - start);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
        std::size_t textEnd = end;
        bool crlf = false;
        if (lf && end > start && base[end - 1] == '\r') {
            --textEnd;
            crlf = true;
        }
        pos_ = lf ? end + 1 : size;
        raw_ = data_.substr(start, pos_ - start);
        text_ = data_.substr(start, textEnd - start);
        canonical_ = crlf;
        return true;
    }

    // A "!" ends the record only where the first digit of a pair is expected;
    // one in the second place is taken as a digit.
    std::size_t scan = start;
    std::size_t end = size;
    bool terminated = false;
    while (scan < size) {
        const void* hit = std::memchr(base + scan, kRecordEnd, size - scan);
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        if (((at - start) & 1) == 0) {
            end = at;
            terminated = true;
            break;
        }
        scan = at + 1;
    }
    const std::size_t len = end - start;
    DecodePairs(base + start, len / 2, (len & 1) != 0);
    pos_ = terminated ? end + 1 : size;
    raw_ = data_.substr(start, pos_ - start);
    canonical_ = canonical_ && terminated;
    return true;
}

void RecordReader::DecodePairs(const char* p, std::size_t pairs, bool oddTail) {
    const std::size_t n = pairs + (oddTail ? 1 : 0);
    if (decoded_.size() < n) decoded_.resize(n < 64 ? 64 : n);
    auto* out = reinterpret_cast<std::uint8_t*>(decoded_.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(p);
    unsigned a = 0;
    std::uint8_t b = 1;
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint8_t hi = kHex[static_cast<std::uint8_t>(in[0] + a)];
        const std::uint8_t lo = kHex[in[1]];
        const std::uint8_t f = hi | lo;
        flags |= f;
        // A pair that is not hexadecimal counts as 0.
        const std::uint8_t keep = static_cast<std::uint8_t>(((f >> 7) & 1) - 1);
        const std::uint8_t v = static_cast<std::uint8_t>((((hi & 15) << 4) | (lo & 15)) & keep);
        out[i] = static_cast<std::uint8_t>((v ^ kScrambleKey) - b);
        in += 2;
        a = a < 14 ? a + 1 : 0;
        b = static_cast<std::uint8_t>(b + 2);
    }
    if (oddTail) {
        // The data ends after a first digit: the pair is incomplete, so 0.
        out[pairs] = static_cast<std::uint8_t>(kScrambleKey - b);
        flags |= 0x80;
    }
    canonical_ = (flags & 0xF0) == 0;
    text_ = std::string_view(decoded_.data(), n);
}

}  // namespace dv
