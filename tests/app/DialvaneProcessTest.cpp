// SPDX-License-Identifier: GPL-3.0-or-later
// The program as a user starts it: real processes, a data file and a peers
// directory made here, the stand-in pppd, real FTP clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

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
    std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra = {}, const ChildOptions& options = {}) {
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{DIALVANE_PATH}, Env(std::move(extra)),
                                                options);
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

// Only a lock held by a running instance means "hand over and end"; a lock
// that cannot be taken at all is said, with its path and the reason, and the
// program ends with an error before it touches anything. Run as an ordinary
// user (an id of this run alone, so the /tmp name is this test's own).
TEST_F(DialvaneProcess, LockThatCannotBeTakenIsAnErrorNotASecondInstance) {
    const bool root = ::getuid() == 0;
    const int uid = root ? 40000 + ::getpid() % 20000 : static_cast<int>(::getuid());
    const std::string runtimeLock = dir + "run/Pcmqw38";
    const std::string tmpLock = "/tmp/Pcmqw38-" + std::to_string(uid);
    struct Case {
        const char* what;
        bool inTmp;            // the /tmp fallback: no XDG_RUNTIME_DIR
        bool needsRoot;        // another user's file
        std::function<void(const std::string& lock)> plant;
        const char* reason;
    } cases[] = {
        {"a directory in the runtime directory", false, false,
         [](const std::string& lock) { fs::create_directory(lock); }, "Is a directory"},
        {"a link planted in /tmp", true, false,
         [this](const std::string& lock) { fs::create_symlink(dir + "target", lock); }, "it is a symbolic link"},
        {"another user's file in /tmp", true, true,
         [](const std::string& lock) {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms(0644));
         },
         "Permission denied"},
        {"another user's file in /tmp that all may write", true, true,
         [](const std::string& lock) {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms(0666));
         },
         "it belongs to another user"},
    };
    if (root) {
        for (const char* sub : {"", "run"}) ::chown((dir + sub).c_str(), uid, uid);
    }
    const std::string data = ReadFile(dir + "Dvnw.dat");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lock = c.inTmp ? tmpLock : runtimeLock;
        // Not root: the /tmp name may be a real instance of this user's.
        if ((c.needsRoot && !root) || (c.inTmp && !root && fs::symlink_status(lock).type() != fs::file_type::not_found))
            continue;
        fs::remove_all(lock);
        c.plant(lock);
        std::vector<std::string> env = {"DIALVANE_APPDIR=" + dir, "HOME=" + dir, "QT_QPA_PLATFORM=offscreen"};
        if (!c.inTmp) env.push_back("XDG_RUNTIME_DIR=" + dir + "run");
        ChildProcess program({DIALVANE_PATH}, env, ChildOptions{true, true, uid});
        EXPECT_EQ(program.Wait(), 1);
        const std::string said = program.Output();
        EXPECT_NE(said.find("Cannot take the single-instance lock " + lock + ": " + std::string(c.reason) + "\n"),
                  std::string::npos)
            << said;
        // Nothing made or changed: the data file as it was, no instance
        // socket, nothing through the link.
        EXPECT_EQ(ReadFile(dir + "Dvnw.dat"), data);
        EXPECT_FALSE(fs::exists(lock + ".Twkms01"));
        EXPECT_FALSE(fs::exists(dir + "target"));
        fs::remove_all(lock);
    }
}

// WindowState=abc stops the start-up at an error box; a termination signal
// then ends the program at once, as on shutdown, even with no one to press
// OK, and the stored settings stay as they were.
TEST_F(DialvaneProcess, TerminationSignalDuringTheStartUpErrorBoxEndsTheProgram) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        Write("*", "PeersDir", dir + "peers");
        Write("*", "WindowState", "abc");
        Write("*", "WindowLeft", "77");
        Write("*", "EntryListViewStyle", "3");
        Write("office", "StartUp", "1");
        const std::string before = ReadFile(dir + "Dvnw.dat");
        auto program = Start({}, ChildOptions{true});
        ASSERT_NE(program->WaitForLine("'0abc' is not a valid integer value"), "");
        EXPECT_EQ(program->Stop(sig), 0);
        EXPECT_EQ(ReadFile(dir + "Dvnw.dat"), before);
        EXPECT_FALSE(fs::exists(dir + "run/Pcmqw38.Twkms01"));
    }
}

// A display of the test's own (Xvfb on a number it picks itself), with a
// notification area (trayer) when asked for.
class TestDisplay {
public:
    explicit TestDisplay(bool notificationArea) {
        xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        const std::string number = xvfb_->WaitForLine("");
        if (number.empty()) return;
        name_ = ":" + number;
        if (!notificationArea) return;
        tray_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--SetDockType", "true"},
            std::vector<std::string>{"DISPLAY=" + name_});
        int st = 1;
        RunShell("env DISPLAY=" + name_ + " xdotool search --sync --onlyvisible --class trayer >/dev/null 2>&1", &st);
        if (st != 0) name_.clear();
    }
    ~TestDisplay() {
        if (tray_) tray_->Stop();
        if (xvfb_) xvfb_->Stop();
    }
    const std::string& Name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> xvfb_, tray_;
    std::string name_;
};

// A later start shows a hidden window; a visible one that is minimized it
// leaves alone where a notification area exists, and restores only where
// none exists (there minimized is how the program hides). The window starts
// minimized from the stored state; only a window not minimized at the end
// writes "WindowState".
TEST_F(DialvaneProcess, LaterStartRestoresAMinimizedWindowOnlyWithoutANotificationArea) {
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "with a notification area" : "without a notification area");
        TestDisplay display(tray);
        ASSERT_NE(display.Name(), "");
        Write("*", "PeersDir", dir + "peers");
        Write("*", "WindowState", "1");
        auto first = Start({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.Name()});
        ASSERT_NE(RunShell("env DISPLAY=" + display.Name() + " xdotool search --sync --name '^Dialvane$'"), "");
        ChildProcess second({DIALVANE_PATH}, Env({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.Name()}));
        EXPECT_EQ(second.Wait(), 0);
        // The first instance reads the request on its next turn of the loop.
        ::usleep(500000);
        EXPECT_EQ(first->Stop(SIGTERM), 0);
        bool moved = false;
        EXPECT_EQ(Read("*", "WindowState"), tray ? "1" : "0");
        Read("*", "WindowLeft", &moved);
        EXPECT_EQ(moved, !tray);
        dv::TDStorage(dir + "Dvnw.dat", true).DeleteKey("*", "WindowLeft");
    }
}

// Where a display exists the lock error is also shown in a box; a
// termination signal closes it and the program still ends with the error.
TEST_F(DialvaneProcess, LockErrorIsShownOnADisplayAndASignalEndsIt) {
    TestDisplay display(false);
    ASSERT_NE(display.Name(), "");
    fs::create_directory(dir + "run/Pcmqw38");
    ChildProcess program({DIALVANE_PATH}, Env({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.Name()}),
                         ChildOptions{true});
    EXPECT_NE(RunShell("env DISPLAY=" + display.Name() + " xdotool search --sync --name '^Dialvane$'"), "");
    EXPECT_EQ(program.Stop(SIGTERM), 1);
    const std::string said = program.Output();
    EXPECT_NE(said.find("Cannot take the single-instance lock " + dir + "run/Pcmqw38: Is a directory\n"),
              std::string::npos)
        << said;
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
