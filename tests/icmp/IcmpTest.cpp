// SPDX-License-Identifier: GPL-3.0-or-later
// TICMP against the real network stack: echo requests to the loopback
// interface, and network namespaces of forked children for the cases that
// need a different system setup (no ping rights, datagram-only rights, a host
// that ignores echo requests).
#include "engine/Icmp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <functional>
#include <string>
#include <vector>

using dv::TICMP;
using dv::TICMPException;

namespace {

// Reply.Address is handed over as it is and put straight into s_addr, so it is taken to be in
// network byte order. inet_ntoa returns a static buffer, so the text is copied into the returned
// string at once.
std::string dotted(std::uint32_t ip) {
    in_addr a{};
    a.s_addr = ip;
    return inet_ntoa(a);
}

// Runs fn in a forked child and returns the text it produced. The child
// reports "SKIP ..." when the system refuses the setup it needs.
std::string inChild(const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) return "SKIP pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        try {
            // Any std::exception thrown in the child becomes "EXCEPTION ..." text, so it fails the
            // caller's string comparison and never unwinds into the forked copy of the test
            // runner.
            out = fn();
        } catch (const std::exception& e) {
            out = std::string("EXCEPTION ") + e.what();
        }
        (void)!write(p[1], out.data(), out.size());
        // _exit ends the child without running static destructors or flushing stdio buffers copied
        // from the parent.
        _exit(0);
    }
    // The parent must close its write end, or read would never see end-of-file after the child
    // exits.
    close(p[1]);
    std::string out;
    char buf[512];
    for (;;) {
        pollfd pfd{p[0], POLLIN, 0};
        // Each wait for more output is capped at 20 seconds; a timeout or end-of-file ends the
        // collection.
        if (poll(&pfd, 1, 20000) <= 0) break;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// Returns false if the file cannot be opened or the text is not written in full in one call.
bool writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A network namespace of its own with its loopback interface up.
std::string enterFreshNetwork() {
    // A new network namespace starts with its loopback interface down, so it is read, has IFF_UP
    // added and is written back before any ping can reach 127.0.0.1.
    if (unshare(CLONE_NEWNET) != 0) return "SKIP cannot create a network namespace";
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return "SKIP no loopback";
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return "SKIP cannot raise loopback";
    close(s);
    // An empty string means success; any other text is a "SKIP" reason for the caller to pass on.
    return {};
}

std::string becomeNobody() {
    // Supplementary groups and the group id are dropped before the user id, because once setuid
    // has run the process can no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        return "SKIP cannot drop to nobody";
    return {};
}

#define SKIP_IF_TOLD(out) \
    if ((out).rfind("SKIP", 0) == 0) GTEST_SKIP() << (out)

// A constructor that throws TICMPException yields null, and the tests then skip instead of
// failing.
std::unique_ptr<TICMP> makePinger() {
    try {
        return std::make_unique<TICMP>();
    } catch (const TICMPException& e) {
        return nullptr;
    }
}

}  // namespace

TEST(Icmp, PayloadIsTheTextPaddedWithSpaces) {
    const std::string text = TICMP::PayloadText;
    ASSERT_EQ(text.size(), 45u);
    for (char c : text) EXPECT_TRUE(c >= 32 && c < 127);
    // MakePayload cuts PayloadText short or pads it with spaces. For 100 bytes that is the 45
    // characters of text followed by 55 spaces.
    EXPECT_EQ(TICMP::MakePayload(32), text.substr(0, 32));
    EXPECT_EQ(TICMP::MakePayload(100), text + std::string(55, ' '));
    EXPECT_EQ(TICMP::MakePayload(45), text);
    EXPECT_EQ(TICMP::MakePayload(0), "");
}

TEST(Icmp, LoopbackAnswersAndTheReplyHeaderIsFilled) {
    auto p = makePinger();
    if (!p) GTEST_SKIP() << "no ICMP socket for this user";
    std::vector<std::string> events;
    // The request event must come before the reply event, and the reply passes the number of
    // answers, 1 here.
    p->OnEchoRequest = [&](TICMP* s) { EXPECT_EQ(s, p.get()); events.push_back("request"); };
    p->OnEchoReply = [&](TICMP*, int n) { events.push_back("reply " + std::to_string(n)); };
    p->OnError = [&](TICMP*, const std::string& m) { events.push_back("error " + m); };
    p->SetAddress("127.0.0.1");
    EXPECT_EQ(p->Ping(), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"request", "reply 1"}));
    EXPECT_EQ(p->LastError, 0);
    EXPECT_TRUE(p->Resolved);
    EXPECT_EQ(p->HostName, "127.0.0.1");
    EXPECT_EQ(p->HostIP, "127.0.0.1");
    EXPECT_EQ(p->Reply.Status, 0u);
    EXPECT_EQ(dotted(p->Reply.Address), "127.0.0.1");
    EXPECT_EQ(p->Reply.DataSize, 56u);
    // The reply header must be filled in, with a round trip of at most 4000.
    EXPECT_LE(p->Reply.RoundTripTime, 4000u);
    EXPECT_GT(p->Reply.Ttl, 0);
    // Each answer is matched to its own request.
    EXPECT_EQ(p->Ping(), 1);
    EXPECT_EQ(p->Ping(), 1);
}

TEST(Icmp, EchoedPayloadMatchesTheRequestedSize) {
    auto p = makePinger();
    if (!p) GTEST_SKIP() << "no ICMP socket for this user";
    p->SetAddress("127.0.0.1");
    // Sizes below, at and above the text length are used, and also zero and 1400. After the larger
    // sizes, a 32-byte ping must echo exactly 32 bytes.
    for (int size : {32, 100, 45, 0, 1400}) {
        SCOPED_TRACE(size);
        p->PacketSize = size;
        ASSERT_EQ(p->Ping(), 1);
        EXPECT_EQ(p->ReplyData, TICMP::MakePayload(size));
        EXPECT_EQ(p->Reply.DataSize, static_cast<unsigned>(size));
    }
    p->PacketSize = 32;
    ASSERT_EQ(p->Ping(), 1);
    EXPECT_EQ(p->ReplyData, std::string(TICMP::PayloadText).substr(0, 32));
}

TEST(Icmp, RequestCarriesTheTimeToLiveAndDontFragmentFlag) {
    // A raw socket of the test sees the request as it left.
    const int sniff = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sniff < 0) GTEST_SKIP() << "no raw socket to watch the request";
    auto p = makePinger();
    ASSERT_TRUE(p);
    p->SetAddress("127.0.0.1");
    struct Case { std::uint8_t ttl, flags; bool df; };
    for (const Case c : {Case{128, 0, false}, Case{7, 2, true}}) {
        p->TTL = c.ttl;
        p->Flags = c.flags;
        p->PacketSize = 32;
        ASSERT_EQ(p->Ping(), 1);
        bool seen = false;
        unsigned char buf[2048];
        // Up to 50 packets are read because replies and unrelated ICMP traffic arrive on the same
        // socket.
        for (int i = 0; i < 50 && !seen; ++i) {
            pollfd pfd{sniff, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0) break;
            const ssize_t n = recv(sniff, buf, sizeof buf, 0);
            if (n < 28) continue;
            // The IPv4 header length is the low nibble times 4. For the usual 5 that is 20 bytes,
            // so a matching request is 20+8+32 = 60 bytes long.
            const std::size_t ihl = (buf[0] & 0x0F) * 4u;
            // Type 8 is an echo request, which skips the echo replies the sniffer also sees.
            if (buf[ihl] != 8 || n != static_cast<ssize_t>(ihl + 8 + 32)) continue;
            if (std::string(reinterpret_cast<char*>(buf + ihl + 8), 32) != TICMP::MakePayload(32)) continue;
            seen = true;
            // IPv4 byte 8 is the TTL, and bit 0x40 of byte 6 is Don't Fragment. Flags 2 must set
            // Don't Fragment, and flags 0 must leave it clear.
            EXPECT_EQ(buf[8], c.ttl);
            EXPECT_EQ((buf[6] & 0x40) != 0, c.df);
        }
        EXPECT_TRUE(seen) << "request with TTL " << int(c.ttl) << " not seen";
    }
    close(sniff);
}

TEST(Icmp, UnresolvableNameReportsBothErrorsAndSendsNothing) {
    auto p = makePinger();
    if (!p) GTEST_SKIP() << "no ICMP socket for this user";
    std::vector<std::string> events;
    p->OnEchoRequest = [&](TICMP*) { events.push_back("request"); };
    p->OnEchoReply = [&](TICMP*, int) { events.push_back("reply"); };
    p->OnError = [&](TICMP*, const std::string& m) { events.push_back(m); };
    // First resolved, then a name that does not exist: the old address must not be used.
    p->SetAddress("127.0.0.1");
    ASSERT_EQ(p->Ping(), 1);
    events.clear();
    p->SetAddress("no-such-host.invalid");
    EXPECT_FALSE(p->Resolved);
    EXPECT_EQ(p->Ping(), 0);
    // Ping reports the resolve failure first and then the invalid address, and no request event is
    // sent.
    EXPECT_EQ(events, (std::vector<std::string>{"Unable to resolve no-such-host.invalid", "Invalid host address"}));
    EXPECT_EQ(p->LastError, 11018);
    EXPECT_FALSE(p->Resolved);
    // Resolve alone reports the look-up failure with the platform's error.
    events.clear();
    EXPECT_FALSE(p->Resolve());
    EXPECT_EQ(events, (std::vector<std::string>{"Unable to resolve no-such-host.invalid"}));
    EXPECT_NE(p->LastError, 0);
}

TEST(Icmp, SetAddressKeepsOrDropsTheResolution) {
    auto p = makePinger();
    if (!p) GTEST_SKIP() << "no ICMP socket for this user";
    p->SetAddress("localhost");
    EXPECT_EQ(p->Ping(), 1);
    EXPECT_TRUE(p->Resolved);
    EXPECT_EQ(p->HostIP, "127.0.0.1");
    EXPECT_EQ(p->Address(), "localhost");
    // Setting the same name again keeps the resolution; a different address drops it until the
    // next Ping.
    p->SetAddress("localhost");
    EXPECT_TRUE(p->Resolved);
    p->SetAddress("127.0.0.2");
    EXPECT_FALSE(p->Resolved);
    EXPECT_EQ(p->Ping(), 1);
    EXPECT_EQ(p->HostName, "127.0.0.2");
    EXPECT_EQ(p->HostIP, "127.0.0.2");
    EXPECT_EQ(dotted(p->Reply.Address), "127.0.0.2");
}

TEST(Icmp, NoPingRightsFailsConstruction) {
    const std::string out = inChild([] {
        // A fresh namespace allows no datagram ping; nobody has no raw sockets.
        // A user who cannot make one may lack the rights already.
        std::string e = enterFreshNetwork();
        if (e.empty()) e = becomeNobody();
        // Only when the setup failed and the process is still root does the child skip. An
        // unprivileged user who already lacks the rights is tested as is.
        if (!e.empty() && getuid() == 0) return e;
        try {
            TICMP p;
            // Construction that succeeds after the setup worked reports "constructed" and fails
            // the expectation. If the setup failed, success only means this user may ping, so the
            // test skips.
            return std::string(e.empty() ? "constructed" : "SKIP this user may ping");
        } catch (const TICMPException& ex) {
            return std::string("TICMPException ") + ex.what();
        }
    });
    SKIP_IF_TOLD(out);
    EXPECT_EQ(out, "TICMPException Unable to get ping handle");
}

TEST(Icmp, DatagramSocketIsUsedWithoutRawRights) {
    const std::string out = inChild([] {
        std::string e = enterFreshNetwork();
        if (!e.empty()) return e;
        // The range "0 2147483647" lets every group id open datagram ICMP sockets. It is written
        // only after the fresh namespace was entered.
        if (!writeFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"))
            return std::string("SKIP cannot allow datagram ping");
        e = becomeNobody();
        if (!e.empty()) return e;
        TICMP p;
        p.SetAddress("127.0.0.1");
        p.PacketSize = 100;
        const int n = p.Ping();
        // The count, the error and the echoed data are joined with '|' so one string carries the
        // whole result.
        return std::to_string(n) + "|" + std::to_string(p.LastError) + "|" + p.ReplyData;
    });
    SKIP_IF_TOLD(out);
    EXPECT_EQ(out, "1|0|" + TICMP::MakePayload(100));
}

TEST(Icmp, SilentHostTimesOut) {
    const std::string out = inChild([] {
        std::string e = enterFreshNetwork();
        if (!e.empty()) return e;
        // With every echo request ignored, the ping can only end by timing out.
        if (!writeFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"))
            return std::string("SKIP cannot silence echo");
        TICMP p;
        p.SetAddress("127.0.0.1");
        // A short timeout of 300 keeps the child well inside the parent's 20-second read wait.
        p.TimeOut = 300;
        // It starts at -1 so the expected 0 proves OnEchoReply ran even though nothing was
        // answered.
        int replies = -1;
        p.OnEchoReply = [&](TICMP*, int n) { replies = n; };
        const int n = p.Ping();
        return std::to_string(n) + "|" + std::to_string(replies) + "|" + std::to_string(p.LastError) + "|" +
               std::to_string(p.Reply.Status);
    });
    SKIP_IF_TOLD(out);
    EXPECT_EQ(out, "0|0|11010|11010");
}

TEST(Icmp, AddressChangesWhileAPingRunsOnAnotherThread) {
    auto p = makePinger();
    if (!p) GTEST_SKIP() << "no ICMP socket for this user";
    p->SetAddress("127.0.0.1");
    p->TimeOut = 1000;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // The worker pings while the main thread keeps switching addresses. This goes on until 20
    // pings were answered or 10 seconds passed, and the worker itself stops after 2000 tries or
    // when stop is set.
    std::thread worker([&] {
        for (int i = 0; i < 2000 && !stop; ++i)
            if (p->Ping() == 1) ++answered;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; answered < 20 && std::chrono::steady_clock::now() < end; ++i)
        p->SetAddress(i % 2 ? "127.0.0.2" : "127.0.0.1");
    // The address set after the switching must be the one the next Ping resolves and answers from.
    p->SetAddress("127.0.0.4");
    stop = true;
    worker.join();
    EXPECT_GT(answered.load(), 0);
    // The last address wins at the next ping.
    EXPECT_EQ(p->Ping(), 1);
    EXPECT_EQ(p->HostIP, "127.0.0.4");
    EXPECT_EQ(dotted(p->Reply.Address), "127.0.0.4");
}
