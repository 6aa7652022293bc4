// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <thread>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NetTestUtil.h"

using namespace nettest;

namespace {

// A listener that hands its first client to Server, and a client connected to it.
struct Pair {
    // listener accepts into server; client connects to listener's port. All three close when the
    // Pair is destroyed.
    TWSocket listener;
    TWSocket server;
    TWSocket client;
    int port = 0;
    void Open() {
        // Every pending session is adopted into the same server socket.
        listener.OnSessionAvailable = [this](TCustomWSocket*, TWSocketError) { server.SetHSocket(listener.Accept()); };
        port = ListenLoopback(listener);
        client.SetAddr("127.0.0.1");
        client.SetPort(std::to_string(port));
        client.Connect();
        // ASSERT_TRUE in this void helper returns from Open only; the calling test keeps running.
        ASSERT_TRUE(RunUntil([&] { return client.State() == wsConnected && server.State() == wsConnected; }));
    }
};

// Exposes the resolved address for checks of the resolving rules.
struct ProbeSocket : TWSocket {
    using TCustomWSocket::FSin;
};

// Builds the exact exception text: "Error N in function F", CRLF, then the description of N.
std::string Report(int Error, const std::string& Func) {
    return "Error " + std::to_string(Error) + " in function " + Func + "\r\n" + WSocketErrorDesc(Error);
}

}  // namespace

TEST(WSocket, StateChangesOfConnectListenAdoptAndClose) {
    std::vector<std::pair<TSocketState, TSocketState>> changes;
    auto record = [&](TCustomWSocket*, TSocketState o, TSocketState n) { changes.emplace_back(o, n); };
    TWSocket listener, server, client;
    listener.OnChangeState = record;
    ListenLoopback(listener);
    // Listen passes through wsBound before wsListening, and both changes happen inside
    // ListenLoopback.
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{{wsClosed, wsBound}, {wsBound, wsListening}}));

    changes.clear();
    client.OnChangeState = record;
    client.SetAddr("127.0.0.1");
    client.SetPort(listener.SocketLocalPort());
    client.Connect();
    // Connect returns while still connecting; the change to wsConnected comes only from the loop.
    EXPECT_EQ(client.State(), wsConnecting);
    ASSERT_TRUE(RunUntil([&] { return client.State() == wsConnected; }));
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{
                           {wsClosed, wsOpened}, {wsOpened, wsConnecting}, {wsConnecting, wsConnected}}));

    changes.clear();
    client.OnChangeState = nullptr;
    server.OnChangeState = record;
    // An adopted handle goes straight from closed to connected, without the opened and connecting
    // steps.
    server.SetHSocket(listener.Accept());
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{{wsClosed, wsConnected}}));

    changes.clear();
    server.Close();
    // The second Close finds the socket closed and records nothing more.
    server.Close();   // a second close changes nothing
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{{wsConnected, wsClosed}}));
    EXPECT_EQ(server.HSocket(), INVALID_SOCKET);
}

// Close clears the address and the port. Connect checks the port first, so the port message comes
// even though the address is also missing.
TEST(WSocket, ConnectAfterCloseNeedsAddressAndPortAgain) {
    Pair p;
    p.Open();
    p.client.Close();
    EXPECT_EQ(p.client.State(), wsClosed);
    try {
        p.client.Connect();
        FAIL() << "connect without port";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "Connect: No Port Specified");
    }
    p.client.SetPort(std::to_string(p.port));
    try {
        p.client.Connect();
        FAIL() << "connect without address";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "Connect: No IP Address Specified");
    }
    p.client.SetAddr("127.0.0.1");
    p.client.Connect();
    EXPECT_EQ(p.client.State(), wsConnecting);
}

// While connected, setting the same value is accepted, including after spaces are trimmed; a
// different value throws.
TEST(WSocket, SettingsChangeOnlyWhenClosed) {
    Pair p;
    p.Open();
    TWSocket& c = p.client;
    std::string port = c.Port();
    EXPECT_NO_THROW(c.SetPort(port));            // same value: nothing happens
    EXPECT_NO_THROW(c.SetPort(" " + port + " "));   // trimmed first
    EXPECT_NO_THROW(c.SetAddr("127.0.0.1"));
    struct Case {
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {[&] { c.SetPort("1"); }, "Cannot change Port if not closed"},
        {[&] { c.SetAddr("127.0.0.2"); }, "Cannot change Addr if not closed"},
        {[&] { c.SetProto("udp"); }, "Cannot change Proto if not closed"},
        {[&] { c.SetLocalAddr("127.0.0.1"); }, "Cannot change LocalAddr if not closed"},
        {[&] { c.SetLocalPort("1"); }, "Cannot change LocalPort if not closed"},
        {[&] { c.SetSendFlags(7); }, "Invalid SendFlags"},
    };
    for (const auto& k : cases) {
        try {
            k.change();
            ADD_FAILURE() << "no error for " << k.message;
        } catch (const ESocketException& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
    // The failed setters left the port and the connection as they were.
    EXPECT_EQ(c.Port(), port);
    EXPECT_EQ(c.State(), wsConnected);
}

// Runs once without OnError, where Send throws, and once with OnError, where Send returns -1 and
// calls OnError once. Both must close the socket with 10057 and report the close once.
TEST(WSocket, SendWhileConnectingClosesWithError10057) {
    for (bool withOnError : {false, true}) {
        SCOPED_TRACE(withOnError);
        RawListener l;
        TWSocket c;
        int closed = 0, errors = 0;
        TWSocketError closeError = 0;
        c.OnSessionClosed = [&](TCustomWSocket*, TWSocketError e) {
            ++closed;
            closeError = e;
        };
        if (withOnError) c.OnError = [&](TCustomWSocket*) { ++errors; };
        c.SetAddr("127.0.0.1");
        c.SetPort(std::to_string(l.port));
        // Counted before Connect, so the check below proves the failed socket released its handle.
        int fds = OpenFdCount();
        c.Connect();
        ASSERT_EQ(c.State(), wsConnecting);
        if (withOnError) {
            EXPECT_EQ(c.Send("x", 1), -1);
            EXPECT_EQ(errors, 1);
        } else {
            try {
                c.Send("x", 1);
                ADD_FAILURE() << "Send while connecting did not fail";
            } catch (const ESocketException& e) {
                EXPECT_EQ(std::string(e.what()), "Error 10057 in function Send\r\nSocket is not connected");
            }
        }
        EXPECT_EQ(c.LastError(), 10057);
        EXPECT_EQ(c.State(), wsClosed);
        EXPECT_EQ(c.HSocket(), INVALID_SOCKET);
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(closeError, 10057);
        EXPECT_EQ(OpenFdCount(), fds);
        // The listener may still complete the handshake. A notification from that must not reopen
        // the socket or report a second close.
        RunFor(50);   // a late connect notification must not revive it
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(c.State(), wsClosed);
    }
}

TEST(WSocket, OnDataSentArrivesFromTheLoopAfterSendReturns) {
    Pair p;
    bool insideSend = false;
    std::vector<bool> sentCalls;   // whether each OnDataSent ran inside Send
    p.client.OnDataSent = [&](TCustomWSocket*, TWSocketError e) {
        EXPECT_EQ(e, 0);
        sentCalls.push_back(insideSend);
    };
    p.Open();
    // Once after connecting, before anything was sent.
    ASSERT_TRUE(RunUntil([&] { return sentCalls.size() == 1; }));
    std::string got;
    p.server.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) { got += s->ReceiveText(); };
    sentCalls.clear();
    // insideSend is true only around SendText, so an OnDataSent fired from inside Send would
    // record true.
    insideSend = true;
    EXPECT_EQ(p.client.SendText("hello"), 5);
    insideSend = false;
    EXPECT_TRUE(sentCalls.empty());
    // Five bytes go straight out, so nothing is left queued when SendText returns.
    EXPECT_TRUE(p.client.AllSent());
    ASSERT_TRUE(RunUntil([&] { return !sentCalls.empty(); }));
    EXPECT_EQ(sentCalls, std::vector<bool>{false});
    ASSERT_TRUE(RunUntil([&] { return got == "hello"; }));
    // An empty send returns 0.
    EXPECT_EQ(p.client.SendText(""), 0);
}

TEST(WSocket, CloseDeliversEveryWaitingByteFirst) {
    const std::string payload(200000, 'z');
    // Runs with the default options and with wsoNoReceiveLoop; both must drain the data before the
    // close.
    for (TWSocketOptions opts : {TWSocketOptions{0}, TWSocketOptions{wsoNoReceiveLoop}}) {
        SCOPED_TRACE(opts);
        AcceptedPair ap;
        TWSocket s;
        s.ComponentOptions = opts;
        std::size_t received = 0, receivedAtClose = 0;
        int closed = 0;
        s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
            char buf[1000];   // small reads: many notifications
            int n = x->Receive(buf, sizeof buf);
            if (n > 0) received += static_cast<std::size_t>(n);
        };
        s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) {
            ++closed;
            // receivedAtClose freezes the count at the moment of the close event. It must equal
            // all 200000 bytes, so no byte may come after the close.
            receivedAtClose = received;
        };
        // The peer writes everything and closes before the loop runs once.
        ap.Open(s);
        RawSendAll(ap.client, payload);
        ::close(ap.client);
        // Marks the raw end as already closed.
        ap.client = -1;
        ASSERT_TRUE(RunUntil([&] { return closed > 0; }));
        EXPECT_EQ(receivedAtClose, payload.size());
        // ReadCount goes back to 0 with the close.
        EXPECT_EQ(s.ReadCount(), 0);   // reset with the close
        RunFor(30);
        // One close event, even though the EOF may be seen on several loop turns.
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(s.State(), wsClosed);
    }
}

// Whichever side ends the connection, and however, the client reports exactly one close.
TEST(WSocket, SessionClosedOncePerConnectionWhicheverWayItEnds) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> end;
        int expected;
    } cases[] = {
        {"peer closes", [](Pair& p) { p.server.Close(); }, 1},
        {"Close twice", [](Pair& p) { p.client.Close(); p.client.Close(); }, 1},
        {"Abort", [](Pair& p) { p.client.Abort(); }, 1},
        {"CloseLater", [](Pair& p) { p.client.CloseLater(); }, 1},
        {"Close inside OnSessionClosed of the peer",
         [](Pair& p) {
             // The server's close handler closes its socket again, from inside the close event
             // itself.
             p.server.OnSessionClosed = [](TCustomWSocket* s, TWSocketError) { s->Close(); };
             p.client.Close();
         },
         1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        int closed = 0;
        p.client.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++closed; };
        p.Open();
        k.end(p);
        ASSERT_TRUE(RunUntil([&] { return p.client.State() == wsClosed && p.server.State() == wsClosed; }));
        // The extra 30 ms gives late duplicate events time to show up before the count is checked.
        RunFor(30);
        EXPECT_EQ(closed, k.expected);
    }
    // Destroyed while connected: no event at all.
    int closed = 0;
    {
        Pair p;
        p.Open();
        p.client.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++closed; };
        p.client.OnChangeState = [&](TCustomWSocket*, TSocketState, TSocketState) { ++closed; };
    }
    RunFor(30);
    EXPECT_EQ(closed, 0);
}

// Without OnError, Accept throws with 10022; with OnError it returns INVALID_SOCKET, calls OnError
// once and leaves 10022 in LastError.
TEST(WSocket, AcceptOnASocketThatIsNotListening) {
    TWSocket s;
    try {
        s.Accept();
        FAIL() << "no error";
    } catch (const ESocketException& e) {
        EXPECT_EQ(std::string(e.what()), "Error 10022 in function not a listening socket\r\nInvalid argument");
    }
    int errors = 0;
    s.OnError = [&](TCustomWSocket*) { ++errors; };
    EXPECT_EQ(s.Accept(), INVALID_SOCKET);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(s.LastError(), 10022);
}

// With OnError set, failures return and leave LastError set instead of throwing. Connect and
// Listen without a port, and Send on a closed socket, each call OnError once.
TEST(WSocket, WithOnErrorFailuresReturnInsteadOfRaising) {
    TWSocket s;
    int errors = 0;
    s.OnError = [&](TCustomWSocket*) { ++errors; };
    s.Connect();   // no port
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(s.State(), wsClosed);
    s.Listen();   // no port either: reported with 10022
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(s.LastError(), 10022);
    EXPECT_EQ(s.Send("x", 1), -1);
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(s.LastError(), 10057);
    char buf[4];
    // Receive returns -1 without calling OnError, so the count stays at 3.
    EXPECT_EQ(s.Receive(buf, 4), -1);   // Receive never raises
    EXPECT_EQ(errors, 3);
}

TEST(WSocket, DottedAddressRule) {
    struct Case {
        const char* text;
        bool dotted;
    } cases[] = {
        {"127.0.0.1", true},      {"  10.1.2.3", true},     {"10.1.2.3  ", true},  {"255.255.255.255", true},
        {"0.0.0.0", true},        {"256.1.1.1", false},     {"1.2.3", false},      {"1.2.3.4.5", false},
        {".1.2.3", false},        {"1..2.3", false},        {"1.2.3.", false},     {"1.2.3.4x", false},
        {"1.2.3.4 5", false},     {"localhost", false},     {"", false},           {"1.2.3.0400", false},
    };
    // Spaces are allowed only at the ends. Exactly four parts, none empty, each within 0 to 255,
    // and nothing after the last digit; the four-digit part "0400" is refused.
    for (const auto& k : cases) EXPECT_EQ(WSocketIsDottedIP(k.text), k.dotted) << "'" << k.text << "'";

    TWSocket s;
    // Leading zeros are read as decimal, so "010" becomes 10. Spaces are trimmed, and the address
    // is stored in normal form.
    s.SetLocalAddr(" 010.000.0.1 ");
    EXPECT_EQ(s.LocalAddr(), "10.0.0.1");
    // An empty local address means any address, 0.0.0.0.
    s.SetLocalAddr("");
    EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
    try {
        s.SetLocalAddr("256.1.1.1");
        FAIL() << "no error";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "SetLocalAddr(): Invalid IP address");
    }

    // The broadcast address resolves as an address (and the socket may broadcast).
    ProbeSocket b;
    b.SetProto("udp");
    b.SetAddr("255.255.255.255");
    b.SetPort("9");
    // A UDP Connect finishes at once, so the broadcast checks need no loop turn.
    b.Connect();
    EXPECT_EQ(b.State(), wsConnected);
    EXPECT_EQ(b.FSin.sin_addr.s_addr, INADDR_BROADCAST);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(b.HSocket(), SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1);
}

// Service names resolve through the services database. A numeric prefix such as "21abc" counts as
// its digits, and spaces are trimmed.
TEST(WSocket, ResolvingPortsAndProtocols) {
    struct Case {
        const char* port;
        int expected;
    } cases[] = {{"ftp", 21}, {"ftp-data", 20}, {"8021", 8021}, {"21abc", 21}, {" 77 ", 77}};
    for (const auto& k : cases) {
        ProbeSocket s;
        // An empty OnError keeps a failed Connect from throwing; FSin is read whatever the
        // outcome.
        s.OnError = [](TCustomWSocket*) {};
        s.SetAddr("127.0.0.1");
        s.SetPort(k.port);
        s.Connect();
        EXPECT_EQ(ntohs(s.FSin.sin_port), k.expected) << k.port;
        // Abort ends each attempt at once, before the next socket is made.
        s.Abort();
    }
    struct Bad {
        const char* port;
        const char* proto;
        std::string message;
    } bad[] = {
        {"nosuchservice", "tcp",
         Report(11004, "connect: WSocketResolvePort: Cannot convert port 'nosuchservice', Error #11004")},
        {"21", "nosuchproto",
         Report(11004, "connect: WSocketResolveProto: Cannot convert protocol 'nosuchproto', Error #11004")},
        {"123456789012345678901234567890123", "tcp", Report(10022, "connect: WSocketResolvePort: Invalid Port.")},
    };
    for (const auto& k : bad) {
        TWSocket s;
        s.SetAddr("127.0.0.1");
        s.SetPort(k.port);
        s.SetProto(k.proto);
        int fds = OpenFdCount();
        try {
            s.Connect();
            ADD_FAILURE() << "no error for " << k.port;
        } catch (const ESocketException& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        EXPECT_EQ(s.State(), wsClosed);
        // A failed resolve leaves no descriptor open, since fds was counted before Connect.
        EXPECT_EQ(OpenFdCount(), fds);
    }
}

// A refused connect is reported from the loop, as OnSessionConnected with 10061. The close that
// follows carries 0.
TEST(WSocket, RefusedConnectArrivesAsSessionConnectedWithError) {
    int port = FreePort();
    TWSocket c;
    std::vector<std::string> events;
    c.OnSessionConnected = [&](TCustomWSocket*, TWSocketError e) { events.push_back("connected " + std::to_string(e)); };
    c.OnSessionClosed = [&](TCustomWSocket*, TWSocketError e) { events.push_back("closed " + std::to_string(e)); };
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(port));
    int fds = OpenFdCount();
    c.Connect();
    EXPECT_TRUE(events.empty());   // never inside Connect
    ASSERT_TRUE(RunUntil([&] { return c.State() == wsClosed; }));
    // The error belongs to the connected event; the close itself reports no error.
    EXPECT_EQ(events, (std::vector<std::string>{"connected 10061", "closed 0"}));
    EXPECT_EQ(OpenFdCount(), fds);
}

// A second Listen throws, opens no descriptor and leaves the first listener on its port.
TEST(WSocket, ListenTwiceKeepsTheFirstListener) {
    TWSocket a;
    int port = ListenLoopback(a);
    int fds = OpenFdCount();
    try {
        a.Listen();
        FAIL() << "second Listen";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "Listen: Socket already in use");
    }
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(a.State(), wsListening);
    EXPECT_EQ(a.SocketLocalPort(), std::to_string(port));
}

// The bind failure surfaces as 10048 from Bind, and the socket returns to closed with its handle
// released.
TEST(WSocket, ListenOnAPortInUse) {
    TWSocket a, b;
    int port = ListenLoopback(a);
    b.SetAddr("127.0.0.1");
    b.SetPort(std::to_string(port));
    int fds = OpenFdCount();
    try {
        b.Listen();
        FAIL() << "second listener on one port";
    } catch (const ESocketException& e) {
        EXPECT_EQ(std::string(e.what()), "Error 10048 in function Bind\r\nAddress already in use");
    }
    EXPECT_EQ(b.State(), wsClosed);
    EXPECT_EQ(b.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST(WSocket, ErrorNumbersAndTexts) {
    struct Case {
        int err;
        int wsa;
        const char* text;
    } cases[] = {
        {EAGAIN, 10035, "Operation would block"},   {EADDRINUSE, 10048, "Address already in use"},
        {ECONNRESET, 10054, "Connection reset by peer"}, {ENOTCONN, 10057, "Socket is not connected"},
        {ECONNREFUSED, 10061, "Connection refused"}, {EMFILE, 10024, "Too many open files"},
        {EINVAL, 10022, "Invalid argument"},        {ETIMEDOUT, 10060, "Connection timed out"},
    };
    for (const auto& k : cases) {
        // Each errno maps to its WinSock-style number, and that number maps to its text.
        EXPECT_EQ(WSocketErrorFromErrno(k.err), k.wsa);
        EXPECT_EQ(WSocketErrorDesc(k.wsa), k.text);
    }
    EXPECT_EQ(WSocketErrorDesc(0), "No Error");
    EXPECT_EQ(WSocketErrorDesc(11001), "Host not found");
    // A number outside the known table gets a fixed fallback text.
    EXPECT_EQ(WSocketErrorDesc(12345), "Not a WinSock error");
}

TEST(WSocket, PeerAndLocalAddresses) {
    Pair p;
    p.Open();
    EXPECT_EQ(p.client.PeerAddr(), "127.0.0.1");
    EXPECT_EQ(p.client.PeerPort(), std::to_string(p.port));
    EXPECT_EQ(p.server.SocketLocalPort(), std::to_string(p.port));
    EXPECT_EQ(p.server.PeerPort(), p.client.SocketLocalPort());
    EXPECT_EQ(p.listener.SocketLocalAddr(), "127.0.0.1");
    sockaddr_in a{};
    EXPECT_EQ(p.client.GetPeerName(a, sizeof a), 0);
    EXPECT_EQ(ntohs(a.sin_port), p.port);
    p.client.Close();
    // After close, the address getters return the text "error" and GetPeerName returns -1.
    EXPECT_EQ(p.client.PeerAddr(), "error");
    EXPECT_EQ(p.client.PeerPort(), "error");
    EXPECT_EQ(p.client.SocketLocalPort(), "error");
    EXPECT_EQ(p.client.GetPeerName(a, sizeof a), -1);
}

// Which connections stay on this machine: any loopback end, or both ends
// with one address; IPv4-mapped addresses count as their IPv4 address.
TEST(WSocket, SameHostTellsLocalConnectionsFromRemoteOnes) {
    // Text containing a colon is parsed as IPv6, anything else as IPv4; the port stays 0 either
    // way.
    auto end = [](const char* text) {
        sockaddr_storage a{};
        if (std::string(text).find(':') == std::string::npos) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(a);
            v4.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
            v6.sin6_family = AF_INET6;
            EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
        }
        return a;
    };
    struct Case { const char* local; const char* peer; bool same; };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.3.4.5", true},
        {"192.168.1.5", "192.168.1.5", true},         // to its own address
        {"192.168.1.5", "192.168.1.6", false},
        {"10.0.0.1", "128.0.0.1", false},             // not 127/8
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.5", "10.0.0.5", true},        // a v4 client of a dual-stack listener
        {"::ffff:10.0.0.5", "::ffff:10.0.0.6", false},
        {"fe80::1", "fe80::2", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"::ffff:127.0.0.1", "2001:db8::2", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WSocketSameHost(end(c.local), end(c.peer)), c.same) << c.local << " - " << c.peer;
    sockaddr_storage unix_end{};
    unix_end.ss_family = AF_UNIX;
    // A non-IP family never counts as the same host, even when both ends are equal.
    EXPECT_FALSE(WSocketSameHost(unix_end, unix_end));

    Pair p;
    p.Open();
    EXPECT_TRUE(p.server.PeerOnThisHost());
    EXPECT_TRUE(p.client.PeerOnThisHost());
    p.client.Close();
    // A closed socket has no peer, so it reports false.
    EXPECT_FALSE(p.client.PeerOnThisHost());
}

// With local port "0", Connect binds before it returns, and LocalPort already shows the port the
// system chose while still connecting.
TEST(WSocket, BindsTheLocalEndWhenAsked) {
    RawListener l;
    TWSocket c;
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(l.port));
    c.SetLocalAddr("127.0.0.1");
    c.SetLocalPort("0");
    c.Connect();
    EXPECT_NE(c.LocalPort(), "0");   // the port the system chose
    ASSERT_TRUE(RunUntil([&] { return c.State() == wsConnected; }));
    // Once connected, the socket's actual local port matches what LocalPort reported.
    EXPECT_EQ(c.SocketLocalPort(), c.LocalPort());
}

// IPv6 listeners: "::1" takes IPv6 clients only, "::" both families, and a
// client that came over IPv4 is shown with its dotted address.
TEST(WSocket, IPv6ListenersAcceptTheirFamilies) {
    struct Case {
        const char* listenAddr;
        const char* clientAddr;
        bool accepted;
        const char* shownPeer;   // the server side's PeerAddr and the client's SocketLocalAddr
    } cases[] = {
        {"::1", "::1", true, "::1"},
        {"::1", "127.0.0.1", false, ""},
        {"::", "::1", true, "::1"},
        {"::", "127.0.0.1", true, "127.0.0.1"},
        {"[::1]", "[::1]", true, "::1"},
    };
    // Each case listens on port 0 and connects to the port the listener got.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.listenAddr) + " <- " + k.clientAddr);
        TWSocket listener, server, client;
        listener.OnSessionAvailable = [&](TCustomWSocket*, TWSocketError) { server.SetHSocket(listener.Accept()); };
        listener.SetAddr(k.listenAddr);
        listener.SetPort("0");
        listener.Listen();
        ASSERT_EQ(listener.State(), wsListening);
        std::string port = listener.SocketLocalPort();
        TWSocketError connectError = 0;
        bool connectDone = false;
        client.OnSessionConnected = [&](TCustomWSocket*, TWSocketError E) {
            connectError = E;
            connectDone = true;
        };
        client.SetAddr(k.clientAddr);
        client.SetPort(port);
        client.Connect();
        // A refused client never gets a server side, so only connectDone is awaited for it.
        ASSERT_TRUE(RunUntil([&] { return connectDone && (!k.accepted || server.State() == wsConnected); }));
        if (!k.accepted) {
            // The IPv6-only listener refuses the IPv4 client with 10061.
            EXPECT_EQ(connectError, 10061);
            continue;
        }
        EXPECT_EQ(connectError, 0);
        EXPECT_EQ(server.PeerAddr(), k.shownPeer);
        EXPECT_EQ(server.SocketLocalAddr(), k.shownPeer);
        EXPECT_EQ(client.PeerAddr(), k.shownPeer);
        // On loopback both ends share one address, so all four views show the same text.
        EXPECT_EQ(client.SocketLocalAddr(), k.shownPeer);
        EXPECT_EQ(client.PeerPort(), port);
        EXPECT_EQ(server.PeerPort(), client.SocketLocalPort());
        sockaddr_storage a{};
        ASSERT_EQ(client.GetPeerAddress(a), 0);
        EXPECT_EQ(WSocketAddressText(a), k.shownPeer);
        // Data goes both ways.
        std::string got;
        server.OnDataAvailable = [&](TCustomWSocket*, TWSocketError) { got += server.ReceiveText(); };
        client.SendText("over " + std::string(k.clientAddr));
        EXPECT_TRUE(RunUntil([&] { return got == "over " + std::string(k.clientAddr); }));
    }
}

// SetLocalAddr trims spaces and brackets and writes IPv6 in compressed form; "::1::2" has two "::"
// and is refused.
TEST(WSocket, IPv6LocalAddressBindsInItsFamilyOnly) {
    TWSocket probe;
    probe.SetLocalAddr(" [0:0::1] ");
    EXPECT_EQ(probe.LocalAddr(), "::1");
    EXPECT_THROW(probe.SetLocalAddr("::1::2"), ESocketException);

    TWSocket listener;
    listener.SetAddr("::1");
    listener.SetPort("0");
    listener.Listen();
    // An IPv6 connection bound to the local IPv6 address asked for.
    TWSocket c;
    c.SetAddr("::1");
    c.SetPort(listener.SocketLocalPort());
    c.SetLocalAddr("::1");
    c.SetLocalPort("0");
    c.Connect();
    EXPECT_NE(c.LocalPort(), "0");
    // Set after Connect but before any loop turn, so the pending connection is still accepted
    // here. Closing the accepted handle at once does not stop the client from reaching
    // wsConnected.
    listener.OnSessionAvailable = [&](TCustomWSocket*, TWSocketError) { ::close(listener.Accept()); };
    ASSERT_TRUE(RunUntil([&] { return c.State() == wsConnected; }));
    EXPECT_EQ(c.SocketLocalAddr(), "::1");
    // A local address of the other family is refused.
    TWSocket mixed;
    mixed.SetAddr("::1");
    mixed.SetPort(listener.SocketLocalPort());
    mixed.SetLocalAddr("127.0.0.1");
    // An IPv4 local address with an IPv6 target throws from Connect.
    EXPECT_THROW(mixed.Connect(), ESocketException);
}

TEST(WSocket, NameLookups) {
    TWSocket s;
    std::vector<int> done;
    s.OnDnsLookupDone = [&](TCustomWSocket*, TWSocketError e) { done.push_back(e); };
    // A dotted address is answered inside DnsLookup, before it returns.
    s.DnsLookup("127.0.0.1");   // a dotted address is answered at once
    EXPECT_EQ(done, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");

    done.clear();
    s.DnsLookup("localhost");
    // A name is looked up off the loop; the answer comes only on a later turn.
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(RunUntil([&] { return !done.empty(); }));
    EXPECT_EQ(done, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");
    ASSERT_FALSE(s.DnsResultList().empty());

    done.clear();
    s.DnsLookup("localhost");
    // Cancelling reports 10004 at once, inside CancelDnsLookup.
    s.CancelDnsLookup();
    EXPECT_EQ(done, std::vector<int>{10004});
    RunFor(200);   // the worker's late answer is dropped
    EXPECT_EQ(done, std::vector<int>{10004});

    done.clear();
    s.ReverseDnsLookup("127.0.0.1");
    ASSERT_TRUE(RunUntil([&] { return !done.empty(); }));
    EXPECT_EQ(done, std::vector<int>{0});
    EXPECT_FALSE(s.DnsResult().empty());

    try {
        s.DnsLookup("");
        FAIL() << "empty name";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "DNS lookup: invalid host name.");
    }
    done.clear();
    s.OnError = [](TCustomWSocket*) {};
    // With OnError set, an empty name for a reverse lookup is reported through OnDnsLookupDone
    // with 10022 instead of throwing.
    s.ReverseDnsLookup("");
    EXPECT_EQ(done, std::vector<int>{10022});

    // Destroyed with a lookup pending: the answer finds nobody.
    auto* t = new TWSocket;
    t->OnDnsLookupDone = [&](TCustomWSocket*, TWSocketError e) { done.push_back(1000 + e); };
    t->DnsLookup("localhost");
    // The socket is deleted before the answer arrives. Its handler adds 1000 to the code, so any
    // late call would show up in done, which must still hold only 10022.
    delete t;
    RunFor(200);
    EXPECT_EQ(done, std::vector<int>{10022});
}

TEST(WSocket, PauseStopsNotificationsUntilResume) {
    Pair p;
    p.Open();
    std::string got;
    p.server.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) { got += s->ReceiveText(); };
    // While paused, OnDataAvailable does not fire even though bytes wait; Resume lets the waiting
    // data through.
    p.server.Pause();
    p.client.SendText("while paused");
    RunFor(100);
    EXPECT_EQ(got, "");
    p.server.Resume();
    ASSERT_TRUE(RunUntil([&] { return got == "while paused"; }));
}

TEST(WSocket, CloseLaterAndReleaseRunAfterTheHandler) {
    Pair p;
    p.Open();
    bool stateInHandler = false;
    p.server.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) {
        s->ReceiveText();
        s->CloseLater();
        // CloseLater only schedules the close, so the socket is still connected inside the
        // handler.
        stateInHandler = s->State() == wsConnected;
    };
    p.client.SendText("x");
    ASSERT_TRUE(RunUntil([&] { return p.server.State() == wsClosed; }));
    EXPECT_TRUE(stateInHandler);

    // Release from inside its own handler; nothing calls the object afterwards.
    struct Tracked : TWSocket {
        bool* gone;
        explicit Tracked(bool* g) : gone(g) {}
        ~Tracked() override { *gone = true; }
    };
    bool gone = false;
    AcceptedPair ap;
    auto* t = new Tracked(&gone);
    int calls = 0;
    t->OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) {
        ++calls;
        s->ReceiveText();
        s->Release();
        // Release defers the destruction until the handler has returned.
        EXPECT_FALSE(gone);
    };
    t->OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++calls; };
    ap.Open(*t);
    RawSendAll(ap.client, "first");
    ASSERT_TRUE(RunUntil([&] { return gone; }));
    RawSendAll(ap.client, "second");
    // The destruction closed the connection, so the peer sees EOF after "second".
    EXPECT_TRUE(RawSeesEof(ap.client));   // destruction closed the connection
    // One call only: the released socket got no close event and no notification for "second".
    EXPECT_EQ(calls, 1);
}

TEST(WSocket, ExceptionsInHandlersGoToOnBgException) {
    // The handler's exception goes to OnBgException, and the close flag it sets decides whether
    // the socket is closed.
    for (bool canClose : {true, false}) {
        SCOPED_TRACE(canClose);
        Pair p;
        p.Open();
        std::vector<std::string> seen;
        p.server.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool& close) {
            seen.push_back(e.what());
            close = canClose;
        };
        p.server.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) {
            s->ReceiveText();
            throw std::runtime_error("handler failed");
        };
        p.client.SendText("x");
        ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(seen, std::vector<std::string>{"handler failed"});
        EXPECT_EQ(p.server.State(), canClose ? wsClosed : wsConnected);
    }
    TWSocket s;
    std::string msg;
    s.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool&) { msg = e.what(); };
    // PostTestException has an exception raised from the loop, which arrives in OnBgException on a
    // later turn.
    s.PostTestException();
    ASSERT_TRUE(RunUntil([&] { return !msg.empty(); }));
    EXPECT_EQ(msg, "Test exception in WSocket");
}

TEST(WSocket, DatagramsBothWays) {
    TWSocket server, client;
    std::string got;
    sockaddr_in from{};
    server.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) {
        char buf[100];
        // len goes in as the size of from; ReceiveFrom fills from with the sender's address.
        int len = sizeof from;
        int n = s->ReceiveFrom(buf, sizeof buf, from, len);
        if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    };
    int connected = 0;
    server.OnSessionConnected = [&](TCustomWSocket*, TWSocketError) { ++connected; };
    int port = ListenLoopback(server, "udp");
    // A UDP listen ends connected and fires OnSessionConnected once, inside ListenLoopback.
    EXPECT_EQ(server.State(), wsConnected);
    EXPECT_EQ(connected, 1);

    std::string reply;
    client.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) { reply = s->ReceiveText(); };
    client.SetProto("udp");
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(port));
    client.Connect();
    EXPECT_EQ(client.State(), wsConnected);
    EXPECT_EQ(client.SendText("ping"), 4);
    ASSERT_TRUE(RunUntil([&] { return got == "ping"; }));
    // The sender's port as seen by the server equals the client's LocalPort, so LocalPort shows
    // the bound port once Connect returns.
    EXPECT_EQ(std::to_string(ntohs(from.sin_port)), client.LocalPort());
    EXPECT_EQ(server.SendTo(from, sizeof from, "pong", 4), 4);
    ASSERT_TRUE(RunUntil([&] { return reply == "pong"; }));
}

TEST(WSocket, SocketOptionsAreApplied) {
    RawListener l;
    TWSocket c;
    c.ComponentOptions = wsoTcpNoDelay;
    c.LingerOnOff = wsLingerOn;
    c.LingerTimeout = 3;
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(l.port));
    c.Connect();
    auto opt = [&](int level, int name) {
        int v = 0;
        socklen_t len = sizeof v;
        getsockopt(c.HSocket(), level, name, &v, &len);
        return v;
    };
    // The options are checked right after Connect, before the connect completes, so they are
    // applied when the socket is created. Keep-alive is on although it was not asked for here.
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    linger lg{};
    socklen_t len = sizeof lg;
    getsockopt(c.HSocket(), SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 3);
}

// Binding local port 20 without root falls back to a port the system chooses, and Connect still
// goes ahead.
TEST(WSocket, PrivilegedLocalPortFallsBackToAChosenOneWithoutRoot) {
    RawListener l;
    if (geteuid() != 0) {
        // Already unprivileged: try it right here.
        TWSocket c;
        c.SetAddr("127.0.0.1");
        c.SetPort(std::to_string(l.port));
        c.SetLocalPort("ftp-data");
        c.Connect();
        EXPECT_NE(c.LocalPort(), "20");
        EXPECT_EQ(c.State(), wsConnecting);
        return;
    }
    // As root, drop privileges in a child; Connect binds before it returns,
    // so no message loop is needed there.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first; after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        TWSocket c;
        c.SetAddr("127.0.0.1");
        c.SetPort(std::to_string(l.port));
        c.SetLocalPort("ftp-data");
        try {
            c.Connect();
        } catch (...) {
            _exit(1);
        }
        bool ok = c.LocalPort() != "20" && c.LocalPort() != "0" && c.State() == wsConnecting;
        _exit(ok ? 0 : 2);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WSocket, FlushAndWaitUntilClosedRunTheLoopUntilDone) {
    AcceptedPair ap;
    TWSocket s;
    ap.Open(s);
    // Flush: the queue empties while the peer reads on another thread.
    const std::string data(4 << 20, 'f');
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            pollfd p{ap.client, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t n = ::recv(ap.client, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    s.Send(data.data(), static_cast<int>(data.size()));
    // Flush turns the loop until the queue is empty while the reader thread drains the other end.
    s.Flush();
    EXPECT_TRUE(s.AllSent());
    reader.join();
    EXPECT_EQ(got.size(), data.size());

    // WaitUntilClosed: returns once the peer has closed, after its data.
    std::string in;
    s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) { in += x->ReceiveText(); };
    RawSendAll(ap.client, "bye");
    ::shutdown(ap.client, SHUT_WR);
    // After its write side is shut down, the peer's "bye" must be delivered before WaitUntilClosed
    // returns on the close.
    s.WaitUntilClosed();
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(in, "bye");
}

TEST(WSocket, SyncSocketWaitsForAFlagSetByAHandler) {
    Pair p;
    p.Open();
    bool gotReply = false;
    std::string reply;
    p.server.OnDataAvailable = [](TCustomWSocket* s, TWSocketError) { s->SendText("re:" + s->ReceiveText()); };
    p.client.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) {
        reply += s->ReceiveText();
        gotReply = reply == "re:q";
    };
    // RunAndWait runs the action, then turns the loop until the flag is set, returning 0.
    // WaitForFlag returns 12001 when the time runs out.
    EXPECT_EQ(p.client.RunAndWait([&] { p.client.SendText("q"); }, gotReply, 10000), 0);
    EXPECT_EQ(reply, "re:q");
    bool never = false;
    EXPECT_EQ(p.client.WaitForFlag(never, 50), 12001);   // time-out
}

TEST(WSocket, AbortDropsQueuedDataAndClosesAtOnce) {
    RawListener l;
    TWSocket s;
    int closed = 0;
    s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++closed; };
    AcceptedPair ap;
    ap.client = RawConnect(l.port);
    s.SetHSocket(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
    std::string big(8 << 20, 'a');
    // 8 MiB with the peer never reading leaves data queued.
    s.Send(big.data(), static_cast<int>(big.size()));
    EXPECT_FALSE(s.AllSent());
    s.Abort();
    // Abort fires the close event at once, inside the call, and drops the queue.
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(s.SendQueue().empty());
    EXPECT_EQ(s.State(), wsClosed);
}

TEST(WSocket, AHandlerThatReadsNothingIsNotCalledAgainUntilItReads) {
    for (bool zeroSizedReads : {false, true}) {
        SCOPED_TRACE(zeroSizedReads);
        AcceptedPair ap;
        TWSocket s;
        int calls = 0;
        s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
            ++calls;
            char c;
            // A zero-byte Receive counts as reading nothing, just like not calling Receive at all.
            if (zeroSizedReads) x->Receive(&c, 0);
        };
        ap.Open(s);
        RawSendAll(ap.client, "unread");
        ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
        RunFor(100);
        EXPECT_EQ(calls, 1);   // no spinning on bytes nobody takes
        // The bytes stay waiting, and ReceiveText outside the handler still gets them.
        EXPECT_EQ(s.ReceiveText(), "unread");
        RawSendAll(ap.client, "more");
        // New data brings the handler back.
        ASSERT_TRUE(RunUntil([&] { return calls == 2; }));
    }
}

TEST(WSocket, AdoptingAHandleReplacesTheConnectionItHad) {
    AcceptedPair first, second;
    TWSocket s;
    std::vector<std::pair<TSocketState, TSocketState>> changes;
    int closed = 0;
    s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++closed; };
    first.Open(s);
    s.OnChangeState = [&](TCustomWSocket*, TSocketState o, TSocketState n) { changes.emplace_back(o, n); };
    int fds = OpenFdCount();
    second.client = RawConnect(second.listener.port);
    int h = ::accept4(second.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    s.SetHSocket(h);
    EXPECT_EQ(OpenFdCount(), fds + 1);   // the new pair's two ends, the old handle closed
    EXPECT_EQ(s.HSocket(), h);
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{{wsConnected, wsClosed},
                                                                          {wsClosed, wsConnected}}));
    EXPECT_EQ(closed, 0);
    // The replaced handle was closed, so the first peer sees EOF, yet no OnSessionClosed fired.
    EXPECT_TRUE(RawSeesEof(first.client));
    std::string got;
    s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) { got += x->ReceiveText(); };
    RawSendAll(second.client, "new peer");
    ASSERT_TRUE(RunUntil([&] { return got == "new peer"; }));
}

TEST(WSocket, MulticastGroupMembership) {
    TWSocket server, client;
    server.MultiCast = true;
    server.MultiCastAddrStr = "239.255.77.77";
    server.ReuseAddr = true;
    server.SetProto("udp");
    server.SetAddr("0.0.0.0");
    server.SetPort("0");
    try {
        server.Listen();
    } catch (const ESocketException& e) {
        // Hosts where joining the group fails skip the test instead of failing it.
        GTEST_SKIP() << "no multicast here: " << e.what();
    }
    EXPECT_EQ(server.State(), wsConnected);
    std::string got;
    server.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) { got += s->ReceiveText(); };
    client.MultiCast = true;
    client.MultiCastIpTTL = 2;
    client.SetProto("udp");
    client.SetAddr("239.255.77.77");
    client.SetPort(server.SocketLocalPort());
    client.Connect();
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    // MultiCastIpTTL is applied to the socket during Connect.
    getsockopt(client.HSocket(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
    EXPECT_EQ(ttl, 2);
    if (client.SendText("group") < 0) GTEST_SKIP() << "cannot send to the group here";
    if (!RunUntil([&] { return !got.empty(); }, 2000)) GTEST_SKIP() << "multicast is not looped back here";
    EXPECT_EQ(got, "group");
}

// A file handed to the socket by SendFile arrives whole and in order while the
// peer reads slowly: a full socket answers 10035 and OnDataSent asks again.
// Queued bytes go first, and a closed socket refuses with 10057.
TEST(WSocket, SendFileWaitsForRoomAndKeepsOrderWithQueuedBytes) {
    char path[] = "/tmp/dv-sendfile-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    std::string content(6 << 20, '\0');
    // The value depends on both the byte's position and its 4096-byte block number, so a block
    // sent twice or out of place breaks the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    AcceptedPair ap;
    TWSocket s;
    long long offset = 0;
    int fullAnswers = 0;
    bool ended = false;
    // Each call sends up to 256 KiB from offset and advances it. 0 means the file is done, and -1
    // with 10035 means wait for OnDataSent; any other error fails the test.
    auto pump = [&] {
        for (;;) {
            int n = s.SendFile(file, offset, 256 * 1024);
            if (n > 0) continue;
            if (n == 0) ended = true;
            else if (s.LastError() == 10035) ++fullAnswers;
            else ADD_FAILURE() << "SendFile error " << s.LastError();
            return;
        }
    };
    s.OnDataSent = [&](TCustomWSocket*, TWSocketError) {
        if (!ended) pump();
    };
    ap.Open(s);
    s.SendText("head:");   // queued first: SendFile waits for it
    std::string got;
    ASSERT_TRUE(RunUntil(
        [&] {
            // The test thread reads at most four 64 KiB chunks per loop turn, so the socket fills
            // and SendFile must answer 10035.
            char buf[65536];   // the reader takes a little between loop turns
            for (int i = 0; i < 4; ++i) {
                ssize_t n = ::recv(ap.client, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            // The 5 is the length of "head:".
            return ended && got.size() == content.size() + 5;
        },
        20000));
    EXPECT_EQ(got.substr(0, 5), "head:");
    EXPECT_TRUE(got.compare(5, std::string::npos, content) == 0);
    EXPECT_GT(fullAnswers, 0);
    s.Close();
    // Once closed, SendFile fails with 10057 and sends nothing.
    EXPECT_EQ(s.SendFile(file, offset, 10), -1);
    EXPECT_EQ(s.LastError(), 10057);
    ::close(file);
}

// A sender that stops after its share of a turn asks to resume: OnDataSent
// follows once (the socket has room), and write interest ends with the last
// call that does not ask again, so an idle socket is not woken over and over.
TEST(WSocket, ResumeWhenWritableBringsOneDataSentPerRequest) {
    AcceptedPair ap;
    TWSocket s;
    ap.Open(s);
    RunUntil([] { return false; }, 100);   // the connect's own write notification
    // asks = 2 renewals plus the first request give 3 OnDataSent calls.
    int sent = 0, asks = 2;
    s.OnDataSent = [&](TCustomWSocket* x, TWSocketError) {
        ++sent;
        if (asks > 0) {
            --asks;
            x->ResumeWhenWritable();
        }
    };
    s.ResumeWhenWritable();
    ASSERT_TRUE(RunUntil([&] { return sent == 3; }));
    RunUntil([] { return false; }, 200);
    EXPECT_EQ(sent, 3);   // the request, then the two it renewed; no more
    s.Close();
    // On a closed socket ResumeWhenWritable has no effect, so the count stays at 3.
    s.ResumeWhenWritable();   // a closed socket asks for nothing
    RunUntil([] { return false; }, 100);
    EXPECT_EQ(sent, 3);
}

// Bytes spliced into a pipe count as received, so read notifications keep
// coming and the close still follows the last byte.
TEST(WSocket, ReceiveToPipeCountsAsAReceive) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    AcceptedPair ap;
    TWSocket s;
    std::string got;
    int closed = 0;
    s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
        // Splices up to 4096 bytes into the pipe; n is how many went in, and the loop below drains
        // exactly that much, so the pipe never fills.
        int n = x->ReceiveToPipe(pipeFds[1], 4096);
        char buf[4096];
        for (int left = n; left > 0;) {
            ssize_t r = ::read(pipeFds[0], buf, static_cast<std::size_t>(left));
            ASSERT_GT(r, 0);
            got.append(buf, static_cast<std::size_t>(r));
            left -= static_cast<int>(r);
        }
    };
    s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { ++closed; };
    ap.Open(s);
    const std::string payload(300000, 'p');
    // Written from its own thread, so sending 300000 bytes cannot block the test thread while the
    // loop that drains them is not running.
    std::thread writer([&] {
        RawSendAll(ap.client, payload);
        ::shutdown(ap.client, SHUT_WR);
    });
    bool done = RunUntil([&] { return closed > 0; });
    writer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(closed, 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}
