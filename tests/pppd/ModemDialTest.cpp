// SPDX-License-Identifier: GPL-3.0-or-later
// The peer file and chat script that "Create Connection" writes, dialed by
// the real chat program against a simulated Hayes modem on a pseudo-terminal:
// the stand-in pppd opens the peer's device and runs the peer's own connect
// line, as pppd does, and chat's exit status decides the dial.

#include <gtest/gtest.h>

#include <map>

#include "ModemSimulator.h"
#include "PppdFixture.h"
#include "engine/Events.h"
#include "engine/PeerFile.h"
#include "tests/engine/EngineOnClock.h"

using namespace dv;
using namespace dv::testing;

namespace {

class ModemDialTest : public PppdFixture, public EngineOnClock {
protected:
    ModemDialTest() : EngineOnClock(20) {}
    void SetUp() override {
        PppdFixture::SetUp();
        if (access(kDefaultChatProgram, X_OK) != 0) GTEST_SKIP() << "chat is not installed";
        StartEngine(*ras);
        modem = std::make_unique<ModemSimulator>();
        // What the entry dialog writes for a new connection.
        TPeerFile::TEntryFields fields;
        fields.Device = modem->Device();
        fields.Speed = 115200;
        fields.PhoneNumber = "5550000";
        TPeerFile::SaveEntry(peers, entry, chats, true, fields);
        Scenario("runconnect modem connect");
    }
    void TearDown() override {
        StopEngine();
        modem.reset();
        PppdFixture::TearDown();
    }
    TEvRAS* Job() { return manager->FindJob(entry); }

    std::unique_ptr<ModemSimulator> modem;
};

}  // namespace

TEST_F(ModemDialTest, BusyAndNoCarrierFailTheScriptAndTheJobRedialsTheNextNumberUntilItConnects) {
    using A = ModemSimulator::Answer;
    modem->AnswerDials({A::Busy, A::NoCarrier, A::Connect});
    TJobSettings s;
    s.StartTimeOut = "1";
    s.Phones = {"0101", "0202"};
    ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
    std::map<int, std::int32_t> errors;  // attempt -> the error it ended with
    ASSERT_TRUE(TickUntil(
        [&] {
            if (Job() && Job()->Conn == 0 && Job()->LastError != 0) errors[Job()->Attempts] = Job()->LastError;
            return !Job() || Job()->State == kRasConnected;
        },
        60000));
    ASSERT_NE(Job(), nullptr) << "the job ended";
    // The numbers of the job's list, in turn, reached the modem through the
    // dialog's chat script; the modem was set up first.
    EXPECT_EQ(modem->Dialed(), (std::vector<std::string>{"0101", "0202", "0101"}));
    const auto& commands = modem->Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "ATZ");
    EXPECT_EQ(commands[1].rfind("AT&F", 0), 0u) << commands[1];
    // Each failed dial was the connect script's failure, and a redial followed.
    EXPECT_EQ(errors, (std::map<int, std::int32_t>{{1, 708}, {2, 708}}));
    EXPECT_EQ(Job()->Attempts, 3);
    EXPECT_EQ(Job()->LastError, 0);
    EXPECT_EQ(Job()->Breaks, 0);
}

TEST_F(ModemDialTest, WithoutAPhoneListTheNumberOfThePeerFileIsDialed) {
    modem->AnswerDials({ModemSimulator::Answer::Connect});
    ASSERT_NE(manager->StartJob(entry, TJobSettings{}, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->State == kRasConnected; }, 30000));
    ASSERT_NE(Job(), nullptr);
    EXPECT_EQ(modem->Dialed(), (std::vector<std::string>{"5550000"}));
}

TEST_F(ModemDialTest, NoDialtoneAndNoAnswerAbortTheScript) {
    using A = ModemSimulator::Answer;
    for (A answer : {A::NoDialtone, A::NoAnswer}) {
        modem->AnswerDials({answer});
        TJobSettings s;
        s.AttemptLimit = "1";
        ASSERT_NE(manager->StartJob(entry, s, nullptr), nullptr);
        ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->LastError != 0; }, 30000));
        ASSERT_NE(Job(), nullptr);
        EXPECT_EQ(Job()->LastError, 708);
        ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }, 30000)) << "the attempt limit ends it";
    }
}
