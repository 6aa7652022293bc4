// The program as a user starts it: real processes, a data file and a peers
// directory made here, the stand-in pppd, real FTP clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FtpTestClient.h"
#include "ProcessHelpers.h"
#include "storage/DStorage.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitForFile(const std::string& path, int limitMs = 15000) {
    for (int waited = 0; waited < limitMs; waited += 50) {
        if (fs::exists(path)) return true;
        ::usleep(50000);
    }
    return false;
}

class DialvaneProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv-program-XXXXXX";
        char real[PATH_MAX];
        dir = std::string(::realpath(::mkdtemp(tmpl), real)) + "/";
        fs::create_directories(dir + "run");
        fs::create_directories(dir + "peers");
        fs::create_directories(dir + "config");
        ::chmod((dir + "run").c_str(), 0700);
        Write("*", "FSLS", "1");
        // These cases dial with the stand-in pppd: the backend is named, not
        // left to whether NetworkManager answers on this machine's system bus.
        Write("*", "RasBackend", "pppd");
    }
    void TearDown() override { fs::remove_all(dir); }

    void Write(const std::string& section, const std::string& key, const std::string& value) {
        dv::TDStorage(dir + "Dvnw.dat", true).WriteValue(section, key, value);
    }
    std::string Read(const std::string& section, const std::string& key, bool* found = nullptr) {
        std::string v;
        bool f = dv::TDStorage(dir + "Dvnw.dat", true).ReadValue(section, key, v);
        if (found) *found = f;
        return v;
    }
    std::vector<std::string> Env(std::vector<std::string> extra = {}) {
        std::vector<std::string> env = {"DIALVANE_APPDIR=" + dir, "XDG_RUNTIME_DIR=" + dir + "run",
                                        "XDG_CONFIG_HOME=" + dir + "config", "QT_QPA_PLATFORM=offscreen"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra = {}) {
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{DIALVANE_PATH}, Env(std::move(extra)));
        // The instance socket is there once the program has taken over.
        EXPECT_TRUE(WaitForFile(dir + "run/Pcmqw38.Twkms01"));
        return p;
    }
    void Script(const std::string& name, const std::string& marker) {
        const std::string path = dir + name;
        std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    std::string dir;
};

TEST_F(DialvaneProcess, SecondStartShowsTheFirstAndEndsWithoutTouchingAnything) {
    Write("*", "WindowHide", "1");
    auto first = Start();
    ::usleep(300000);
    const std::string before = ReadFile(dir + "Dvnw.dat");
    ChildProcess second({DIALVANE_PATH}, Env());
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(ReadFile(dir + "Dvnw.dat"), before);
    // The first one was started hidden; shown now, it stores its state at the end.
    EXPECT_EQ(first->Stop(SIGTERM), 0);
    bool found = false;
    EXPECT_EQ(Read("*", "WindowState", &found), "0");
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(dir + "run/Pcmqw38.Twkms01"));
}

TEST_F(DialvaneProcess, EveryTerminationSignalEndsItAsExitDoes) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        Write("*", "WindowState", "9");
        Write("*", "EntryListViewStyle", "9");
        auto program = Start();
        EXPECT_EQ(program->Stop(sig), 0);
        EXPECT_EQ(Read("*", "WindowState"), "0");
        EXPECT_EQ(Read("*", "EntryListViewStyle"), "0");
    }
}

TEST_F(DialvaneProcess, SigtermSavesTheSettingsAndHangsUpARunningJob) {
    std::ofstream(dir + "peers/office") << "# a test peer\n";
    Write("*", "PeersDir", dir + "peers");
    Write("*", "PppdPath", STAND_IN_PPPD);
    Write("office", "StartUp", "1");
    Script("up.sh", dir + "connected");
    Script("down.sh", dir + "disconnected");
    Write("office", "ExeConnect", dir + "up.sh");
    Write("office", "ExeDisConnect", dir + "down.sh");
    auto program = Start({"DV_STANDIN_SCENARIO=connect", "DV_STANDIN_RECORD=" + dir + "record",
                          "DV_STANDIN_PEERS=" + dir + "peers"});
    ASSERT_TRUE(WaitForFile(dir + "connected"));
    std::string record = ReadFile(dir + "record");
    auto at = record.find("pid=");
    ASSERT_NE(at, std::string::npos);
    const pid_t pppd = std::atoi(record.c_str() + at + 4);
    EXPECT_EQ(::kill(pppd, 0), 0);

    EXPECT_EQ(program->Stop(SIGTERM), 0);
    EXPECT_TRUE(WaitForFile(dir + "disconnected"));
    EXPECT_NE(::kill(pppd, 0), 0);   // hung up and reaped
    EXPECT_EQ(Read("*", "WindowState"), "0");
    EXPECT_EQ(Read("*", "EntryListViewStyle"), "0");
}

TEST_F(DialvaneProcess, FtpServerInsideTheProgramServesCurlAndLftp) {
    const std::string home = dir + "share";
    fs::create_directories(home);
    std::ofstream(home + "/readme.txt") << "inside";
    std::ofstream(dir + "local.txt") << "sent";
    const std::string port = std::to_string(FreePort());
    Write("*", "FSLS", "0");
    Write("*", "FSPT", port);
    Write("*", "FSUN", "ann");
    Write("*", "FSPW", "pw");
    Write("*", "FSHD", home);
    auto program = Start();
    const std::string url = "ftp://ann:pw@127.0.0.1:" + port + "/";
    int st = 1;
    for (int i = 0; i < 100 && st != 0; ++i) {   // until it listens
        RunShell("curl -sS " + url + " >/dev/null 2>&1", &st);
        if (st != 0) ::usleep(100000);
    }
    EXPECT_EQ(RunShell("curl -sS " + url + "readme.txt", &st), "inside");
    RunShell("curl -sS -T " + dir + "local.txt " + url + "up.txt", &st);
    EXPECT_EQ(ReadFile(home + "/up.txt"), "sent");
    std::string ls = RunShell("lftp -u ann,pw -p " + port + " -e 'ls; bye' 127.0.0.1", &st);
    EXPECT_NE(ls.find("readme.txt"), std::string::npos) << ls;
    EXPECT_EQ(program->Stop(SIGTERM), 0);
    const std::string log = ReadFile(dir + "FtpSrv.log");
    EXPECT_NE(log.find("FtpServer started! [Port " + port + "]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Login: ann [127.0.0.1]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ann [127.0.0.1] Downloaded: readme.txt\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ann [127.0.0.1] Uploaded: up.txt\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Logout: ann [127.0.0.1]\r\n"), std::string::npos) << log;
}

}  // namespace
