// SPDX-License-Identifier: GPL-3.0-or-later
// Connection jobs through the scripted backend: construction, the dialing
// states and their transitions, notifications, hang-up and ping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "EngineFixture.h"
#include "platform/Convert.h"

using namespace dv;

namespace {
using Outcome = ScriptedRas::Outcome;
// A dial that fails with error 678; the attempt-limit test uses it for every attempt.
const ScriptedRas::DialScript kFail678{Outcome::Fail, 678, true, 0};
}  // namespace

// Every test starts from the fixture's manager with the entry Office and its saved credentials, on
// a clock at zero seconds.
class JobTest : public EngineFixture {};

TEST_F(JobTest, EntryWithoutKeysDialsAtOnceWithTheSavedCredentials) {
    TEvRAS* job = Start();
    ASSERT_NE(job, nullptr);
    // No settings leave every limit at zero and switch ping and statistics off.
    EXPECT_EQ(job->StartTimeOut, 0);
    EXPECT_EQ(job->StopTimeOut, 0);
    EXPECT_EQ(job->MaxAttempts, 0);
    EXPECT_EQ(job->Pinger, nullptr);
    EXPECT_FALSE(job->StatsEnabled);
    // A new job starts Changed, disconnected, and stamped with the current clock.
    EXPECT_TRUE(job->Changed);
    EXPECT_EQ(job->State, kRasDisconnected);
    EXPECT_EQ(job->LastChange, ClockNow);
    EXPECT_EQ(job->ErrorText(), "No error.");
    Tick();
    ASSERT_EQ(ras.dials.size(), 1u);
    EXPECT_STREQ(ras.dials[0].entryName, "Office");
    EXPECT_STREQ(ras.dials[0].userName, "saved-user");
    EXPECT_STREQ(ras.dials[0].password, "saved-pw");
    EXPECT_STREQ(ras.dials[0].phoneNumber, "");
    // The saved credentials are read from the backend before anything else is called.
    EXPECT_EQ(ras.calls.front(), "RasGetEntryDialParams");
}

TEST_F(JobTest, SettingsTextsAreConvertedAndCut) {
    TJobSettings s;
    s.StartTimeOut = "90";
    s.StopTimeOut = "3600";
    s.AttemptLimit = "3";
    s.Ping = "yes";
    s.Stat = "1";
    s.UserName = std::string(300, 'u');
    s.Password = "given";
    s.Phones = {"111", std::string(200, '9')};
    TEvRAS* job = Start(s);
    ASSERT_NE(job, nullptr);
    // Time-outs are given in seconds and kept as fractions of a day: 90 s is 90/86400.
    EXPECT_DOUBLE_EQ(job->StartTimeOut, 90 / 86400.0);
    EXPECT_DOUBLE_EQ(job->StopTimeOut, 3600 / 86400.0);
    EXPECT_EQ(job->MaxAttempts, 3);
    // Only "1" switches ping or statistics on, so "yes" leaves the pinger off.
    EXPECT_EQ(job->Pinger, nullptr);  // only "1" is on
    EXPECT_TRUE(job->StatsEnabled);
    // The 300-character user name is cut to 256 characters, and the 200-digit number later to 128.
    EXPECT_EQ(std::strlen(job->DialParams.userName), 256u);
    EXPECT_STREQ(job->DialParams.password, "given");
    EXPECT_STREQ(job->DialParams.phoneNumber, "111");
    // Loading the first number leaves the index on the next one; NextPhone moves to the second.
    EXPECT_EQ(job->PhoneIndex, 1);
    job->NextPhone();
    EXPECT_EQ(std::strlen(job->DialParams.phoneNumber), 128u);
}

TEST_F(JobTest, BadNumbersFailTheConstructionAndAddNothing) {
    struct Case {
        const char* field;
        std::string TJobSettings::*member;
    };
    const Case cases[] = {{"LT", &TJobSettings::StartTimeOut},
                          {"AT", &TJobSettings::StopTimeOut},
                          {"LA", &TJobSettings::AttemptLimit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        TJobSettings s;
        // Setting the member through a pointer lets one loop try each numeric field in turn.
        s.*c.member = "abc";
        try {
            Start(s);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            // The message quotes the text with a 0 in front of it.
            EXPECT_STREQ(e.what(), "'0abc' is not a valid integer value");
        }
        // A job whose settings throw is never added, and no report is sent.
        EXPECT_EQ(manager->Count, 0);
    }
    EXPECT_EQ(Codes(), std::vector<std::int32_t>{});
}

TEST_F(JobTest, PhoneListLinesMarkedOffAreNotPassed) {
    const std::vector<std::string> lines = {"111\a\aoffice", "222\a-\aold", "333", "444\a\a", "\a\a"};
    // Fields are separated by \a; a second field of "-" marks a line off, while a line with an
    // empty number is still passed.
    EXPECT_EQ(EnabledPhones(lines), (std::vector<std::string>{"111", "333", "444", ""}));
    // Empty fields between two separators are kept.
    EXPECT_EQ(SplitListLine("a\a\ab"), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(JobTest, StartTimeOutDelaysTheFirstDial) {
    TJobSettings s;
    s.StartTimeOut = "30";
    Start(s);
    // At 29.5 s the 30-second wait has not run out; the next tick, at 30.5 s, dials.
    Tick(29.5);
    EXPECT_TRUE(ras.dials.empty());
    EXPECT_EQ(Job()->Conn, 0u);
    Tick(1);
    EXPECT_EQ(ras.dials.size(), 1u);
}

TEST_F(JobTest, FullCycleStatesAndNotificationsInOrder) {
    TJobSettings s;
    s.Stat = "1";
    ras.ScriptDials("Office", {{Outcome::Connect, 0, true, 1}});  // one "connecting" status first
    TEvRAS* job = Start(s);
    // Start reports only the add; the first dial waits for a tick.
    EXPECT_EQ(Codes(), std::vector<std::int32_t>{ElementAdded});

    Tick();  // Waiting -> Dialing
    EXPECT_NE(job->Conn, 0u);
    EXPECT_EQ(job->Attempts, 1);
    EXPECT_EQ(Codes(true), std::vector<std::int32_t>{DialStateChanged});  // no Update in a dialing step

    Tick();  // still connecting
    EXPECT_EQ(job->State, kRasDisconnected);
    EXPECT_EQ(Codes(true), std::vector<std::int32_t>{ElementChanged});

    Tick();  // Dialing -> OnLine
    EXPECT_EQ(job->State, kRasConnected);
    EXPECT_EQ(job->ConnectTime, ClockNow);
    EXPECT_EQ(job->LocalIP, "10.0.0.2");
    EXPECT_EQ(job->ServerIP, "10.0.0.1");
    // Coming online loads the statistics, reports the connection, takes the first statistics tick
    // and then refreshes the row, in that order.
    EXPECT_EQ(Codes(true), (std::vector<std::int32_t>{StatsLoad, EntryConnected, StatsTick, ElementChanged}));

    Tick(5);
    EXPECT_NEAR(job->OnlineTime * kSecondsPerDay, 5, 1e-3);
    EXPECT_EQ(Codes(true), std::vector<std::int32_t>{StatsTick});

    // The backend ends the connection as if the far end had gone.
    ras.Drop("Office");
    Tick();  // OnLine -> Waiting
    EXPECT_EQ(job->Conn, 0u);
    EXPECT_EQ(job->Breaks, 1);
    // The drop is counted as a break, the handle is released and the job goes back to waiting.
    EXPECT_EQ(Codes(true), (std::vector<std::int32_t>{EntryDisconnected, DialStateChanged, ElementChanged}));

    Tick();  // redial
    EXPECT_EQ(Codes(true), std::vector<std::int32_t>{DialStateChanged});
    // Two more ticks: one dialing step, one to come online.
    Ticks(2);
    EXPECT_EQ(job->State, kRasConnected);
    Codes();
    manager->StopJob("Office");
    Tick();  // Ended: removed and destroyed, which hangs up
    EXPECT_EQ(Job(), nullptr);
    EXPECT_EQ(Codes(), (std::vector<std::int32_t>{ElementRemoved, EntryDisconnected}));
    // The failed status query of the drop hung up too.
    EXPECT_EQ(ras.hangUps.size(), 2u);
    EXPECT_EQ(ras.LiveCount(), 0u);
}

TEST_F(JobTest, DropCountsABreakClearsAddressesAndRedialsTheNextNumberAfterTheTimeOut) {
    TJobSettings s;
    s.StartTimeOut = "30";
    s.Phones = {"A", "B"};
    TEvRAS* job = Start(s);
    // Number A is dialed at 30.5 s and the next tick comes online at 31.5 s.
    Tick(30.5);
    Tick();
    ASSERT_EQ(job->State, kRasConnected);
    ras.Drop("Office");
    Tick();  // drop seen at 32.5 s
    EXPECT_EQ(job->Breaks, 1);
    EXPECT_EQ(job->LocalIP, "");
    EXPECT_EQ(job->ServerIP, "");
    EXPECT_EQ(job->ConnectTime, 0);
    EXPECT_EQ(job->State, kRasDisconnected);
    EXPECT_EQ(job->LastChange, ClockNow);
    // At 62 s only 29.5 s have passed since the drop, so the start wait, which also spaces
    // redials, has not run out; at 63 s it has, and B is dialed.
    Tick(29.5);
    EXPECT_EQ(ras.dials.size(), 1u);
    Tick(1);
    ASSERT_EQ(ras.dials.size(), 2u);
    EXPECT_STREQ(ras.dials[0].phoneNumber, "A");
    EXPECT_STREQ(ras.dials[1].phoneNumber, "B");
    EXPECT_EQ(job->Attempts, 2);
}

TEST_F(JobTest, FailedDialsRotateNumbersAndTheLimitEndsTheJobWithoutDialling) {
    ras.ScriptDials("Office", {kFail678});
    TJobSettings s;
    s.AttemptLimit = "3";
    s.Phones = {"A", "B"};
    Start(s);
    // Each failed attempt: dial, status error -> hang-up, handle gone -> reset.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        Tick();
        ASSERT_EQ(ras.dials.size(), static_cast<std::size_t>(attempt));
        EXPECT_EQ(Job()->LastError, 678);
        EXPECT_EQ(Job()->ErrorText(), "Scripted error 678.");
        Tick();
        EXPECT_EQ(ras.hangUps.size(), static_cast<std::size_t>(attempt));
        Tick();
        EXPECT_EQ(Job()->Conn, 0u);
    }
    // The two numbers alternate: A, B, then A again.
    EXPECT_STREQ(ras.dials[0].phoneNumber, "A");
    EXPECT_STREQ(ras.dials[1].phoneNumber, "B");
    EXPECT_STREQ(ras.dials[2].phoneNumber, "A");
    Codes();
    // Attempts has reached the limit of 3, so this step ends the job without a fourth dial and
    // reports only the removal, as nothing was connected.
    Tick();  // the fourth attempt's step: Ended
    EXPECT_EQ(Job(), nullptr);
    EXPECT_EQ(ras.dials.size(), 3u);
    EXPECT_EQ(Codes(), std::vector<std::int32_t>{ElementRemoved});
}

TEST_F(JobTest, DialWithoutHandleStaysWaitingAndRetriesAtTheNextStep) {
    // The first dial is refused and gives no handle; the second connects.
    ras.ScriptDials("Office", {{Outcome::Refuse, 633, true, 0}, {Outcome::Connect, 0, true, 0}});
    TJobSettings s;
    s.StartTimeOut = "60";
    Start(s);
    Tick(60.5);
    EXPECT_EQ(Job()->Conn, 0u);
    // A refused dial still counts as an attempt.
    EXPECT_EQ(Job()->Attempts, 1);
    EXPECT_EQ(Codes(), (std::vector<std::int32_t>{ElementAdded}));  // no DialStateChanged without a handle
    Tick();  // LastChange did not move: no new wait
    // The refused dial left LastChange alone, so the next tick dials again at once instead of
    // waiting another 60 seconds.
    EXPECT_EQ(Job()->Attempts, 2);
    EXPECT_NE(Job()->Conn, 0u);
}

TEST_F(JobTest, OpenConnectionIsTakenOverWithoutDialling) {
    // A connection already open for the entry in the backend, not made by this job.
    HRasConn elsewhere = ras.OpenElsewhere("Office");
    Start();
    Tick();
    EXPECT_TRUE(ras.dials.empty());
    EXPECT_EQ(Job()->Conn, elsewhere);
    // Taking over the open connection counts as an attempt and is reported like a dial.
    EXPECT_EQ(Job()->Attempts, 1);
    EXPECT_EQ(Codes(), (std::vector<std::int32_t>{ElementAdded, DialStateChanged}));
    Tick();
    EXPECT_EQ(Job()->State, kRasConnected);
    EXPECT_EQ(Codes(), std::vector<std::int32_t>{EntryConnected});
}

TEST_F(JobTest, LongestOnlineTimeEndsTheJob) {
    TJobSettings s;
    s.StopTimeOut = "3600";
    Start(s);
    Tick();
    Tick();  // connected at 2 s
    ASSERT_EQ(Job()->State, kRasConnected);
    Codes();
    // Ticks a minute apart: a longer gap would be a suspended machine.
    for (int i = 0; i < 59; ++i) Tick(60);
    // Connected at 2 s; 59 minute ticks reach 3542 s and this tick 3601.5 s, 3599.5 s online and
    // still under 3600; the next tick, at 3602.5 s, passes it.
    Tick(59.5);
    EXPECT_NE(Job(), nullptr);
    Tick(1);
    EXPECT_EQ(Job(), nullptr);
    // Ending the job hangs up once and leaves no live connection in the backend.
    EXPECT_EQ(ras.hangUps.size(), 1u);
    EXPECT_EQ(ras.LiveCount(), 0u);
    EXPECT_EQ(Codes(), (std::vector<std::int32_t>{ElementRemoved, EntryDisconnected}));
}

TEST_F(JobTest, ErrorAboveSixHundredHangsUpOnceThenResets) {
    struct Case {
        const char* what;
        bool online;     // error raised while the connection is up
        bool viaNotifier;
        bool inStatus;
        int lastError;   // the status records it only while online
        int breaks;
    };
    const Case cases[] = {
        {"notifier while dialing", false, true, false, 691, 0},
        {"status while dialing", false, false, true, 0, 0},
        {"both while dialing", false, true, true, 691, 0},
        {"notifier while online", true, true, false, 691, 1},
        {"status while online", true, false, true, 691, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case tears the fixture down and sets it up again, so every case starts with a new
        // manager and job.
        TearDown();
        ras.hangUps.clear();
        ras.hangUpPolls = 2;  // the handle lingers for two status checks after the hang-up
        ras.ScriptDials("Office", {{Outcome::NeverAnswer, 0, true, 0}});
        if (c.online) ras.ScriptDials("Office", {{Outcome::Connect, 0, true, 0}});
        SetUp();
        Start();
        Tick();
        if (c.online) {
            Tick();
            ASSERT_EQ(Job()->State, kRasConnected);
        }
        ras.RaiseError("Office", 691, c.viaNotifier, c.inStatus);
        Deliver();
        // Three ticks: the hang-up, then two status checks while the handle lingers.
        Ticks(3);  // hang-up, then the handle lingers
        EXPECT_EQ(ras.hangUps.size(), 1u);
        // The handle is kept until the backend stops reporting it.
        EXPECT_NE(Job()->Conn, 0u);
        Tick();
        EXPECT_EQ(Job()->Conn, 0u);
        EXPECT_FALSE(Job()->HangingUp);
        // A break is counted only when the error came while the connection was up.
        EXPECT_EQ(Job()->Breaks, c.breaks);
        EXPECT_EQ(Job()->LastError, c.lastError);  // kept until a connection comes up
        ras.ScriptDials("Office", {{Outcome::Connect, 0, true, 0}});
        Ticks(2);
        EXPECT_EQ(Job()->State, kRasConnected);
        EXPECT_EQ(Job()->LastError, 0);
        // The new connection clears LastError and needs no further hang-up.
        EXPECT_EQ(ras.hangUps.size(), 1u);
    }
}

TEST_F(JobTest, OtherStatusFailureHangsUpButKeepsTheHandle) {
    ras.hangUpPolls = 1;
    Start();
    Ticks(2);
    ASSERT_EQ(Job()->State, kRasConnected);
    // Error 5 is not above 600, yet the failed status query still hangs up; the handle stays until
    // the one lingering poll has passed.
    ras.failNextStatus = 5;
    Tick();
    EXPECT_EQ(ras.hangUps.size(), 1u);
    EXPECT_NE(Job()->Conn, 0u);
    Ticks(2);
    EXPECT_EQ(Job()->Conn, 0u);
    // The connection was up, so losing it counts as a break.
    EXPECT_EQ(Job()->Breaks, 1);
}

TEST_F(JobTest, MissingEntryOrFailedEnumerationEndsTheJobAtItsDial) {
    struct Case {
        const char* what;
        void (*apply)(ScriptedRas&);
    };
    const Case cases[] = {
        {"entry deleted", [](ScriptedRas& r) { r.RemoveEntry("Office"); }},
        {"entry renamed", [](ScriptedRas& r) { r.RasRenameEntry("Office", "Home"); }},
        {"entries unreadable", [](ScriptedRas& r) { r.failEnumEntries = 87; }},
        {"connections unreadable", [](ScriptedRas& r) { r.failEnumConnections = 87; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        // Both failures are reset and the rename of an earlier case undone before the manager is
        // rebuilt.
        ras.failEnumEntries = ras.failEnumConnections = 0;
        ras.RemoveEntry("Home");
        SetUp();
        Start();
        c.apply(ras);
        ras.dials.clear();
        // The entry is checked at the dial: the job ends on this tick and nothing is dialed.
        Tick();
        EXPECT_EQ(Job(), nullptr);
        EXPECT_TRUE(ras.dials.empty());
    }
}

TEST_F(JobTest, EntryFoundIgnoringCaseAndAGrownPhonebookDoesNotEndTheJob) {
    // The manager counts one entry before the phonebook grows to three.
    manager->EnumEntries();  // EntryCount 1
    ras.AddEntry("Home");
    ras.AddEntry("Lab");
    // The lower-case name still matches the entry Office.
    Start({}, "office");
    Tick();
    ASSERT_NE(Job("office"), nullptr);
    ASSERT_EQ(ras.dials.size(), 1u);
}

TEST_F(JobTest, DestructionHangsUpAndWaitsForTheHandleToGo) {
    ras.hangUpPolls = 3;
    Start();
    Ticks(2);
    ASSERT_EQ(Job()->State, kRasConnected);
    Codes();
    // Destroying the manager hangs up the job and waits through the three lingering polls, so no
    // connection is left live.
    manager.reset();
    EXPECT_EQ(ras.hangUps.size(), 1u);
    EXPECT_EQ(ras.LiveCount(), 0u);
    // The job is removed and then reported disconnected.
    EXPECT_EQ(Codes(), (std::vector<std::int32_t>{ElementRemoved, EntryDisconnected}));
    // Once the manager is gone, ConnectionManager() returns null.
    EXPECT_EQ(ConnectionManager(), nullptr);
}

TEST_F(JobTest, DestructionGivesUpOnAHangUpThatNeverCompletes) {
    ras.hangUpNeverCompletes = true;
    int saved = TEvRAS::HangUpWaitMs;
    // HangUpWaitMs is a static shared by every job, so it is restored right after the manager
    // goes, before any check can end the test.
    TEvRAS::HangUpWaitMs = 100;
    Start();
    Ticks(2);
    manager.reset();
    TEvRAS::HangUpWaitMs = saved;
    EXPECT_EQ(ras.hangUps.size(), 1u);
    // The wait gave up after 100 ms and left the connection live in the backend.
    EXPECT_EQ(ras.LiveCount(), 1u);
}

TEST_F(JobTest, LateDialReportsForGoneJobsOrManagersAreDropped) {
    ras.ScriptDials("Office", {{Outcome::NeverAnswer, 0, true, 0}});
    Start();
    Tick();
    HRasConn handle = Job()->Conn;
    // A report for a handle no job holds changes nothing.
    TEvRAS::DialNotifier(handle + 1000, kRasDialEvent, 1, 678, 0);
    Deliver();
    EXPECT_EQ(Job()->LastError, 0);
    // A report queued behind the manager's back and delivered after it is
    // gone reaches nobody, not even the entry's next job under a new manager.
    ras.RaiseError("Office", 678, true, false);
    // The report is queued but not processed when the manager goes.
    ras.WaitNotifierIdle();
    manager.reset();
    EXPECT_EQ(ConnectionManager(), nullptr);
    // A new manager with no notify event; the old report must not reach the job it starts.
    manager = std::make_unique<TConnectionManager>(nullptr, "Connection Manager", nullptr);
    ras.ScriptDials("Office", {{Outcome::NeverAnswer, 0, true, 0}});
    Start();
    Tick();
    ASSERT_NE(Job()->Conn, 0u);
    Deliver();
    EXPECT_EQ(Job()->LastError, 0);
    EXPECT_FALSE(Job()->DialErrorReported);
    const std::size_t hangUps = ras.hangUps.size();
    Tick();
    // No hang-up on this tick and the handle stays, so the stale 678 was not applied.
    EXPECT_EQ(ras.hangUps.size(), hangUps);
    EXPECT_NE(Job()->Conn, 0u);
}

TEST_F(JobTest, ErrorTextComesFromTheBackend) {
    TEvRAS* job = Start();
    const std::pair<std::int32_t, std::string> cases[] = {
        {0, "No error."}, {691, "Scripted error 691."}, {5, "No error."}};
    for (const auto& [error, text] : cases) {
        job->LastError = error;
        EXPECT_EQ(job->ErrorText(), text);
    }
}

TEST_F(JobTest, PingJobEchoesTheServerEndWhileOnline) {
    // Another loopback address than the pinger's first one, so the switch shows.
    ras.serverIp = "127.0.0.2";
    TJobSettings s;
    s.Ping = "1";
    TEvRAS* job = nullptr;
    try {
        // Making a pinger opens an ICMP socket, which can throw where such sockets are not
        // allowed.
        job = Start(s);
    } catch (const TICMPException& e) {
        GTEST_SKIP() << "no ICMP socket here: " << e.what();
    }
    ASSERT_NE(job->Pinger, nullptr);
    EXPECT_EQ(job->Pinger->Address(), "127.0.0.1");
    EXPECT_EQ(job->Pinger->PacketSize, 32);
    EXPECT_EQ(job->Pinger->TimeOut, 1000);
    EXPECT_EQ(job->Pinger->TTL, 128);
    std::atomic<int> replies{0};
    job->Pinger->OnEchoReply = [&replies](TICMP*, int n) { replies += n; };
    Ticks(2);
    ASSERT_EQ(job->State, kRasConnected);
    EXPECT_EQ(job->Pinger->Address(), "127.0.0.2");
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (replies < 2 && std::chrono::steady_clock::now() < limit) {
        Tick();
        // Replies come through the loop, so it is run a little between ticks.
        MessageLoop::instance().waitAndProcess(20);
    }
    EXPECT_GE(replies, 2);
    manager.reset();  // stops a ping that may still run
}

TEST_F(JobTest, DialReportsFromTheNotifierThreadReachTheirJobsWhileTheEngineRuns) {
    // Failures reported only by the notifier, racing with the ticks.
    const int jobs = 20;
    for (int i = 0; i < jobs; ++i) {
        std::string name = "Line " + std::to_string(i);
        ras.AddEntry(name);
        ras.ScriptDials(name, {{Outcome::Fail, 678, false, 0}});
        Start({}, name);
    }
    MessageLoop& loop = MessageLoop::instance();
    for (int i = 0; i < 60; ++i) {
        seconds += 1;
        EngineTick(*manager, DecodeDateTime(base + seconds / kSecondsPerDay));
        // Processing without waiting for the notifier lets reports land at any point between
        // ticks.
        loop.processReady();
    }
    Deliver();
    std::size_t dials = ras.dials.size();
    EXPECT_GE(dials, static_cast<std::size_t>(jobs));
    // Every dial whose report arrived was hung up once, and only those.
    std::size_t pending = 0;
    for (int i = 0; i < jobs; ++i) {
        TEvRAS* job = Job("Line " + std::to_string(i));
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->LastError, 678);
        // A job holding a handle with no hang-up in progress still has its report on the way.
        if (job->Conn && !job->HangingUp) ++pending;
    }
    std::set<HRasConn> hungUp(ras.hangUps.begin(), ras.hangUps.end());
    // No handle is hung up twice.
    EXPECT_EQ(hungUp.size(), ras.hangUps.size());
    // Every dial is either hung up or still waiting for its report.
    EXPECT_EQ(ras.hangUps.size() + pending, dials);
}
