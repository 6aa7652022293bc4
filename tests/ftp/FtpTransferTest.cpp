// SPDX-License-Identifier: GPL-3.0-or-later
// Data connections through real sockets: passive in both orders, active,
// restarts, appends, aborts, listings and clients that vanish.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <set>

#include "FtpTestSupport.h"

using namespace ftptest;

namespace {

// The line of `listing` that ends with " " + name, or "".
std::string LineFor(const std::string& listing, const std::string& name) {
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t end = listing.find("\r\n", pos);
        if (end == std::string::npos) break;
        std::string line = listing.substr(pos, end - pos);
        if (line.size() > name.size() && line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0)
            return line;
        pos = end + 2;
    }
    return {};
}

// A detailed line: permissions, the fixed links/owner/group, the size in 11
// places, "Mmm DD ", then "HH:MM" or " YYYY", a blank and the name.
bool IsListingLine(const std::string& line, const std::string& perms, long long size, const std::string& name) {
    char head[64];
    std::snprintf(head, sizeof head, "%s   1 ftp      ftp  %11lld ", perms.c_str(), size);
    const std::size_t h = std::string(head).size();
    if (line.size() != h + 13 + name.size() || line.compare(0, h, head) != 0) return false;
    std::string date = line.substr(h, 13);   // "Mmm DD HH:MM " or "Mmm DD  YYYY "
    auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(date[i])) != 0; };
    bool month = std::isupper(static_cast<unsigned char>(date[0])) && date[3] == ' ' && digit(4) && digit(5) &&
                 date[6] == ' ';
    bool time = digit(7) && digit(8) && date[9] == ':' && digit(10) && digit(11);
    bool year = date[7] == ' ' && digit(8) && digit(9) && digit(10) && digit(11);
    return month && (time || year) && date[12] == ' ' && line.substr(h + 13) == name;
}

// The ways uploaded bytes reach their file: through the writer threads,
// copied on the loop, and copied because a data handler wants to see them.
enum class Path { Writer, Copy, Handler };
const char* PathName(Path p) { return p == Path::Writer ? "writer" : p == Path::Copy ? "copy" : "handler"; }
void UsePath(dv::TFtpServer& s, Path p) {
    s.UploadsForWriter = p == Path::Writer ? 1 : 1000000;
    if (p == Path::Handler)
        s.OnStorDataAvailable = [](dv::TFtpServer*, dv::TFtpCtrlSocket*, TWSocket*, const char*, int, TWSocketError) {};
}

class FtpTransfer : public ServerFixture {
};

// A connection to address:port (no source address chosen); -1 if refused.
int ConnectToAddress(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(FtpTransfer, PassiveInBothOrders) {
    const std::string content = Pattern(300000);
    WriteFile(H("/get.bin"), content);
    WriteFile(H("/.hidden"), "h");
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    for (bool connectFirst : {false, true}) {
        SCOPED_TRACE(connectFirst ? "connect first" : "command first");
        std::string r1, r2;
        EXPECT_EQ(PassiveDownload(c, "RETR get.bin", connectFirst, r1, r2), content);
        EXPECT_EQ(r1, "150 Opening data connection for get.bin.");
        EXPECT_EQ(r2, "226 File sent ok");

        std::string list = PassiveDownload(c, "LIST", connectFirst, r1, r2);
        EXPECT_EQ(r1, "150 Opening data connection for directory list.");
        EXPECT_EQ(r2, "226 File sent ok");
        EXPECT_NE(list.find(" get.bin\r\n"), std::string::npos) << list;

        std::string names = PassiveDownload(c, "NLST", connectFirst, r1, r2);
        EXPECT_EQ(r2, "226 File sent ok");
        EXPECT_NE(names.find("get.bin\r\n"), std::string::npos) << names;

        std::string name = connectFirst ? "put-a.bin" : "put-b.bin";
        PassiveUpload(c, "STOR " + name, content, connectFirst, r1, r2);
        EXPECT_EQ(r1, "150 Opening data connection for " + name + ".");
        EXPECT_EQ(r2, "226 File received ok");
        EXPECT_EQ(ReadFile(H("/" + name)), content);

        PassiveUpload(c, "STOU", "unique", connectFirst, r1, r2);
        const std::string prefix = "150 Opening data connection for " + home_ + "/FTP";
        ASSERT_EQ(r1.compare(0, prefix.size(), prefix), 0) << r1;
        std::string announced = r1.substr(std::string("150 Opening data connection for ").size());
        announced.pop_back();   // the full stop
        // The upload lands under the name its 150 reply announced.
        EXPECT_EQ(r2, "250 '" + announced + "': file created.");
        EXPECT_EQ(ReadFile(announced), "unique");
        // Exactly the one file: nothing left beside it.
        EXPECT_FALSE(std::filesystem::exists(announced + ".TMP"));
    }
}

TEST_F(FtpTransfer, ActiveTransfers) {
    const std::string content = Pattern(200000);
    WriteFile(H("/get.bin"), content);
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    std::string r1, r2;
    EXPECT_EQ(ActiveDownload(c, "RETR get.bin", r1, r2), content);
    EXPECT_EQ(r1, "150 Opening data connection for get.bin.");
    EXPECT_EQ(r2, "226 File sent ok");
    {
        Listener l;
        EXPECT_EQ(c.Cmd("PORT " + l.PortArgument()), "200 Port command successful.");
        EXPECT_EQ(c.Cmd("STOR put.bin"), "150 Opening data connection for put.bin.");
        int d = l.Accept();
        ASSERT_GE(d, 0);
        SendAll(d, content);
        ::close(d);
        EXPECT_EQ(c.Line(), "226 File received ok");
        EXPECT_EQ(ReadFile(H("/put.bin")), content);
    }
    EXPECT_NE(ActiveDownload(c, "NLST", r1, r2).find("put.bin\r\n"), std::string::npos);
    EXPECT_EQ(r1, "150 Opening data connection for directory list.");
    EXPECT_EQ(r2, "226 File sent ok");
}

// A client on this machine gets the small unsent mark on its download's data
// connection, in passive and in active mode, so that its acknowledgements
// are not left pushing the server's bytes.
TEST_F(FtpTransfer, DownloadsToThisMachineUseTheLocalUnsentMark) {
    const std::string content = Pattern(3 << 20);
    WriteFile(H("/get.bin"), content);
    std::set<unsigned> seen;   // transfers whose mark was read (loop thread only)
    StartServer([this, &seen](dv::TFtpServer& s) {
        s.OnRetrDataSent = [this, &seen](dv::TFtpServer*, dv::TFtpCtrlSocket* c, TWSocket* d, TWSocketError) {
            if (!seen.insert(c->TransferSerial).second) return;
            int mark = 0;
            socklen_t len = sizeof mark;
            ::getsockopt(d->HSocket(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, &len);
            Record("mark " + std::to_string(mark));
        };
    });
    Client c(port_);
    c.Line();
    c.Login();
    std::string r1, r2;
    EXPECT_EQ(PassiveDownload(c, "RETR get.bin", false, r1, r2), content);
    EXPECT_EQ(r2, "226 File sent ok");
    EXPECT_EQ(ActiveDownload(c, "RETR get.bin", r1, r2), content);
    EXPECT_EQ(r2, "226 File sent ok");
    const std::string local = "mark " + std::to_string(dv::TFtpServer::kLocalUnsentLowWater);
    std::vector<std::string> marks;
    for (const auto& e : Events())
        if (e.rfind("mark ", 0) == 0) marks.push_back(e);
    EXPECT_EQ(marks, (std::vector<std::string>{local, local}));
}

TEST_F(FtpTransfer, ActiveConnectionThatCannotOpen) {
    WriteFile(H("/get.bin"), "data");
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    int closedPort;
    {
        Listener l;   // a port nobody listens on any more
        closedPort = l.port;
    }
    const std::string port = "PORT 127,0,0,1," + std::to_string(closedPort / 256) + "," +
                             std::to_string(closedPort % 256);
    EXPECT_EQ(c.Cmd(port), "200 Port command successful.");
    EXPECT_EQ(c.Cmd("STOR up.bin"), "150 Opening data connection for up.bin.");
    EXPECT_EQ(c.Line(), "425 Can't open data connection.");
    EXPECT_FALSE(std::filesystem::exists(H("/up.bin")));
    EXPECT_EQ(c.Cmd(port), "200 Port command successful.");
    EXPECT_EQ(c.Cmd("RETR get.bin"), "150 Opening data connection for get.bin.");
    EXPECT_EQ(c.Line(), "501 Cannot RETR. Client data socket connection error: 10061");
}

TEST_F(FtpTransfer, RestartAndAppend) {
    const std::string content = Pattern(1000);
    WriteFile(H("/get.bin"), content);
    WriteFile(H("/app.bin"), std::string(500, 'a'));
    WriteFile(H("/resume.bin"), std::string(100, 'r'));
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    std::string r1, r2;
    EXPECT_EQ(c.Cmd("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    EXPECT_EQ(PassiveDownload(c, "RETR get.bin", false, r1, r2), content.substr(100));
    EXPECT_EQ(r2, "226 File sent ok");
    // The offset is used once.
    EXPECT_EQ(PassiveDownload(c, "RETR get.bin", false, r1, r2), content);

    EXPECT_EQ(c.Cmd("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    PassiveUpload(c, "STOR resume.bin", "tail", false, r1, r2);
    EXPECT_EQ(r2, "226 File received ok");
    EXPECT_EQ(ReadFile(H("/resume.bin")), std::string(100, 'r') + "tail");

    EXPECT_EQ(c.Cmd("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    PassiveUpload(c, "STOR missing.bin", "x", false, r1, r2);
    EXPECT_EQ(r2, "426 Connection closed; Cannot open file \"" + H("/missing.bin") +
                      "\". No such file or directory.");

    PassiveUpload(c, "APPE app.bin", "more", false, r1, r2);
    EXPECT_EQ(r1, "150 APPE supported.  Ready to append file \"app.bin\" at offset 500.");
    EXPECT_EQ(r2, "226 File received ok");
    EXPECT_EQ(ReadFile(H("/app.bin")), std::string(500, 'a') + "more");
    PassiveUpload(c, "APPE new.bin", "fresh", false, r1, r2);
    EXPECT_EQ(r1, "150 APPE supported.  Ready to append file \"new.bin\" at offset 0.");
    EXPECT_EQ(ReadFile(H("/new.bin")), "fresh");
    // An upload of nothing still leaves the (empty) file.
    PassiveUpload(c, "STOR empty.bin", "", false, r1, r2);
    EXPECT_EQ(r2, "226 File received ok");
    EXPECT_TRUE(std::filesystem::exists(H("/empty.bin")));
    EXPECT_EQ(std::filesystem::file_size(H("/empty.bin")), 0u);
    // A file that is not there shows once the data connection is up.
    PassiveDownload(c, "RETR nothing.bin", false, r1, r2);
    EXPECT_EQ(r1, "150 Opening data connection for nothing.bin.");
    EXPECT_EQ(r2, "501 Cannot RETR. Cannot open file \"" + H("/nothing.bin") + "\". No such file or directory");
}

// Many uploads at once, each with its own bytes, through every path: each
// file is complete on disk when its 226 arrives, and a REST upload lands at
// its offset.
TEST_F(FtpTransfer, ParallelUploadsAreCompleteAtTheirReply) {
    for (Path path : {Path::Writer, Path::Writer, Path::Copy, Path::Handler}) {
        SCOPED_TRACE(PathName(path));
        StartServer([path](dv::TFtpServer& s) { UsePath(s, path); });
        constexpr int kClients = 12;
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([this, i] {
                std::string data = Pattern((3 << 20) + 4099 * i);
                for (auto& ch : data) ch = static_cast<char>(ch ^ i);
                const std::string name = "p" + std::to_string(i) + ".bin";
                Client c(port_);
                c.Line();
                c.Login();
                std::string r1, r2;
                PassiveUpload(c, "STOR " + name, data, i % 2 == 0, r1, r2);
                EXPECT_EQ(r2, "226 File received ok") << name;
                EXPECT_TRUE(ReadFile(H("/" + name)) == data) << name;
                EXPECT_EQ(c.Cmd("SIZE " + name), "213 " + std::to_string(data.size())) << name;
                // The same file again from an offset: the tail is replaced.
                EXPECT_EQ(c.Cmd("REST 1000"), "350 REST supported. Ready to resume at byte offset 1000.");
                PassiveUpload(c, "STOR " + name, std::string(300000, 'x'), false, r1, r2);
                EXPECT_EQ(r2, "226 File received ok") << name;
                EXPECT_TRUE(ReadFile(H("/" + name)) == data.substr(0, 1000) + std::string(300000, 'x') +
                                                          data.substr(301000))
                    << name;
            });
        }
        for (auto& t : clients) t.join();
        StopServer();
    }
}

// Downloads longer than the share one socket gets per loop turn (several
// MiB), run side by side with readers that keep up: each resumes after the
// others' turns and arrives whole, with REST from an odd offset too.
TEST_F(FtpTransfer, ParallelDownloadsLongerThanATurnArriveWhole) {
    constexpr int kClients = 6;
    for (int i = 0; i < kClients; ++i) {
        std::string data = Pattern((9 << 20) + 4099 * i);
        for (auto& ch : data) ch = static_cast<char>(ch ^ i);
        WriteFile(H("/g" + std::to_string(i) + ".bin"), data);
    }
    StartServer();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([this, i] {
            const std::string name = "g" + std::to_string(i) + ".bin";
            const std::string data = ReadFile(H("/" + name));
            Client c(port_);
            c.Line();
            c.Login();
            std::string r1, r2;
            EXPECT_TRUE(PassiveDownload(c, "RETR " + name, i % 2 == 0, r1, r2) == data) << name;
            EXPECT_EQ(r2, "226 File sent ok") << name;
            EXPECT_EQ(c.Cmd("REST 12345"), "350 REST supported. Ready to resume at byte offset 12345.");
            EXPECT_TRUE(PassiveDownload(c, "RETR " + name, false, r1, r2) == data.substr(12345)) << name;
            EXPECT_EQ(r2, "226 File sent ok") << name;
        });
    }
    for (auto& t : clients) t.join();
    StopServer();
}

// A file that cannot grow fails its upload with the write error, on either
// path, and the server goes on. The file-size limit's signal keeps its
// default action (ending the process) until the server is made.
TEST_F(FtpTransfer, UploadWriteErrorFailsTheTransfer) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto savedSignal = std::signal(SIGXFSZ, SIG_DFL);
    for (Path path : {Path::Writer, Path::Copy, Path::Handler}) {
        SCOPED_TRACE(PathName(path));
        StartServer([path](dv::TFtpServer& s) { UsePath(s, path); });
        Client c(port_);
        c.Line();
        c.Login();
        struct rlimit small = saved;
        small.rlim_cur = 1 << 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string r1, r2;
        PassiveUpload(c, "STOR huge.bin", Pattern(4 << 20), false, r1, r2);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(r2, "426 Connection closed; Stream write error: File too large.");
        PassiveUpload(c, "STOR fine.bin", "fits", false, r1, r2);
        EXPECT_EQ(r2, "226 File received ok");
        EXPECT_EQ(ReadFile(H("/fine.bin")), "fits");
        StopServer();
    }
    std::signal(SIGXFSZ, savedSignal);
}

TEST_F(FtpTransfer, AbortDuringRetrAndStor) {
    WriteFile(H("/big.bin"), Pattern(64 << 20));
    for (Path path : {Path::Writer, Path::Copy}) {
        SCOPED_TRACE(PathName(path));
        StartServer([path](dv::TFtpServer& s) { UsePath(s, path); });
        Client c(port_);
        c.Line();
        c.Login();
        {
            int port = c.Pasv();
            EXPECT_EQ(c.Cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
            int d = ConnectTo(port);
            char buf[4096];
            ASSERT_TRUE(WaitReadable(d));
            ASSERT_GT(::recv(d, buf, sizeof buf, 0), 0);   // the transfer runs; the rest stays unread
            c.Urgent("ABOR\r\n");
            EXPECT_EQ(c.Line(), "501 Cannot RETR. ABORT requested by client");
            EXPECT_EQ(c.Line(), "225 ABOR command successful.");
            ::close(d);
        }
        {
            int port = c.Pasv();
            EXPECT_EQ(c.Cmd("STOR up.bin"), "150 Opening data connection for up.bin.");
            int d = ConnectTo(port);
            SendAll(d, Pattern(100000));
            ASSERT_TRUE(WaitPassivePeer());
            EXPECT_EQ(c.Cmd("ABOR"), "426 Connection closed; ABORT requested by client.");
            EXPECT_EQ(c.Line(), "225 ABOR command successful.");
            ::close(d);
        }
        EXPECT_EQ(c.Cmd("NOOP after"), "200 Ok. Parameter was 'after'.");
        c.Close();
        StopServer();
    }
}

TEST_F(FtpTransfer, CommandsDuringAnUploadKeepItsReply) {
    for (Path path : {Path::Writer, Path::Copy}) {
        SCOPED_TRACE(PathName(path));
        StartServer([path](dv::TFtpServer& s) { UsePath(s, path); });
        Client c(port_);
        c.Line();
        c.Login();
        for (const std::string cmd : {"STOR a.bin", "APPE b.bin", "STOU"}) {
            SCOPED_TRACE(cmd);
            std::filesystem::remove(H("/a.bin"));
            std::filesystem::remove(H("/b.bin"));
            int port = c.Pasv();
            std::string r1 = c.Cmd(cmd);
            EXPECT_EQ(r1.substr(0, 4), "150 ");
            int d = ConnectTo(port);
            SendAll(d, "first ");
            ASSERT_TRUE(WaitPassivePeer());
            EXPECT_EQ(c.Cmd("NOOP x"), "200 Ok. Parameter was 'x'.");
            EXPECT_EQ(c.Cmd("PWD"), "257 \"" + home_ + "\" is current directory.");
            SendAll(d, "second");
            ::close(d);
            std::string r2 = c.Line();
            if (cmd == "STOU") {
                EXPECT_EQ(r2.substr(0, 5), "250 '") << r2;
            } else {
                EXPECT_EQ(r2, "226 File received ok");
                EXPECT_EQ(ReadFile(H("/" + cmd.substr(5))), "first second");
            }
        }
        c.Close();
        StopServer();
    }
}

TEST_F(FtpTransfer, ClientVanishingMidDownload) {
    WriteFile(H("/big.bin"), Pattern(64 << 20));
    StartServer([this](dv::TFtpServer& s) {
        s.OnRetrSessionClosed = [this](dv::TFtpServer*, dv::TFtpCtrlSocket*, TWSocket*, TWSocketError e) {
            Record(e ? "retr closed with error" : "retr closed");
        };
        // The address stays readable after the connection has closed.
        s.OnClientDisconnect = [this](dv::TFtpServer*, dv::TFtpCtrlSocket* c, TWSocketError) {
            Record("disconnect " + c->PeerAddr());
        };
    });
    {
        Client c(port_);
        c.Line();
        c.Login();
        int port = c.Pasv();
        EXPECT_EQ(c.Cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
        int d = ConnectTo(port);
        char buf[4096];
        ASSERT_TRUE(WaitReadable(d));
        ASSERT_GT(::recv(d, buf, sizeof buf, 0), 0);
        c.Close();
        ::close(d);
    }
    ASSERT_TRUE(WaitEvent("disconnect 127.0.0.1"));
    auto events = Events();
    auto retr = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("retr", 0) == 0; });
    auto gone = std::find(events.begin(), events.end(), "disconnect 127.0.0.1");
    ASSERT_NE(retr, events.end());
    EXPECT_LT(retr - events.begin(), gone - events.begin());
    EXPECT_EQ(*retr, "retr closed with error");
    Client next(port_);
    EXPECT_EQ(next.Line(), "220 QMR FTP Server ready.");
}

TEST_F(FtpTransfer, ListingFormat) {
    WriteFile(H("/report.txt"), std::string(1234, 'r'));
    WriteFile(H("/.hidden"), "h");
    WriteFile(H("/run.sh"), "#!/bin/sh\n");
    std::filesystem::permissions(H("/run.sh"), std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::filesystem::create_directories(H("/sub/empty"));
    WriteFile(H("/sub/inner.txt"), "i");
    struct timespec old[2] = {{1577793600, 0}, {1577793600, 0}};   // 31 December 2019, noon UTC
    ::utimensat(AT_FDCWD, H("/sub/inner.txt").c_str(), old, 0);
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    std::string r1, r2;
    std::string list = PassiveDownload(c, "LIST", false, r1, r2);
    EXPECT_TRUE(IsListingLine(LineFor(list, "report.txt"), "-rw-rw-rw-", 1234, "report.txt")) << list;
    EXPECT_TRUE(IsListingLine(LineFor(list, "run.sh"), "-rwxrwxrwx", 10, "run.sh")) << list;
    EXPECT_TRUE(IsListingLine(LineFor(list, "sub"), "drw-rw-rw-", 0, "sub")) << list;
    EXPECT_EQ(list.find(".hidden"), std::string::npos);
    std::string names = PassiveDownload(c, "NLST", false, r1, r2);
    EXPECT_NE(names.find(".hidden\r\n"), std::string::npos) << names;

    // A directory's name lists its own entry, with a slash its contents.
    std::string own = PassiveDownload(c, "LIST sub", false, r1, r2);
    EXPECT_TRUE(IsListingLine(own.substr(0, own.size() - 2), "drw-rw-rw-", 0, "sub")) << own;
    EXPECT_EQ(own.find("\r\n"), own.size() - 2) << own;
    std::string inside = PassiveDownload(c, "LIST sub/", false, r1, r2);
    EXPECT_EQ(LineFor(inside, "inner.txt"), "-rw-rw-rw-   1 ftp      ftp            1 Dec 31  2019 inner.txt")
        << inside;
    std::string empty = PassiveDownload(c, "LIST sub/empty/", false, r1, r2);
    EXPECT_NE(empty.find(" .\r\n"), std::string::npos) << empty;
    EXPECT_NE(empty.find(" ..\r\n"), std::string::npos) << empty;
    EXPECT_EQ(PassiveDownload(c, "LIST *.txt", false, r1, r2).find("run.sh"), std::string::npos);
    // Common clients' ls options ask for the directory, on any host.
    for (const char* command : {"LIST -a", "LIST -la", "LIST -la sub/"}) {
        SCOPED_TRACE(command);
        std::string withOptions = PassiveDownload(c, command, false, r1, r2);
        EXPECT_EQ(r2, "226 File sent ok");
        EXPECT_EQ(withOptions.find("not found"), std::string::npos) << withOptions;
        EXPECT_NE(withOptions.find(std::string(command).find("sub") == std::string::npos ? " report.txt\r\n"
                                                                                        : " inner.txt\r\n"),
                  std::string::npos)
            << withOptions;
    }
}

}  // namespace

namespace {

// The client connects to its passive port and closes it again before the
// transfer command: the transfer ends with its failure reply, and the
// session goes on.
TEST_F(FtpTransfer, PassivePeerGoneBeforeTheCommand) {
    WriteFile(H("/get.bin"), "data");
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    const std::string gone = "Data connection closed before the transfer command";
    struct Case {
        std::string command, reply;
    };
    const Case cases[] = {
        {"RETR get.bin", "501 Cannot RETR. " + gone},
        {"LIST", "501 Cannot RETR. " + gone},
        {"STOR put.bin", "426 Connection closed; " + gone + "."},
        {"APPE get.bin", "426 Connection closed; " + gone + "."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        int port = c.Pasv();
        ASSERT_NE(port, 0);
        int d = ConnectTo(port);
        ASSERT_TRUE(WaitPassivePeer());
        ::close(d);
        EXPECT_EQ(c.Cmd(k.command).substr(0, 4), "150 ");
        EXPECT_EQ(c.Line(), k.reply);
        EXPECT_EQ(c.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    EXPECT_FALSE(std::filesystem::exists(H("/put.bin")));
    EXPECT_EQ(ReadFile(H("/get.bin")), "data");
}

// A client that resets its passive connection while it still waits to be
// accepted (accept hands it over, but it has no peer address left): the
// transfer fails at once, before or after its command, instead of waiting for
// the data time-out, and the session goes on.
TEST_F(FtpTransfer, PassiveConnectionResetWhileQueued) {
    WriteFile(H("/get.bin"), Pattern(4 << 20));
    StartServer();   // the data time-out (60 s) is far beyond the reply's wait
    Client c(port_);
    c.Line();
    c.Login();
    // Connects and resets on the server's own thread, so that the server
    // cannot accept in between.
    auto resetWhileQueued = [this](int port) {
        OnLoop([port](dv::TFtpServer&) {
            int d = ConnectTo(port);
            ASSERT_GE(d, 0);
            linger hard {1, 0};
            ::setsockopt(d, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(d);
        });
    };
    struct Case {
        std::string command;
        bool resetFirst;
        std::string reply;
    };
    const std::string gone = "Data connection closed before the transfer command";
    const Case cases[] = {
        {"RETR get.bin", true, "501 Cannot RETR. " + gone},
        {"STOR put.bin", true, "426 Connection closed; " + gone + "."},
        {"RETR get.bin", false, "501 Cannot RETR. Error #10054"},
        {"STOR put.bin", false, "426 Connection closed; transfer aborted. Error #10054"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command + (k.resetFirst ? ", reset first" : ", command first"));
        int port = c.Pasv();
        ASSERT_NE(port, 0);
        if (k.resetFirst) {
            resetWhileQueued(port);
            ASSERT_TRUE(WaitPassivePeer());
        }
        EXPECT_EQ(c.Cmd(k.command).substr(0, 4), "150 ");
        if (!k.resetFirst) resetWhileQueued(port);
        EXPECT_EQ(c.Line(), k.reply);
        EXPECT_EQ(c.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    EXPECT_EQ(ReadFile(H("/get.bin")), Pattern(4 << 20));
}

// While an upload writes a file, no other upload writes it and no download
// sends it half-written; the first upload's 226 means its bytes, all of them.
TEST_F(FtpTransfer, OneWriterAtATime) {
    WriteFile(H("/same.bin"), "old");
    StartServer();
    Client a(port_), b(port_);
    a.Line();
    a.Login();
    b.Line();
    b.Login();
    const std::string data = Pattern(1 << 20);
    int port = a.Pasv();
    ASSERT_NE(port, 0);
    EXPECT_EQ(a.Cmd("STOR same.bin"), "150 Opening data connection for same.bin.");
    int d = ConnectTo(port);
    SendAll(d, data.substr(0, 1000));
    const std::string busy = "File is being written by another upload";
    EXPECT_EQ(b.Cmd("STOR same.bin"), "501 Cannot STOR. " + busy);
    EXPECT_EQ(b.Cmd("APPE same.bin"), "550 APPE failed. " + busy);
    EXPECT_EQ(b.Cmd("RETR same.bin"), "501 Cannot RETR. " + busy);
    SendAll(d, data.substr(1000));
    ::close(d);
    EXPECT_EQ(a.Line(), "226 File received ok");
    EXPECT_TRUE(ReadFile(H("/same.bin")) == data);
    // Done writing: the file is free again.
    std::string r1, r2;
    PassiveUpload(b, "APPE same.bin", "+tail", false, r1, r2);
    EXPECT_EQ(r2, "226 File received ok");
    EXPECT_TRUE(ReadFile(H("/same.bin")) == data + "+tail");
}

// A refused STOU creates nothing, however often it is sent.
TEST_F(FtpTransfer, RefusedStouCreatesNothing) {
    StartServer([](dv::TFtpServer& s) {
        s.OnValidatePut = [](dv::TFtpServer*, dv::TFtpCtrlSocket*, std::string&, bool& allowed) { allowed = false; };
    });
    Client c(port_);
    c.Line();
    c.Login();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c.Cmd("STOU"), "501 Permission Denied");
    EXPECT_TRUE(std::filesystem::is_empty(home_));
}

// The passive port listens where the client reached the server, not on
// every interface.
TEST_F(FtpTransfer, PassivePortOnTheControlAddress) {
    StartServer([](dv::TFtpServer& s) { s.Addr = "0.0.0.0"; });
    int fd = ConnectToAddress("127.0.0.2", port_);
    ASSERT_GE(fd, 0);
    std::string greeting;
    ASSERT_TRUE(WaitReadable(fd));
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    SendAll(fd, "USER u\r\nPASS p\r\nPASV\r\n");
    std::string replies;
    while (replies.find("227") == std::string::npos || replies.find(").\r\n") == std::string::npos) {
        ASSERT_TRUE(WaitReadable(fd));
        n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        replies.append(buf, static_cast<std::size_t>(n));
    }
    unsigned h1, h2, h3, h4, p1, p2;
    ASSERT_EQ(std::sscanf(replies.c_str() + replies.find("227"), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &h1,
                          &h2, &h3, &h4, &p1, &p2),
              6);
    EXPECT_EQ(std::to_string(h1) + "." + std::to_string(h2) + "." + std::to_string(h3) + "." + std::to_string(h4),
              "127.0.0.2");
    int other = ConnectToAddress("127.0.0.1", static_cast<int>(p1 * 256 + p2));
    EXPECT_LT(other, 0) << "the passive port answers on another address";
    if (other >= 0) ::close(other);
    ::close(fd);
}

}  // namespace
