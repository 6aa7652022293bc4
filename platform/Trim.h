// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Trimming as settings, commands, addresses and typed fields are read: a
// blank is any character up to and including the space, so the control
// characters go too. The rule is the same for bytes of UTF-8 and for UTF-16
// units (the fields of the dialogs).

#include <string>
#include <string_view>
#include <type_traits>

namespace dv {

template <class Char>
constexpr bool IsBlankUnit(Char c) {
    return static_cast<std::make_unsigned_t<Char>>(c) <= ' ';
}

template <class Char>
constexpr std::basic_string_view<Char> TrimBlanksLeftOf(std::basic_string_view<Char> s) {
    std::size_t b = 0;
    while (b < s.size() && IsBlankUnit(s[b])) ++b;
    return s.substr(b);
}

template <class Char>
constexpr std::basic_string_view<Char> TrimBlanksOf(std::basic_string_view<Char> s) {
    s = TrimBlanksLeftOf(s);
    std::size_t e = s.size();
    while (e > 0 && IsBlankUnit(s[e - 1])) --e;
    return s.substr(0, e);
}

// Views into s: blanks off the left end, or off both ends.
constexpr std::string_view TrimBlanksLeftView(std::string_view s) { return TrimBlanksLeftOf(s); }
constexpr std::string_view TrimBlanksView(std::string_view s) { return TrimBlanksOf(s); }
constexpr std::u16string_view TrimBlanksView(std::u16string_view s) { return TrimBlanksOf(s); }
// A copy of s without blanks at either end.
inline std::string TrimBlanks(std::string_view s) { return std::string(TrimBlanksOf(s)); }

}  // namespace dv
