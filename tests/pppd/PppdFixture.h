// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A pppd backend over a peers directory of the test's own and the stand-in
// pppd, with helpers to wait on the message loop and to look at processes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/RasPppd.h"
#include "platform/MessageLoop.h"

namespace dv::testing {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs the loop until pred holds or limitMs has passed.
inline bool WaitUntil(const std::function<bool()>& pred, int limitMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MessageLoop::instance().waitAndProcess(20);
    }
    return true;
}

// Children of this process that have ended but were not reaped.
inline std::vector<pid_t> ZombieChildren() {
    std::vector<pid_t> zombies;
    DIR* proc = opendir("/proc");
    if (!proc) return zombies;
    while (const dirent* e = readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z') zombies.push_back(pid);
    }
    closedir(proc);
    return zombies;
}

inline bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A peer name for the real /etc/ppp/peers (the real pppd reads only there),
// unique to this process. Files of this prefix that a run which ended
// without cleaning up (a crash) left behind are removed first.
inline std::string RealPeerName(const std::string& prefix) {
    const std::string dir = "/etc/ppp/peers";
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) != 0) continue;
            const int pid = std::atoi(name.c_str() + prefix.size());
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    return prefix + std::to_string(getpid());
}

// The key=value lines the stand-in recorded; "arg" collects every argument.
struct Record {
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
};

inline Record ParseRecord(const std::string& text) {
    Record r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") r.args.push_back(value);
        else r.values[key] = value;
    }
    return r;
}

class PppdFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv-pppd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        peers = root + "/peers";
        chats = root + "/chatscripts";
        runDir = root + "/run";
        record = root + "/record";
        mkdir(peers.c_str(), 0750);
        mkdir(chats.c_str(), 0750);
        mkdir(runDir.c_str(), 0755);
        setenv("DV_STANDIN_PEERS", peers.c_str(), 1);
        setenv("DV_STANDIN_RECORD", record.c_str(), 1);
        Scenario("connect");
        ras = std::make_unique<TRasPppd>(peers, STAND_IN_PPPD);
        ras->SetChatDir(chats);
        ras->SetRunDir(runDir);
        // Entry names of this process only: tests run in parallel and scan /proc.
        entry = "isp-" + std::to_string(getpid()) + "-a";
    }
    void TearDown() override {
        ras.reset();
        if (!realPeerFile.empty()) unlink(realPeerFile.c_str());
        EXPECT_TRUE(ZombieChildren().empty()) << "zombie children left";
        unsetenv("DV_STANDIN_SCENARIO");
        unsetenv("DV_STANDIN_PEERS");
        unsetenv("DV_STANDIN_RECORD");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void Scenario(const std::string& s) { setenv("DV_STANDIN_SCENARIO", s.c_str(), 1); }

    // The machine's own pppd and peers directory in place of the stand-in, for
    // the cases that show how it fails without kernel PPP support. Empty when
    // it can be used, else why not.
    std::string UseRealPppd() {
        if (access("/usr/sbin/pppd", X_OK) != 0) return "pppd is not installed";
        if (access("/dev/ppp", F_OK) == 0) return "this kernel has PPP support";
        if (getuid() != 0) return "the peers directory is writable by root only";
        ras->SetPeersDir("/etc/ppp/peers");
        ras->SetPppdPath("pppd");
        return {};
    }
    // A peer of the real peers directory on the device tty, removed when the
    // case ends; returns its name.
    std::string AddRealPeer(const std::string& prefix, const std::string& tty) {
        const std::string name = RealPeerName(prefix);
        realPeerFile = "/etc/ppp/peers/" + name;
        WriteFile(realPeerFile, tty + "\n115200\nlocal\nnoauth\n");
        return name;
    }

    void AddPeer(const std::string& name, const std::string& text = "/dev/ttyS0\n115200\n") {
        WriteFile(peers + "/" + name, text);
    }

    RasDialParams Params(const std::string& name, const std::string& phone = "", const std::string& user = "",
                         const std::string& password = "") {
        RasDialParams p;
        RasCopy(p.entryName, name);
        RasCopy(p.phoneNumber, phone);
        RasCopy(p.userName, user);
        RasCopy(p.password, password);
        return p;
    }

    // Status of conn: (result, state, error).
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> Status(HRasConn conn) {
        RasConnStatus st;
        const std::uint32_t rc = ras->RasGetConnectStatus(conn, st);
        lastStatus = st;
        return {rc, st.state, st.error};
    }
    bool WaitState(HRasConn conn, std::uint32_t state) {
        return WaitUntil([&] { return std::get<0>(Status(conn)) == 0 && std::get<1>(Status(conn)) == state; });
    }
    bool WaitInvalid(HRasConn conn) {
        return WaitUntil([&] { return std::get<0>(Status(conn)) == kRasInvalidHandle; });
    }
    Record WaitRecord() {
        WaitUntil([&] { return access(record.c_str(), F_OK) == 0; });
        return ParseRecord(ReadFile(record));
    }

    std::string root, peers, chats, runDir, record, entry;
    std::string realPeerFile;  // made by AddRealPeer
    std::unique_ptr<TRasPppd> ras;
    RasConnStatus lastStatus;
};

}  // namespace dv::testing
