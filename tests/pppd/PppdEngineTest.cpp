// SPDX-License-Identifier: GPL-3.0-or-later
// The engine, the pppd backend and a pppd (the stand-in, or the real one)
// together: jobs dial, come online, keep the link busy with real ICMP, fail
// with pppd's statuses and redial, take over a running pppd, and hang up.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "../engine/AsUser.h"
#include "PppdFixture.h"
#include "tests/engine/EngineOnClock.h"
#include "engine/Events.h"
#include "engine/Icmp.h"
#include "engine/PeerFile.h"

extern char** environ;

using namespace dv;
using namespace dv::testing;

namespace {

class PppdEngineTest : public PppdFixture, public EngineOnClock {
protected:
    PppdEngineTest() : EngineOnClock(20) {}
    void SetUp() override {
        PppdFixture::SetUp();
        StartEngine(*ras);
        AddPeer(entry);
    }
    void TearDown() override {
        StopEngine();
        PppdFixture::TearDown();
    }
    TEvRAS* Job() { return manager->FindJob(entry); }
    bool Has(std::int32_t code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
};

// An echo request to `to` carrying the job's 32-byte keep-alive text, seen on a raw socket.
bool SawKeepAlive(int sniff, const std::string& to) {
    unsigned char buf[2048];
    for (;;) {
        pollfd pfd{sniff, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) return false;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(sniff, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 28) continue;
        const std::size_t ihl = (buf[0] & 0x0F) * 4u;
        char dst[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, buf + 16, dst, sizeof dst);
        if (buf[ihl] == 8 && dst == to && n == static_cast<ssize_t>(ihl + 8 + 32) &&
            std::string(reinterpret_cast<char*>(buf + ihl + 8), 32) == TICMP::MakePayload(32))
            return true;
    }
}

}  // namespace

TEST_F(PppdEngineTest, JobDialsComesOnlinePingsTheServerAndHangsUpAtTheLongestOnlineTime) {
    const int sniff = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sniff < 0) GTEST_SKIP() << "no raw socket to watch the keep-alive";
    Scenario("connect delay=200 local=10.9.8.7 remote=127.0.0.3");
    TJobSettings s;
    s.Ping = "1";
    s.StopTimeOut = "20";
    s.UserName = "carol";
    s.Password = "pw";
    s.Phones = {"0800 1"};
    ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return Job() && Job()->State == kRasConnected; }));
    TEvRAS* job = Job();
    const pid_t pid = ras->ProcessOf(job->Conn);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(job->LocalIP, "10.9.8.7");
    EXPECT_EQ(job->ServerIP, "127.0.0.3");
    EXPECT_EQ(job->Attempts, 1);
    EXPECT_EQ(job->LastError, 0);
    EXPECT_STREQ(job->Status.deviceName, "/dev/ttyS0");
    EXPECT_EQ(codes, (std::vector<std::int32_t>{DialStateChanged, EntryConnected}));
    const Record r = ParseRecord(ReadFile(record));
    EXPECT_EQ(r.values.at("phone"), "0800 1");
    EXPECT_EQ(r.values.at("user"), "carol");
    EXPECT_EQ(r.values.at("password"), "pw");

    // The keep-alive goes to the server end of the link, over real ICMP.
    bool pinged = false;
    ASSERT_TRUE(TickUntil([&] { return (pinged = pinged || SawKeepAlive(sniff, "127.0.0.3")) || !Job(); }));
    EXPECT_TRUE(pinged);
    close(sniff);

    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    EXPECT_GT(seconds, 20);
    EXPECT_EQ(codes.back(), EntryDisconnected);
    EXPECT_TRUE(ProcessGone(pid));
}

// An ordinary user may not give pppd privileged options; the stand-in
// refuses them as pppd does. Both ways a password reaches the job (the
// stored "Password", the login question's answer) end in its settings.
TEST_F(PppdEngineTest, OrdinaryUsersPasswordReachesPppdOnlyThroughItsDescriptor) {
    if (!RunsHereAsUser()) return;
    TPeerFile::TEntryFields fields;
    fields.Device = "/dev/ttyS0";
    fields.Speed = 115200;
    fields.PhoneNumber = "0800 1";
    fields.UserName = "carol";
    TPeerFile::SaveEntry(peers, entry, chats, true, fields);  // what the entry dialog writes
    TJobSettings s;
    s.Phones = {"0800 2"};
    const auto dial = [&](const std::string& password) {
        unlink(record.c_str());
        codes.clear();
        s.Password = password;
        EXPECT_NE(manager->StartJob(entry, s, nullptr), nullptr);
        EXPECT_TRUE(TickUntil([&] { return Job()->State == kRasConnected || Job()->LastError != 0; }));
    };
    const auto stop = [&] {
        manager->StopJob(entry);
        EXPECT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    };
    for (const std::string password : {"stored secret", "typed 'at the \"question\"'"}) {
        SCOPED_TRACE(password);
        dial(password);
        EXPECT_EQ(Job()->State, kRasConnected);
        const Record r = ParseRecord(ReadFile(record));
        EXPECT_EQ(r.values.at("password"), password);
        EXPECT_EQ(r.values.at("passwordelsewhere"), "0");
        EXPECT_EQ(r.values.at("phone"), "0800 2");
        stop();
    }

    // A hand-written peer without the plugin line cannot take the password.
    AddPeer(entry, "/dev/ttyS0\n115200\n");
    dial("secret");
    EXPECT_EQ(Job()->LastError, static_cast<std::int32_t>(kPppdPasswordNeedsPlugin));
    EXPECT_EQ(Job()->ErrorText(),
              "The password cannot be handed to pppd: the peer file needs the line \"plugin passwordfd.so\" "
              "(or leave the password empty and keep it in pppd's secrets files).");
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "pppd ran without the password";
    stop();
    // Without a password (pppd's secrets files hold it) it dials as before.
    s.Phones.clear();
    dial("");
    EXPECT_EQ(Job()->State, kRasConnected);
    const Record r = ParseRecord(ReadFile(record));
    EXPECT_EQ(r.args, (std::vector<std::string>{STAND_IN_PPPD, "call", entry, "nodetach"}));
    EXPECT_EQ(r.values.at("password"), "");
    stop();
}

// A hand-written connect line whose chat gets a variable's value and whose
// errors go to a log, run through the shell as pppd does.
TEST_F(PppdEngineTest, HandWrittenConnectLineRunsAsWrittenWithOnlyTheNumberReplaced) {
    if (getuid() != 0) GTEST_SKIP() << "only root may give pppd a connect command";
    const std::string chat = root + "/chat", out = root + "/chat.args", log = root + "/chat.log";
    WriteFile(chat, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$DV_TEST_OUT\"\necho dialled >&2\n");
    chmod(chat.c_str(), 0755);
    AddPeer(entry, "/dev/ttyS0\nconnect \"" + chat + " -v -f $DV_TEST_CHATS/prov -T $DV_TEST_NUM 2>>" + log + "\"\n");
    setenv("DV_TEST_OUT", out.c_str(), 1);
    setenv("DV_TEST_CHATS", chats.c_str(), 1);
    setenv("DV_TEST_NUM", "0800123", 1);
    Scenario("connect runconnect");
    struct Case {
        std::vector<std::string> phones;
        bool connectOfOurs;
        std::string number;
    };
    for (const Case& c : {Case{{}, false, "0800123"}, Case{{"555 0100"}, true, "555 0100"}}) {
        SCOPED_TRACE(c.number);
        unlink(record.c_str());
        unlink(out.c_str());
        TJobSettings s;
        s.Phones = c.phones;
        ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
        ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected || Job()->LastError != 0; }));
        EXPECT_EQ(Job()->LastError, 0);
        const Record r = ParseRecord(ReadFile(record));
        EXPECT_EQ(std::find(r.args.begin(), r.args.end(), "connect") != r.args.end(), c.connectOfOurs);
        EXPECT_EQ(ReadFile(out), "-v\n-f\n" + chats + "/prov\n-T\n" + c.number + "\n");
        manager->StopJob(entry);
        ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    }
    EXPECT_EQ(ReadFile(log), "dialled\ndialled\n");
    unsetenv("DV_TEST_OUT");
    unsetenv("DV_TEST_CHATS");
    unsetenv("DV_TEST_NUM");
}

TEST_F(PppdEngineTest, FailuresReachLastErrorAndTheJobRedialsWithTheNextNumber) {
    struct Case {
        int status;
        const char* scenario;
    };
    const Case cases[] = {
        {7, "fail status=7"}, {8, "fail status=8"}, {16, "connect hold=100 status=16"}, {19, "fail status=19"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Scenario(c.scenario);
        unlink(record.c_str());
        codes.clear();
        TJobSettings s;
        s.StartTimeOut = "3";
        s.Phones = {"111", "222"};
        ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
        ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->LastError == 700 + c.status; }));
        ASSERT_NE(Job(), nullptr) << "the job ended";
        EXPECT_EQ(Job()->ErrorText(), TRasPppd::ExitStatusText(c.status));
        EXPECT_EQ(WaitRecord().values["phone"], "111");
        // After the hang-up and the start time-out: the next number.
        unlink(record.c_str());
        ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->Attempts == 2; }));
        ASSERT_NE(Job(), nullptr) << "the job ended";
        EXPECT_EQ(WaitRecord().values["phone"], "222");
        if (c.status == 16) {
            EXPECT_GE(Job()->Breaks, 1);
            EXPECT_TRUE(Has(EntryConnected) && Has(EntryDisconnected));
        }
        manager->StopJob(entry);
        ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    }
}

// pppd missing, not runnable, or a kernel without PPP: the next dial would
// fail the same way, so the job ends after the one attempt and says why.
TEST_F(PppdEngineTest, ErrorsNoRedialCuresEndTheJobAfterOneAttempt) {
    struct Case {
        const char* scenario;
        const char* pppd;  // empty: the stand-in
        std::int32_t error;
    };
    const Case cases[] = {
        {"fail status=4", "", 704},
        {"fail status=3", "", 703},
        {"connect", "/nonexistent/dialvane/pppd", 699},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Scenario(c.scenario);
        ras->SetPppdPath(*c.pppd ? c.pppd : STAND_IN_PPPD);
        unlink(record.c_str());
        TJobSettings s;
        s.StartTimeOut = "1";
        s.Phones = {"111", "222"};
        ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
        ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->LastError != 0; }));
        ASSERT_NE(Job(), nullptr);
        EXPECT_EQ(Job()->LastError, c.error);
        EXPECT_TRUE(ErrorEndsJob(Job()->LastError));
        EXPECT_EQ(Job()->Attempts, 1);
        ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
        // No dial after the end, whatever the time.
        unlink(record.c_str());
        for (int i = 0; i < 5; ++i) Tick();
        EXPECT_EQ(Job(), nullptr);
        EXPECT_NE(access(record.c_str(), F_OK), 0) << "pppd ran again";
    }
    // Busy lines, failed connect scripts and drops are not among them.
    for (std::int32_t transient : {705, 706, 707, 708, 710, 711, 716, 719, 1006, 1009, 1010})
        EXPECT_FALSE(ErrorEndsJob(transient)) << transient;
    EXPECT_TRUE(ErrorEndsJob(1100)) << "NetworkManager refused the activation";
}

// The 699 text names the cause: a program that is not there, or Debian's
// pppd that only members of the group dip may run.
TEST_F(PppdEngineTest, PppdThatCannotStartIsExplainedWithItsRemedy) {
    if (!RunsHereAsUser()) return;
    ras->SetPppdPath("/nonexistent/dialvane/pppd");
    std::string text;
    ras->RasGetErrorString(kPppdNotStarted, text);
    EXPECT_EQ(text, "The pppd program (/nonexistent/dialvane/pppd) was not found: install the package ppp.");
    EXPECT_EQ(ras->SetupProblem(), text);
    struct stat st{};
    if (stat("/usr/sbin/pppd", &st) != 0 || access("/usr/sbin/pppd", X_OK) == 0 || !(st.st_mode & S_IXGRP))
        GTEST_SKIP() << "no pppd that this user may not run";
    ras->SetPppdPath("pppd");
    ras->RasGetErrorString(kPppdNotStarted, text);
    EXPECT_NE(text.find("The pppd program /usr/sbin/pppd may be run only by members of the group "), std::string::npos)
        << text;
    EXPECT_NE(text.find("log in again"), std::string::npos) << text;
    EXPECT_EQ(ras->SetupProblem(), text);
}

// A password for a peer without the plugin line (698) is not cured by a redial either.
TEST_F(PppdEngineTest, PasswordWithoutThePluginLineEndsTheJob) {
    if (!RunsHereAsUser()) return;
    AddPeer(entry, "/dev/ttyS0\n115200\n");
    TJobSettings s;
    s.StartTimeOut = "1";
    s.Password = "secret";
    ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->LastError != 0; }));
    ASSERT_NE(Job(), nullptr);
    EXPECT_EQ(Job()->LastError, static_cast<std::int32_t>(kPppdPasswordNeedsPlugin));
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "pppd ran";
}

TEST_F(PppdEngineTest, RunningPppdIsTakenOverInsteadOfDialing) {
    std::vector<std::string> args = {STAND_IN_PPPD, "call", entry, "nodetach"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t outside = 0;
    ASSERT_EQ(posix_spawn(&outside, STAND_IN_PPPD, nullptr, nullptr, argv.data(), environ), 0);
    // A failed check must not leave it running.
    struct Guard {
        pid_t& pid;
        ~Guard() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } guard{outside};
    ASSERT_EQ(WaitRecord().values["pid"], std::to_string(outside));
    unlink(record.c_str());

    ASSERT_NE(manager->StartJob(entry, {}, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->State == kRasConnected; }));
    ASSERT_NE(Job(), nullptr) << "the job ended";
    EXPECT_EQ(Job()->Attempts, 1);
    EXPECT_EQ(ras->ProcessOf(Job()->Conn), outside);
    // No pppd of our own was started.
    EXPECT_NE(access(record.c_str(), F_OK), 0);

    manager->StopJob(entry);
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    EXPECT_EQ(codes.back(), EntryDisconnected);
    int status = 0;
    ASSERT_EQ(waitpid(outside, &status, 0), outside);
    outside = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
}

class RealPppdEngineTest : public PppdEngineTest {
protected:
    void SetUp() override {
        PppdEngineTest::SetUp();
        if (const std::string why = UseRealPppd(); !why.empty()) GTEST_SKIP() << why;
    }
    // The job fails with `error`, and after the start time-out dials again.
    void ExpectFailureAndRedial(const std::string& name, int error) {
        // Other test processes add and remove peer files in /etc/ppp/peers
        // meanwhile; a buffer sized for them keeps the job's entry look-up from
        // failing on a phonebook that grew since the last enumeration.
        EntryCount = 256;
        TJobSettings s;
        s.StartTimeOut = "5";
        ASSERT_NE(manager->StartJob(name, s, nullptr), nullptr);
        const auto job = [&] { return manager->FindJob(name); };
        ASSERT_TRUE(TickUntil([&] { return !job() || (job()->LastError == error && job()->Conn == 0); }));
        ASSERT_NE(job(), nullptr);
        std::string text;
        ras->RasGetErrorString(error, text);
        EXPECT_EQ(job()->ErrorText(), text);
        const double failedAt = seconds;
        const int attempts = job()->Attempts;
        ASSERT_TRUE(TickUntil([&] { return !job() || job()->Attempts > attempts; }));
        ASSERT_NE(job(), nullptr);
        // The job notes the failure when pppd's end reaches the loop, which on a
        // busy machine may be a tick before this test sees it.
        EXPECT_GE(seconds - failedAt, 4);
        manager->StopJob(name);
        ASSERT_TRUE(TickUntil([&] { return manager->FindJob(name) == nullptr; }));
    }
};

TEST_F(RealPppdEngineTest, NoKernelSupportIs704AndEndsTheJob) {
    int master = -1, slave = -1;
    char tty[256] = {};
    ASSERT_EQ(openpty(&master, &slave, tty, nullptr, nullptr), 0);
    const std::string name = AddRealPeer("dialvane-engine-test-", tty);
    EntryCount = 256;
    TJobSettings s;
    s.StartTimeOut = "1";
    ASSERT_NE(manager->StartJob(name, s, nullptr), nullptr);
    const auto job = [&] { return manager->FindJob(name); };
    ASSERT_TRUE(TickUntil([&] { return !job() || job()->LastError != 0; }));
    ASSERT_NE(job(), nullptr);
    EXPECT_EQ(job()->LastError, 704);
    EXPECT_EQ(job()->Attempts, 1);
    ASSERT_TRUE(TickUntil([&] { return job() == nullptr; }));
    close(master);
    close(slave);
}

TEST_F(RealPppdEngineTest, ProviderWithoutModemIs702AndTheJobGoesOn) {
    if (access("/etc/ppp/peers/provider", R_OK) != 0) GTEST_SKIP() << "no provider peer";
    if (access("/dev/modem", F_OK) == 0) GTEST_SKIP() << "this machine has a modem";
    ExpectFailureAndRedial("provider", 702);
}
