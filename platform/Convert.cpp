// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Convert.h"

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dv {

bool TryStrToInt(const std::string& text, int& value) {
    // Leading blanks and a sign are allowed, then decimal digits, or
    // hexadecimal digits after "$" or "0x"; nothing may follow.
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    // The sign comes before the base prefix, so "-$10" and "-0x10" are accepted but "$-10" is not.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A text that is empty, only blanks, only a sign or only a prefix has no digits and is
    // rejected.
    if (i >= text.size()) return false;
    unsigned long long acc = 0;
    for (; i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        acc = acc * base + digit;
        // Checked after every digit, so acc stays within 32 bits and cannot overflow before the
        // sign is applied.
        if (acc > 0xFFFFFFFFull) return false;
    }
    if (base == 16) {
        // Hexadecimal texts give the 32-bit pattern.
        long long v = static_cast<long long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(acc)));
        value = static_cast<int>(negative ? -v : v);
        return true;
    }
    // Decimal texts must fit int: "-2147483648" is accepted, "2147483648" is rejected.
    if (negative ? acc > 2147483648ull : acc > 2147483647ull) return false;
    value = negative ? static_cast<int>(-static_cast<long long>(acc)) : static_cast<int>(acc);
    return true;
}

int StrToInt(const std::string& text) {
    int v;
    if (!TryStrToInt(text, v)) throw EConvertError("'" + text + "' is not a valid integer value");
    return v;
}

bool TryStrToFloat(const std::string& text, double& value) {
    std::size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    // Only spaces are trimmed; a tab at either end fails the character check below.
    std::string t = text.substr(b, e - b);
    if (t.empty()) return false;
    // Digits, one ".", an exponent: no hexadecimal floats, infinities or NaNs.
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
              c == '-'))
            return false;
    const char* s = t.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // The whole text must be consumed, so "1.2.3" or "1e" fail, and a value outside the double
    // range fails through ERANGE.
    if (end != s + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
    return true;
}

double StrToFloat(const std::string& text) {
    double v;
    if (!TryStrToFloat(text, v)) throw EConvertError("'" + text + "' is not a valid floating point value");
    return v;
}

std::string FloatToStr(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    char buf[64];
    // %G chooses fixed or exponent form and drops trailing zeros; 1e20 prints as "1E+20" and 1e-7
    // as "1E-07", whose exponents are rewritten below.
    std::snprintf(buf, sizeof buf, "%.15G", value);
    std::string s = buf;
    std::size_t epos = s.find('E');
    if (epos == std::string::npos) return s;
    // "1.5E+20" -> "1.5E20", "1E-07" -> "1E-7"
    std::string mant = s.substr(0, epos);
    std::string exp = s.substr(epos + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "E" + (neg ? "-" : "") + exp;
}

std::string IntToStr(long long value) { return std::to_string(value); }

}  // namespace dv
