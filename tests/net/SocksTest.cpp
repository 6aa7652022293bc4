// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestUtil.h"

using namespace nettest;

namespace {

// A SOCKS server from the system, run in the foreground on a free loopback
// port for the length of one test.
class ProxyProcess {
public:
    // Forks and runs Program with Args in the child. The parent then tries to connect to Port once
    // the child is running, until a connect succeeds or 10000 ms pass; ready records which
    // happened. The port must already be written into Args or the config, because this constructor
    // only probes it.
    ProxyProcess(const std::string& Program, const std::vector<std::string>& Args, int Port) : port(Port) {
        pid = fork();
        if (pid == 0) {
            // Makes the child the leader of its own process group, so the destructor's kill(-pid)
            // also reaches any processes the server starts.
            setpgid(0, 0);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(Program.c_str()));
            for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Sends the server's stdout and stderr to /dev/null; danted is configured to log to
            // stderr, and that log would otherwise mix into the test output.
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execv(Program.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves the forked child without running the
            // parent's atexit handlers or test teardown.
            _exit(127);
        }
        // Each probe closes its connection at once, so the server only ever sees short empty
        // connections before the real test traffic.
        ready = RunUntil(
            [&] {
                int fd = RawConnect(port);
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            10000);
    }
    // Sends SIGTERM to the whole group and checks up to 100 times, 50 ms apart (about 5 s), for
    // the child to be reaped. If it is still running, it sends SIGKILL and waits with blocking.
    // The child execs or exits, so only the parent ever runs this.
    ~ProxyProcess() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            RunFor(50);
        }
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int port;
    bool ready = false;
};

// Makes a private directory from the template; mkdtemp replaces the XXXXXX in place. The
// destructor removes the directory with everything written into it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dv-net-socks-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::unique_ptr<ProxyProcess> StartDante(TempDir& dir) {
    int port = FreePort();
    std::string conf = dir.path + "/danted.conf";
    // The temporary ofstream is flushed and closed at the end of this full expression, so the file
    // is complete before the proxy process is started.
    std::ofstream(conf) << "logoutput: stderr\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: lo\n"
                        << "clientmethod: none\nsocksmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    return std::make_unique<ProxyProcess>("/usr/sbin/danted",
                                          std::vector<std::string>{"-f", conf, "-N", "1", "-p", dir.path + "/pid"},
                                          port);
}

// microsocks is started with a username and password. The "no credentials offered" failure case
// depends on this, and so do the usercode settings in the success case.
std::unique_ptr<ProxyProcess> StartMicrosocks() {
    int port = FreePort();
    return std::make_unique<ProxyProcess>(
        "/usr/bin/microsocks",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "dvuser", "-P", "dvpass"}, port);
}

// The target: greets each client and echoes what it gets.
struct EchoServer {
    TWSocket listener;
    std::vector<std::unique_ptr<TWSocket>> clients;
    int port = 0;
    EchoServer() {
        // Each pending connection gets its own socket, which greets at once and then echoes every
        // chunk it receives. The socket is kept in clients because letting it be destroyed would
        // end the connection.
        listener.OnSessionAvailable = [this](TCustomWSocket*, TWSocketError) {
            auto c = std::make_unique<TWSocket>();
            c->OnDataAvailable = [](TCustomWSocket* s, TWSocketError) { s->SendText(s->ReceiveText()); };
            // The accepted handle is adopted before SendText, because the greeting needs a
            // connected socket.
            c->SetHSocket(listener.Accept());
            c->SendText("hello\r\n");
            clients.push_back(std::move(c));
        };
        port = ListenLoopback(listener);
    }
};

// events holds each callback as text, such as "connected 0", in the order it fired; received
// concatenates all data from the target.
struct Outcome {
    std::vector<std::string> events;
    std::string received;
};

// Connects through the proxy and, once connected, sends "ping".
void Attach(TWSocket& c, Outcome& o) {
    // Each event is recorded as its name plus the integer code. The tests compare these exact
    // strings, so the auth states appear as their numeric values.
    c.OnSocksConnected = [&](TCustomWSocket*, TWSocketError e) { o.events.push_back("proxy " + std::to_string(e)); };
    c.OnSocksError = [&](TCustomWSocket*, int e, const std::string& m) {
        o.events.push_back("socks error " + std::to_string(e) + " " + m);
    };
    c.OnSocksAuthState = [&](TCustomWSocket*, TSocksAuthState s) { o.events.push_back("auth " + std::to_string(s)); };
    c.OnSessionConnected = [&](TCustomWSocket* s, TWSocketError e) {
        o.events.push_back("connected " + std::to_string(e));
        // "ping" is sent only on a successful connect. The target's echo then arrives right after
        // its "hello\r\n" greeting.
        if (e == 0) s->SendText("ping");
    };
    c.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { o.events.push_back("closed"); };
    c.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) { o.received += s->ReceiveText(); };
}

// The proxy is always on loopback. addr and port name the target as the proxy will reach it, not
// as this process would.
void UseProxy(TWSocket& c, int proxyPort, const std::string& level, const std::string& addr, int port) {
    c.SetSocksServer("127.0.0.1");
    c.SetSocksPort(std::to_string(proxyPort));
    c.SetSocksLevel(level);
    c.SetAddr(addr);
    c.SetPort(std::to_string(port));
}

}  // namespace

// Skipped unless both proxy binaries exist and the test runs as root, since dante's config names a
// privileged user.
TEST(Socks, ConnectionsThroughRealProxies) {
    if (!Executable("/usr/sbin/danted") || !Executable("/usr/bin/microsocks") || geteuid() != 0)
        GTEST_SKIP() << "needs danted and microsocks, and root for danted";
    TempDir dir;
    auto dante = StartDante(dir);
    auto micro = StartMicrosocks();
    ASSERT_TRUE(dante->ready);
    ASSERT_TRUE(micro->ready);
    EchoServer target;
    struct Case {
        const char* name;
        ProxyProcess* proxy;
        const char* level;
        bool usercode;
        std::vector<std::string> events;
    } cases[] = {
        {"dante 5", dante.get(), "5", false, {"proxy 0", "auth 3", "connected 0"}},
        {"dante 4", dante.get(), "4", false, {"proxy 0", "connected 0"}},
        {"dante 4a", dante.get(), "4a", false, {"proxy 0", "connected 0"}},
        {"microsocks 5 with user", micro.get(), "5", true, {"proxy 0", "auth 0", "auth 1", "connected 0"}},
    };
    // A fresh socket and Outcome for each case, so events from one case cannot leak into the next.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TWSocket c;
        Outcome o;
        Attach(c, o);
        UseProxy(c, k.proxy->port, k.level, "127.0.0.1", target.port);
        if (k.usercode) {
            c.SocksAuthentication = socksAuthenticateUsercode;
            c.SocksUsercode = "dvuser";
            c.SocksPassword = "dvpass";
        }
        c.Connect();
        // Waiting for the greeting and the echoed ping together shows both directions through the
        // proxy worked.
        ASSERT_TRUE(RunUntil([&] { return o.received == "hello\r\nping"; })) << o.received;
        EXPECT_EQ(o.events, k.events);
        // A level set as "4a" reads back as "4A"; other levels read back unchanged.
        EXPECT_EQ(c.SocksLevel(), k.level == std::string("4a") ? "4A" : k.level);
        c.Close();
        // Closing also clears the SOCKS server, so a reused socket must be set up for the proxy
        // again.
        EXPECT_EQ(c.SocksServer(), "");   // SOCKS settings are reset with the close
    }
}

TEST(Socks, FailuresThroughRealProxies) {
    if (!Executable("/usr/sbin/danted") || !Executable("/usr/bin/microsocks") || geteuid() != 0)
        GTEST_SKIP() << "needs danted and microsocks, and root for danted";
    TempDir dir;
    auto dante = StartDante(dir);
    auto micro = StartMicrosocks();
    ASSERT_TRUE(dante->ready);
    ASSERT_TRUE(micro->ready);
    EchoServer target;
    // A port with no listener, so the proxy's connect to it is refused.
    int closedPort = FreePort();
    struct Case {
        const char* name;
        ProxyProcess* proxy;
        const char* level;
        const char* user;
        const char* pass;
        int port;
        std::string error;
    } cases[] = {
        {"wrong password", micro.get(), "5", "dvuser", "wrong", target.port, "20015 socks authentication failed"},
        {"no credentials offered", micro.get(), "5", nullptr, nullptr, target.port,
         "20003 authentification method not acceptable"},
        {"unreachable target, 5", dante.get(), "5", nullptr, nullptr, closedPort, "20008 connection refused"},
        {"unreachable target, 4", dante.get(), "4", nullptr, nullptr, closedPort, "20016 request rejected or failed"},
        {"unreachable target, microsocks", micro.get(), "5", "dvuser", "dvpass", closedPort,
         "20008 connection refused"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TWSocket c;
        Outcome o;
        Attach(c, o);
        UseProxy(c, k.proxy->port, k.level, "127.0.0.1", k.port);
        if (k.user) {
            c.SocksAuthentication = socksAuthenticateUsercode;
            c.SocksUsercode = k.user;
            c.SocksPassword = k.pass;
        }
        c.Connect();
        // Failures end in a close, so the loop waits for wsClosed rather than for data.
        ASSERT_TRUE(RunUntil([&] { return c.State() == wsClosed; }));
        std::string code = k.error.substr(0, 5);
        // Only the last three events are checked: the proxy and auth events before them differ
        // between cases.
        ASSERT_GE(o.events.size(), 3u);
        EXPECT_EQ(o.events[o.events.size() - 3], "socks error " + k.error);
        // The failed SOCKS step also reaches OnSessionConnected, carrying the same code as the
        // SOCKS error.
        EXPECT_EQ(o.events[o.events.size() - 2], "connected " + code);
        EXPECT_EQ(o.events.back(), "closed");
        EXPECT_EQ(o.received, "");
    }
}

namespace {

// A SOCKS server that follows a script: for each step it reads the given
// number of bytes and answers with the given bytes. It lets the tests choose
// exactly how the replies arrive.
class ScriptedProxy {
public:
    // read is how many bytes to take before answering; an empty reply makes the proxy hang up
    // instead.
    struct Step {
        std::size_t read;
        std::string reply;
    };
    // The thread starts in the body, after every member, including listener and the moved steps,
    // has been constructed, so Run can use them at once.
    explicit ScriptedProxy(std::vector<Step> Steps) : steps(std::move(Steps)) {
        thread = std::thread([this] { Run(); });
    }
    ~ScriptedProxy() { Join(); }
    int Port() const { return listener.port; }
    // Joins first, so reading received cannot race the proxy thread that writes it.
    std::string Received() {
        Join();
        return received;
    }

private:
    // Accepts a single client, waiting at most 10 s for it. If none comes, the thread just ends
    // and received stays empty.
    void Run() {
        pollfd p{listener.fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        int c = ::accept(listener.fd, nullptr, nullptr);
        for (const auto& s : steps) {
            std::string got;
            // The 100 ms poll lets a Join from the test stop a step that is waiting for bytes that
            // will never come.
            while (got.size() < s.read && !stop) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 100) != 1) continue;
                char buf[512];
                // Reads at most the bytes still missing for this step, so bytes sent ahead for a
                // later step stay queued in the kernel for it.
                ssize_t n = ::recv(c, buf, std::min(sizeof buf, s.read - got.size()), 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            received += got;
            if (s.reply.empty()) {   // hang up instead of answering
                ::close(c);
                return;
            }
            RawSendAll(c, s.reply);   // one write: reply and anything behind it together
        }
        // Stay connected until the test is done.
        for (int i = 0; i < 100 && !stop; ++i) {
            // After the script, reads and drops whatever the client sends, for up to 100 turns of
            // 100 ms; a close or error from the client ends it sooner.
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) == 1) {
                char buf[64];
                if (::recv(c, buf, sizeof buf, 0) <= 0) break;
            }
        }
        ::close(c);
    }
    RawListener listener;
    std::vector<Step> steps;
    std::string received;
    // Atomic because the test thread sets it while the proxy thread polls it.
    std::atomic<bool> stop{false};
    // Makes Join idempotent: the destructor and Received may both call it, and joining a
    // std::thread twice throws.
    bool joined = false;
    std::thread thread;

public:
    void Join() {
        if (!joined) {
            stop = true;
            thread.join();
            joined = true;
        }
    }
};

// Each int is truncated to one char, so values 0 to 255 map to single bytes.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

}  // namespace

TEST(Socks, BytesThatComeWithTheLastReplyAreHandedOutFirst) {
    // The second reply and the five bytes "EXTRA" go out in one write, so they reach the client in
    // a single read.
    ScriptedProxy proxy({{3, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}) + "EXTRA"}});
    TWSocket c;
    Outcome o;
    Attach(c, o);
    // -1 until the first OnDataAvailable, which stores RcvdCount once.
    int countSeen = -1;
    c.OnDataAvailable = [&](TCustomWSocket* s, TWSocketError) {
        if (countSeen < 0) countSeen = s->RcvdCount();
        o.received += s->ReceiveText();
    };
    UseProxy(c, proxy.Port(), "5", "10.1.2.3", 2121);
    c.Connect();
    ASSERT_TRUE(RunUntil([&] { return o.received == "EXTRA"; }));
    // 5 is the length of "EXTRA": the first notification counts only the bytes behind the proxy's
    // reply, none of the reply itself.
    EXPECT_EQ(countSeen, 5);
    EXPECT_EQ(o.events, (std::vector<std::string>{"proxy 0", "auth 3", "connected 0"}));
    c.Close();
    proxy.Join();
}

TEST(Socks, RequestsAreEncodedForEachLevel) {
    struct Case {
        const char* level;
        const char* addr;
        std::size_t requestSize;
        std::string request;
    } cases[] = {
        {"4A", "localhost", 8 + 3 + 10, Bytes({4, 1, 0x08, 0x4d, 0, 0, 0, 1}) + std::string("me\0localhost\0", 13)},
        {"4", "10.0.0.7", 8 + 3, Bytes({4, 1, 0x08, 0x4d, 10, 0, 0, 7}) + std::string("me\0", 3)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.level);
        // One step: read exactly the request, then answer with an 8-byte reply.
        ScriptedProxy proxy({{k.requestSize, Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
        TWSocket c;
        Outcome o;
        Attach(c, o);
        UseProxy(c, proxy.Port(), k.level, k.addr, 2125);
        c.SocksUsercode = "me";
        c.Connect();
        // Two events, proxy then connected, are enough to know the request was read and answered.
        ASSERT_TRUE(RunUntil([&] { return o.events.size() >= 2; }));
        EXPECT_EQ(o.events, (std::vector<std::string>{"proxy 0", "connected 0"}));
        c.Close();
        proxy.Join();
        // After Join the proxy has nothing left to record, so the whole request can be compared
        // byte for byte.
        EXPECT_EQ(proxy.Received(), k.request);
    }
}

TEST(Socks, ProxyRepliesMapOntoErrorCodes) {
    const std::string hello = Bytes({5, 0});
    struct Case {
        std::vector<ScriptedProxy::Step> script;
        const char* level;
        std::string error;
    } cases[] = {
        {{{3, Bytes({4, 0})}}, "5", "20002 socks version error"},
        {{{3, Bytes({5, 0, 9})}}, "5", "20001 too much data availaible"},
        {{{3, hello}, {10, Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}}, "5", "20005 connection not allowed by ruleset"},
        {{{3, hello}, {10, Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}, "5", "20004 general SOCKS server failure"},
        {{{3, hello}, {10, Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0})}}, "5", "20012 unassigned error #9"},
        {{{11, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}}, "4", "20016 request rejected or failed"},
        {{{11, Bytes({0, 95, 0, 0, 0, 0, 0, 0})}}, "4", "20012 unassigned error #95"},
        {{{3, hello}, {10, ""}}, "5", "10053 data receive error"},   // the proxy hangs up
    };
    // ScriptedProxy takes its steps by value, so each case's script is copied and stays intact in
    // the array.
    for (auto& k : cases) {
        SCOPED_TRACE(k.error);
        ScriptedProxy proxy(k.script);
        TWSocket c;
        Outcome o;
        Attach(c, o);
        // The target address and port only appear inside the request; the scripted proxy never
        // connects anywhere.
        UseProxy(c, proxy.Port(), k.level, "10.0.0.7", 21);
        c.SocksUsercode = "me";
        c.Connect();
        // Every case ends in a close, whether it is caused by a bad reply or by the proxy hanging
        // up.
        ASSERT_TRUE(RunUntil([&] { return c.State() == wsClosed; }));
        ASSERT_GE(o.events.size(), 3u);
        EXPECT_EQ(o.events[o.events.size() - 3], "socks error " + k.error);
        EXPECT_EQ(o.events[o.events.size() - 2], "connected " + k.error.substr(0, 5));
        EXPECT_EQ(o.events.back(), "closed");
        proxy.Join();
    }
}

// All three actions run on one socket, in order. The third depends on the SOCKS server set by the
// second, which stays set because the failed Listen leaves the socket closed, and so SetProto is
// still allowed.
TEST(Socks, SettingsRules) {
    TWSocket c;
    struct Case {
        std::function<void()> act;
        const char* message;
    } cases[] = {
        {[&] { c.SetSocksLevel("6"); }, "Invalid socks level. Must be 4, 4A or 5."},
        {[&] {
             c.SetSocksServer("127.0.0.1");
             c.SetAddr("127.0.0.1");
             c.SetPort("1");
             c.Listen();
         },
         "Listening is not supported thru socks server"},
        {[&] {
             c.SetProto("udp");
             c.Connect();
         },
         "tcp is the only protocol supported thru socks server"},
    };
    for (const auto& k : cases) {
        try {
            k.act();
            // Reached only when the action returned normally, which counts as a failure.
            ADD_FAILURE() << "no error: " << k.message;
        } catch (const ESocketException& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
}
