// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers for socket tests: running the loop until a condition holds, plain
// blocking peers on 127.0.0.1, and counting open descriptors.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "net/WSocket.h"
#include "platform/MessageLoop.h"

namespace nettest {

// Runs the message loop until Cond holds or LimitMs passed; returns Cond().
inline bool RunUntil(const std::function<bool()>& Cond, int LimitMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
    while (!Cond()) {
        if (std::chrono::steady_clock::now() > deadline) return Cond();
        dv::MessageLoop::instance().waitAndProcess(20);
    }
    return true;
}

// Runs the loop for a while (to show that nothing more happens).
inline void RunFor(int Ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < deadline) dv::MessageLoop::instance().waitAndProcess(10);
}

// Open descriptors of the process (the loop's own ones created first).
inline int OpenFdCount() {
    dv::MessageLoop::instance();
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A plain listening socket on 127.0.0.1 with a port chosen by the system.
struct RawListener {
    int fd = -1;
    int port = 0;
    RawListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 128);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawListener() {
        if (fd >= 0) ::close(fd);
    }
    // Accepts one client, running the loop while waiting; -1 after LimitMs.
    int Accept(int LimitMs = 10000) {
        int c = -1;
        RunUntil(
            [&] {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) == 1) c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                return c >= 0;
            },
            LimitMs);
        return c;
    }
};

// A free loopback port (bound and released at once).
inline int FreePort() {
    RawListener l;
    return l.port;
}

// A blocking client connected to 127.0.0.1:Port.
inline int RawConnect(int Port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void RawSendAll(int Fd, const std::string& Data) {
    std::size_t off = 0;
    while (off < Data.size()) {
        ssize_t n = ::send(Fd, Data.data() + off, Data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads what is there now (no waiting).
inline std::string RawReadNow(int Fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads until Count bytes have come (running the loop meanwhile) or the peer closed.
inline std::string RawReadCount(int Fd, std::size_t Count, int LimitMs = 10000) {
    std::string out;
    RunUntil(
        [&] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0) return true;
                if (n < 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
            return out.size() >= Count;
        },
        LimitMs);
    return out;
}

// Whether the peer has closed (EOF seen), waiting up to LimitMs.
inline bool RawSeesEof(int Fd, int LimitMs = 10000) {
    return RunUntil(
        [&] {
            char buf[4096];
            ssize_t n = ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        LimitMs);
}

// A TWSocket listening on 127.0.0.1 with a system-chosen port.
inline int ListenLoopback(TCustomWSocket& S, const std::string& Proto = "tcp") {
    S.SetProto(Proto);
    S.SetAddr("127.0.0.1");
    S.SetPort("0");
    S.Listen();
    return std::stoi(S.SocketLocalPort());
}

// The server side of a connection as a TWSocket: accepts one raw client.
struct AcceptedPair {
    RawListener listener;
    int client = -1;
    void Open(TCustomWSocket& Server) {
        client = RawConnect(listener.port);
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        Server.SetHSocket(fd);
    }
    ~AcceptedPair() {
        if (client >= 0) ::close(client);
    }
};

}  // namespace nettest
