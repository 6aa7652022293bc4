// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/RecordCodec.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dv {

namespace {

// The only digits the writer emits. A lower-case digit in a record still decodes to the same
// value, but it marks the record as not in the writer's form.
constexpr char kUpperHex[] = "0123456789ABCDEF";
// These are compared with decoded bytes. A 3 anywhere in a record's text is what the scanners
// below look for, and a record whose whole text is a single 4 ends a list.
constexpr std::uint8_t kListStartByte = 3;
constexpr std::uint8_t kListEndByte = 4;

// Hexadecimal digit value; lower-case digits carry 0x10 (valid, but not what
// the writer produces), anything else 0x80.
constexpr std::array<std::uint8_t, 256> MakeHexTable() {
    // Each of the 256 entries is set below, so any raw file byte can index the table directly
    // without a range check.
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') t[c] = static_cast<std::uint8_t>(c - '0');
        else if (c >= 'A' && c <= 'F') t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') t[c] = static_cast<std::uint8_t>(0x10 | (c - 'a' + 10));
        else t[c] = 0x80;
    }
    return t;
}
// Because invalid bytes carry 0x80 and lower-case digits 0x10, two lookups can be ORed and the
// result tested once for both conditions.
constexpr std::array<std::uint8_t, 256> kHex = MakeHexTable();

// The lowering a and offset b of every place in a record. Together they
// repeat every 1920 places (15 x 128); the tables run 16 further so a block
// of 16 places can start anywhere in the cycle.
constexpr std::size_t kCycle = 1920;
// The number of places decoded per vector round: 16 digit pairs, which is 32 file bytes.
constexpr std::size_t kBlock = 16;
struct PlaceTables {
    std::array<std::uint8_t, kCycle + kBlock> a{};
    std::array<std::uint8_t, kCycle + kBlock> b{};
};
// a[i] = i % 15 is how far the writer lowered the first digit, and b[i] = 1 + 2i (wrapping at 256)
// is what it added before scrambling. For example, place 20 gives a = 5 and b = 41. a repeats
// every 15 places and b every 128, and since the two periods share no factor the pair repeats
// every 1920.
constexpr PlaceTables MakePlaceTables() {
    PlaceTables t;
    for (std::size_t i = 0; i < kCycle + kBlock; ++i) {
        t.a[i] = static_cast<std::uint8_t>(i % 15);
        t.b[i] = static_cast<std::uint8_t>(1 + 2 * i);
    }
    return t;
}
constexpr PlaceTables kPlaces = MakePlaceTables();

// The byte a record's place p must hold for its text to be the character 3
// there, as the 16-bit little-endian value of its two digits; one table per
// upper/lower-case spelling of the digits (most spellings are the same).
// Where the scrambled value is 0 a pair that is no number reads as 3 too;
// those places are checked one by one.
constexpr std::size_t kPairBlock = 8;
struct ListStartPairs {
    std::array<std::array<std::uint16_t, kCycle + 2 * kPairBlock>, 4> spelling{};
};
constexpr char LowerDigit(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c; }
// For each place this takes the scrambled byte that decodes to 3 and stores its two digits exactly
// as they would appear in the file. The first digit is lowered by a and placed in the low half, so
// that a little-endian 16-bit load of a pair compares equal. Bit 1 of k picks the lower-case first
// digit and bit 0 the lower-case second digit.
constexpr ListStartPairs MakeListStartPairs() {
    ListStartPairs t;
    for (std::size_t i = 0; i < kCycle + 2 * kPairBlock; ++i) {
        const auto a = static_cast<std::uint8_t>(i % 15);
        const auto b = static_cast<std::uint8_t>(1 + 2 * i);
        const auto v = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kListStartByte + b) ^ kScrambleKey);
        const char hi = kUpperHex[v >> 4], lo = kUpperHex[v & 15];
        const char his[2] = {hi, LowerDigit(hi)}, los[2] = {lo, LowerDigit(lo)};
        for (int k = 0; k < 4; ++k) {
            const auto x = static_cast<std::uint8_t>(his[k >> 1] - a);
            const auto y = static_cast<std::uint8_t>(los[k & 1]);
            t.spelling[static_cast<std::size_t>(k)][i] = static_cast<std::uint16_t>(x | (y << 8));
        }
    }
    return t;
}
constexpr ListStartPairs kListStartPairs = MakeListStartPairs();
// Places whose scrambled value for the character 3 is 0: b = 0x57.
constexpr std::size_t kZeroPlace = 43;
// b repeats every 128 places, so the places checked one by one are 43, 171, 299 and so on, where 1
// + 2 × 43 = 87.
constexpr std::size_t kZeroPlaceEvery = 128;

// The text byte of one pair at place i (scalar rule).
inline std::uint8_t DecodeOne(const std::uint8_t* pair, std::size_t i, bool hasSecond) {
    // Adding i % 15 back undoes the writer's lowering of the first digit. The byte addition wraps,
    // just as the writer's subtraction did.
    const std::uint8_t hi = kHex[static_cast<std::uint8_t>(pair[0] + i % 15)];
    const std::uint8_t lo = hasSecond ? kHex[pair[1]] : 0x80;
    // If either lookup carries 0x80 (not a digit, or no second digit at all), the value is 0. The
    // lower-case flag 0x10 is masked off by & 15, so lower case decodes the same as upper case.
    const std::uint8_t f = hi | lo;
    const std::uint8_t v = (f & 0x80) ? 0 : static_cast<std::uint8_t>(((hi & 15) << 4) | (lo & 15));
    // This reverses the writer's steps in the opposite order: undo the XOR first, then subtract b.
    // The subtraction wraps modulo 256.
    return static_cast<std::uint8_t>((v ^ kScrambleKey) - static_cast<std::uint8_t>(1 + 2 * i));
}

#if defined(__SSE2__)
inline __m128i LoadVector(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Where the 8 digit pairs in v, from place on, spell the character 3.
inline __m128i SpellsListStart(__m128i v, std::size_t place) {
    const auto& s = kListStartPairs.spelling;
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, LoadVector(s[0].data() + place)),
                                     _mm_cmpeq_epi16(v, LoadVector(s[1].data() + place))),
                        _mm_or_si128(_mm_cmpeq_epi16(v, LoadVector(s[2].data() + place)),
                                     _mm_cmpeq_epi16(v, LoadVector(s[3].data() + place))));
}
#endif

}  // namespace

// The output is sized once to exactly two digits per byte plus the end mark; a 3-byte record, for
// example, takes 7 characters. a and b start at place 0 and step exactly as kPlaces does, so the
// reader's tables line up with each record's first byte.
void AppendEncodedRecord(std::string& out, std::string_view record) {
    const std::size_t start = out.size();
    out.resize(start + record.size() * 2 + 1);
    char* w = out.data() + start;
    unsigned a = 0;
    std::uint8_t b = 1;
    for (unsigned char c : record) {
        const std::uint8_t v = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c + b) ^ kScrambleKey);
        // Hexadecimal digits lie between '0' and 'F' and a is at most 14, so the lowered digit is
        // never below '"'. It therefore cannot be taken for the end mark by the reader.
        w[0] = static_cast<char>(kUpperHex[v >> 4] - a);
        w[1] = kUpperHex[v & 15];
        w += 2;
        a = a < 14 ? a + 1 : 0;
        b = static_cast<std::uint8_t>(b + 2);
    }
    *w = kRecordEnd;
}

// Plain records are stored as they are. Decode later strips the CR, and a record that itself
// contains an LF would read back as two records.
void AppendPlainRecord(std::string& out, std::string_view record) {
    out.append(record);
    out.append("\r\n", 2);
}

// This method only splits off the next record; it does not decode it. raw_ keeps the terminator
// while bodyLen_ excludes it, and resetting decoded_ makes any earlier decoded text stale.
bool RecordReader::Next() {
    const std::size_t size = data_.size();
    if (pos_ >= size) return false;
    const char* base = data_.data();
    const std::size_t start = pos_;
    decoded_ = false;

    // The CR, if present, stays in the body here. A last line without an LF runs to the end of the
    // data with terminated_ false.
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
        // Parity is counted from the record's start. For example, a "!" at offset 5 falls on a
        // second digit and the search goes on.
        if (((at - start) & 1) == 0) {
            end = at;
            terminated_ = true;
            break;
        }
        scan = at + 1;
    }
    bodyLen_ = end - start;
    // An unterminated record takes the rest of the data, so the next call returns false.
    pos_ = terminated_ ? end + 1 : size;
    raw_ = data_.substr(start, pos_ - start);
    return true;
}

// This finds the record's end and answers two questions without building its text: its first
// non-blank byte, and whether any byte decodes to 3.
bool RecordReader::Skim(int& firstNonBlank, bool& listStart) {
    if (!encoded_) {
        if (!Next()) return false;
        firstNonBlank = FirstNonBlank();
        listStart = HasListStart();
        return true;
    }
    const std::size_t size = data_.size();
    if (pos_ >= size) return false;
    decoded_ = false;
    const std::size_t start = pos_;
    const auto* in = reinterpret_cast<const std::uint8_t*>(data_.data() + start);
    const std::size_t avail = size - start;
    std::size_t i = 0;   // pairs before the end found so far
    bool found = false;
    bool mark = false;
#if defined(__SSE2__)
    // 16 pairs a round: where the first digit is "!" the record ends; pairs
    // before it are compared with the spellings of the character 3.
    const __m128i firstDigit = _mm_set1_epi16(0x00FF);
    const __m128i end = _mm_set1_epi16(kRecordEnd);
    std::size_t place = 0;
    // The bound guarantees that both 16-byte loads lie within the data. Fewer than 32 remaining
    // bytes are left to the scalar loop.
    while (2 * i + 4 * kPairBlock <= avail) {
        const __m128i v0 = LoadVector(in + 2 * i);
        const __m128i v1 = LoadVector(in + 2 * i + 16);
        // Packing the all-ones or zero lanes gives one byte per pair, so bit k of the mask stands
        // for pair k of these 16.
        const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(v0, firstDigit), end),
                            _mm_cmpeq_epi16(_mm_and_si128(v1, firstDigit), end))));
        unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_packs_epi16(SpellsListStart(v0, place), SpellsListStart(v1, place + kPairBlock))));
        if (ends != 0) {
            // Only the pairs before the end mark count, so list-start hits from the following
            // records are dropped. For example, an end at pair 5 keeps mask 0x1F.
            const unsigned k = static_cast<unsigned>(__builtin_ctz(ends));
            hits &= (1u << k) - 1;
            mark = mark || hits != 0;
            i += k;
            found = true;
            break;
        }
        mark = mark || hits != 0;
        i += 2 * kPairBlock;
        place += 2 * kPairBlock;
        // The spelling tables are valid only while place is below kCycle, so place wraps there.
        if (place >= kCycle) place -= kCycle;
    }
#endif
    bool oddTail = false;
    // This loop handles what the vector loop left (under 32 bytes), or the whole record when built
    // without SSE2.
    if (!found) {
        for (;; ++i) {
            if (2 * i >= avail) break;
            if (in[2 * i] == static_cast<std::uint8_t>(kRecordEnd)) {
                found = true;
                break;
            }
            // The data ends after a first digit with no "!" following; that lone digit decodes as
            // an incomplete pair.
            if (2 * i + 1 >= avail) {
                oddTail = true;
                mark = mark || DecodeOne(in + 2 * i, i, false) == kListStartByte;
                break;
            }
            mark = mark || DecodeOne(in + 2 * i, i, true) == kListStartByte;
        }
    }
    // The body length is two digits for each pair before the "!", plus one for a trailing lone
    // digit.
    bodyLen_ = 2 * i + (oddTail ? 1 : 0);
    terminated_ = found;
    pos_ = found ? start + bodyLen_ + 1 : size;
    raw_ = data_.substr(start, pos_ - start);
    // The vector comparison matches only valid spellings, so pairs that are no number but decode
    // to 3 at the zero places are checked here.
    if (!mark)
        for (std::size_t z = kZeroPlace; z < i; z += kZeroPlaceEvery)
            if (DecodeOne(in + 2 * z, z, true) == kListStartByte) mark = true;
    listStart = mark;
    // Usually the first byte already answers.
    const std::uint8_t first = bodyLen_ == 0 ? 0 : DecodeOne(in, 0, bodyLen_ > 1);
    firstNonBlank = first > ' ' ? first : FirstNonBlank();
    return true;
}

// A list terminator is a single character: exactly two digits when encoded, or the 4 with or
// without a CR when plain. The length test spares decoding any longer record.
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

// This returns the byte value, or -1 for an empty or all-blank record. The encoded path decodes
// place by place and stops at the first hit, without filling the buffer.
int RecordReader::FirstNonBlank() {
    if (decoded_ || !encoded_) {
        for (char c : Text())
            if (static_cast<std::uint8_t>(c) > ' ') return static_cast<std::uint8_t>(c);
        return -1;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(raw_.data());
    // Rounding up lets a lone final digit count as one more place.
    const std::size_t places = (bodyLen_ + 1) / 2;
    for (std::size_t i = 0; i < places; ++i) {
        const std::uint8_t c = DecodeOne(in + 2 * i, i, 2 * i + 1 < bodyLen_);
        if (c > ' ') return c;
    }
    return -1;
}

// This says whether any byte of the current record decodes to 3, without building its text.
// Encoded records check the lone tail digit and the zero places first, then compare valid
// spellings.
bool RecordReader::ScanListStart() {
    if (!encoded_) {
        Decode();
        return hasListStart_;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(raw_.data());
    const std::size_t pairs = bodyLen_ / 2;
    if (bodyLen_ & 1) {
        if (DecodeOne(in + 2 * pairs, pairs, false) == kListStartByte) return true;
    }
    for (std::size_t i = kZeroPlace; i < pairs; i += kZeroPlaceEvery)
        if (DecodeOne(in + 2 * i, i, true) == kListStartByte) return true;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Vector loads may run past the record's "!" into later records, but never past the end of the
    // data.
    const std::size_t readable = static_cast<std::size_t>(data_.data() + data_.size() - raw_.data());
    // 16 places a round, as two vectors of 8 digit pairs.
    static const std::array<std::uint16_t, 4 * kPairBlock> kInRecord = {
        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    std::size_t place = 0;
    while (i < pairs && 2 * i + 4 * kPairBlock <= readable) {
        const std::size_t count = pairs - i < 2 * kPairBlock ? pairs - i : 2 * kPairBlock;
        const __m128i hit0 = SpellsListStart(LoadVector(in + 2 * i), place);
        const __m128i hit1 = SpellsListStart(LoadVector(in + 2 * i + 16), place + kPairBlock);
        const __m128i mine0 = LoadVector(kInRecord.data() + 2 * kPairBlock - count);
        // The second mask opens only when count exceeds 8. For count 11 it loads at offset 13,
        // giving three ones; for 8 or fewer it loads all zeros.
        const __m128i mine1 =
            LoadVector(kInRecord.data() + 3 * kPairBlock - (count > kPairBlock ? count : kPairBlock));
        const __m128i hit = _mm_or_si128(_mm_and_si128(hit0, mine0), _mm_and_si128(hit1, mine1));
        if (_mm_movemask_epi8(hit) != 0) return true;
        // count is 16 except in the last round, which covers the record's remaining pairs.
        i += count;
        place += count;
        if (place >= kCycle) place -= kCycle;
    }
#endif
    for (; i < pairs; ++i)
        if (DecodeOne(in + 2 * i, i, true) == kListStartByte) return true;
    return false;
}

// This fills text_, canonical_ and hasListStart_. A plain record is canonical only when it ended
// with CR LF. An encoded record is canonical only if it had a "!" and all its digits were
// upper-case and valid.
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
    // Each vector block stores 16 bytes even when fewer belong to the record, so the buffer keeps
    // a block of slack beyond n.
    if (buffer_.size() < n + kBlock) buffer_.resize(n + kBlock < 256 ? 256 : n + kBlock);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(p);
    std::size_t i = 0;
    std::uint8_t flags = 0;
    bool listStart = false;

#if defined(__SSE2__)
    // Bytes readable from p: blocks may read past the record, not past the data.
    const std::size_t readable = static_cast<std::size_t>(data_.data() + data_.size() - p);
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i bad = zero;
    __m128i three = zero;
    // Decodes 16 places from i, their digits at in + 2i.
    auto block = [&](std::size_t at, std::size_t count) {
        // Reducing modulo kCycle keeps the 16-byte table reads inside the tables, which are kCycle
        // + 16 bytes long.
        const std::size_t place = at % kCycle;
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * at));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * at + 16));
        // Low bytes (first digits) and high bytes (second digits) are gathered into two 16-byte
        // vectors, each in place order.
        __m128i x = _mm_packus_epi16(_mm_and_si128(v0, lowBytes), _mm_and_si128(v1, lowBytes));
        const __m128i y = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
        x = _mm_add_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPlaces.a.data() + place)));
        // Digit values; letters a-f and A-F alike, lower case flagged.
        auto digit = [&](__m128i c, __m128i& valid, __m128i& lower) {
            // Unsigned min tests the range: d lies in 0..9 exactly when min(d, 9) equals d.
            // Letters are folded to lower case with 0x20 and then tested against 0..5.
            const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
            const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
            const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
            const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
            valid = _mm_or_si128(isDigit, isLetter);
            // Digits also have bit 0x20 set, so lower case is flagged only for letters.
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
        // A place is odd when either digit is invalid or lower-case. Only places inside the record
        // count, so later records' digits set neither flag.
        const __m128i odd = _mm_or_si128(_mm_andnot_si128(valid, _mm_set1_epi8(-1)), _mm_or_si128(lowerHi, lowerLo));
        bad = _mm_or_si128(bad, _mm_and_si128(odd, mine));
        three = _mm_or_si128(three, _mm_and_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8(kListStartByte)), mine));
    };
    // This bound keeps both 16-byte loads inside the data. Pairs near the end of the data are left
    // to the scalar loop.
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
        // keep is 0xFF for a valid pair and 0 when 0x80 is set, which zeroes invalid pairs without
        // branching. flags also gathers the lower-case bit 0x10.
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
    // Testing against 0xF0 catches both the lower-case flag 0x10 and the invalid flag 0x80.
    canonical_ = (flags & 0xF0) == 0;
    hasListStart_ = listStart;
    // text_ points into buffer_, so it holds only until the next decode resizes or overwrites that
    // buffer.
    text_ = std::string_view(buffer_.data(), n);
}

}  // namespace dv
