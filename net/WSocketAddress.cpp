// SPDX-License-Identifier: GPL-3.0-or-later
// Address texts and tests, and the addresses of a socket's two ends.
#include "net/WSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "net/WSocketUtil.h"

using namespace dv::wsocket_detail;

bool WSocketIsDottedIP(const std::string& Text) {
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == ' ') ++i;
    // Empty text, text of spaces only, and text whose first non-space is a dot are rejected before
    // any part is read.
    if (i >= Text.size() || Text[i] == '.') return false;
    int dots = 0;
    unsigned part = 0;
    bool digitSeen = false;
    for (; i < Text.size(); ++i) {
        char c = Text[i];
        if (c == '.') {
            if (!digitSeen) return false;
            ++dots;
            if (dots > 3) return false;
            // A dot must be followed by a digit, so "1..2.3" and a trailing dot as in "1.2.3.4."
            // are refused here rather than counted as empty parts.
            if (i + 1 >= Text.size() || !std::isdigit(static_cast<unsigned char>(Text[i + 1]))) return false;
            part = 0;
            digitSeen = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // The part is checked after every digit, so it stays far below unsigned overflow;
            // leading zeros are taken as decimal, so "010" counts as 10.
            part = part * 10 + static_cast<unsigned>(c - '0');
            if (part > 255) return false;
            digitSeen = true;
        } else if (c == ' ') {
            // Once a space follows the address, only more spaces may follow until the end.
            for (; i < Text.size(); ++i)
                if (Text[i] != ' ') return false;
            break;
        } else {
            return false;
        }
    }
    return dots == 3 && digitSeen;
}

bool WSocketIsIPv6(const std::string& Text) {
    in6_addr a{};
    // The parsed address is thrown away; only whether ParseIPv6 accepted the text matters.
    return ParseIPv6(Text, a);
}

std::string WSocketAddressText(const sockaddr_storage& Addr) {
    // IPv4 ends are written with Dotted; any family other than IPv4 or IPv6 gives an empty string.
    if (Addr.ss_family == AF_INET) return Dotted(reinterpret_cast<const sockaddr_in&>(Addr).sin_addr.s_addr);
    if (Addr.ss_family != AF_INET6) return {};
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr;
    // An IPv4-mapped IPv6 end (::ffff:a.b.c.d) is shown as plain dotted IPv4, so a dual-stack
    // socket reports an IPv4 client the same way an IPv4 socket would.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr_t v4;
        // The last four bytes of a mapped address hold the IPv4 address in network order; memcpy
        // reads them with no alignment assumption.
        std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
        return Dotted(v4);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

namespace {

// The address of an end as 16 bytes, an IPv4 address (also IPv4-mapped) in
// its mapped form; false for other families.
bool MappedAddress(const sockaddr_storage& Addr, in6_addr& Out) {
    if (Addr.ss_family == AF_INET6) {
        Out = reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr;
        return true;
    }
    if (Addr.ss_family != AF_INET) return false;
    Out = in6_addr{};
    // Bytes 10 and 11 set to 0xff, with the rest zeroed on the line before, give the ::ffff:
    // prefix, so an IPv4 end compares byte for byte with the same address seen through an IPv6
    // socket.
    Out.s6_addr[10] = Out.s6_addr[11] = 0xff;
    std::memcpy(Out.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(Addr).sin_addr.s_addr, 4);
    return true;
}

bool IsLoopback(const in6_addr& A) {
    // Loopback is ::1 or any mapped address whose first IPv4 byte is 127, such as 127.0.0.2.
    return IN6_IS_ADDR_LOOPBACK(&A) || (IN6_IS_ADDR_V4MAPPED(&A) && A.s6_addr[12] == 127);
}

}  // namespace

bool WSocketSameHost(const sockaddr_storage& Local, const sockaddr_storage& Peer) {
    in6_addr l{}, p{};
    if (!MappedAddress(Local, l) || !MappedAddress(Peer, p)) return false;
    return IsLoopback(l) || IsLoopback(p) || std::memcmp(&l, &p, sizeof l) == 0;
}

// ---------------------------------------------------------------------------
// Addresses

// The peer's end while connected; a failure is reported under Func's name.
bool TCustomWSocket::PeerEnd(const char* Func, sockaddr_storage& End) {
    // Not being connected returns false without reporting anything; only a failing getpeername
    // reaches SocketError.
    if (FState != wsConnected) return false;
    socklen_t len = sizeof End;
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&End), &len) != 0) {
        SocketError(Func, LastSysError());
        return false;
    }
    return true;
}

// This end, once bound.
bool TCustomWSocket::LocalEnd(sockaddr_storage& End) {
    // A failing getsockname is not reported; callers just get false.
    if (FState != wsBound && FState != wsConnected && FState != wsListening) return false;
    socklen_t len = sizeof End;
    return getsockname(FHSocket, reinterpret_cast<sockaddr*>(&End), &len) == 0;
}

std::string TCustomWSocket::PeerAddr() {
    sockaddr_storage a{};
    // Failures are shown as the literal text "error" instead of an address.
    return PeerEnd("GetPeerName", a) ? WSocketAddressText(a) : "error";
}

std::string TCustomWSocket::PeerPort() {
    sockaddr_storage a{};
    return PeerEnd("GetPeerPort", a) ? std::to_string(PortOf(a)) : "error";
}

std::string TCustomWSocket::SocketLocalAddr() {
    sockaddr_storage a{};
    return LocalEnd(a) ? WSocketAddressText(a) : "error";
}

std::string TCustomWSocket::SocketLocalPort() {
    sockaddr_storage a{};
    return LocalEnd(a) ? std::to_string(PortOf(a)) : "error";
}

int TCustomWSocket::GetPeerAddress(sockaddr_storage& Name) {
    // Unlike PeerEnd, a failure is only stored in FLastError and -1 is returned; no error event is
    // raised.
    if (FState != wsConnected) return -1;
    socklen_t len = sizeof Name;
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return 0;
}

bool TCustomWSocket::PeerOnThisHost() {
    sockaddr_storage local{}, peer{};
    // Short-circuits, so a failed local lookup skips the peer lookup, and any failure gives false.
    return GetSockAddress(local) == 0 && GetPeerAddress(peer) == 0 && WSocketSameHost(local, peer);
}

int TCustomWSocket::GetSockAddress(sockaddr_storage& Name) {
    if (FHSocket == INVALID_SOCKET) {
        // With no handle, 10038 is stored as the error code and -1 returned without calling the
        // system.
        FLastError = 10038;
        return -1;
    }
    socklen_t len = sizeof Name;
    if (getsockname(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return 0;
}

int TCustomWSocket::GetPeerName(sockaddr_in& Name, int NameLen) {
    if (FState != wsConnected) return -1;
    // A negative NameLen is clamped to 0; the length the system writes back is not returned to the
    // caller.
    socklen_t len = static_cast<socklen_t>(std::max(NameLen, 0));
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return 0;
}

int TCustomWSocket::GetSockName(sockaddr_in& Name, int& NameLen) {
    socklen_t len = static_cast<socklen_t>(std::max(NameLen, 0));
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    if (getsockname(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    // NameLen is updated to the length getsockname actually wrote.
    NameLen = static_cast<int>(len);
    return 0;
}
