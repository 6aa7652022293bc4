// SPDX-License-Identifier: GPL-3.0-or-later
// Socket throughput and scale, measured against a plain blocking pair.
//
//   net_bench stream MIB [gather|single]  one TWSocket connection, both ends on the loop
//   net_bench plain MIB                   blocking send/recv on two threads
//   net_bench many CONNS MIB_EACH         CONNS connections at once, each sending MIB_EACH
//
// Each prints one line: name, seconds, MiB/s, peak resident set in MiB.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/WSocket.h"
#include "platform/MessageLoop.h"

namespace {

// Size of each piece sent and of the receive buffer: 256 KiB, so a 1024 MiB stream is 4096 pieces.
constexpr int kChunk = 256 * 1024;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives whole MiB, rounded down.
long PeakRssMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void Report(const std::string& name, double secs, double mib) {
    // The rate is mib / secs: 1024 MiB in 2.0 s prints 512.0 MiB/s. The peak is read at report
    // time, so it covers the whole run up to this point.
    std::printf("%-22s %8.3f s %10.1f MiB/s %6ld MiB peak\n", name.c_str(), secs, mib / secs, PeakRssMiB());
}

// Lifts the soft descriptor limit to the hard one; both ends of every connection live in this
// process, so 1000 connections need about 2001 descriptors.
void RaiseFdLimit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// A sender that queues the next piece whenever its queue has drained.
struct Sender {
    TWSocket sock;
    // Bytes still to be queued; it drops before each Send, so no piece is queued twice.
    long long left;
    // Points into the caller's vector, which must outlive this sender.
    const std::vector<char>* chunk;
    void Start(int port, long long bytes, const std::vector<char>& data) {
        left = bytes;
        chunk = &data;
        sock.LingerOnOff = wsLingerOff;
        // The lambda captures this, so a Sender must not move while connected; Many keeps them
        // behind unique_ptr for that reason. Each call queues at most one piece: with 600 KiB
        // left, the calls send 256, 256 and 88 KiB, and later calls return at once.
        sock.OnDataSent = [this](TCustomWSocket* s, TWSocketError) {
            if (left <= 0) return;
            int n = static_cast<int>(std::min<long long>(left, static_cast<long long>(chunk->size())));
            left -= n;
            s->Send(chunk->data(), n);
        };
        sock.SetAddr("127.0.0.1");
        sock.SetPort(std::to_string(port));
        sock.Connect();
    }
};

// Accepts every client into a receiving socket that counts bytes.
struct Receivers {
    TWSocket listener;
    // Accepted sockets are held here for the whole run.
    std::vector<std::unique_ptr<TWSocket>> conns;
    // One buffer serves every connection, since the bytes are thrown away and only their count is
    // kept.
    std::vector<char> buf = std::vector<char>(kChunk);
    long long received = 0;
    int Listen() {
        listener.OnSessionAvailable = [this](TCustomWSocket*, TWSocketError) {
            auto c = std::make_unique<TWSocket>();
            c->OnDataAvailable = [this](TCustomWSocket* s, TWSocketError) {
                int n = s->Receive(buf.data(), static_cast<int>(buf.size()));
                if (n > 0) received += n;
            };
            c->SetHSocket(listener.Accept());
            conns.push_back(std::move(c));
        };
        listener.SetAddr("127.0.0.1");
        // Port 0 lets the system pick a free port; Listen returns the port actually bound, which
        // the senders then connect to.
        listener.SetPort("0");
        listener.Listen();
        return std::stoi(listener.SocketLocalPort());
    }
};

int Stream(long long mib, bool gather) {
    WSocketSetGatherSend(gather);
    std::vector<char> data(kChunk, 'x');
    Receivers r;
    int port = r.Listen();
    Sender s;
    // MiB to bytes: 1024 << 20 is 1073741824.
    long long total = mib << 20;
    auto start = std::chrono::steady_clock::now();
    s.Start(port, total, data);
    // Runs the loop until the receivers have counted every byte; each wait returns after at most
    // 1000 ms.
    auto& loop = dv::MessageLoop::instance();
    while (r.received < total) loop.waitAndProcess(1000);
    Report(gather ? "stream (gathered)" : "stream (block by block)", Seconds(start), static_cast<double>(mib));
    return 0;
}

int Plain(long long mib) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    // bind with sin_port zero lets the kernel choose the port; getsockname writes it back into a,
    // which the sender thread then connects to.
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    long long total = mib << 20;
    auto start = std::chrono::steady_clock::now();
    // The clock starts before the thread, so thread start and connect are part of the measured
    // time.
    std::thread sender([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::vector<char> data(kChunk, 'x');
        long long left = total;
        while (left > 0) {
            ssize_t n = ::send(fd, data.data(), static_cast<std::size_t>(std::min<long long>(left, kChunk)), 0);
            // A send returning 0 or an error ends the loop; the receiver then stops short and the
            // exit status is 1.
            if (n <= 0) break;
            left -= n;
        }
        ::close(fd);
    });
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<char> buf(kChunk);
    long long got = 0;
    while (got < total) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += n;
    }
    // Joined before the report so the time includes the sender's last send and close.
    sender.join();
    Report("plain blocking pair", Seconds(start), static_cast<double>(mib));
    ::close(c);
    ::close(lfd);
    return got == total ? 0 : 1;
}

int Many(int conns, long long mibEach) {
    RaiseFdLimit();
    // Pieces of 64 KiB here, one vector shared by every sender through its pointer.
    std::vector<char> data(64 * 1024, 'y');
    Receivers r;
    int port = r.Listen();
    std::vector<std::unique_ptr<Sender>> senders;
    // 1000 connections of 1 MiB each make 1048576000 bytes; total >> 20 turns it back into 1000
    // MiB for the report.
    long long total = static_cast<long long>(conns) * (mibEach << 20);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < conns; ++i) {
        senders.push_back(std::make_unique<Sender>());
        senders.back()->Start(port, mibEach << 20, data);
    }
    auto& loop = dv::MessageLoop::instance();
    while (r.received < total) loop.waitAndProcess(1000);
    Report(std::to_string(conns) + " connections", Seconds(start), static_cast<double>(total >> 20));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atoll gives 0 for a missing or non-numeric argument, which selects the defaults: 1024 MiB
    // for stream and plain, 1000 connections of 1 MiB each for many.
    std::string mode = argc > 1 ? argv[1] : "";
    long long a = argc > 2 ? std::atoll(argv[2]) : 0;
    // Gathering stays on unless the third argument is exactly "single".
    if (mode == "stream") return Stream(a ? a : 1024, !(argc > 3 && std::strcmp(argv[3], "single") == 0));
    if (mode == "plain") return Plain(a ? a : 1024);
    if (mode == "many") return Many(a ? static_cast<int>(a) : 1000, argc > 3 ? std::atoll(argv[3]) : 1);
    std::fprintf(stderr, "usage: net_bench stream MIB [gather|single] | plain MIB | many CONNS MIB_EACH\n");
    return 2;
}
