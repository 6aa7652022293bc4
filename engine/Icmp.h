// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// ICMP echo ("ping") over an ICMP datagram socket, or a raw socket where the
// system does not allow datagram ones. A connection job pings the server end
// of its link from a worker thread to keep the line from being dropped idle.

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace dv {

class TICMPException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Header of the last echo reply.
struct TIcmpEchoReply {
    std::uint32_t Address = 0;        // replying address, network byte order
    std::uint32_t Status = 0;         // 0 success, else an IP_* status (11010 timed out, ...)
    std::uint32_t RoundTripTime = 0;  // milliseconds
    std::uint16_t DataSize = 0;       // bytes of echoed data
    std::uint16_t Reserved = 0;
    std::uint8_t Ttl = 0;             // options of the reply
    std::uint8_t Tos = 0;
    std::uint8_t OptionFlags = 0;
    std::uint8_t OptionsSize = 0;
};

class TICMP {
public:
    // Throws TICMPException when no ICMP socket can be had.
    TICMP();
    ~TICMP();
    TICMP(const TICMP&) = delete;
    TICMP& operator=(const TICMP&) = delete;

    // Safe while Ping runs on another thread.
    void SetAddress(const std::string& address);
    std::string Address() const;

    bool Resolve();
    // Sends one echo request; returns the number of replies (0 or 1).
    int Ping();

    int PacketSize = 56;
    int TimeOut = 4000;  // milliseconds
    std::uint8_t TTL = 64;
    std::uint8_t Flags = 0;
    int LastError = 0;
    bool Resolved = false;
    std::string HostName;
    std::string HostIP;
    TIcmpEchoReply Reply;
    // The echoed payload of the last reply (what came back after the header).
    std::string ReplyData;

    std::function<void(TICMP*, const std::string&)> OnError;
    std::function<void(TICMP*)> OnEchoRequest;
    std::function<void(TICMP*, int)> OnEchoReply;

    // The 45-character text that fills a request before the space padding.
    static const char* const PayloadText;
    static std::string MakePayload(int size);

private:
    mutable std::mutex addressMutex_;
    std::string address_;
    std::uint32_t ip_ = 0xFFFFFFFFu;  // network byte order; all bits set when unresolved
    int fd_ = -1;
    bool raw_ = false;
    std::uint16_t ident_ = 0;
    std::uint16_t sequence_ = 0;
};

}  // namespace dv
