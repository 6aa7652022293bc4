// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program with NetworkManager (the stand-in) on the system bus and
// no "RasBackend" key: it finds NetworkManager, shows its profiles, activates
// a StartUp entry after start-up and deactivates it at exit.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "NmFixture.h"
#include "ProcessHelpers.h"
#include "storage/DStorage.h"

using namespace dv;
using namespace dv::testing;

namespace fs = std::filesystem;

namespace {

class NmProgramTest : public NmFixture {
protected:
    void SetUp() override {
        NmFixture::SetUp();
        char tmpl[] = "/tmp/dv-nmprogram-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        fs::create_directories(dir + "run");
        fs::create_directories(dir + "config");
        ::chmod((dir + "run").c_str(), 0700);
    }
    void TearDown() override {
        NmFixture::TearDown();
        fs::remove_all(dir);
    }
    void Write(const std::string& section, const std::string& key, const std::string& value) {
        TDStorage(dir + "Dvnw.dat", true).WriteValue(section, key, value);
    }
    void Script(const std::string& name, const std::string& marker) {
        std::ofstream(dir + name) << "#!/bin/sh\ntouch '" << dir << marker << "'\n";
        fs::permissions(dir + name, fs::perms::owner_all);
    }
    // Waits for a file, asking the stand-in meanwhile so it keeps answering.
    bool WaitForFile(const std::string& path) {
        return LoopUntil([&] { return fs::exists(path); }, 15000);
    }

    std::string dir;
};

TEST_F(NmProgramTest, StartUpProfileIsActivatedAfterStartAndDeactivatedAtExit) {
    nm("add gsm Mobile");
    nm("add pppoe Line");
    Write("Mobile", "StartUp", "1");
    Script("up.sh", "connected");
    Script("down.sh", "disconnected");
    Write("Mobile", "ExeConnect", dir + "up.sh");
    Write("Mobile", "ExeDisConnect", dir + "down.sh");
    ChildProcess program({DIALVANE_PATH}, {"DIALVANE_APPDIR=" + dir, "XDG_RUNTIME_DIR=" + dir + "run",
                                           "XDG_CONFIG_HOME=" + dir + "config", "QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(LoopUntil([&] { return nm("actives") == "Mobile"; }, 15000)) << "activated after start-up";
    nm("up Mobile 10.64.0.9 10.64.0.1");
    ASSERT_TRUE(WaitForFile(dir + "connected"));

    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_TRUE(WaitForFile(dir + "disconnected"));
    EXPECT_EQ(nm("actives"), "") << "deactivated at exit";
    EXPECT_EQ(nm("calls DeactivateConnection"), "1");
    EXPECT_EQ(nm("calls ActivateConnection"), "1");
}

}  // namespace
