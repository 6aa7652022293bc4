// SPDX-License-Identifier: GPL-3.0-or-later
// The server under the pressure an attacker or a careless client puts on
// it: clients that stay silent or never connect their data connection,
// transfers that stop, many connections from one address, replies that are
// never read, and a very large directory.
#include <fcntl.h>
#include <malloc.h>

#include "FtpTestSupport.h"

using namespace ftptest;

namespace {

class FtpHold : public ServerFixture {};

// Many entries are made and removed much faster in memory than on disk.
class FtpHoldLarge : public ServerFixture {
protected:
    std::string TempBase() const override { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }
};

// Every wait has its end, with the usual reply; the host hears of each.
TEST_F(FtpHold, TimeOutsEndEveryWait) {
    WriteFile(H("/big.bin"), Pattern(32 << 20));
    StartServer([this](dv::TFtpServer& s) {
        s.IdleTimeout = 1;
        s.DataConnectTimeout = 1;
        s.TransferTimeout = 1;
        s.OnClientTimeout = [this](dv::TFtpServer*, dv::TFtpCtrlSocket*, const std::string& what) {
            Record("timeout " + what);
        };
    });
    // All waits run at once; each client then reads what it was told.
    Client silent(port_), halfLine(port_), loggedIn(port_), noData(port_), stalledUpload(port_),
        stalledDownload(port_), pasvOnly(port_);
    for (Client* c : {&silent, &halfLine, &loggedIn, &noData, &stalledUpload, &stalledDownload, &pasvOnly}) c->Line();
    halfLine.Raw("NOO");
    for (Client* c : {&loggedIn, &noData, &stalledUpload, &stalledDownload, &pasvOnly}) c->Login();

    ASSERT_NE(noData.Pasv(), 0);
    EXPECT_EQ(noData.Cmd("STOR never.bin"), "150 Opening data connection for never.bin.");
    int upPort = stalledUpload.Pasv();
    EXPECT_EQ(stalledUpload.Cmd("STOR slow.bin"), "150 Opening data connection for slow.bin.");
    int up = ConnectTo(upPort);
    SendAll(up, "a few bytes, then nothing");
    int downPort = stalledDownload.Pasv();
    EXPECT_EQ(stalledDownload.Cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
    int down = ConnectTo(downPort);   // never read
    int unusedPort = pasvOnly.Pasv();
    ASSERT_NE(unusedPort, 0);

    for (Client* c : {&silent, &halfLine, &loggedIn}) {
        EXPECT_EQ(c->Line(), "421 Timeout.");
        EXPECT_TRUE(c->ClosedByServer());
    }
    EXPECT_EQ(noData.Line(), "426 Connection closed; Data connection timed out.");
    EXPECT_EQ(stalledUpload.Line(), "426 Connection closed; Transfer timed out.");
    EXPECT_EQ(stalledDownload.Line(), "501 Cannot RETR. Transfer timed out");
    // A passive port nobody took is closed; the idle client then goes too.
    EXPECT_EQ(pasvOnly.Line(), "421 Timeout.");
    int late = ConnectTo(unusedPort);
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
    ::close(up);
    ::close(down);
    for (const char* what : {"timeout idle", "timeout data connection", "timeout transfer"})
        EXPECT_TRUE(WaitEvent(what)) << what;
    EXPECT_FALSE(std::filesystem::exists(H("/never.bin")));
}

// One address may hold only so many connections; others are not affected,
// and a place that frees up is taken again.
TEST_F(FtpHold, ConnectionsPerAddressAreLimited) {
    StartServer([](dv::TFtpServer& s) { s.MaxClientsPerAddress = 3; });
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(port_));
        EXPECT_EQ(held.back()->Line(), "220 QMR FTP Server ready.");
    }
    Client fourth(port_);
    EXPECT_EQ(fourth.Line(), "421 Too many users connected.");
    EXPECT_TRUE(fourth.ClosedByServer());
    int fromOther = ConnectTo(port_, "127.0.0.2");
    ASSERT_GE(fromOther, 0);
    ASSERT_TRUE(WaitReadable(fromOther));
    char buf[64] = {};
    ::recv(fromOther, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf), "220 QMR FTP Server ready.\r\n");
    ::close(fromOther);
    held.front()->Close();
    held.erase(held.begin());
    // The freed place is seen on a later turn of the loop.
    std::string greeting;
    for (int attempt = 0; attempt < 200 && greeting != "220 QMR FTP Server ready."; ++attempt) {
        Client again(port_);
        greeting = again.Line();
        if (greeting != "220 QMR FTP Server ready.") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(greeting, "220 QMR FTP Server ready.");
}

// A client that sends commands and never reads the replies: the server
// stops reading it while its unsent replies exceed their bound, so what it
// holds for the client stays small, and no command is lost.
TEST_F(FtpHold, UnreadRepliesHoldTheClientBack) {
    StartServer();
    Client c(port_);
    c.Line();
    int fd = c.Fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Long commands with long replies: the bytes pile up fast.
    const std::string param(1000, 'x');
    const std::string command = "NOOP " + param + "\r\n";
    std::string block;
    for (int i = 0; i < 64; ++i) block += command;
    long long sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int idleRounds = 0;
    while (sent < (256LL << 20) && idleRounds < 25 && std::chrono::steady_clock::now() < until) {
        const std::size_t offset = static_cast<std::size_t>(sent) % block.size();
        ssize_t n = ::send(fd, block.data() + offset, block.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            idleRounds = 0;
        } else {
            pollfd p {fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) == 0) ++idleRounds;
        }
    }
    // The sender is stuck: the server has stopped taking its commands.
    EXPECT_EQ(idleRounds, 25) << "sent " << sent;
    int unsent = 0;
    bool held = false;
    OnLoop([&](dv::TFtpServer& s) {
        unsent = s.ClientAt(0)->UnsentCount();
        held = s.ClientAt(0)->ReadingHeld();
    });
    EXPECT_TRUE(held);
    EXPECT_LE(unsent, dv::TFtpCtrlSocket::kReplyBacklogMax + 64 * 1024);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Every command of a complete line is answered, in order, once read.
    const long long commands = sent / static_cast<long long>(command.size());
    const std::string reply = "200 Ok. Parameter was '" + param + "'.";
    long long answered = 0;
    while (answered < commands) {
        std::string line = c.Line();
        if (line != reply) {
            ADD_FAILURE() << "reply " << answered << ": " << line;
            break;
        }
        ++answered;
    }
}

// A very large directory is listed in pieces as the data connection
// drains: another client is answered meanwhile, and the listing never sits
// in memory as a whole.
TEST_F(FtpHoldLarge, LargeListingInPieces) {
    constexpr int kEntries = 200000;
    std::filesystem::create_directories(H("/many"));
    char name[64];
    for (int i = 0; i < kEntries; ++i) {
        std::snprintf(name, sizeof name, "%s/many/entry-%06d.dat", home_.c_str(), i);
        int fd = ::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    StartServer();
    Client lister(port_), other(port_);
    lister.Line();
    lister.Login();
    other.Line();
    other.Login();
    std::size_t heapBefore = 0;
    OnLoop([&](dv::TFtpServer&) { heapBefore = ::mallinfo2().uordblks; });
    int port = lister.Pasv();
    ASSERT_NE(port, 0);
    EXPECT_EQ(lister.Cmd("LIST many/"), "150 Opening data connection for directory list.");
    int d = ConnectTo(port);
    ASSERT_GE(d, 0);
    // The listing is under way, its data unread; the other client is served.
    EXPECT_EQ(other.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    std::size_t heapDuring = 0;
    OnLoop([&](dv::TFtpServer&) { heapDuring = ::mallinfo2().uordblks; });
    // (Allocators without the counters report nothing to compare.)
    if (heapBefore != 0) {
        EXPECT_LT(heapDuring, heapBefore + (4u << 20)) << "the listing is held whole";
    }
    std::string listing = ReadAll(d);
    ::close(d);
    EXPECT_EQ(lister.Line(), "226 File sent ok");
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = listing.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(kEntries) + 2);   // and "." and ".."
    EXPECT_NE(listing.find(" entry-199999.dat\r\n"), std::string::npos);
}

}  // namespace
