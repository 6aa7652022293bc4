// The connection manager: entries reported, jobs started and stopped, the
// phonebook's entry management and the host's tick.

#include <gtest/gtest.h>

#include "EngineFixture.h"

using namespace dv;

class ManagerTest : public EngineFixture {
protected:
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
    notes.clear();
    manager = std::make_unique<TConnectionManager>(
        nullptr, "Connection Manager",
        [this](TElement* e, std::int32_t code, const std::string& text) { notes.push_back({code, text.empty() ? e->Name : text}); });
    EXPECT_EQ(manager->Owner, manager.get());
    EXPECT_EQ(ConnectionManager(), manager.get());
    EXPECT_EQ(Found(), std::vector<std::string>{"Connection Manager"});
    EXPECT_TRUE(manager->EnumEntries());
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
    const Case cases[] = {
        {"one entry", {"Office"}, 0, true, {1}},
        {"empty", {}, 0, false, {1}},
        {"failing", {"Office", "Home"}, 87, false, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& e : ras.Entries()) ras.RemoveEntry(e);
        for (const std::string& e : c.entries) ras.AddEntry(e);
        ras.failEnumEntries = c.failure;
        ras.enumEntriesBufferCounts.clear();
        notes.clear();
        EXPECT_EQ(manager->EnumEntries(), c.result);
        EXPECT_EQ(Found(), c.failure ? std::vector<std::string>{} : c.entries);
        EXPECT_EQ(ras.enumEntriesBufferCounts, c.buffers);
    }
    ras.failEnumEntries = 0;
}

TEST_F(ManagerTest, StartJobOfARunningEntryChangesNothing) {
    TJobSettings s;
    s.StopTimeOut = "60";
    TEvRAS* job = Start(s);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->OnNotify != nullptr, true);
    s.StopTimeOut = "120";
    EXPECT_EQ(Start(s), nullptr);
    EXPECT_EQ(manager->Count, 1);
    EXPECT_DOUBLE_EQ(Job()->StopTimeOut * kSecondsPerDay, 60);
}

TEST_F(ManagerTest, StopThenStartInOneTickCreatesNothing) {
    TEvRAS* job = Start();
    EXPECT_EQ(manager->StopJob("Office"), job);
    EXPECT_TRUE(job->Done);
    EXPECT_EQ(Start(), nullptr);
    EXPECT_EQ(manager->StopJob("Home"), nullptr);
    Tick();
    EXPECT_EQ(Job(), nullptr);
    EXPECT_TRUE(ras.dials.empty());  // a stopped job does not dial in its last step
    EXPECT_NE(Start(), nullptr);  // the next tick's start makes a new one
}

TEST_F(ManagerTest, RenameAndDeleteEndTheJobOnlyWhenTheyGoAhead) {
    Start();
    ras.rejectedNames = {"Bad"};
    EXPECT_FALSE(manager->RenameEntry("Office", "Bad"));
    EXPECT_FALSE(Job()->Done);
    EXPECT_TRUE(ras.renames.empty());

    EXPECT_TRUE(manager->RenameEntry("Office", "Work"));
    EXPECT_TRUE(Job()->Done);
    EXPECT_EQ(ras.renames, (std::vector<std::pair<std::string, std::string>>{{"Office", "Work"}}));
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
    ras.refuseEntryChanges = 605;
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
    EXPECT_EQ(ras.renames.size(), 1u);
    EXPECT_EQ(ras.deletes.size(), 1u);
}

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
    ras.onCreateEntry = [this] { ras.AddEntry("New"); };
    EXPECT_TRUE(manager->CreateEntry(nullptr));
    EXPECT_EQ(Found(), (std::vector<std::string>{"Office", "New"}));
    manager->EditEntry(nullptr, "Office");
    EXPECT_EQ(ras.calls.back(), "RasEditPhonebookEntry");
}

TEST_F(ManagerTest, NoBackendIsAnError) {
    SetRasApi(nullptr);
    EXPECT_THROW(manager->EnumEntries(), ERasError);
    SetRasApi(&ras);
}

TEST_F(ManagerTest, TickerStepsFromTheLoopWithItsClock) {
    Start();
    int clockReads = 0;
    double at = 0;
    EngineTicker ticker(
        *manager,
        [&] {
            ++clockReads;
            at += 1;
            return DecodeDateTime(base + at / kSecondsPerDay);
        },
        1);
    ticker.Start();
    MessageLoop& loop = MessageLoop::instance();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!Job() || Job()->State != kRasConnected) && std::chrono::steady_clock::now() < limit) {
        ras.WaitNotifierIdle();
        loop.waitAndProcess(20);
    }
    ASSERT_NE(Job(), nullptr);
    EXPECT_EQ(Job()->State, kRasConnected);
    EXPECT_TRUE(ticker.Active());
    ticker.Stop();
    int reads = clockReads;
    loop.waitAndProcess(20);
    EXPECT_EQ(clockReads, reads);
    EXPECT_EQ(ClockNow, EncodeDateTime(DecodeDateTime(base + at / kSecondsPerDay)));
    // A manual tick keeps a stopped ticker stopped.
    ticker.Tick();
    EXPECT_FALSE(ticker.Active());
}
