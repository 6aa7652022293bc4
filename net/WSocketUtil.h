// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers shared by the socket classes' sources: text trimming, the
// resolving of protocol, port and host texts, the last system error and the
// port of an address. Internal to net/.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "net/WSocket.h"
#include "platform/MessageLoop.h"

namespace dv::wsocket_detail {

dv::MessageLoop& Loop();

// A resolving failure: its text and the error number behind it.
class EResolveError : public ESocketException {
public:
    EResolveError(const std::string& Msg, int Code) : ESocketException(Msg), Code(Code) {}
    int Code;
};

// Without leading and trailing bytes up to and including the blank.
std::string Trim(const std::string& S);
std::string Upper(std::string S);
// Fmt holds one %s and one %d, filled with S and N.
std::string Format(const char* Fmt, const std::string& S, int N);
// Reads a dotted address that passed WSocketIsDottedIP (network order).
in_addr_t ParseDotted(const std::string& Text);
std::string Dotted(in_addr_t Addr);
// Reads an IPv6 literal, also in brackets; false if Text is none.
bool ParseIPv6(const std::string& Text, in6_addr& Out);
// A getaddrinfo result as a Windows Sockets error number.
int GaiToWinsock(int Rc);
// These throw EResolveError with the layer's texts.
int ResolveProto(const std::string& Text);
std::uint16_t ResolvePort(const std::string& PortText, const std::string& ProtoText);   // network order
in_addr_t ResolveHost(const std::string& Text);

// The last system call's errno as a Windows Sockets number.
inline int LastSysError() { return WSocketErrorFromErrno(errno); }

// The port of an IPv4 or IPv6 end, in host order.
inline std::uint16_t PortOf(const sockaddr_storage& Addr) {
    if (Addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(Addr).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(Addr).sin_port);
}

}  // namespace dv::wsocket_detail
