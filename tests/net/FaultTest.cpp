// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "NetTestUtil.h"

using namespace nettest;

// The socket keeps itself busy sending: each OnDataSent queues another 65536-byte chunk, so a send
// is under way when the raw peer aborts the connection. The test expects one session-closed event
// carrying error 10054, no background exception, and the handle given up.
TEST(Faults, PeerResetsWhileWeSend) {
    AcceptedPair ap;
    TWSocket s;
    std::string chunk(65536, 'q');
    std::vector<int> closed;
    int bg = 0;
    // Resending only while the state is wsConnected ends the chain of sends once the reset has
    // moved the socket out of that state.
    s.OnDataSent = [&](TCustomWSocket* x, TWSocketError) {
        if (x->State() == wsConnected) x->Send(chunk.data(), static_cast<int>(chunk.size()));
    };
    s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError e) { closed.push_back(e); };
    s.OnBgException = [&](TCustomWSocket*, const std::exception&, bool&) { ++bg; };
    ap.Open(s);
    // Reading 300000 bytes first proves the chain has run through at least five chunks before the
    // peer goes away.
    RawReadCount(ap.client, 300000);
    // SO_LINGER with l_onoff 1 and l_linger 0 makes the close() below abort the connection with a
    // reset rather than an orderly shutdown.
    linger l{1, 0};
    setsockopt(ap.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(ap.client);   // reset
    ap.client = -1;
    ASSERT_TRUE(RunUntil([&] { return s.State() == wsClosed; }));
    // The loop runs on for 30 ms after the close, so a second close event or a late exception
    // would still show up in the counts.
    RunFor(30);
    EXPECT_EQ(closed, std::vector<int>{10054});
    EXPECT_EQ(bg, 0);   // a gone peer closes, it does not raise
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
}

// This is the same abort, but while the raw peer is the one sending 100000 bytes and the socket
// reads them in 512-byte pieces. Bytes the reset discards never arrive, so only an upper bound on
// the count received is checked.
TEST(Faults, PeerResetsWhileItSends) {
    AcceptedPair ap;
    TWSocket s;
    std::size_t got = 0;
    int closed = 0, bg = 0;
    s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
        char buf[512];
        int n = x->Receive(buf, sizeof buf);
        if (n > 0) got += static_cast<std::size_t>(n);
    };
    s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++closed; };
    s.OnBgException = [&](TCustomWSocket*, const std::exception&, bool&) { ++bg; };
    ap.Open(s);
    RawSendAll(ap.client, std::string(100000, 'r'));
    linger l{1, 0};
    setsockopt(ap.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(ap.client);
    ap.client = -1;
    ASSERT_TRUE(RunUntil([&] { return s.State() == wsClosed; }));
    RunFor(30);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(bg, 0);
    EXPECT_LE(got, 100000u);
}

// An idle peer produces neither data nor close events for 300 ms, and the socket stays connected.
// The orderly close afterwards must still bring it to wsClosed.
TEST(Faults, PeerThatConnectsAndSendsNothing) {
    AcceptedPair ap;
    TWSocket s;
    int events = 0;
    s.OnDataAvailable = [&](TCustomWSocket*, TWSocketError) { ++events; };
    s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++events; };
    ap.Open(s);
    RunFor(300);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(s.State(), wsConnected);
    ::close(ap.client);
    ap.client = -1;
    ASSERT_TRUE(RunUntil([&] { return s.State() == wsClosed; }));
}

// A thousand clients connect at once. The listener accepts each one in OnSessionAvailable and
// closes it straight away. Every client must then see the end of its stream, and the process's
// descriptor count must return to where it started.
TEST(Faults, ThousandConnectionsAcceptedAndClosedInABurst) {
    const int count = 1000;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // The soft limit is raised to 4096, or to the hard limit if that is lower, only when it is
    // below both. The 1000 client descriptors are all open at the same moment.
    if (lim.rlim_cur < 4096 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &lim);   // this test's process only
    }
    // The count is taken before the listener exists, so closing the listener at the end must
    // return exactly to this figure.
    int fdsBefore = OpenFdCount();
    TWSocket listener;
    int accepted = 0;
    listener.OnSessionAvailable = [&](TCustomWSocket*, TWSocketError) {
        // The local TWSocket adopts the accepted handle and closes it before the handler returns.
        // No accepted connection outlives its own event.
        TWSocket c;
        c.SetHSocket(listener.Accept());
        ++accepted;
        c.Close();
    };
    int port = ListenLoopback(listener);
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        // The connect is non-blocking, so it returns before the handshake completes. All 1000 can
        // be started before the loop runs to accept any of them.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        clients.push_back(fd);
    }
    // Up to 30 s is allowed, because the accepts only begin once the connect loop has finished.
    ASSERT_TRUE(RunUntil([&] { return accepted == count; }, 30000)) << accepted;
    int eofs = 0;
    for (int fd : clients) {
        char c;
        pollfd p{fd, POLLIN, 0};
        // A client counts as closed only if it becomes readable within 5 s and recv then returns 0
        // or an error. A client that timed out, or that received data, is not counted.
        if (poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) <= 0) ++eofs;
        ::close(fd);
    }
    EXPECT_EQ(eofs, count);   // no client was refused or left hanging
    listener.Close();
    EXPECT_EQ(OpenFdCount(), fdsBefore);
}

// The soft descriptor limit is cut so that exactly one more descriptor can open. Of four waiting
// clients, one is accepted, the next Accept throws, and a Connect fails at its socket step. The
// listener stays in wsListening throughout.
TEST(Faults, RunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens pipes to check memory; with no descriptor
    // left it reports its own failure instead of ours.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    TWSocket listener;
    std::vector<std::unique_ptr<TWSocket>> accepted;
    std::vector<std::string> errors;
    listener.OnSessionAvailable = [&](TCustomWSocket*, TWSocketError) {
        // The exception is caught so the failed accept is recorded as text instead of leaving the
        // handler.
        try {
            TSocket h = listener.Accept();
            auto c = std::make_unique<TWSocket>();
            c->SetHSocket(h);
            accepted.push_back(std::move(c));
        } catch (const ESocketException& e) {
            errors.push_back(e.what());
        }
    };
    int port = ListenLoopback(listener);
    std::vector<int> clients;
    // The clients are blocking, so each connect has completed into the listen backlog before any
    // Accept runs.
    for (int i = 0; i < 4; ++i) clients.push_back(RawConnect(port));

    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // Room for exactly one more descriptor: fill the holes below the highest
    // one in use, then allow one above it.
    int highest = 0;
    // F_GETFD succeeds only on an open descriptor. Probing 0 to 4095 finds the highest one in use.
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
    std::vector<int> fillers;
    for (;;) {
        // open takes the lowest free number, so the fillers plug every gap below highest, and the
        // first descriptor above it is closed again. For example, with 0 to 9 open except 5,
        // highest is 9, 5 becomes a filler, and 10 is opened and closed.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit low = old;
    // A limit of highest + 2 allows numbers 0 to highest + 1, of which only highest + 1 is free.
    // The first Accept takes it and the second fails.
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // The result is only asserted after the old limit is restored, so a failed assertion does not
    // leave the process without descriptors.
    bool gotError = RunUntil([&] { return !errors.empty(); });
    TWSocket other;
    other.SetAddr("127.0.0.1");
    other.SetPort(std::to_string(port));
    std::string connectError;
    try {
        other.Connect();
    } catch (const ESocketException& e) {
        connectError = e.what();
    }
    setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_TRUE(gotError);
    // Closing the fillers frees numbers, so the still-listening socket can take the three clients
    // left in the backlog.
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(errors.front(), "Error 10024 in function Accept\r\nToo many open files");
    EXPECT_EQ(connectError, "Error 10024 in function Connect (socket)\r\nToo many open files");
    EXPECT_EQ(listener.State(), wsListening);
    // With room again the waiting clients are taken.
    ASSERT_TRUE(RunUntil([&] { return accepted.size() == 4; }));
    for (int fd : clients) ::close(fd);
    for (int fd : fillers) ::close(fd);
}

// Adopting INVALID_SOCKET throws an error naming Dup as the failing function and leaves the socket
// in wsClosed.
TEST(Faults, AdoptingNoHandle) {
    TWSocket s;
    try {
        s.SetHSocket(INVALID_SOCKET);
        FAIL() << "no error";
    } catch (const ESocketException& e) {
        EXPECT_EQ(std::string(e.what()), "Error 10022 in function Dup\r\nInvalid argument");
    }
    EXPECT_EQ(s.State(), wsClosed);
}
