// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A small blocking FTP client for tests: it runs on a thread of its own while
// the test's thread runs the message loop that drives the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

// Runs a client on a thread of its own while serve() drives the server on
// this one, until the client has ended (60 s at most).
template <class Fn, class Serve>
void RunClientServed(Fn client, Serve serve) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        client();
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) serve();
    t.join();
}

// A loopback port that was free a moment ago (bound and released at once).
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class FtpTestClient {
public:
    ~FtpTestClient() { Close(); }

    bool Connect(int port) {
        fd_ = Dial(port);
        return fd_ >= 0;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads one reply (the last line of a multi-line reply); "" when the
    // connection closed or nothing came within 10 s.
    std::string Reply() {
        for (;;) {
            std::string line = Line();
            if (line.empty()) return line;
            if (line.size() >= 4 && line[3] == ' ') return line;
        }
    }
    std::string Command(const std::string& line) {
        std::string out = line + "\r\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) return {};
        return Reply();
    }
    bool Login(const std::string& user, const std::string& password) {
        if (Command("USER " + user).rfind("331", 0) != 0) return false;
        return Command("PASS " + password).rfind("230", 0) == 0;
    }
    // True when the server has closed the control connection.
    bool ClosedByPeer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    // A passive transfer: sends the command and reads (or writes) the data.
    // Returns the closing reply; the data read lands in received.
    std::string Download(const std::string& command, std::string& received) {
        int data = Passive();
        if (data < 0) return "no data connection";
        std::string first = Command(command);
        if (first.rfind("150", 0) != 0 && first.rfind("125", 0) != 0) {
            ::close(data);
            return first;
        }
        char buf[4096];
        for (;;) {
            pollfd p{data, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(data, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
        ::close(data);
        return Reply();
    }
    std::string Upload(const std::string& command, const std::string& content) {
        int data = Passive();
        if (data < 0) return "no data connection";
        std::string first = Command(command);
        if (first.rfind("150", 0) != 0 && first.rfind("125", 0) != 0) {
            ::close(data);
            return first;
        }
        ::send(data, content.data(), content.size(), MSG_NOSIGNAL);
        ::close(data);
        return Reply();
    }

private:
    static int Dial(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int Passive() {
        std::string r = Command("PASV");
        auto open = r.find('(');
        if (r.rfind("227", 0) != 0 || open == std::string::npos) return -1;
        int h1, h2, h3, h4, p1, p2;
        if (std::sscanf(r.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) return -1;
        return Dial(p1 * 256 + p2);
    }
    std::string Line() {
        std::string line;
        for (;;) {
            auto at = buf_.find("\r\n");
            if (at != std::string::npos) {
                line = buf_.substr(0, at);
                buf_.erase(0, at + 2);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return {};
            char tmp[1024];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return {};
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::string buf_;
};
