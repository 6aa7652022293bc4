// SPDX-License-Identifier: GPL-3.0-or-later
// Attacks on the server: paths leading out of the home directory, PORT to
// third parties, and strangers taking a passive port.
#include "FtpTestSupport.h"

using namespace ftptest;

namespace {

class FtpSecurity : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        std::filesystem::create_directories(H("/sub"));
        std::filesystem::create_directories(root_ + "/outside/dir");
        WriteFile(H("/mine.txt"), "mine");
        std::filesystem::create_symlink(root_ + "/outside", H("/out-link"));
        std::filesystem::create_symlink(root_ + "/outside/secret", H("/out-file"));
    }
    // Everything outside the home, to see that nothing changed there.
    std::vector<std::string> OutsideTree() {
        std::vector<std::string> all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
            std::string p = e.path().string();
            if (p.rfind(home_, 0) != 0) all.push_back(p);
        }
        std::sort(all.begin(), all.end());
        return all;
    }
};

TEST_F(FtpSecurity, EveryPathStaysInsideTheHome) {
    std::mutex m;
    std::string uniqueName;
    StartServer([&](dv::TFtpServer& s) {
        s.OnGetUniqueFileName = [&](dv::TFtpServer*, dv::TFtpCtrlSocket*, std::string& name) {
            std::lock_guard<std::mutex> lock(m);
            name = uniqueName;
        };
    });
    const auto before = OutsideTree();
    Client c(port_);
    c.Line();
    c.Login();
    const std::string out = root_ + "/outside";
    // Three ways out: dot-dot, an absolute path, a symbolic link.
    const std::vector<std::string> files = {"../outside/secret", out + "/secret", "out-link/secret", "out-file",
                                            "sub/../../outside/secret"};
    const std::vector<std::string> newFiles = {"../outside/new", out + "/new", "out-link/new"};
    const std::vector<std::string> dirs = {"../outside", out, "out-link", "/", ".."};
    // A link in the home is the client's own entry (DELE, RMD and RNFR act on
    // it, not on its target): only paths that lead out before their last
    // component are refused for them.
    const std::vector<std::string> entries = {"../outside/secret", out + "/secret", "out-link/secret",
                                              "sub/../../outside/secret"};
    const std::vector<std::string> entryDirs = {"../outside", out, "out-link/dir", "/", ".."};
    // The path rules already turn away ".." inside a directory name.
    const std::vector<std::string> cwdDirs = {out, "out-link", "/C:/etc", "/nonexistent"};
    const std::string perm = "550 Permission denied.";
    struct Case {
        std::string command;
        const std::vector<std::string>* targets;
        std::string reply;   // "" for MKD, whose reply quotes the path
    };
    const Case cases[] = {
        {"CWD", &cwdDirs, "501 CWD failed. No permission"},
        {"RETR", &files, "500 Cannot RETR."},
        {"STOR", &newFiles, "501 Permission Denied"},
        {"STOR", &files, "501 Permission Denied"},
        {"APPE", &files, "500 Cannot APPE."},
        {"DELE", &entries, "550 Cannot delete."},
        {"RMD", &entryDirs, "500 Cannot remove directory."},
        {"MKD", &newFiles, ""},
        {"RNFR", &entries, "500 Cannot RNFR."},
        {"SIZE", &files, perm},
        {"MDTM", &files, perm},
        {"LIST", &files, perm},
        {"LIST", &dirs, perm},
        {"NLST", &dirs, perm},
        {"NLST", &newFiles, perm},
        {"MLSD", &dirs, perm},
        {"MLSD", &files, perm},
        {"MLST", &files, perm},
        {"MLST", &dirs, perm},
    };
    // A passive port is ready: a refused listing must not open it.
    int pasv = c.Pasv();
    ASSERT_NE(pasv, 0);
    for (const auto& k : cases) {
        for (const auto& target : *k.targets) {
            std::string line = k.command + " " + target;
            std::string reply = c.Cmd(line);
            if (k.reply.empty())
                EXPECT_TRUE(reply.rfind("550 '", 0) == 0 && reply.find("': can't create directory.") != std::string::npos)
                    << line << " -> " << reply;
            else
                EXPECT_EQ(reply, k.reply) << line;
        }
    }
    EXPECT_EQ(c.Cmd("RETR D:/secret"), "500 Cannot RETR.");
    EXPECT_EQ(c.Cmd("CWD ../outside"), "501 CWD failed. Cannot accept relative path using dot notation");
    // The directories above the home can be passed on the way down to it
    // (clients walk absolute paths from "/"), but nothing there is reachable.
    const std::string parent = root_;
    EXPECT_EQ(c.Cmd("CDUP"), "250 CWD command successful. \"" + parent + "\" is current directory.");
    EXPECT_EQ(c.Cmd("LIST"), perm);
    EXPECT_EQ(c.Cmd("NLST"), perm);
    EXPECT_EQ(c.Cmd("MLSD"), perm);
    EXPECT_EQ(c.Cmd("MLST outside/secret"), perm);
    EXPECT_EQ(c.Cmd("RETR outside/secret"), "500 Cannot RETR.");
    EXPECT_EQ(c.Cmd("STOR new"), "501 Permission Denied");
    EXPECT_EQ(c.Cmd("MKD new"), "550 '" + parent + "/new': can't create directory.");
    EXPECT_EQ(c.Cmd("RMD outside/dir"), "500 Cannot remove directory.");
    EXPECT_EQ(c.Cmd("DELE outside/secret"), "550 Cannot delete.");
    EXPECT_EQ(c.Cmd("SIZE outside/secret"), perm);
    EXPECT_EQ(c.Cmd("CWD outside"), "501 CWD failed. No permission");
    EXPECT_EQ(c.Cmd("CWD /"), "250 CWD command successful. \"/\" is current directory.");
    EXPECT_EQ(c.Cmd("CWD etc"), "501 CWD failed. No permission");
    EXPECT_EQ(c.Cmd("CWD " + home_), "250 CWD command successful. \"" + home_ + "\" is current directory.");
    EXPECT_EQ(c.Cmd("LIST ../outside/*"), perm);
    EXPECT_EQ(c.Cmd("RNFR mine.txt"), "350 File exists, ready for destination name.");
    for (const auto& target : newFiles) EXPECT_EQ(c.Cmd("RNTO " + target), "500 Cannot RNTO.") << target;
    for (const auto& target : newFiles) {
        {
            std::lock_guard<std::mutex> lock(m);
            uniqueName = target;
        }
        EXPECT_EQ(c.Cmd("STOU"), "501 Permission Denied") << target;
    }
    EXPECT_EQ(c.Cmd("PWD"), "257 \"" + home_ + "\" is current directory.");
    EXPECT_EQ(OutsideTree(), before);
    EXPECT_EQ(ReadFile(root_ + "/outside/secret"), "secret");
    EXPECT_EQ(ReadFile(H("/mine.txt")), "mine");
    // Links that stay inside are followed.
    std::filesystem::create_symlink(H("/sub"), H("/in-link"));
    EXPECT_EQ(c.Cmd("CWD in-link"), "250 CWD command successful. \"" + H("/sub") + "\" is current directory.");
}

TEST_F(FtpSecurity, PortOnlyBackToTheClient) {
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    struct Case {
        std::string params, reply;
    };
    const Case cases[] = {
        {"127,0,0,2,200,10", "501 Invalid PORT command."},   // someone else
        {"127,0,0,1,0,80", "501 Invalid PORT command."},     // a privileged port
        {"127,0,0,1,0,21", "501 Invalid PORT command."},
        {"127,0,0,1,300,1", "501 Invalid PORT command."},    // a number above 255
        {"383,0,0,1,4,1", "501 Invalid PORT command."},      // 127 + 256
        {"127,0,0,1,4,256", "501 Invalid PORT command."},
        {"127,0,0,1;4,1", "501 Invalid PORT command."},
        {"127,0,0,1", "501 Invalid PORT command."},          // port 0
        {"127,0,0,1,4,0", "200 Port command successful."},   // 1024
        {" 127 , 0,0,1,200,10", "200 Port command successful."},
    };
    for (const auto& k : cases) EXPECT_EQ(c.Cmd("PORT " + k.params), k.reply) << k.params;
}

TEST_F(FtpSecurity, PassivePortRefusesStrangers) {
    WriteFile(H("/get.bin"), "the data");
    StartServer();
    Client c(port_);
    c.Line();
    c.Login();
    int port = c.Pasv();
    ASSERT_NE(port, 0);
    EXPECT_EQ(c.Cmd("RETR get.bin"), "150 Opening data connection for get.bin.");
    int thief = ConnectTo(port, "127.0.0.2");
    ASSERT_GE(thief, 0);
    EXPECT_EQ(ReadAll(thief), "");   // closed without a byte
    ::close(thief);
    int d = ConnectTo(port);
    ASSERT_GE(d, 0);
    EXPECT_EQ(ReadAll(d), "the data");
    ::close(d);
    EXPECT_EQ(c.Line(), "226 File sent ok");
}

}  // namespace
