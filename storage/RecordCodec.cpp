#include "storage/RecordCodec.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dv {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::uint8_t kListStartByte = 3;
constexpr std::uint8_t kListEndByte = 4;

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

// The lowering a and offset b of every place in a record. Together they
// repeat every 1920 places (15 x 128); the tables run 16 further so a block
// of 16 places can start anywhere in the cycle.
constexpr std::size_t kCycle = 1920;
constexpr std::size_t kBlock = 16;
struct PlaceTables {
    std::array<std::uint8_t, kCycle + kBlock> a{};
    std::array<std::uint8_t, kCycle + kBlock> b{};
};
constexpr PlaceTables MakePlaceTables() {
    PlaceTables t;
    for (std::size_t i = 0; i < kCycle + kBlock; ++i) {
        t.a[i] = static_cast<std::uint8_t>(i % 15);
        t.b[i] = static_cast<std::uint8_t>(1 + 2 * i);
    }
    return t;
}
constexpr PlaceTables kPlaces = MakePlaceTables();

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
    decoded_ = false;

    if (!encoded_) {
        const void* lf = std::memchr(base + start, '\n', size - start);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
        terminated_ = lf != nullptr;
        pos_ = terminated_ ? end + 1 : size;
        raw_ = data_.substr(start, pos_ - start);
        bodyLen_ = end - start;
        return true;
    }

    // A "!" ends the record only where the first digit of a pair is expected;
    // one in the second place is taken as a digit.
    std::size_t scan = start;
    std::size_t end = size;
    terminated_ = false;
    while (scan < size) {
        const void* hit = std::memchr(base + scan, kRecordEnd, size - scan);
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        if (((at - start) & 1) == 0) {
            end = at;
            terminated_ = true;
            break;
        }
        scan = at + 1;
    }
    bodyLen_ = end - start;
    pos_ = terminated_ ? end + 1 : size;
    raw_ = data_.substr(start, pos_ - start);
    return true;
}

bool RecordReader::IsListEnd() {
    if (decoded_) return text_.size() == 1 && static_cast<std::uint8_t>(text_[0]) == kListEndByte;
    if (encoded_) {
        if (bodyLen_ != 2) return false;
    } else if (bodyLen_ != 1 && bodyLen_ != 2) {
        return false;
    }
    const std::string_view t = Text();
    return t.size() == 1 && static_cast<std::uint8_t>(t[0]) == kListEndByte;
}

void RecordReader::Decode() {
    decoded_ = true;
    if (!encoded_) {
        std::size_t len = bodyLen_;
        const bool crlf = terminated_ && len > 0 && raw_[len - 1] == '\r';
        if (crlf) --len;
        text_ = raw_.substr(0, len);
        canonical_ = crlf;
        hasListStart_ = std::memchr(text_.data(), kListStartByte, len) != nullptr;
        return;
    }
    DecodePairs(raw_.data(), bodyLen_ / 2, (bodyLen_ & 1) != 0);
    canonical_ = canonical_ && terminated_;
}

void RecordReader::DecodePairs(const char* p, std::size_t pairs, bool oddTail) {
    const std::size_t n = pairs + (oddTail ? 1 : 0);
    if (buffer_.size() < n + kBlock) buffer_.resize(n + kBlock < 256 ? 256 : n + kBlock);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(p);
    // Bytes readable from p: blocks may read past the record, not past the data.
    const std::size_t readable = static_cast<std::size_t>(data_.data() + data_.size() - p);
    std::size_t i = 0;
    std::uint8_t flags = 0;
    bool listStart = false;

#if defined(__SSE2__)
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i bad = zero;
    __m128i three = zero;
    // Decodes 16 places from i, their digits at in + 2i.
    auto block = [&](std::size_t at, std::size_t count) {
        const std::size_t place = at % kCycle;
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * at));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * at + 16));
        __m128i x = _mm_packus_epi16(_mm_and_si128(v0, lowBytes), _mm_and_si128(v1, lowBytes));
        const __m128i y = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
        x = _mm_add_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPlaces.a.data() + place)));
        // Digit values; letters a-f and A-F alike, lower case flagged.
        auto digit = [&](__m128i c, __m128i& valid, __m128i& lower) {
            const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
            const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
            const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
            const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
            valid = _mm_or_si128(isDigit, isLetter);
            lower = _mm_and_si128(isLetter, _mm_cmpeq_epi8(_mm_and_si128(c, _mm_set1_epi8(0x20)),
                                                           _mm_set1_epi8(0x20)));
            return _mm_or_si128(_mm_and_si128(isDigit, d),
                                _mm_and_si128(isLetter, _mm_add_epi8(l, _mm_set1_epi8(10))));
        };
        __m128i validHi, lowerHi, validLo, lowerLo;
        const __m128i hi = digit(x, validHi, lowerHi);
        const __m128i lo = digit(y, validLo, lowerLo);
        const __m128i valid = _mm_and_si128(validHi, validLo);
        // A pair that is not hexadecimal counts as 0.
        const __m128i value = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(hi, 4), lo), valid);
        const __m128i text = _mm_sub_epi8(_mm_xor_si128(value, _mm_set1_epi8(static_cast<char>(kScrambleKey))),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPlaces.b.data() + place)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), text);
        // Only the places of this record count.
        static const std::array<std::uint8_t, 32> kInRecord = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const __m128i mine = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInRecord.data() + kBlock - count));
        const __m128i odd = _mm_or_si128(_mm_andnot_si128(valid, _mm_set1_epi8(-1)), _mm_or_si128(lowerHi, lowerLo));
        bad = _mm_or_si128(bad, _mm_and_si128(odd, mine));
        three = _mm_or_si128(three, _mm_and_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8(kListStartByte)), mine));
    };
    while (i < pairs && 2 * i + 2 * kBlock <= readable) {
        const std::size_t count = pairs - i < kBlock ? pairs - i : kBlock;
        block(i, count);
        i += count;
    }
    if (_mm_movemask_epi8(bad) != 0) flags |= 0x80;
    if (_mm_movemask_epi8(three) != 0) listStart = true;
#endif

    // The rest (near the end of the data) place by place.
    unsigned a = static_cast<unsigned>(i % 15);
    std::uint8_t b = static_cast<std::uint8_t>(1 + 2 * i);
    for (; i < pairs; ++i) {
        const std::uint8_t hi = kHex[static_cast<std::uint8_t>(in[2 * i] + a)];
        const std::uint8_t lo = kHex[in[2 * i + 1]];
        const std::uint8_t f = hi | lo;
        flags |= f;
        const std::uint8_t keep = static_cast<std::uint8_t>(((f >> 7) & 1) - 1);
        const std::uint8_t v = static_cast<std::uint8_t>((((hi & 15) << 4) | (lo & 15)) & keep);
        out[i] = static_cast<std::uint8_t>((v ^ kScrambleKey) - b);
        listStart |= out[i] == kListStartByte;
        a = a < 14 ? a + 1 : 0;
        b = static_cast<std::uint8_t>(b + 2);
    }
    if (oddTail) {
        // The data ends after a first digit: the pair is incomplete, so 0.
        out[pairs] = static_cast<std::uint8_t>(kScrambleKey - b);
        listStart |= out[pairs] == kListStartByte;
        flags |= 0x80;
    }
    canonical_ = (flags & 0xF0) == 0;
    hasListStart_ = listStart;
    text_ = std::string_view(buffer_.data(), n);
}

}  // namespace dv
