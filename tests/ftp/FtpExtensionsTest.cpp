// SPDX-License-Identifier: GPL-3.0-or-later
// The commands beside the table that present-day clients use: FEAT, OPTS,
// HELP, STAT, ALLO, EPSV, EPRT, MLSD and MLST.
#include <algorithm>
#include <map>

#include "FtpTestSupport.h"

using namespace ftptest;

namespace {

class FtpExtensions : public ServerFixture {
protected:
    // A multi-line reply, from its first line to the closing "NNN " line.
    static std::vector<std::string> Reply(Client& c, const std::string& cmd) {
        std::vector<std::string> lines {c.Cmd(cmd)};
        if (lines[0].size() > 3 && lines[0][3] == '-') {
            const std::string end = lines[0].substr(0, 3) + " ";
            while (lines.back().rfind(end, 0) != 0 && lines.back()[0] != '<') lines.push_back(c.Line());
        }
        return lines;
    }
    // EPSV's port, 0 when the reply is not 229.
    static int Epsv(Client& c) {
        unsigned port = 0;
        std::string r = c.Cmd("EPSV");
        if (std::sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port) != 1) return 0;
        return static_cast<int>(port);
    }
    // MLSD of the current directory over EPSV: the listing's bytes.
    static std::string Mlsd(Client& c) {
        int port = Epsv(c);
        EXPECT_NE(port, 0);
        if (port == 0) return {};
        int d = ConnectTo(port);
        EXPECT_EQ(c.Cmd("MLSD"), "150 Opening data connection for MLSD.");
        std::string listing = ReadAll(d);
        ::close(d);
        EXPECT_EQ(c.Line(), "226 File sent ok");
        return listing;
    }
    // "fact=value;...; name" lines as name -> facts.
    static std::map<std::string, std::string> Facts(const std::string& listing) {
        std::map<std::string, std::string> out;
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::size_t sp = line.find(' ');
            if (sp != std::string::npos) out[line.substr(sp + 1)] = line.substr(0, sp);
        }
        return out;
    }
};

TEST_F(FtpExtensions, FeaturesHelpAndOptionsAnswerBeforeLogin) {
    StartServer();
    Client c(port_);
    c.Line();
    auto feat = Reply(c, "FEAT");
    ASSERT_GE(feat.size(), 3u);
    EXPECT_EQ(feat.front(), "211-Features:");
    EXPECT_EQ(feat.back(), "211 End");
    for (const char* f : {" EPSV", " EPRT", " MDTM", " SIZE", " REST STREAM", " UTF8",
                          " MLST type*;size*;modify*;perm*;unique*;"})
        EXPECT_NE(std::find(feat.begin(), feat.end(), f), feat.end()) << f;
    EXPECT_EQ(c.Cmd("OPTS UTF8 ON"), "200 Always in UTF8 mode.");
    EXPECT_EQ(c.Cmd("OPTS utf8 on"), "200 Always in UTF8 mode.");
    EXPECT_EQ(c.Cmd("OPTS FOO"), "501 Option not understood.");
    auto help = Reply(c, "HELP");
    EXPECT_EQ(help.front(), "214-The following commands are recognized:");
    EXPECT_EQ(help.back(), "214 Help OK.");
    EXPECT_EQ(c.Cmd("HELP mlsd"), "214 Command MLSD is recognized.");
    EXPECT_EQ(c.Cmd("HELP XYZ"), "502 Unknown command XYZ.");
    // The rest need a login, as the table's file commands do.
    for (const char* cmd : {"STAT", "ALLO 100", "EPSV", "EPRT |1|127.0.0.1|5000|", "MLSD", "MLST"})
        EXPECT_EQ(c.Cmd(cmd), "530 Please login with USER and PASS.") << cmd;
    // The table's unknown-command reply is unchanged.
    EXPECT_EQ(c.Cmd("XYZZY"), "500 'XYZZY': command not understood.");
    c.Login();
    auto stat = Reply(c, "STAT");
    EXPECT_EQ(stat.front(), "211-FTP server status:");
    EXPECT_EQ(stat.back(), "211 End of status");
    EXPECT_NE(std::find(stat.begin(), stat.end(), " Logged in as tester"), stat.end());
    EXPECT_EQ(c.Cmd("ALLO 1000"), "202 No storage allocation necessary.");
    EXPECT_EQ(c.Cmd("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(FtpExtensions, ExtendedPassiveAndActiveTransfers) {
    WriteFile(H("/data.bin"), Pattern(300000));
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    // EPSV download.
    int port = Epsv(c);
    ASSERT_NE(port, 0);
    int d = ConnectTo(port);
    EXPECT_EQ(c.Cmd("RETR data.bin"), "150 Opening data connection for data.bin.");
    EXPECT_EQ(ReadAll(d), Pattern(300000));
    ::close(d);
    EXPECT_EQ(c.Line(), "226 File sent ok");
    // EPRT upload back to the client.
    Listener l;
    EXPECT_EQ(c.Cmd("EPRT |1|127.0.0.1|" + std::to_string(l.port) + "|"), "200 EPRT command successful.");
    EXPECT_EQ(c.Cmd("STOR up.bin"), "150 Opening data connection for up.bin.");
    int a = l.Accept();
    ASSERT_GE(a, 0);
    SendAll(a, Pattern(70000));
    ::close(a);
    EXPECT_EQ(c.Line(), "226 File received ok");
    EXPECT_EQ(ReadFile(H("/up.bin")), Pattern(70000));
    // Malformed, foreign and privileged targets are refused, as for PORT.
    const std::pair<std::string, std::string> refused[] = {
        {"EPRT |1|127.0.0.2|5000|", "501 EPRT target refused."},
        {"EPRT |1|10.1.2.3|5000|", "501 EPRT target refused."},
        {"EPRT |1|127.0.0.1|21|", "501 EPRT target refused."},
        {"EPRT |1|127.0.0.1|70000|", "501 Invalid EPRT command."},
        {"EPRT |1|127.0.0.1|", "501 Invalid EPRT command."},
        {"EPRT |1|localhost|5000|", "501 Invalid EPRT command."},
        {"EPRT 1|127.0.0.1|5000|", "501 Invalid EPRT command."},
        {"EPRT |1|127.0.0.1|5000|x", "501 Invalid EPRT command."},
        {"EPRT", "501 Invalid EPRT command."},
        {"EPRT |2|::1|5000|", "522 Network protocol not supported, use (1)"},
        {"EPSV 2", "522 Network protocol not supported, use (1)"},
        {"EPSV x", "501 Syntax error in parameter."},
    };
    for (const auto& [cmd, reply] : refused) EXPECT_EQ(c.Cmd(cmd), reply) << cmd;
    // After EPSV ALL only EPSV makes data connections.
    EXPECT_EQ(c.Cmd("EPSV ALL"), "200 EPSV ALL ok.");
    EXPECT_EQ(c.Cmd("PASV"), "501 PASV not allowed after EPSV ALL.");
    EXPECT_EQ(c.Cmd("PORT " + l.PortArgument()), "501 PORT not allowed after EPSV ALL.");
    EXPECT_EQ(c.Cmd("EPRT |1|127.0.0.1|5000|"), "501 EPRT not allowed after EPSV ALL.");
    EXPECT_NE(Epsv(c), 0);
}

// On a dual-stack listener an IPv4 client is counted, reported and answered
// under its dotted address; an IPv6 client under its own.
TEST_F(FtpExtensions, DualStackListenerShowsIPv4ClientsDotted) {
    StartServer([this](dv::TFtpServer& s) {
        s.Addr = "::";
        s.MaxClientsPerAddress = 1;
        auto inner = s.OnClientConnect;
        s.OnClientConnect = [this, inner](dv::TFtpServer* srv, dv::TFtpCtrlSocket* c, TWSocketError e) {
            inner(srv, c, e);
            Record("connect " + c->PeerAddr());
        };
    });
    Client v4(port_);
    EXPECT_EQ(v4.Line().substr(0, 4), "220 ");
    EXPECT_TRUE(WaitEvent("connect 127.0.0.1"));
    // The limit per address counts the same client address as before.
    Client second(port_);
    EXPECT_EQ(second.Line(), "421 Too many users connected.");
    // An IPv6 client is another address.
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(WaitReadable(v6));
    char greeting[64] = {};
    EXPECT_GT(::recv(v6, greeting, sizeof greeting - 1, 0), 0);
    EXPECT_EQ(std::string(greeting).substr(0, 4), "220 ");
    EXPECT_TRUE(WaitEvent("connect ::1"));
    ::close(v6);
    // PASV shows the IPv4 address the client reached.
    v4.Login();
    unsigned h1, h2, h3, h4, p1, p2;
    EXPECT_EQ(std::sscanf(v4.Cmd("PASV").c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &h1, &h2, &h3,
                          &h4, &p1, &p2),
              6);
    EXPECT_EQ(std::to_string(h1) + "." + std::to_string(h2) + "." + std::to_string(h3) + "." + std::to_string(h4),
              "127.0.0.1");
    int d = ConnectTo(static_cast<int>(p1 * 256 + p2));
    EXPECT_GE(d, 0);
    EXPECT_EQ(v4.Cmd("NLST"), "150 Opening data connection for directory list.");
    ReadAll(d);
    ::close(d);
    EXPECT_EQ(v4.Line().substr(0, 3), "226");
}

TEST_F(FtpExtensions, MachineListings) {
    std::filesystem::create_directories(H("/sub"));
    WriteFile(H("/a.txt"), "12345");
    WriteFile(H("/.hidden"), "h");
    const std::string utf8 = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt";
    WriteFile(H("/" + utf8), "xy");
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    auto facts = Facts(Mlsd(c));
    // No hidden names, no "." or "..".
    ASSERT_EQ(facts.size(), 3u);
    EXPECT_NE(facts["a.txt"].find("type=file;size=5;modify="), std::string::npos) << facts["a.txt"];
    EXPECT_NE(facts["a.txt"].find("perm=adfwr;"), std::string::npos) << facts["a.txt"];
    EXPECT_NE(facts["sub"].find("type=dir;"), std::string::npos);
    EXPECT_EQ(facts["sub"].find("size="), std::string::npos);
    EXPECT_NE(facts[utf8].find("size=2;"), std::string::npos);
    EXPECT_NE(facts["a.txt"].find(";unique="), facts["sub"].find(";unique="));
    // MLST of one entry, on the control connection.
    auto one = Reply(c, "MLST a.txt");
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0], "250-Listing " + H("/a.txt"));
    EXPECT_EQ(one[1].rfind(" type=file;size=5;", 0), 0u) << one[1];
    EXPECT_EQ(one[1].substr(one[1].rfind(' ') + 1), H("/a.txt"));
    EXPECT_EQ(one[2], "250 End");
    EXPECT_EQ(c.Cmd("MLST nothing"), "550 '" + H("/nothing") + "': no such file or directory.");
    EXPECT_EQ(c.Cmd("MLST .hidden"), "550 '" + H("/.hidden") + "': no such file or directory.");
    EXPECT_EQ(c.Cmd("MLSD a.txt"), "501 'a.txt': not a directory.");
    // OPTS MLST chooses the facts shown.
    EXPECT_EQ(c.Cmd("OPTS MLST size;Type;bogus;"), "200 MLST OPTS type;size;");
    one = Reply(c, "MLST a.txt");
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[1], " type=file;size=5; " + H("/a.txt"));
    auto feat = Reply(c, "FEAT");
    EXPECT_NE(std::find(feat.begin(), feat.end(), " MLST type*;size*;modify;perm;unique;"), feat.end());
}

// A session the host lets change nothing is told so by its facts: no
// letter for writing, deleting, renaming or making, in MLSD and MLST alike.
TEST_F(FtpExtensions, FactsOfAReadOnlySessionOfferNoChanges) {
    std::filesystem::create_directories(H("/sub"));
    WriteFile(H("/a.txt"), "12345");
    StartServer([](dv::TFtpServer& s) {
        auto connect = s.OnClientConnect;
        s.OnClientConnect = [connect](dv::TFtpServer* S, dv::TFtpCtrlSocket* c, TWSocketError E) {
            connect(S, c, E);
            c->ReadOnly = true;
        };
        s.OnValidateDele = [](dv::TFtpServer*, dv::TFtpCtrlSocket*, std::string&, bool& allowed) { allowed = false; };
    });
    Client c(port_);
    c.Line();
    c.Login();
    auto facts = Facts(Mlsd(c));
    EXPECT_NE(facts["a.txt"].find("perm=r;"), std::string::npos) << facts["a.txt"];
    EXPECT_NE(facts["sub"].find("perm=el;"), std::string::npos) << facts["sub"];
    auto one = Reply(c, "MLST a.txt");
    ASSERT_EQ(one.size(), 3u);
    EXPECT_NE(one[1].find("perm=r;"), std::string::npos) << one[1];
    // And what the facts say is what the session meets.
    EXPECT_EQ(c.Cmd("DELE a.txt"), "550 Cannot delete.");
}

}  // namespace
