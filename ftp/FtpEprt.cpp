// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpEprt.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace dv {

// Splits the argument at the delimiter its first character names and checks the three fields. For
// protocols 1 and 2 it turns the address into binary and back, so it comes out in canonical text.
// Other protocol digits come back with an empty address.
std::optional<EprtTarget> ParseEprt(const std::string& argument) {
    const std::string& p = argument;
    if (p.size() < 2 || p[0] <= ' ' || p[0] >= 127 || (p[0] >= '0' && p[0] <= '9')) return std::nullopt;
    const char d = p[0];
    std::vector<std::string> fields;
    std::size_t start = 1;
    for (std::size_t end; fields.size() < 4 && (end = p.find(d, start)) != std::string::npos; start = end + 1)
        fields.push_back(p.substr(start, end - start));
    if (fields.size() != 3 || start != p.size()) return std::nullopt;
    auto digits = [](const std::string& s, std::size_t max) {
        return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Five digits at most keeps stoi from overflowing; 99999 is then refused below.
    if (!digits(fields[0], 1) || !digits(fields[2], 5)) return std::nullopt;
    EprtTarget t;
    t.proto = fields[0][0] - '0';
    t.port = std::stoi(fields[2]);
    if (t.port > 65535) return std::nullopt;
    int family = t.proto == 1 ? AF_INET : t.proto == 2 ? AF_INET6 : -1;
    if (family < 0) return t;   // a protocol not known: the caller says which are
    unsigned char bin[16];
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(family, fields[1].c_str(), bin) != 1 || !::inet_ntop(family, bin, text, sizeof text))
        return std::nullopt;
    t.address = text;
    return t;
}

}  // namespace dv
