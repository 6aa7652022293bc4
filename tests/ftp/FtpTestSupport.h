// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test support: an FTP server running on its own loop thread with a home in a
// temporary directory, and a plain blocking client that talks to it over
// 127.0.0.1 the way an FTP client program does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp/FtpSrv.h"
#include "platform/MessageLoop.h"

namespace ftptest {

constexpr int kTimeoutMs = 10000;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Waits until fd is readable; false on time-out.
inline bool WaitReadable(int fd, int ms = kTimeoutMs) {
    pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// A TCP connection to 127.0.0.1:port, optionally from a given local address.
inline int ConnectTo(int port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything until the peer closes (bounded by the time-out).
inline std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    while (WaitReadable(fd)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline void SendAll(int fd, const std::string& data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        ssize_t n = ::send(fd, data.data() + pos, data.size() - pos, MSG_NOSIGNAL);
        if (n <= 0) return;
        pos += static_cast<std::size_t>(n);
    }
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    int Accept() {
        if (!WaitReadable(fd)) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // "127,0,0,1,p1,p2"
    std::string PortArgument() const {
        return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    }
};

class Client {
public:
    explicit Client(int port) : fd_(ConnectTo(port)) {}
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // One reply line without CR LF; "<eof>" when the server closed, "<timeout>".
    std::string Line() {
        for (;;) {
            std::size_t lf = buf_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (!WaitReadable(fd_)) return "<timeout>";
            char tmp[8192];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return "<eof>";
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
    void Raw(const std::string& bytes) { SendAll(fd_, bytes); }
    // The way clients send ABOR: the last byte as TCP urgent data.
    void Urgent(const std::string& line) {
        SendAll(fd_, line.substr(0, line.size() - 1));
        ::send(fd_, line.data() + line.size() - 1, 1, MSG_OOB | MSG_NOSIGNAL);
    }
    std::string Cmd(const std::string& line) {
        Raw(line + "\r\n");
        return Line();
    }
    // True when the server closes the connection (after any pending lines).
    bool ClosedByServer() {
        for (;;) {
            std::string l = Line();
            if (l == "<eof>") return true;
            if (l == "<timeout>") return false;
        }
    }
    void Login(const std::string& user = "tester", const std::string& pass = "secret") {
        ASSERT_EQ(Cmd("USER " + user), "331 Password required for " + user + ".");
        ASSERT_EQ(Cmd("PASS " + pass), "230 User " + user + " logged in.");
    }
    // PASV; returns the port of the 227 reply (0 on failure).
    int Pasv() {
        std::string r = Cmd("PASV");
        unsigned a, b, c, d, p1, p2;
        if (std::sscanf(r.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &a, &b, &c, &d, &p1, &p2) != 6)
            return 0;
        return static_cast<int>(p1 * 256 + p2);
    }

private:
    int fd_ = -1;
    std::string buf_;
};

// The server under test, on a loop thread of its own. The test body plays
// the client with blocking sockets.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = TempBase() + "/dv-ftp-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        home_ = root_ + "/home";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(root_ + "/outside");
        WriteFile(root_ + "/outside/secret", "secret");
    }
    // Where the test's temporary directory is made.
    virtual std::string TempBase() const { return "/tmp"; }
    void TearDown() override {
        StopServer();
        std::filesystem::remove_all(root_);
    }

    // Starts the server; configure runs on the loop thread before it listens.
    void StartServer(std::function<void(dv::TFtpServer&)> configure = {}) {
        std::promise<int> ready;
        auto portFuture = ready.get_future();
        thread_ = std::thread([this, configure, &ready] {
            dv::MessageLoop& loop = dv::MessageLoop::instance();
            {
                dv::TFtpServer server;
                server_ = &server;
                server.Addr = "127.0.0.1";
                server.Port = "0";
                std::string home = dv::LinuxToDrivePath(home_ + "/");
                server.OnClientConnect = [home](dv::TFtpServer*, dv::TFtpCtrlSocket* c, TWSocketError) {
                    c->HomeDirectory = home;
                    c->SetDirectory(home);
                };
                server.OnAuthenticate = [this, home](dv::TFtpServer*, dv::TFtpCtrlSocket* c, const std::string& u,
                                                     const std::string& p, bool& ok) {
                    c->HomeDirectory = home;
                    ok = p != "wrong";
                    Record("auth " + u);
                };
                if (configure) configure(server);
                int port = 0;
                try {
                    server.StartListening();
                    port = std::stoi(server.ServerWSocket()->SocketLocalPort());
                } catch (...) {
                }
                ready.set_value(port);
                if (port) loop.run();
                server.DisconnectAllClients();
                server_ = nullptr;
            }
            // Let deferred work of the destroyed objects drain.
            while (loop.processReady()) {
            }
        });
        port_ = portFuture.get();
        ASSERT_NE(port_, 0);
    }

    void StopServer() {
        if (!thread_.joinable()) return;
        dv::MessageLoop::instance().post([] { dv::MessageLoop::instance().quit(); });
        thread_.join();
    }

    // Runs fn on the loop thread and waits for it.
    void OnLoop(std::function<void(dv::TFtpServer&)> fn) {
        std::promise<void> done;
        dv::MessageLoop::instance().post([&] {
            fn(*server_);
            done.set_value();
        });
        done.get_future().wait();
    }

    void Record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits until an event equal to `event` was recorded.
    bool WaitEvent(const std::string& event) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : Events())
                if (e == event) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string H(const std::string& rel) const { return home_ + rel; }

    // Waits until the first client's passive port has taken the connection.
    bool WaitPassivePeer() {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            bool connected = false;
            OnLoop([&](dv::TFtpServer& s) { connected = s.ClientAt(0) && s.ClientAt(0)->PassivePeerConnected; });
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // PASV and the transfer command cmd (its reply in r1), the data
    // connection made before or after it; returns the connection.
    int PassiveTransfer(Client& c, const std::string& cmd, bool connectFirst, std::string& r1) {
        int port = c.Pasv();
        EXPECT_NE(port, 0);
        int d = -1;
        if (connectFirst) {
            d = ConnectTo(port);
            EXPECT_TRUE(WaitPassivePeer());
        }
        r1 = c.Cmd(cmd);
        if (!connectFirst) d = ConnectTo(port);
        return d;
    }

    // A download over PASV: returns the data; first and last replies in r1, r2.
    std::string PassiveDownload(Client& c, const std::string& cmd, bool connectFirst, std::string& r1,
                                std::string& r2) {
        int d = PassiveTransfer(c, cmd, connectFirst, r1);
        std::string data = ReadAll(d);
        ::close(d);
        r2 = c.Line();
        return data;
    }

    // A download over PORT: returns the data; first and last replies in r1, r2.
    std::string ActiveDownload(Client& c, const std::string& cmd, std::string& r1, std::string& r2) {
        Listener l;
        EXPECT_EQ(c.Cmd("PORT " + l.PortArgument()), "200 Port command successful.");
        r1 = c.Cmd(cmd);
        int d = l.Accept();
        EXPECT_GE(d, 0) << "no data connection for " << cmd;
        std::string data = d >= 0 ? ReadAll(d) : std::string();
        if (d >= 0) ::close(d);
        r2 = c.Line();
        return data;
    }

    void PassiveUpload(Client& c, const std::string& cmd, const std::string& data, bool connectFirst,
                       std::string& r1, std::string& r2) {
        int d = PassiveTransfer(c, cmd, connectFirst, r1);
        SendAll(d, data);
        ::close(d);
        r2 = c.Line();
    }

    std::string root_, home_;
    int port_ = 0;
    dv::TFtpServer* server_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace ftptest
