// SPDX-License-Identifier: GPL-3.0-or-later
// Login, parsing and the commands that need no data connection, through a
// real control connection on 127.0.0.1.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "FtpTestSupport.h"

using namespace ftptest;

namespace {

// Every test starts its own server through ServerFixture, some with hooks set first.
class FtpSession : public ServerFixture {};

// Before login only NOOP, STRU and ABOR are answered, PASS without USER gets 503, and every other
// command listed, MDTM included, gets the login gate.
TEST_F(FtpSession, LoginGateAndStates) {
    StartServer();
    Client c(port_);
    ASSERT_EQ(c.Line(), "220 QMR FTP Server ready.");
    const std::string gate = "530 Please login with USER and PASS.";
    struct Case {
        std::string line, reply;
    };
    const Case beforeLogin[] = {
        {"NOOP x", "200 Ok. Parameter was 'x'."},
        {"STRU F", "200 Ok. STRU parameter 'F' ignored."},
        {"ABOR", "225 ABOR command successful."},
        {"MDTM nothing", gate},
        {"PASS x", "503 Login with USER first."},
        {"CWD /", gate}, {"CDUP", gate}, {"PWD", gate}, {"XPWD", gate}, {"TYPE I", gate}, {"MODE S", gate},
        {"SYST", gate}, {"DELE a", gate}, {"SIZE a", gate}, {"REST 1", gate}, {"RNFR a", gate}, {"RNTO b", gate},
        {"MKD d", gate}, {"XMKD d", gate}, {"RMD d", gate}, {"XRMD d", gate}, {"LIST", gate}, {"NLST", gate},
        {"RETR a", gate}, {"STOR a", gate}, {"APPE a", gate}, {"STOU", gate}, {"PORT 127,0,0,1,4,1", gate},
        {"PASV", gate},
    };
    for (const auto& k : beforeLogin) EXPECT_EQ(c.Cmd(k.line), k.reply) << k.line;

    // The name is trimmed of the spaces around it.
    EXPECT_EQ(c.Cmd("USER  bob "), "331 Password required for bob.");
    EXPECT_EQ(c.Cmd("PASS wrong"), "530 Login incorrect.");
    // A failed PASS forgets the USER, so the next PASS needs a USER again.
    EXPECT_EQ(c.Cmd("PASS again"), "503 Login with USER first.");
    EXPECT_EQ(c.Cmd("PWD"), gate);
    c.Login("bob", "good");
    EXPECT_EQ(c.Cmd("PWD"), "257 \"" + home_ + "\" is current directory.");
    // A new USER after login ends the session: PWD is gated again.
    EXPECT_EQ(c.Cmd("USER carol"), "331 Password required for carol.");
    EXPECT_EQ(c.Cmd("PWD"), gate);
    EXPECT_EQ(c.Cmd("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(c.ClosedByServer());
}

// The OnClientCommand hook runs on the server's side, hence the mutex; it records keyword and
// parameters as parsed, before any reply is made. The "\r\n" line reaches the hook with "\r" as
// parameters, yet the reply shows '' because a CR never reaches a reply line.
TEST_F(FtpSession, ParsingOfCommandLines) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;
    StartServer([&](dv::TFtpServer& s) {
        s.OnClientCommand = [&](dv::TFtpServer*, dv::TFtpCtrlSocket*, std::string& k, std::string& p, std::string&) {
            std::lock_guard<std::mutex> lock(m);
            seen.emplace_back(k, p);
        };
    });
    Client c(port_);
    c.Line();
    struct Case {
        std::string raw, reply, keyword, params;
    };
    const Case cases[] = {
        {"  noop\tx y \r\n", "200 Ok. Parameter was 'x y '.", "NOOP", "x y "},
        {"?\r\n", "500 '?': command not understood.", "", "?"},
        {"\r\n", "500 '': command not understood.", "", "\r"},
        {"\n", "500 '': command not understood.", "", ""},
        {"FOO bar\r\n", "500 'FOO': command not understood.", "FOO", "bar"},
        {"NOOP a\xff\xff" "b\r\n", "200 Ok. Parameter was 'a\xff" "b'.", "NOOP", "a\xff" "b"},
        {"NOOP a\xff\xf4" "b\r\n", "200 Ok. Parameter was 'ab'.", "NOOP", "ab"},
        // A CR inside a parameter never reaches the reply line.
        {"NOOP a\rb\r\n", "200 Ok. Parameter was 'ab'.", "NOOP", "a\rb"},
        {"NOOP x\n", "200 Ok. Parameter was 'x'.", "NOOP", "x"},
    };
    for (const auto& k : cases) {
        c.Raw(k.raw);
        EXPECT_EQ(c.Line(), k.reply) << k.raw;
    }
    // Two lines in one segment: two replies, in order.
    c.Raw("NOOP 1\r\nNOOP 2\r\n");
    EXPECT_EQ(c.Line(), "200 Ok. Parameter was '1'.");
    EXPECT_EQ(c.Line(), "200 Ok. Parameter was '2'.");
    // The lock stays held to the end of the test; the two NOOPs just sent also appear in seen,
    // hence ASSERT_GE and the check of only the first entries.
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GE(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen[i].first, cases[i].keyword) << i;
        EXPECT_EQ(seen[i].second, cases[i].params) << i;
    }
}

// 2047 bytes with no line end fill the 2048-byte receive buffer, as in the line splitting test;
// the server answers "500 Command too long" and drops the connection.
TEST_F(FtpSession, OverlongLineIsOver) {
    StartServer();
    Client c(port_);
    c.Line();
    c.Raw(std::string(2047, 'A'));
    EXPECT_EQ(c.Line(), "500 Command too long");
    EXPECT_TRUE(c.ClosedByServer());
    // The server goes on serving others.
    Client d(port_);
    EXPECT_EQ(d.Line(), "220 QMR FTP Server ready.");
}

// TYPE accepts "a n" and "I" but not "E"; MODE takes only S, in either case. REST needs a positive
// integer: 0 and -5 give one 501, text that is no number gives another, and 5000000000 is
// accepted, so offsets beyond 32 bits pass.
TEST_F(FtpSession, SimpleCommandReplies) {
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    struct Case {
        std::string line, reply;
    };
    const Case cases[] = {
        {"TYPE a n", "200 Type set to a n."},
        {"TYPE I", "200 Type set to I."},
        {"TYPE E", "500 'TYPE E': command not understood."},
        {"MODE S", "200 MODE Ok"},
        {"MODE s", "200 MODE Ok"},
        {"MODE B", "502 MODE other than S not supported"},
        {"MODE", "501 Missing argument for MODE"},
        {"SYST", "215 UNIX Type: L8 Quillmere"},
        {"REST 0", "501 Required byte offset parameter bad or missing."},
        {"REST -5", "501 Required byte offset parameter bad or missing."},
        {"REST abc", "501 Syntax error in parameter: 'abc' is not a valid integer value."},
        {"REST 100", "350 REST supported. Ready to resume at byte offset 100."},
        {"REST 5000000000", "350 REST supported. Ready to resume at byte offset 5000000000."},
        {"XPWD", "257 \"" + home_ + "\" is current directory."},
    };
    for (const auto& k : cases) EXPECT_EQ(c.Cmd(k.line), k.reply) << k.line;
}

// The order of cases matters: "CWD deeper/" is relative to sub, CDUP goes back, and "new" must
// exist before "new/inner". RMD new fails while inner is in it, works once inner is gone, and a
// third RMD finds no such directory. MKD on an existing directory and on an existing file give
// different replies, and "CWD /C:" plus the home's path is taken as an absolute drive path.
TEST_F(FtpSession, DirectoryCommands) {
    std::filesystem::create_directories(H("/sub/deeper"));
    WriteFile(H("/file.txt"), "x");
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    struct Case {
        std::string line, reply;
    };
    const Case cases[] = {
        {"CWD missing", "501 CWD failed. Directory not found"},
        {"PWD", "257 \"" + home_ + "\" is current directory."},
        {"CWD file.txt", "501 CWD failed. Directory not found"},
        {"CWD ..\\x", "501 CWD failed. Cannot accept relative path using dot notation"},
        {"CWD sub", "250 CWD command successful. \"" + H("/sub") + "\" is current directory."},
        {"CWD deeper/", "250 CWD command successful. \"" + H("/sub/deeper") + "\" is current directory."},
        {"CDUP", "250 CWD command successful. \"" + H("/sub") + "\" is current directory."},
        {"CWD " + H("/sub/deeper"), "250 CWD command successful. \"" + H("/sub/deeper") + "\" is current directory."},
        {"CWD /C:" + H(""), "250 CWD command successful. \"" + home_ + "\" is current directory."},
        {"MKD sub", "550 '" + H("/sub") + "': can't create directory."},
        {"MKD file.txt", "550 '" + H("/file.txt") + "': file or directory already exists."},
        {"MKD new", "257 '" + H("/new") + "': directory created."},
        {"XMKD new/inner", "257 '" + H("/new/inner") + "': directory created."},
        {"MKD", "501 Syntax error in parameter."},
        {"RMD new", "550 '" + H("/new") + "': can't remove directory."},
        {"XRMD new/inner", "250 '" + H("/new/inner") + "': directory removed."},
        {"RMD new", "250 '" + H("/new") + "': directory removed."},
        {"RMD new", "550 '" + H("/new") + "': no such directory."},
        {"RMD", "500 Cannot remove directory."},
    };
    for (const auto& k : cases) EXPECT_EQ(c.Cmd(k.line), k.reply) << k.line;
    // After the cases no created directory is left behind.
    EXPECT_FALSE(std::filesystem::exists(H("/new")));
}

// SIZE takes a pattern as well as a name ("*.txt" gives 1234 here), and a directory counts as not
// found. RNTO before any RNFR names an empty path. A failed or empty RNTO leaves the RNFR pending,
// so the rename to renamed.txt still works. DELE on a directory is refused as no such file.
TEST_F(FtpSession, FileCommands) {
    WriteFile(H("/file.txt"), std::string(1234, 'f'));
    WriteFile(H("/other.txt"), "o");
    std::filesystem::create_directories(H("/dir"));
    std::mutex m;
    std::vector<std::string> validated;
    StartServer([&](dv::TFtpServer& s) {
        s.OnValidateDele = [&](dv::TFtpServer*, dv::TFtpCtrlSocket*, std::string& path, bool&) {
            std::lock_guard<std::mutex> lock(m);
            validated.push_back(path);
        };
    });
    Client c(port_);
    c.Line();
    c.Login();
    struct Case {
        std::string line, reply;
    };
    const Case cases[] = {
        {"SIZE file.txt", "213 1234"},
        {"SIZE *.txt", "213 1234"},
        {"SIZE nothing", "550 Command failed: File not found."},
        {"SIZE dir", "550 Command failed: File not found."},
        {"SIZE", "501 Syntax error in parameter."},
        {"MDTM", "501 Syntax error in MDTM parameter."},
        {"MDTM nothing", "550 '" + H("/nothing") + "': no such file or directory."},
        {"RNTO x", "550 '': no such file or directory."},
        {"RNFR", "501 Syntax error is parameter."},
        {"RNFR nothing", "550 '" + H("/nothing") + "': no such file or directory."},
        {"RNFR file.txt", "350 File exists, ready for destination name."},
        {"RNTO other.txt", "553 '" + H("/other.txt") + "': file already exists."},
        {"RNTO", "501 Syntax error in parameter."},
        {"RNTO renamed.txt", "250 File '" + H("/file.txt") + "' renamed to '" + H("/renamed.txt") + "'."},
        {"DELE", "501 Syntax error in parameter."},
        {"DELE nothing", "550 '" + H("/nothing") + "': no such file or directory."},
        {"DELE dir", "550 '" + H("/dir") + "': no such file or directory."},
        {"DELE other.txt", "250 File '" + H("/other.txt") + "' deleted."},
    };
    for (const auto& k : cases) EXPECT_EQ(c.Cmd(k.line), k.reply) << k.line;
    EXPECT_EQ(ReadFile(H("/renamed.txt")), std::string(1234, 'f'));
    EXPECT_FALSE(std::filesystem::exists(H("/other.txt")));
    // DELE without a parameter asks the host first, with the current directory.
    std::lock_guard<std::mutex> lock(m);
    // Each of the four DELE lines reaches OnValidateDele, even the empty and failing ones; the
    // first, with no parameter, passes the current directory in drive form.
    ASSERT_EQ(validated.size(), 4u);
    EXPECT_EQ(validated[0], dv::LinuxToDrivePath(home_));
}

TEST_F(FtpSession, MdtmIsUtcWithFourteenDigits) {
    WriteFile(H("/stamp.txt"), "s");
    // Access and change time are both set to the same whole second, so MDTM has an exact value to
    // report.
    struct timespec times[2] = {{1709647622, 0}, {1709647622, 0}};   // 2024-03-05 14:07:02 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, H("/stamp.txt").c_str(), times, 0), 0);
    StartServer();
    Client c(port_);
    c.Line();
    // Which files exist, and when they changed, is told only after login.
    EXPECT_EQ(c.Cmd("MDTM stamp.txt"), "530 Please login with USER and PASS.");
    c.Login();
    EXPECT_EQ(c.Cmd("MDTM stamp.txt"), "213 20240305140702.000");
    // "/stamp.txt" names the file system root, outside the home, so it is refused rather than
    // found.
    EXPECT_EQ(c.Cmd("MDTM /stamp.txt"), "550 Permission denied.");
    EXPECT_EQ(c.Cmd("MDTM " + H("/stamp.txt")), "213 20240305140702.000");
}

// 4000 NOOPs with 200-byte parameters make far more reply bytes than the client reads until all is
// sent. The server must keep reading while replies queue, else the write below would block; QUIT's
// reply and the close come only after every queued reply.
TEST_F(FtpSession, QuitAfterLongQueuedOutput) {
    StartServer();
    Client c(port_);
    c.Line();
    // Many replies pile up unread; QUIT closes only after all went out.
    const std::string param(200, 'p');
    std::string burst;
    const int count = 4000;
    for (int i = 0; i < count; ++i) burst += "NOOP " + param + "\r\n";
    burst += "QUIT\r\n";
    // The server keeps reading while its replies queue up, so this returns.
    c.Raw(burst);
    int noops = 0;
    std::string line;
    // The loop ends at the first reply that is not a NOOP echo, which must be the QUIT reply.
    for (;;) {
        line = c.Line();
        if (line != "200 Ok. Parameter was '" + param + "'.") break;
        ++noops;
    }
    EXPECT_EQ(noops, count);
    EXPECT_EQ(line, "221 Goodbye.");
    EXPECT_TRUE(c.ClosedByServer());
}

// With MaxClients at 2 the third connection gets 421 and is closed, while the first two are still
// served.
TEST_F(FtpSession, MaxClientsGreetsTheThirdWith421) {
    StartServer([](dv::TFtpServer& s) { s.MaxClients = 2; });
    Client a(port_), b(port_);
    EXPECT_EQ(a.Line(), "220 QMR FTP Server ready.");
    EXPECT_EQ(b.Line(), "220 QMR FTP Server ready.");
    Client third(port_);
    EXPECT_EQ(third.Line(), "421 Too many users connected.");
    EXPECT_TRUE(third.ClosedByServer());
    EXPECT_EQ(a.Cmd("NOOP a"), "200 Ok. Parameter was 'a'.");
    EXPECT_EQ(b.Cmd("NOOP b"), "200 Ok. Parameter was 'b'.");
}

// The command table is full as built: one more RegisterCommand throws. A control socket starts
// with a 2048-byte receive buffer, and SetRcvSize refuses while LineLength is nonzero, leaving the
// size as it was; with LineLength 0 the change goes through.
TEST(FtpServerObjects, CommandTableAndLineBuffer) {
    dv::TFtpServer server;
    EXPECT_EQ(server.CommandCount(), dv::TFtpServer::kCommandTableSize);
    try {
        server.RegisterCommand("FEAT", &dv::TFtpServer::CommandNOOP);
        ADD_FAILURE() << "a 33rd command was registered";
    } catch (const dv::FtpServerException& e) {
        EXPECT_STREQ(e.what(), "Too many command");
    }
    dv::TFtpCtrlSocket client;
    EXPECT_EQ(client.RcvSize(), 2048);
    client.LineLength = 3;
    try {
        client.SetRcvSize(4096);
        ADD_FAILURE() << "the size changed with bytes buffered";
    } catch (const dv::EFtpCtrlSocketException& e) {
        EXPECT_STREQ(e.what(), "Data in buffer, can't change size");
    }
    EXPECT_EQ(client.RcvSize(), 2048);
    client.LineLength = 0;
    client.SetRcvSize(4096);
    EXPECT_EQ(client.RcvSize(), 4096);
}

}  // namespace
