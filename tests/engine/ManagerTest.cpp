// SPDX-License-Identifier: GPL-3.0-or-later
// The connection manager: entries reported, jobs started and stopped, the
// phonebook's entry management and the host's tick.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "AsUser.h"
#include "EngineFixture.h"
#include "storage/DStorage.h"

using namespace dv;

// Fixture that adds one helper for reading the names the manager has reported through
// EngineFixture's notes.
class ManagerTest : public EngineFixture {
protected:
    // Returns the names of the EntryFound notes in the order they came, then clears every note,
    // including notes with other codes, so each call sees only what happened since the last one.
    std::vector<std::string> Found() {
        std::vector<std::string> names;
        for (const Note& n : notes)
            if (n.code == EntryFound) names.push_back(n.name);
        notes.clear();
        return names;
    }
};

TEST_F(ManagerTest, ReportsItselfFirstThenEveryEntryGrowingTheBuffer) {
    // The fixture's manager already reported itself; a fresh one shows the order.
    manager.reset();
    ras.AddEntry("Home");
    ras.AddEntry("Lab");
    // Clears the notes from the fixture's setup so that only the new manager's own reports are
    // checked.
    notes.clear();
    // With a null owner the manager becomes its own Owner and the global ConnectionManager(), and
    // it reports itself with EntryFound before any enumeration.
    manager = std::make_unique<TConnectionManager>(
        nullptr, "Connection Manager",
        [this](TElement* e, std::int32_t code, const std::string& text) { notes.push_back({code, text.empty() ? e->Name : text}); });
    EXPECT_EQ(manager->Owner, manager.get());
    EXPECT_EQ(ConnectionManager(), manager.get());
    EXPECT_EQ(Found(), std::vector<std::string>{"Connection Manager"});
    EXPECT_TRUE(manager->EnumEntries());
    // Office comes first because the fixture's phonebook already holds it; Home and Lab follow in
    // the order they were added.
    EXPECT_EQ(Found(), (std::vector<std::string>{"Office", "Home", "Lab"}));
    EXPECT_EQ(EntryCount, 3);
    // One record first, refused as too small, then the reported three.
    EXPECT_EQ(ras.enumEntriesBufferCounts, (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(ManagerTest, EnumerationResultsForSmallEmptyAndFailingPhonebooks) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::uint32_t failure;
        bool result;
        std::vector<std::uint32_t> buffers;
    };
    // Each case gives the phonebook contents, a scripted failure code, the expected result and the
    // buffer sizes asked for. An empty phonebook returns false without any failure, a failure
    // reports no names and asks only once, and a single entry fits the first one-record buffer, so
    // no retry follows.
    const Case cases[] = {
        {"one entry", {"Office"}, 0, true, {1}},
        {"empty", {}, 0, false, {1}},
        {"failing", {"Office", "Home"}, 87, false, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the phonebook left over from the previous case, including the fixture's Office.
        for (const std::string& e : ras.Entries()) ras.RemoveEntry(e);
        for (const std::string& e : c.entries) ras.AddEntry(e);
        ras.failEnumEntries = c.failure;
        ras.enumEntriesBufferCounts.clear();
        notes.clear();
        EXPECT_EQ(manager->EnumEntries(), c.result);
        EXPECT_EQ(Found(), c.failure ? std::vector<std::string>{} : c.entries);
        EXPECT_EQ(ras.enumEntriesBufferCounts, c.buffers);
    }
    // Turns the scripted failure off again so that later tests can enumerate.
    ras.failEnumEntries = 0;
}

TEST_F(ManagerTest, StartJobOfARunningEntryChangesNothing) {
    TJobSettings s;
    s.StopTimeOut = "60";
    TEvRAS* job = Start(s);
    ASSERT_NE(job, nullptr);
    // A job that has started has a notifier attached.
    EXPECT_EQ(job->OnNotify != nullptr, true);
    s.StopTimeOut = "120";
    // A second start for an entry whose job is running returns nullptr and keeps the first job's
    // settings.
    EXPECT_EQ(Start(s), nullptr);
    EXPECT_EQ(manager->Count, 1);
    // StopTimeOut is stored as a fraction of a day, so multiplying by kSecondsPerDay gives the 60
    // seconds from the first start back, not 120.
    EXPECT_DOUBLE_EQ(Job()->StopTimeOut * kSecondsPerDay, 60);
}

TEST_F(ManagerTest, StopThenStartInOneTickCreatesNothing) {
    TEvRAS* job = Start();
    // StopJob marks the job Done but leaves it in the list until the next tick, so a start in the
    // same tick is refused.
    EXPECT_EQ(manager->StopJob("Office"), job);
    EXPECT_TRUE(job->Done);
    EXPECT_EQ(Start(), nullptr);
    // Stopping an entry that has no job returns nullptr.
    EXPECT_EQ(manager->StopJob("Home"), nullptr);
    Tick();
    EXPECT_EQ(Job(), nullptr);
    EXPECT_TRUE(ras.dials.empty());  // a stopped job does not dial in its last step
    EXPECT_NE(Start(), nullptr);  // the next tick's start makes a new one
}

TEST_F(ManagerTest, RenameAndDeleteEndTheJobOnlyWhenTheyGoAhead) {
    Start();
    ras.rejectedNames = {"Bad"};
    // The validation step rejects the name, so the rename returns false before it calls
    // RasRenameEntry or ends the job.
    EXPECT_FALSE(manager->RenameEntry("Office", "Bad"));
    EXPECT_FALSE(Job()->Done);
    EXPECT_TRUE(ras.renames.empty());

    EXPECT_TRUE(manager->RenameEntry("Office", "Work"));
    EXPECT_TRUE(Job()->Done);
    EXPECT_EQ(ras.renames, (std::vector<std::pair<std::string, std::string>>{{"Office", "Work"}}));
    // The tick removes the job that the successful rename ended.
    Tick();
    EXPECT_EQ(Job(), nullptr);

    Start({}, "Work");
    manager->DeleteEntry("Work");
    EXPECT_TRUE(Job("Work")->Done);
    EXPECT_EQ(ras.deletes, std::vector<std::string>{"Work"});
    EXPECT_TRUE(ras.Entries().empty());
}

TEST_F(ManagerTest, RefusedRenameAndDeleteRaiseTheReasonAndChangeNothing) {
    TEvRAS* job = Start();
    // Scripts every rename and delete to fail with this code, which reaches the manager as an
    // ERasError whose text comes from RasGetErrorString.
    ras.refuseEntryChanges = 605;
    // The unary + turns each captureless lambda into a function pointer, so both items of the list
    // have the same type.
    for (auto call : {+[](TConnectionManager& m) { m.RenameEntry("Office", "Work"); },
                      +[](TConnectionManager& m) { m.DeleteEntry("Office"); }}) {
        try {
            call(*manager);
            ADD_FAILURE() << "no error raised";
        } catch (const ERasError& e) {
            EXPECT_EQ(std::string(e.what()), "Scripted error 605.");
        }
        EXPECT_FALSE(job->Done);
        EXPECT_EQ(ras.Entries(), std::vector<std::string>{"Office"});
    }
    // Each change was attempted once, because ScriptedRas logs the call before it refuses it.
    EXPECT_EQ(ras.renames.size(), 1u);
    EXPECT_EQ(ras.deletes.size(), 1u);
}

// Rename needs both RasValidateEntryName and RasRenameEntry, and delete needs RasDeleteEntry. Any
// one of them missing makes the call throw before the phonebook or the job changes.
TEST_F(ManagerTest, MissingEntryFunctionsRaiseAndChangeNothing) {
    Start();
    struct Case {
        const char* function;
        void (*call)(TConnectionManager&);
    };
    const Case cases[] = {
        {"RasValidateEntryName", [](TConnectionManager& m) { m.RenameEntry("Office", "Work"); }},
        {"RasRenameEntry", [](TConnectionManager& m) { m.RenameEntry("Office", "Work"); }},
        {"RasDeleteEntry", [](TConnectionManager& m) { m.DeleteEntry("Office"); }},
    };
    for (const Case& c : cases) {
        // Replaces the whole set each time, so only this case's function is missing.
        ras.missingFunctions = {c.function};
        try {
            c.call(*manager);
            ADD_FAILURE() << c.function;
        } catch (const ERasError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Function ") + c.function + " not found!");
        }
        EXPECT_FALSE(Job()->Done) << c.function;
    }
    EXPECT_TRUE(ras.renames.empty());
    EXPECT_TRUE(ras.deletes.empty());
}

TEST_F(ManagerTest, CreateEntryReportsTheEntriesAgain) {
    // The hook stands in for a user who creates an entry in the dialog; CreateEntry then
    // enumerates again, which reports the new entry.
    ras.onCreateEntry = [this] { ras.AddEntry("New"); };
    EXPECT_TRUE(manager->CreateEntry(nullptr));
    EXPECT_EQ(Found(), (std::vector<std::string>{"Office", "New"}));
    manager->EditEntry(nullptr, "Office");
    EXPECT_EQ(ras.calls.back(), "RasEditPhonebookEntry");
}

TEST_F(ManagerTest, NoBackendIsAnError) {
    // Without a backend, enumeration throws rather than returning false; the backend is put back
    // afterwards for the tests that follow.
    SetRasApi(nullptr);
    EXPECT_THROW(manager->EnumEntries(), ERasError);
    SetRasApi(&ras);
}

// The ticker steps the manager from the message loop. Each tick reads the injected clock, which
// moves forward one second on every read.
TEST_F(ManagerTest, TickerStepsFromTheLoopWithItsClock) {
    Start();
    int clockReads = 0;
    double at = 0;
    EngineTicker ticker(
        *manager,
        [&] {
            ++clockReads;
            at += 1;
            // Pairs the decoded wall-clock time with a running count of seconds, base *
            // kSecondsPerDay + at.
            return TClockReading{DecodeDateTime(base + at / kSecondsPerDay), base * kSecondsPerDay + at};
        },
        1);
    ticker.Start();
    MessageLoop& loop = MessageLoop::instance();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs until the job connects, with a ten-second guard. WaitNotifierIdle first lets the
    // notifier thread deliver its queued dial events before the loop processes them.
    while ((!Job() || Job()->State != kRasConnected) && std::chrono::steady_clock::now() < limit) {
        ras.WaitNotifierIdle();
        loop.waitAndProcess(20);
    }
    ASSERT_NE(Job(), nullptr);
    EXPECT_EQ(Job()->State, kRasConnected);
    EXPECT_TRUE(ticker.Active());
    ticker.Stop();
    // After Stop, a further turn of the loop must not read the clock.
    int reads = clockReads;
    loop.waitAndProcess(20);
    EXPECT_EQ(clockReads, reads);
    // ClockNow holds the last reading the ticker took.
    EXPECT_EQ(ClockNow, EncodeDateTime(DecodeDateTime(base + at / kSecondsPerDay)));
    // A manual tick keeps a stopped ticker stopped.
    ticker.Tick();
    EXPECT_FALSE(ticker.Active());
}

// The host writes the statistics at every online tick; here its data file
// lies in a folder the user may not write, so every write raises.
TEST_F(ManagerTest, FailingStatisticsWritesStopNeitherTheJobNorTheRingNorTheProgram) {
    // Returns early unless the test runs as a user that the folder's mode bits restrict.
    if (!dv::testing::RunsHereAsUser()) return;
    char dir[] = "/tmp/dv-engine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Gives write access back before removing the folder, so the cleanup also works when an ASSERT
    // ends the test early.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            chmod(dir.c_str(), 0700);
            std::filesystem::remove_all(dir);
        }
    } cleanup{dir};
    TDStorage storage(std::string(dir) + "/Dvnw.dat", true);
    // Makes the folder read-only only after the storage has been created, so that later writes,
    // which go through a Dvnw.$$$ file, fail.
    ASSERT_EQ(chmod(dir, 0500), 0);
    int writes = 0;
    // The host writes a statistic for the element at each StatsTick.
    host = [&](TElement* e, std::int32_t code) {
        if (code != StatsTick) return;
        ++writes;
        storage.WriteValue(e->Name, "NS", "0.5");
    };
    ras.AddEntry("Home");
    SetAt(0.5);  // ticks fall half-way between seconds: no rounding at the time-outs
    TJobSettings home;
    home.StartTimeOut = "30";
    Start(home, "Home");
    TJobSettings office;
    office.Stat = "1";
    office.StopTimeOut = "10";
    Start(office);  // the cursor: stepped first in every pass

    std::vector<std::string> errors;
    int homeDialledAt = -1;
    // Collects what each of the 40 ticks raises, so that one failing write cannot end the loop.
    for (int t = 1; t <= 40; ++t) {
        try {
            Tick();
        } catch (const EInOutError& e) {
            errors.push_back(e.what());
        }
        if (homeDialledAt < 0 && ras.Live("Home")) homeDialledAt = t;
    }
    EXPECT_GE(writes, 10);
    // At least ten writes failed, yet only one error came out, because a repeated cause is
    // reported once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Dvnw.$$$: Permission denied"), std::string::npos) << errors[0];
    // Office still hung up when its 10-second stop time-out ran out, even though its statistics
    // writes kept failing.
    EXPECT_EQ(Job("Office"), nullptr) << "not hung up at its longest online time";
    EXPECT_EQ(ras.Live("Office"), nullptr);
    // With its 30-second start time-out, Home dials in tick 31 despite the failing writes.
    EXPECT_EQ(homeDialledAt, 31);
    ASSERT_NE(Job("Home"), nullptr);
    EXPECT_EQ(Job("Home")->State, kRasConnected);
}

TEST_F(ManagerTest, FailingHandlerIsReportedOncePerCauseAndAgainWhenItComesBack) {
    bool failing = true;
    host = [&](TElement*, std::int32_t code) {
        // Statistics fail only while failing is set; the connected notice always throws.
        if (code == StatsTick && failing) throw std::runtime_error("disk full");
        if (code == EntryConnected) throw std::runtime_error("no player");
    };
    TJobSettings s;
    s.Stat = "1";
    Start(s);
    std::vector<std::string> errors;
    const auto tick = [&] {
        try {
            Tick();
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    };
    // Five ticks give two errors: the connected notice's error comes first, then the statistics
    // error, and each is reported only once.
    for (int i = 0; i < 5; ++i) tick();
    // Two causes in one pass: one box per tick, each cause once.
    EXPECT_EQ(errors, (std::vector<std::string>{"no player", "disk full"}));
    // One tick without the statistics failure clears that cause, so its return is reported again,
    // for three errors in all.
    failing = false;
    tick();
    failing = true;
    tick();
    EXPECT_EQ(errors.back(), "disk full");
    EXPECT_EQ(errors.size(), 3u);
    EXPECT_EQ(Job()->State, kRasConnected);
}

TEST_F(ManagerTest, StartRequestPostedInTheTickOfAJobsDestructionRunsAfterThePass) {
    // The connection lingers for a few status checks after the hang-up, so
    // the destruction waits on the loop.
    ras.hangUpPolls = 3;
    Start();
    Ticks(2);
    ASSERT_EQ(Job()->State, kRasConnected);
    std::string home = "Home";
    ras.AddEntry(home);
    std::vector<bool> officeLiveWhenHandled;
    // Records whether Office's connection still exists when the request is handled, then starts a
    // job for the request's row.
    SetStartRequestHandler([&](const TStartRequest& r) {
        officeLiveWhenHandled.push_back(ras.Live("Office") != nullptr);
        manager->StartJob(*static_cast<std::string*>(r.Row), {}, r.Row);
    });
    // Stepped before the job in the same pass: fires at once and posts.
    manager->Add(BuildSchedule(&home, "7", {"1" + std::string("\a\a0\a63")}));
    manager->StopJob("Office");
    seconds += 1;
    // Calls EngineTick directly, so no loop runs during the pass.
    EngineTick(*manager, DecodeDateTime(base + seconds / kSecondsPerDay));
    EXPECT_EQ(Job("Office"), nullptr);
    EXPECT_TRUE(officeLiveWhenHandled.empty()) << "the request ran inside the pass";
    EXPECT_EQ(Job("Home"), nullptr);
    // Delivering now runs the request after the pass, when Office's connection has already gone.
    MessageLoop::instance().processReady();
    EXPECT_EQ(officeLiveWhenHandled, std::vector<bool>{false});
    EXPECT_NE(Job("Home"), nullptr);
    // Removes the handler so later tests do not run it with this test's locals.
    SetStartRequestHandler(nullptr);
}
