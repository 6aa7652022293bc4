// SPDX-License-Identifier: GPL-3.0-or-later
// The engine on the NetworkManager backend against the stand-in: profiles
// become entries, jobs activate them through activating to activated, fail
// with NetworkManager's reasons, redial after a drop, hang up at the longest
// online time, take over a connection brought up elsewhere, and the profiles
// are renamed and deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "NmFixture.h"
#include "tests/engine/EngineOnClock.h"
#include "engine/Events.h"
#include "engine/RasPppd.h"

using namespace dv;
using namespace dv::testing;

namespace {

class NmEngineTest : public NmFixture, public EngineOnClock {
protected:
    NmEngineTest() : EngineOnClock(10) {}
    void SetUp() override {
        NmFixture::SetUp();
        nm("add gsm Mobile *99#");
        nm("add pppoe Line");
        Connect();
        StartEngine(*ras);
    }
    // The engine is stopped first because it works through *ras, which NmFixture::TearDown
    // destroys.
    void TearDown() override {
        StopEngine();
        NmFixture::TearDown();
    }
    TEvRAS* Job(const std::string& name = "Mobile") { return manager->FindJob(name); }
    // Dials until NetworkManager has an activating connection for the job.
    void DialUntilActivating(const TJobSettings& s = {}) {
        ASSERT_NE(manager->StartJob("Mobile", s, nullptr), nullptr);
        // A handle alone is not enough: the activation's path must be known to the backend before
        // the test drives the connection up or down.
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn != 0 && !ras->ActivePathOf(Job()->Conn).empty(); }));
    }
    int Calls(const std::string& method) { return std::stoi(nm("calls " + method)); }
};

TEST_F(NmEngineTest, ProfilesOfTheDialledKindsAreEntriesAndNewOnesAreReported) {
    int changes = 0;
    ras->SetOnEntriesChanged([&] { ++changes; });
    nm("add vpn Office");
    nm("add wireguard Tunnel");
    nm("add bluetooth Phone");
    nm("add cdma Evdo");
    nm("add 802-3-ethernet Wired");
    nm("add 802-11-wireless Home");
    // Six entries are expected: Mobile, Line, Office, Tunnel, Phone and Evdo; the wired and
    // wireless profiles do not count.
    ASSERT_TRUE(LoopUntil([&] { return EntryNames().size() == 6; }));
    EXPECT_GE(changes, 1);
    found.clear();
    EXPECT_TRUE(manager->EnumEntries());
    EXPECT_EQ(found, (std::vector<std::string>{"Evdo", "Line", "Mobile", "Office", "Phone", "Tunnel"}) )
        << "every kind dialled on demand, by id, in order; no wired or wireless profile";

    // Other kinds are shown when asked for.
    ras->SetExtraKinds({"802-3-ethernet"});
    found.clear();
    manager->EnumEntries();
    EXPECT_NE(std::find(found.begin(), found.end(), "Wired"), found.end());

    // What the backend tells about an entry: its number and user name.
    RasDialParams p;
    RasCopy(p.entryName, "Mobile");
    bool saved = true;
    EXPECT_EQ(ras->RasGetEntryDialParams(p, saved), kRasSuccess);
    EXPECT_STREQ(p.phoneNumber, "*99#");
    EXPECT_STREQ(p.userName, "web");
    // Saved comes back false: the password is not taken from the profile.
    EXPECT_FALSE(saved);

    // Only mobile broadband profiles dial a number; an unknown entry is not
    // said to lack one.
    for (const auto& [entry, dials] : std::vector<std::pair<std::string, bool>>{
             {"Mobile", true}, {"Evdo", true}, {"Line", false}, {"Office", false},
             {"Tunnel", false}, {"Phone", false}, {"Wired", false}, {"Nowhere", true}})
        EXPECT_EQ(ras->EntryDialsANumber(entry), dials) << entry;
}

TEST_F(NmEngineTest, AThousandProfilesAreAllRead) {
    // The bus limits the calls awaiting replies per connection; reading every
    // profile at once would lose some.
    nm("bulk many- 1000");
    // A fresh backend is made so the 1000 profiles are read at start; with Mobile and Line that
    // makes 1002 entries.
    ras.reset();
    Connect();
    EXPECT_EQ(EntryNames().size(), 1002u);
}

TEST_F(NmEngineTest, DialGoesThroughActivatingToActivatedWithAddressesAndPingsTheGateway) {
    TJobSettings s;
    s.Ping = "1";
    DialUntilActivating(s);
    TEvRAS* job = Job();
    // Activating is dialling: no connected state yet, however many ticks.
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(job->State, kRasDisconnected);
    EXPECT_EQ(job->Status.state, kNmStateActivating);
    EXPECT_EQ(Calls("ActivateConnection"), 1);

    nm("up Mobile 10.64.12.7 10.64.12.1");
    ASSERT_TRUE(TickUntil([&] { return job->State == kRasConnected; }));
    EXPECT_EQ(job->LocalIP, "10.64.12.7");
    EXPECT_EQ(job->ServerIP, "10.64.12.1");
    ASSERT_TRUE(job->Pinger);
    EXPECT_EQ(job->Pinger->Address(), "10.64.12.1") << "the keep-alive goes to the gateway";
    EXPECT_EQ(job->LastError, 0);
    EXPECT_EQ(job->Attempts, 1);
    // Exactly two events are expected so far: one state change and one connected.
    EXPECT_EQ(codes, (std::vector<std::int32_t>{DialStateChanged, EntryConnected}));

    // Stopping the job deactivates the connection.
    manager->StopJob("Mobile");
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    EXPECT_EQ(Calls("DeactivateConnection"), 1);
    EXPECT_EQ(nm("actives"), "");
    EXPECT_EQ(codes.back(), EntryDisconnected);
}

TEST_F(NmEngineTest, PointToPointPeerIsTheServerAddress) {
    DialUntilActivating();
    nm("up Mobile 10.0.0.2 0.0.0.0 10.0.0.1");
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
    EXPECT_EQ(Job()->LocalIP, "10.0.0.2");
    EXPECT_EQ(Job()->ServerIP, "10.0.0.1");
}

TEST_F(NmEngineTest, FailureReasonsBecomeErrorNumbersWithTextsAndTheJobRedials) {
    struct Case {
        std::uint32_t reason;
        std::int32_t error;
        const char* text;
    };
    // Each reason maps to 1000 plus the reason: 10 gives 1010, 9 gives 1009, 6 gives 1006.
    const Case cases[] = {
        {10, 1010, "Authentication to the server failed."},
        {9, 1009, "Necessary secrets for the connection were not provided."},
        {6, 1006, "The connection attempt timed out."},
    };
    TJobSettings s;
    // A start timeout keeps the job redialling after each failure, so one job runs all three
    // cases, and each pass waits for a new activation.
    s.StartTimeOut = "5";
    ASSERT_NE(manager->StartJob("Mobile", s, nullptr), nullptr);
    int attempts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ++attempts;
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn != 0 && !ras->ActivePathOf(Job()->Conn).empty(); }));
        EXPECT_EQ(Job()->Attempts, attempts);
        nm("down Mobile " + std::to_string(c.reason));
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn == 0; }));
        EXPECT_EQ(Job()->LastError, c.error);
        EXPECT_EQ(Job()->ErrorText(), c.text);
        // A failure during activation is not a break, since the connection never reached
        // connected.
        EXPECT_EQ(Job()->Breaks, 0) << "it never was online";
    }
    EXPECT_EQ(Calls("ActivateConnection"), 3);
    std::string text;
    // 1100, the refusal number, has a text; 1200 is expected to get the return value that marks a
    // number the backend does not know.
    EXPECT_NE(ras->RasGetErrorString(1100, text), 87u);
    EXPECT_EQ(ras->RasGetErrorString(1200, text), 87u);
}

// NetworkManager refusing the activation (here for lack of rights) answers
// every dial the same way: the job ends after the one attempt and says why.
TEST_F(NmEngineTest, RefusedActivationEndsTheJob) {
    nm("refuse Not authorized to control networking.");
    TJobSettings s;
    s.StartTimeOut = "1";
    ASSERT_NE(manager->StartJob("Mobile", s, nullptr), nullptr);
    // The loop also stops if the job is gone, so the assertion on the next line gives a clear
    // failure instead of dereferencing null.
    ASSERT_TRUE(TickUntil([&] { return !Job() || Job()->LastError != 0; }));
    ASSERT_NE(Job(), nullptr);
    EXPECT_EQ(Job()->LastError, 1100);
    EXPECT_EQ(Job()->ErrorText(), "NetworkManager refused to activate the connection: Not authorized to control networking.");
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    // Extra ticks after the job ended confirm that no second activation is sent.
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(Calls("ActivateConnection"), 1);
}

TEST_F(NmEngineTest, ActivationThatFailsBeforeItsAnswerEndsWithItsReason) {
    // Here the activation fails before its reply arrives; reason 5 becomes 1005, and the
    // connection must still be hung up.
    nm("failatonce 5");
    ASSERT_NE(manager->StartJob("Mobile", {}, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return Job()->LastError != 0; }));
    EXPECT_EQ(Job()->LastError, 1005);
    ASSERT_TRUE(TickUntil([&] { return Job()->Conn == 0; })) << "hung up, not left dialling";
    nm("failatonce 0");
    ASSERT_TRUE(TickUntil([&] { return Job()->Conn != 0 && !ras->ActivePathOf(Job()->Conn).empty(); }));
    nm("up Mobile 10.64.12.7 10.64.12.1");
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
}

TEST_F(NmEngineTest, PhoneNumbersRotateThroughTheProfilesNumberInMemory) {
    TJobSettings s;
    s.Phones = {"*99***1#", "*99***2#"};
    ASSERT_NE(manager->StartJob("Mobile", s, nullptr), nullptr);
    // Two numbers are dialled in turn and the list wraps: the third dial uses the first number
    // again.
    for (const char* expected : {"*99***1#", "*99***2#", "*99***1#"}) {
        SCOPED_TRACE(expected);
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn != 0 && !ras->ActivePathOf(Job()->Conn).empty(); }));
        const std::string settings = nm("settings Mobile");
        EXPECT_NE(settings.find(std::string("\"number\": \"") + expected + "\""), std::string::npos) << settings;
        // Only the number is replaced; other settings such as the user name stay as the profile
        // had them.
        EXPECT_NE(settings.find("\"username\": \"web\""), std::string::npos) << "the rest of the profile stays";
        nm("down Mobile 6");
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn == 0; }));
    }
    // A profile without a number (PPPoE) ignores the list.
    ASSERT_NE(manager->StartJob("Line", s, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return Job("Line")->Conn != 0 && !ras->ActivePathOf(Job("Line")->Conn).empty(); }));
    // A PPPoE profile gets no "number" key at all, even though the job has a list.
    EXPECT_EQ(nm("settings Line").find("number"), std::string::npos);
}

TEST_F(NmEngineTest, ARefusedNumberShowsTheOneDialledAndSaysOnceWhyRotationIsOff) {
    nm("lock Mobile Insufficient privileges");
    TJobSettings s;
    s.Phones = {"*99***1#", "*99***2#"};
    ASSERT_NE(manager->StartJob("Mobile", s, nullptr), nullptr);
    for (int dial = 0; dial < 2; ++dial) {
        SCOPED_TRACE(dial);
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn != 0 && !ras->ActivePathOf(Job()->Conn).empty(); }));
        nm("up Mobile 10.64.12.7 10.64.12.1");
        // The first dial reports 1105; the second reports no error, because the reason is given
        // only once.
        ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected && Job()->LastError == (dial ? 0 : 1105); }));
        Tick();
        EXPECT_STREQ(Job()->DialParams.phoneNumber, "*99#") << "the profile's own number is what is dialled";
        EXPECT_EQ(Job()->ErrorText(),
                  dial ? "No error."
                       : "NetworkManager did not take the phone number: Insufficient privileges. The profile's own "
                         "number is dialled, and the numbers are not rotated for it.");
        nm("down Mobile 6");
        ASSERT_TRUE(TickUntil([&] { return Job()->Conn == 0; }));
    }
}

TEST_F(NmEngineTest, DroppedConnectionCountsABreakClearsTheAddressesAndIsRedialled) {
    TJobSettings s;
    s.StartTimeOut = "3";
    DialUntilActivating(s);
    nm("up Mobile 10.64.12.7 10.64.12.1");
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
    // Reason 3 becomes 1003. Because the job had been connected, this counts one break and clears
    // both addresses.
    nm("down Mobile 3");  // the device went away
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasDisconnected && Job()->Conn == 0; }));
    EXPECT_EQ(Job()->Breaks, 1);
    EXPECT_EQ(Job()->LocalIP, "");
    EXPECT_EQ(Job()->ServerIP, "");
    EXPECT_EQ(Job()->LastError, 1003);
    // The last event is a state change because the redial has already begun after the disconnected
    // event.
    EXPECT_EQ(codes.back(), DialStateChanged);
    EXPECT_NE(std::find(codes.begin(), codes.end(), EntryDisconnected), codes.end());
    ASSERT_TRUE(TickUntil([&] { return Job()->Conn != 0 && !ras->ActivePathOf(Job()->Conn).empty(); }));
    EXPECT_EQ(Job()->Attempts, 2);
    EXPECT_EQ(Calls("ActivateConnection"), 2);
    nm("up Mobile 10.64.12.8 10.64.12.1");
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
    EXPECT_EQ(Job()->LocalIP, "10.64.12.8");
}

TEST_F(NmEngineTest, LongestOnlineTimeHangsUp) {
    TJobSettings s;
    // The connection is hung up after 30 seconds online.
    s.StopTimeOut = "30";
    DialUntilActivating(s);
    nm("up Mobile 10.64.12.7 10.64.12.1");
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
    const double upAt = seconds;
    // 29 ticks must not yet end the job; the check below allows up to 32 seconds between going
    // online and the job ending.
    for (int i = 0; i < 29; ++i) Tick();
    ASSERT_NE(Job(), nullptr) << "still within the longest online time";
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    EXPECT_LE(seconds - upAt, 32);
    EXPECT_EQ(Calls("DeactivateConnection"), 1);
    EXPECT_EQ(nm("actives"), "");
    EXPECT_EQ(codes.back(), EntryDisconnected);
}

TEST_F(NmEngineTest, ConnectionActivatedElsewhereIsTakenOver) {
    // Both profiles become active without any call from the backend; the loop waits until the
    // backend lists both connections.
    nm("elsewhere Mobile 10.5.5.5 10.5.5.1");
    nm("elsewhere Line 10.6.6.6 10.6.6.1");
    ASSERT_TRUE(LoopUntil([&] {
        std::vector<RasConnection> conns(8);
        std::uint32_t bytes = conns.size() * sizeof(RasConnection), count = 0;
        return ras->RasEnumConnections(conns.data(), bytes, count) == kRasSuccess && count == 2;
    }));
    const int activationsBefore = Calls("ActivateConnection");
    ASSERT_NE(manager->StartJob("Mobile", {}, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
    // The job takes over the running Mobile connection: it counts one attempt and sends no
    // activation.
    EXPECT_EQ(Calls("ActivateConnection"), activationsBefore) << "no dial: the running connection is used";
    EXPECT_EQ(Job()->Attempts, 1);
    EXPECT_EQ(Job()->LocalIP, "10.5.5.5");
    EXPECT_EQ(Job()->ServerIP, "10.5.5.1");
    // Taken over means ours to end: the job's end deactivates it.
    manager->StopJob("Mobile");
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));
    // Only the taken-over Mobile connection is deactivated; Line was never a job's and stays
    // active.
    EXPECT_EQ(nm("actives"), "Line");
}

TEST_F(NmEngineTest, LostBusEndsTheConnectionsAndTheJobGoesOnWaiting) {
    DialUntilActivating();
    nm("up Mobile 10.64.12.7 10.64.12.1");
    ASSERT_TRUE(TickUntil([&] { return Job()->State == kRasConnected; }));
    nm("killbus");
    // The job may already be gone, so a missing job stands for the single break expected on the
    // next line.
    ASSERT_TRUE(TickUntil([&] { return !Job() || (Job()->State == kRasDisconnected && Job()->Conn == 0); }));
    EXPECT_EQ(Job() ? Job()->Breaks : 1, 1);
    std::vector<RasEntryName> names(4);
    std::uint32_t bytes = names.size() * sizeof(RasEntryName), count = 0;
    EXPECT_EQ(ras->RasEnumEntries(names.data(), bytes, count), kRasCannotOpenPhonebook);
    // Without NetworkManager no name is valid, and a delete says why it failed.
    EXPECT_FALSE(manager->RenameEntry("Line", "Other"));
    EXPECT_THROW(manager->DeleteEntry("Line"), ERasError);
    // The next dial finds no phonebook: the job ends.
    ASSERT_TRUE(TickUntil([&] { return Job() == nullptr; }));

    // The bus comes back, with a NetworkManager on it: the backend finds it again.
    nm("revive");
    nm("add vpn Again");
    // The longer timeout leaves the backend time to reconnect to the revived bus by itself.
    ASSERT_TRUE(LoopUntil([&] { return EntryNames(true) == std::vector<std::string>{"Again"}; }, 20000));
    ASSERT_NE(manager->StartJob("Again", {}, nullptr), nullptr);
    ASSERT_TRUE(TickUntil([&] { return Job("Again")->Conn != 0 && !ras->ActivePathOf(Job("Again")->Conn).empty(); }));
}

TEST_F(NmEngineTest, RenameAndDeleteTakeEffectOnlyWhenNetworkManagerAgrees) {
    struct Refused {
        const char* name;
    };
    // These names are refused before any request is sent: empty, leading dot, a slash, and a name
    // already in use; the answer callback must never run.
    for (const Refused r : {Refused{""}, Refused{".hidden"}, Refused{"a/b"}, Refused{"Line"}}) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(manager->RenameEntry("Mobile", r.name, [](const std::string&) { ADD_FAILURE(); }));
    }
    EXPECT_EQ(nm("profiles"), "Line|Mobile");

    std::optional<std::string> said;
    const auto answer = [&](const std::string& error) { said = error; };
    // Refused, as Debian refuses changes to system-wide profiles: the entry stays
    // as it was and the caller is told why, so it keeps the entry's data too.
    nm("lock Mobile Insufficient privileges");
    // True only means the request went out; the entry keeps its old name until NetworkManager
    // answers.
    ASSERT_TRUE(manager->RenameEntry("Mobile", "Mobile 2", answer));
    EXPECT_FALSE(said) << "the answer is NetworkManager's, and comes later";
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"Line", "Mobile"})) << "not renamed before it agreed";
    ASSERT_TRUE(LoopUntil([&] { return said.has_value(); }));
    EXPECT_EQ(*said, "NetworkManager did not rename the connection: Insufficient privileges");
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"Line", "Mobile"}));
    said.reset();
    manager->DeleteEntry("Mobile", answer);
    ASSERT_TRUE(LoopUntil([&] { return said.has_value(); }));
    EXPECT_EQ(*said, "NetworkManager did not delete the connection: Insufficient privileges");
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"Line", "Mobile"}));
    EXPECT_EQ(nm("profiles"), "Line|Mobile");
    // The lock command without a reason lifts the lock.
    nm("lock Mobile");

    said.reset();
    ASSERT_TRUE(manager->RenameEntry("Mobile", "Mobile 2", answer));
    ASSERT_TRUE(LoopUntil([&] { return said.has_value(); }));
    // An empty answer means NetworkManager agreed.
    EXPECT_EQ(*said, "");
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"Line", "Mobile 2"}));
    EXPECT_EQ(nm("profiles"), "Line|Mobile 2");
    // Everything else of the profile stays as it was.
    const std::string settings = nm("settings Mobile 2");
    EXPECT_NE(settings.find("\"number\": \"*99#\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"type\": \"gsm\""), std::string::npos) << settings;

    said.reset();
    manager->DeleteEntry("Line", answer);
    ASSERT_TRUE(LoopUntil([&] { return said.has_value(); }));
    EXPECT_EQ(*said, "");
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"Mobile 2"}));
    EXPECT_EQ(nm("profiles"), "Mobile 2");
}

}  // namespace
