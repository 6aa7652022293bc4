// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Icmp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/icmp.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace dv {

namespace {

// Status and error numbers of the echo facility the engine was written for.
constexpr int kIpSuccess = 0;
constexpr int kIpDestNetUnreachable = 11002;
constexpr int kIpDestHostUnreachable = 11003;
constexpr int kIpDestProtUnreachable = 11004;
constexpr int kIpDestPortUnreachable = 11005;
constexpr int kIpPacketTooBig = 11009;
constexpr int kIpReqTimedOut = 11010;
constexpr int kIpBadDestination = 11018;
constexpr int kIpTtlExpiredTransit = 11013;
constexpr int kIpGeneralFailure = 11050;
constexpr int kInvalidParameter = 87;
// Name look-up failures, as the socket library numbers them.
constexpr int kHostNotFound = 11001;
constexpr int kTryAgain = 11002;
constexpr int kNoRecovery = 11003;
constexpr int kNoData = 11004;

constexpr int kIcmpHeader = 8;
constexpr int kMaxPayload = 65500;
constexpr std::uint8_t kFlagDontFragment = 0x02;

// Computes the one's-complement sum over big-endian 16-bit words. An odd last byte is taken as a
// high byte with a zero low byte, and the carries are folded back into 16 bits before inverting.
// Ping calls it while bytes 2 and 3 of the packet are still zero.
std::uint16_t checksum(const unsigned char* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (; n > 1; p += 2, n -= 2) sum += (std::uint32_t(p[0]) << 8) | p[1];
    if (n) sum += std::uint32_t(p[0]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Turns getaddrinfo results into the look-up numbers. Every code other than the three named ones
// becomes kNoData.
int lookupError(int eai) {
    switch (eai) {
    case EAI_NONAME: return kHostNotFound;
    case EAI_AGAIN: return kTryAgain;
    case EAI_FAIL: return kNoRecovery;
    default: return kNoData;
    }
}

// Only these errno values from sendto get their own status; every other failure reports
// kIpGeneralFailure.
int sendError(int err) {
    switch (err) {
    case ENETUNREACH: return kIpDestNetUnreachable;
    case EHOSTUNREACH: return kIpDestHostUnreachable;
    case EMSGSIZE: return kIpPacketTooBig;
    default: return kIpGeneralFailure;
    }
}

// Maps destination-unreachable codes 0 to 4 (net, host, protocol, port, fragmentation needed). Any
// other code is reported as host unreachable.
int unreachableStatus(int code) {
    switch (code) {
    case 0: return kIpDestNetUnreachable;
    case 1: return kIpDestHostUnreachable;
    case 2: return kIpDestProtUnreachable;
    case 3: return kIpDestPortUnreachable;
    case 4: return kIpPacketTooBig;
    default: return kIpDestHostUnreachable;
    }
}

}  // namespace

const char* const TICMP::PayloadText = "Dialvane keep-alive echo request for the link";

// Cuts or pads the text to exactly size bytes, padding with spaces. The 32 bytes a connection job
// asks for hold only the start of the text, while a larger size gets the whole text followed by
// spaces.
std::string TICMP::MakePayload(int size) {
    if (size <= 0) return {};
    std::string text(PayloadText);
    std::string out(static_cast<std::size_t>(size), ' ');
    out.replace(0, std::min<std::size_t>(text.size(), out.size()), text, 0,
                std::min<std::size_t>(text.size(), out.size()));
    return out;
}

TICMP::TICMP() {
    // Unprivileged echo sockets first (allowed by net.ipv4.ping_group_range),
    // then a raw socket (needs CAP_NET_RAW).
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    // raw_ stays false when the datagram socket was created, and later code branches on it.
    if (fd_ < 0) {
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw_ = fd_ >= 0;
    }
    if (fd_ < 0) throw TICMPException("Unable to get ping handle");
    if (raw_) {
        // A raw socket sees every ICMP message of the host: keep only answers and errors.
        icmp_filter filter{};
        // The filter's set bits name the ICMP types to drop, so its complement keeps only echo
        // replies, unreachable and time-exceeded messages.
        filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
        ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    // A datagram socket does not deliver the IP header, so the reply's TTL has to come from a
    // control message.
    if (!raw_) {
        int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    }
    // Mixing in the object's address keeps two pingers in one process apart. The value is cut to
    // 16 bits and is checked only on raw sockets.
    ident_ = static_cast<std::uint16_t>(::getpid() ^ reinterpret_cast<std::uintptr_t>(this));
}

TICMP::~TICMP() {
    if (fd_ >= 0) ::close(fd_);
}

// Clearing Resolved makes the next Ping look the address up again. Setting the same address keeps
// the earlier result.
void TICMP::SetAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(addressMutex_);
    if (address != address_) {
        address_ = address;
        Resolved = false;
    }
}

std::string TICMP::Address() const {
    std::lock_guard<std::mutex> lock(addressMutex_);
    return address_;
}

bool TICMP::Resolve() {
    const std::string name = Address();
    std::uint32_t ip = 0xFFFFFFFFu;
    std::string hostName;
    in_addr numeric{};
    const bool isNumeric = ::inet_aton(name.c_str(), &numeric) != 0;
    {
        std::lock_guard<std::mutex> lock(addressMutex_);
        // Resets the stored address to the marker first. After a failed look-up Ping therefore
        // reports a bad destination rather than pinging the old address.
        ip_ = 0xFFFFFFFFu;
    }
    if (isNumeric) {
        ip = numeric.s_addr;
        hostName = name;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* res = nullptr;
        // An empty name counts as not found without a call to getaddrinfo.
        const int rc = name.empty() ? EAI_NONAME : ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            if (res) ::freeaddrinfo(res);
            LastError = lookupError(rc);
            if (OnError) OnError(this, "Unable to resolve " + name);
            return false;
        }
        // Only the first IPv4 result is used.
        ip = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        hostName = res->ai_canonname ? res->ai_canonname : name;
        ::freeaddrinfo(res);
    }
    in_addr a{};
    a.s_addr = ip;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);

    std::lock_guard<std::mutex> lock(addressMutex_);
    ip_ = ip;
    HostName = hostName;
    HostIP = dotted;
    // An address changed meanwhile is resolved at the next Ping.
    Resolved = (address_ == name);
    return true;
}

// Returns 1 for a matching echo reply and 0 otherwise; Reply.Status and LastError say why. The
// address fields are read under the mutex because SetAddress may run on another thread meanwhile.
int TICMP::Ping() {
    LastError = 0;
    bool resolved;
    {
        std::lock_guard<std::mutex> lock(addressMutex_);
        resolved = Resolved;
    }
    // The result of Resolve is not needed here, because a failure leaves ip_ at the marker checked
    // next.
    if (!resolved) Resolve();
    std::uint32_t ip;
    {
        std::lock_guard<std::mutex> lock(addressMutex_);
        ip = ip_;
    }
    if (ip == 0xFFFFFFFFu) {
        LastError = kIpBadDestination;
        if (OnError) OnError(this, "Invalid host address");
        return 0;
    }

    Reply = TIcmpEchoReply{};
    ReplyData.clear();
    // A size outside 0 to 65500 is reported through OnEchoReply with nothing sent.
    if (PacketSize < 0 || PacketSize > kMaxPayload) {
        LastError = kInvalidParameter;
        if (OnEchoReply) OnEchoReply(this, 0);
        return 0;
    }

    // The sequence number grows with each request and wraps at 16 bits. A reply is accepted only
    // with the current value.
    const std::uint16_t seq = ++sequence_;
    std::vector<unsigned char> packet(kIcmpHeader + static_cast<std::size_t>(PacketSize));
    // Layout: type 8 and code 0, then the checksum in bytes 2 and 3 (still zero while it is
    // summed), then the identifier and the sequence, both big-endian.
    packet[0] = 8;  // echo request
    packet[1] = 0;
    packet[4] = static_cast<unsigned char>(ident_ >> 8);
    packet[5] = static_cast<unsigned char>(ident_);
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq);
    const std::string payload = MakePayload(PacketSize);
    std::memcpy(packet.data() + kIcmpHeader, payload.data(), payload.size());
    const std::uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);

    if (OnEchoRequest) OnEchoRequest(this);

    // TTL and the don't-fragment choice are applied on each ping, so later changes to TTL or Flags
    // take effect. Failures of setsockopt are ignored.
    int ttl = TTL;
    ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    int pmtu = (Flags & kFlagDontFragment) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);

    // Drop answers to earlier requests that came after their time-out.
    unsigned char buf[65536 + 60];
    // The socket is non-blocking, so this loop ends as soon as the queue is empty.
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {}

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    const auto start = std::chrono::steady_clock::now();
    // When sending fails, the status comes from errno and there is no wait.
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        LastError = sendError(errno);
        Reply.Status = static_cast<std::uint32_t>(LastError);
        if (OnEchoReply) OnEchoReply(this, 0);
        return 0;
    }

    // A negative TimeOut counts as 0, which makes the deadline equal to the send time.
    const auto deadline = start + std::chrono::milliseconds(std::max(TimeOut, 0));
    int result = 0;
    bool finished = false;
    while (!finished) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left < 0) break;
        pollfd pfd{fd_, POLLIN, 0};
        // Waits only for the time that is left. An interrupted poll retries with a freshly
        // computed remainder, while a timeout or other error ends the wait.
        const int pr = ::poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;

        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[64];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        // A failed read does not end the wait; the loop polls again.
        if (n < 0) continue;

        const unsigned char* icmp = buf;
        std::size_t len = static_cast<std::size_t>(n);
        int replyTtl = 0;
        if (raw_) {
            // A raw socket delivers the IP header first. Its length is the low nibble times 4
            // (0x45 gives 20 bytes), and byte 8 of that header is the TTL.
            if (len < 20) continue;
            const std::size_t ihl = (buf[0] & 0x0F) * 4u;
            if (len < ihl + kIcmpHeader) continue;
            replyTtl = buf[8];
            icmp = buf + ihl;
            len -= ihl;
        } else {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    std::memcpy(&replyTtl, CMSG_DATA(c), sizeof replyTtl);
            if (len < kIcmpHeader) continue;
        }
        const auto id16 = [](const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); };
        const std::uint8_t type = icmp[0];
        // Replies to other requests, or on a raw socket to other processes, are skipped and the
        // wait goes on until the deadline.
        if (type == 0) {
            // The kernel picks the identifier of a datagram socket and hands it only its own replies.
            if (id16(icmp + 6) != seq || (raw_ && id16(icmp + 4) != ident_)) continue;
            result = 1;
            Reply.Status = kIpSuccess;
            ReplyData.assign(reinterpret_cast<const char*>(icmp + kIcmpHeader), len - kIcmpHeader);
            finished = true;
        } else if (raw_ && (type == 3 || type == 11) && len >= kIcmpHeader + 20 + kIcmpHeader) {
            // An error quotes the offending header: is it our request?
            const unsigned char* inner = icmp + kIcmpHeader;
            const std::size_t innerIhl = (inner[0] & 0x0F) * 4u;
            if (len < kIcmpHeader + innerIhl + kIcmpHeader) continue;
            const unsigned char* orig = inner + innerIhl;
            // The quoted packet must be this request: type 8 with the same identifier and
            // sequence.
            if (orig[0] != 8 || id16(orig + 4) != ident_ || id16(orig + 6) != seq) continue;
            Reply.Status = type == 3 ? unreachableStatus(icmp[1]) : kIpTtlExpiredTransit;
            finished = true;
        } else {
            continue;
        }
        // These fields are filled for a matching error too. There ReplyData is empty, so DataSize
        // is 0 and result stays 0.
        Reply.Address = from.sin_addr.s_addr;
        Reply.RoundTripTime = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start).count());
        Reply.DataSize = static_cast<std::uint16_t>(ReplyData.size());
        Reply.Ttl = static_cast<std::uint8_t>(replyTtl);
    }
    // Reached when the deadline passed or poll failed before anything matched.
    if (!finished) Reply.Status = kIpReqTimedOut;
    // LastError mirrors the final status, which is 0 after an echo reply.
    LastError = static_cast<int>(Reply.Status);
    if (OnEchoReply) OnEchoReply(this, result);
    return result;
}

}  // namespace dv
