// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/WSocketUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Trim.h"

namespace dv::wsocket_detail {

// Every helper here works on the one process-wide loop instance.
dv::MessageLoop& Loop() { return dv::MessageLoop::instance(); }

std::string Trim(const std::string& S) { return TrimBlanks(S); }

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string S) {
    for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return S;
}

// Output longer than 599 characters is cut off by snprintf; Fmt must take the string first, then
// the number.
std::string Format(const char* Fmt, const std::string& S, int N) {
    char buf[600];
    std::snprintf(buf, sizeof buf, Fmt, S.c_str(), N);
    return buf;
}

in_addr_t ParseDotted(const std::string& Text) {
    unsigned parts[4] = {0, 0, 0, 0};
    int i = 0;
    for (char c : Trim(Text)) {
        if (c == '.')
            ++i;
        else
            parts[i] = parts[i] * 10 + static_cast<unsigned>(c - '0');
    }
    return htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}

std::string Dotted(in_addr_t Addr) {
    in_addr a{};
    a.s_addr = Addr;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool ParseIPv6(const std::string& Text, in6_addr& Out) {
    std::string t = Trim(Text);
    // Brackets around an address are removed first; a colon is required, so dotted IPv4 text fails
    // before inet_pton is called.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    return t.find(':') != std::string::npos && inet_pton(AF_INET6, t.c_str(), &Out) == 1;
}

int GaiToWinsock(int Rc) {
    switch (Rc) {
    case 0: return 0;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    // Where EAI_NODATA is not defined, that case falls to the default, 11001.
    case EAI_NODATA: return 11004;
#endif
    // EAI_SYSTEM puts the real cause in errno, so errno is mapped instead.
    case EAI_SYSTEM: return WSocketErrorFromErrno(errno);
    default: return 11001;
    }
}

int ResolveProto(const std::string& Text) {
    std::string p = Trim(Text);
    if (p.empty() || p.size() >= 32) throw EResolveError("WSocketResolveProto: Invalid Protocol.", 10022);
    // A leading digit means a number. Reading stops at the first non-digit, so "17x" gives 17.
    if (std::isdigit(static_cast<unsigned char>(p[0]))) {
        int n = 0;
        for (std::size_t i = 0; i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])); ++i)
            n = n * 10 + (p[i] - '0');
        return n;
    }
    // The system protocol database is asked first; the small table below is used only when it has
    // no match, comparing without regard to case.
    if (const protoent* pe = getprotobyname(p.c_str())) return pe->p_proto;
    static const struct { const char* name; int number; } known[] = {
        {"ip", 0}, {"icmp", 1}, {"tcp", 6}, {"udp", 17}};
    for (const auto& k : known)
        if (strcasecmp(k.name, p.c_str()) == 0) return k.number;
    throw EResolveError(Format("WSocketResolveProto: Cannot convert protocol '%s', Error #%d", p, 11004),
                        11004);
}

// Returns the port in network order.
std::uint16_t ResolvePort(const std::string& PortText, const std::string& ProtoText) {
    if (PortText.empty() || PortText.size() >= 32) throw EResolveError("WSocketResolvePort: Invalid Port.", 10022);
    if (ProtoText.empty() || ProtoText.size() >= 32)
        throw EResolveError("WSocketResolvePort: Invalid Proto.", 10022);
    std::size_t i = 0;
    while (i < PortText.size() && PortText[i] == ' ') ++i;
    // Only leading spaces are skipped, and digits are read up to the first non-digit, so "  8080x"
    // gives 8080 before htons.
    if (i < PortText.size() && std::isdigit(static_cast<unsigned char>(PortText[i]))) {
        unsigned n = 0;
        for (; i < PortText.size() && std::isdigit(static_cast<unsigned char>(PortText[i])); ++i)
            n = n * 10 + static_cast<unsigned>(PortText[i] - '0');
        return htons(static_cast<std::uint16_t>(n));
    }
    std::string name = Trim(PortText);
    // The service entry's port is already in network order, so it is returned without htons.
    if (const servent* se = getservbyname(name.c_str(), Trim(ProtoText).c_str()))
        return static_cast<std::uint16_t>(se->s_port);
    // Needed by the FTP server even where /etc/services is missing.
    if (strcasecmp(name.c_str(), "ftp") == 0) return htons(21);
    if (strcasecmp(name.c_str(), "ftp-data") == 0) return htons(20);
    throw EResolveError(Format("WSocketResolvePort: Cannot convert port '%s', Error #%d", name, 11004), 11004);
}

in_addr_t ResolveHost(const std::string& Text) {
    if (Text.empty() || Text.size() > 256)
        throw EResolveError("WSocketResolveHost: '" + Text + "' Invalid Hostname.", 10022);
    std::string t = Trim(Text);
    // Dotted text is parsed directly, without the resolver.
    if (WSocketIsDottedIP(t)) return ParseDotted(t);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(t.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // A zero result code with no address list is reported as 11001.
        int code = rc ? GaiToWinsock(rc) : 11001;
        throw EResolveError(Format("WSocketResolveHost: Cannot convert host address '%s', Error #%d", t, code),
                            code);
    }
    // Only the first address returned is used.
    in_addr_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

}  // namespace dv::wsocket_detail
