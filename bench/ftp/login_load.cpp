// SPDX-License-Identifier: GPL-3.0-or-later
// ftp_login_load: many FTP clients connecting and logging in at once, on one
// epoll loop, so that the login figure of the benchmark measures the server
// rather than the client.
//
//   ftp_login_load PORT USER PASS N [--hold]
//
// N clients connect to 127.0.0.1:PORT, read the 220 greeting, send USER (331
// or 230 expected) and PASS (230 expected). Prints "seconds=S bytes=0", the
// time from the first connect to the last 230. With --hold it then prints
// "ready" and keeps every connection open until a line arrives on stdin.
// Any unexpected reply, refused or closed connection, or 60 s without
// finishing: a message on stderr and exit status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Some servers listen with a short queue: a burst of connects beyond it
// stalls in SYN retransmission instead of measuring the server.
constexpr int kMaxAwaitingGreeting = 16;
constexpr auto kGiveUpAfter = std::chrono::seconds(60);

enum class Stage { Waiting, Connecting, Greeting, User, Pass, LoggedIn };

struct Client {
    int fd = -1;
    Stage stage = Stage::Waiting;
    std::string in;           // received bytes not yet taken as a reply
    std::string out;          // command bytes the socket has not taken yet
    std::string multiCode;    // code of the multi-line reply being read, if any
    std::string firstLine;    // first line of the reply being read
    bool watchingOut = false; // EPOLLOUT is asked for (out is not empty)
};

struct Reply {
    int code = 0;
    std::string text;
};

[[noreturn]] void Fail(size_t client, const std::string& what) {
    std::fprintf(stderr, "ftp_login_load: client %zu: %s\n", client, what.c_str());
    std::exit(1);
}

[[noreturn]] void FailSys(const char* what) {
    std::fprintf(stderr, "ftp_login_load: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

const char* StageName(Stage stage) {
    switch (stage) {
    case Stage::Waiting: return "before connecting";
    case Stage::Connecting: return "while connecting";
    case Stage::Greeting: return "awaiting the greeting";
    case Stage::User: return "awaiting the reply to USER";
    case Stage::Pass: return "awaiting the reply to PASS";
    case Stage::LoggedIn: return "after login";
    }
    return "?";
}

bool StartsWithCode(const std::string& line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// Takes one complete reply off the front of c.in, if there is one. A reply
// "ddd-..." goes on until a line "ddd ..." with the same code.
bool TakeReply(size_t index, Client& c, Reply& reply) {
    size_t start = 0;
    bool done = false;
    while (!done) {
        size_t eol = c.in.find('\n', start);
        if (eol == std::string::npos) break;
        std::string line = c.in.substr(start, eol - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = eol + 1;
        if (c.multiCode.empty()) {
            if (!StartsWithCode(line)) Fail(index, std::string("not an FTP reply ") + StageName(c.stage) + ": " + line);
            if (line.size() >= 4 && line[3] == '-') {
                c.multiCode = line.substr(0, 3);
                c.firstLine = line;
            } else {
                c.firstLine = line;
                done = true;
            }
        } else if (line.size() >= 4 && line.compare(0, 3, c.multiCode) == 0 && line[3] == ' ') {
            c.multiCode.clear();
            done = true;
        } else if (line == c.multiCode) {
            c.multiCode.clear();
            done = true;
        }
    }
    c.in.erase(0, start);
    if (!done) {
        if (c.in.size() > 65536) Fail(index, "reply line longer than 64 KiB");
        return false;
    }
    reply.code = std::atoi(c.firstLine.substr(0, 3).c_str());
    reply.text = c.firstLine;
    return true;
}

class Load {
public:
    Load(uint16_t port, std::string user, std::string pass, size_t n)
        : user_(std::move(user)), pass_(std::move(pass)), clients_(n) {
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(port);
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) FailSys("epoll_create1");
    }

    // Runs until every client is logged in; returns the seconds it took.
    double Run() {
        const auto deadline = Clock::now() + kGiveUpAfter;
        start_ = Clock::now();
        while (next_ < clients_.size() && awaitingGreeting_ < kMaxAwaitingGreeting) StartNext();
        std::vector<epoll_event> events(256);
        while (loggedIn_ < clients_.size()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                std::fprintf(stderr, "ftp_login_load: gave up after %lld s: %zu of %zu clients logged in\n",
                             static_cast<long long>(kGiveUpAfter.count()), loggedIn_, clients_.size());
                std::exit(1);
            }
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(left) + 1);
            if (n < 0) {
                if (errno == EINTR) continue;
                FailSys("epoll_wait");
            }
            for (int i = 0; i < n; ++i) Handle(events[i].data.u32, events[i].events);
        }
        return std::chrono::duration<double>(end_ - start_).count();
    }

    void CloseAll() {
        for (Client& c : clients_)
            if (c.fd >= 0) close(c.fd);
    }

private:
    void StartNext() {
        size_t index = next_++;
        Client& c = clients_[index];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) FailSys("socket");
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++awaitingGreeting_;
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0) {
            c.stage = Stage::Greeting;
            Watch(index, EPOLLIN, EPOLL_CTL_ADD);
        } else if (errno == EINPROGRESS) {
            c.stage = Stage::Connecting;
            Watch(index, EPOLLOUT, EPOLL_CTL_ADD);
        } else {
            Fail(index, std::string("connect: ") + std::strerror(errno));
        }
    }

    void Watch(size_t index, uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = static_cast<uint32_t>(index);
        if (epoll_ctl(epoll_, op, clients_[index].fd, &ev) < 0) FailSys("epoll_ctl");
    }

    void Handle(size_t index, uint32_t events) {
        Client& c = clients_[index];
        if (c.stage == Stage::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) Fail(index, std::string("connect: ") + std::strerror(err));
            if (!(events & EPOLLOUT)) return;
            c.stage = Stage::Greeting;
            Watch(index, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        if (events & EPOLLOUT) Flush(index);
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Receive(index);
    }

    void Receive(size_t index) {
        Client& c = clients_[index];
        char buf[4096];
        ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            Fail(index, std::string("recv ") + StageName(c.stage) + ": " + std::strerror(errno));
        }
        if (got == 0) Fail(index, std::string("connection closed by the server ") + StageName(c.stage));
        c.in.append(buf, static_cast<size_t>(got));
        Reply reply;
        while (c.stage != Stage::LoggedIn && TakeReply(index, c, reply)) Advance(index, reply);
    }

    void Advance(size_t index, const Reply& reply) {
        Client& c = clients_[index];
        switch (c.stage) {
        case Stage::Greeting:
            if (reply.code != 220) Fail(index, "expected 220 greeting, got: " + reply.text);
            --awaitingGreeting_;
            if (next_ < clients_.size()) StartNext();
            c.stage = Stage::User;
            Send(index, "USER " + user_ + "\r\n");
            break;
        case Stage::User:
            if (reply.code == 230) {
                LoggedIn(index);
            } else if (reply.code == 331) {
                c.stage = Stage::Pass;
                Send(index, "PASS " + pass_ + "\r\n");
            } else {
                Fail(index, "expected 331 or 230 after USER, got: " + reply.text);
            }
            break;
        case Stage::Pass:
            if (reply.code != 230) Fail(index, "expected 230 after PASS, got: " + reply.text);
            LoggedIn(index);
            break;
        default:
            break;
        }
    }

    void LoggedIn(size_t index) {
        Client& c = clients_[index];
        c.stage = Stage::LoggedIn;
        // Nothing more is read: a logged-in connection is left alone.
        if (epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr) < 0) FailSys("epoll_ctl");
        if (!c.in.empty()) Fail(index, "unexpected data after login: " + c.in);
        if (++loggedIn_ == clients_.size()) end_ = Clock::now();
    }

    void Send(size_t index, const std::string& text) {
        clients_[index].out += text;
        Flush(index);
    }

    void Flush(size_t index) {
        Client& c = clients_[index];
        bool wasBlocked = false;
        while (!c.out.empty()) {
            ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) Fail(index, std::string("send: ") + std::strerror(errno));
                wasBlocked = true;
                break;
            }
            c.out.erase(0, static_cast<size_t>(sent));
        }
        // A command the socket could not take at once waits for EPOLLOUT.
        if (wasBlocked != c.watchingOut) {
            c.watchingOut = wasBlocked;
            Watch(index, wasBlocked ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
        }
    }

    std::string user_, pass_;
    sockaddr_in addr_{};
    int epoll_ = -1;
    std::vector<Client> clients_;
    size_t next_ = 0;
    int awaitingGreeting_ = 0;
    size_t loggedIn_ = 0;
    Clock::time_point start_, end_;
};

int Usage() {
    std::fprintf(stderr, "usage: ftp_login_load PORT USER PASS N [--hold]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return Usage();
    bool hold = argc == 6;
    if (hold && std::strcmp(argv[5], "--hold") != 0) return Usage();
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (*end || port <= 0 || port > 65535) return Usage();
    long n = std::strtol(argv[4], &end, 10);
    if (*end || n <= 0 || n > 1000000) return Usage();

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    Load load(static_cast<uint16_t>(port), argv[2], argv[3], static_cast<size_t>(n));
    double seconds = load.Run();
    std::printf("seconds=%.6f bytes=0\n", seconds);
    std::fflush(stdout);
    if (hold) {
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    load.CloseAll();
    return 0;
}
