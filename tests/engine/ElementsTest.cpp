// SPDX-License-Identifier: GPL-3.0-or-later
// The element ring: links, passes, Done handling, Find and the worker thread.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/Elements.h"
#include "platform/MessageLoop.h"

using namespace dv;

namespace {

// What the probes and the recorder see, in order: steps taken, destructions, and notifications
// written as the code, a colon and the element's name.
struct Log {
    std::vector<std::string> steps;
    std::vector<std::string> destroyed;
    std::vector<std::string> notes;  // "code:name"
};

// Records its steps and its destruction; marks itself Done when told to.
class Probe : public TElement {
public:
    // Owner and notify event are both null here; a probe added to a list is still reported through
    // the list's own event, as the tests below show.
    Probe(Log& log, const std::string& name) : TElement(nullptr, nullptr, name), log_(log) {}
    // Logging the name here lets a test see which elements a list destroyed and in what order.
    ~Probe() override { log_.destroyed.push_back(Name); }
    bool Step() override {
        log_.steps.push_back(Name);
        // Done is raised only after the step is logged, so the element's last step still appears
        // in the log before the list destroys it.
        if (doneOnStep) Done = true;
        return true;
    }
    bool doneOnStep = false;

private:
    Log& log_;
};

// Overriding KindName makes Find treat this element as kind "TOther", so a search for "TElement"
// with its name finds nothing.
class OtherKind : public TElement {
public:
    using TElement::TElement;
    const char* KindName() const override { return "TOther"; }
};

// The lambda holds the log by reference, so the log has to outlive every element and list that
// carries this event; the text argument is dropped.
TNotifyEvent Recorder(Log& log) {
    return [&log](TElement* e, std::int32_t code, const std::string&) {
        log.notes.push_back(std::to_string(code) + ":" + e->Name);
    };
}

// A list of probes named by letters, added in order; the cursor ends on the last.
std::vector<Probe*> Fill(TElementList& list, Log& log, const std::string& names) {
    std::vector<Probe*> probes;
    // The cast back holds only because every element was made as a Probe just before; Add makes
    // each new element current, so the cursor ends on the last letter.
    for (char c : names) probes.push_back(static_cast<Probe*>(list.Add(new Probe(log, std::string(1, c)))));
    return probes;
}

// Walks Next from start and checks each back link; the 20-character cap ends the walk on a ring
// that never returns to start, so a broken link fails the test instead of hanging it.
std::string RingFrom(TElement* start) {
    std::string s;
    TElement* e = start;
    do {
        s += e->Name;
        EXPECT_EQ(e->Next->Prior, e);
        e = e->Next;
    } while (e != start && s.size() < 20);
    return s;
}

}  // namespace

TEST(ElementList, AddLinksAfterCursorAndMakesTheElementCurrent) {
    Log log;
    TElementList list(nullptr, Recorder(log), "list");
    auto* a = list.Add(new Probe(log, "A"));
    EXPECT_EQ(a->Next, a);
    EXPECT_EQ(a->Prior, a);
    EXPECT_EQ(list.Current, a);
    EXPECT_EQ(a->Owner, &list);
    list.Add(new Probe(log, "B"));
    list.Add(new Probe(log, "C"));
    EXPECT_EQ(list.Current->Name, "C");
    EXPECT_EQ(RingFrom(a), "ABC");
    EXPECT_EQ(list.Count, 3);
    // From C, two steps back go to B and then to A.
    list.MovePrior();
    list.MovePrior();  // cursor A: the next one goes between A and B
    list.Add(new Probe(log, "D"));
    EXPECT_EQ(list.Current->Name, "D");
    EXPECT_EQ(RingFrom(a), "ADBC");
    // Each Add is reported with code 0, in the order of adding, whatever its place in the ring.
    EXPECT_EQ(log.notes, (std::vector<std::string>{"0:A", "0:B", "0:C", "0:D"}));
}

TEST(ElementList, RemoveUnlinksHandsBackAndMovesACursorOnFirst) {
    Log log;
    TElementList list(nullptr, Recorder(log), "list");
    auto p = Fill(list, log, "ABC");  // cursor C
    // Remove unlinks without destroying: the element comes back with no owner and the caller owns
    // it from here, hence the delete below.
    TElement* c = list.Remove(p[2]);
    EXPECT_EQ(c, p[2]);
    EXPECT_EQ(c->Owner, nullptr);
    EXPECT_EQ(list.Current, p[0]);  // C's successor
    EXPECT_EQ(RingFrom(p[0]), "AB");
    EXPECT_TRUE(log.destroyed.empty());
    delete c;
    list.Remove(p[0]);
    list.Remove(p[1]);
    EXPECT_EQ(list.Current, nullptr);
    EXPECT_EQ(list.Count, 0);
    // The ring is empty, so Remove finds nothing to unlink and the cursor moves go nowhere.
    EXPECT_EQ(list.Remove(p[0]), nullptr);  // empty ring
    EXPECT_EQ(list.MoveNext(), nullptr);
    EXPECT_EQ(list.MovePrior(), nullptr);
    delete p[0];
    delete p[1];
    // Removal is reported with code 1; B was removed last.
    EXPECT_EQ(log.notes.back(), "1:B");
}

TEST(ElementList, EachPassStepsEveryElementOnceAndRotatesTheStart) {
    Log log;
    TElementList list(nullptr, nullptr, "list");
    // An empty list has nothing to step and reports false.
    EXPECT_FALSE(list.Step());
    Fill(list, log, "ABC");  // cursor C
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(list.Step());
    // Each pass starts at the cursor and the next pass starts one further on: C,A,B, then A,B,C,
    // then B,C,A, nine steps in all.
    EXPECT_EQ(log.steps, (std::vector<std::string>{"C", "A", "B", "A", "B", "C", "B", "C", "A"}));
}

TEST(ElementList, DoneElementsAreDestroyedAndADoneCursorEndsThePass) {
    struct Case {
        const char* doneName;
        std::vector<std::string> steppedInPass;
        std::string cursorAfter;
        std::string ringAfter;
    };
    // Ring A (cursor), B, C.
    const Case cases[] = {
        {"A", {"A"}, "C", "BC"},            // cursor removed: B and C wait for the next pass
        {"B", {"A", "B", "C"}, "C", "AC"},  // any other: the pass goes on
        {"C", {"A", "B", "C"}, "B", "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doneName);
        Log log;
        // Both logs are declared before the list, so they outlive the list's destructor, which
        // destroys the two remaining probes and reports each removal.
        Log notes;
        TElementList list(nullptr, Recorder(notes), "list");
        auto p = Fill(list, log, "ABC");
        // Fill leaves the cursor on C, and one step on wraps it to A, the start of the pass.
        list.MoveNext();  // cursor A
        for (Probe* probe : p)
            if (probe->Name == c.doneName) probe->doneOnStep = true;
        EXPECT_TRUE(list.Step());
        EXPECT_EQ(log.steps, c.steppedInPass);
        EXPECT_EQ(log.destroyed, std::vector<std::string>{c.doneName});
        EXPECT_EQ(notes.notes.back(), std::string("1:") + c.doneName);
        EXPECT_EQ(list.Current->Name, c.cursorAfter);
        EXPECT_EQ(list.Count, 2);
        // Find fetches a start by the first letter of the expected ring, since the cursor is not
        // always that letter: with A removed the cursor is C but the ring reads BC.
        EXPECT_EQ(RingFrom(list.Find("TElement", c.ringAfter.substr(0, 1))), c.ringAfter);
    }
}

TEST(ElementList, LastDoneElementEmptiesTheRing) {
    Log log;
    TElementList list(nullptr, nullptr, "list");
    // The only element marks itself Done, so the pass leaves the ring empty and Step reports
    // false.
    Fill(list, log, "A")[0]->doneOnStep = true;
    EXPECT_FALSE(list.Step());
    EXPECT_EQ(list.Current, nullptr);
    EXPECT_EQ(log.destroyed, std::vector<std::string>{"A"});
}

TEST(ElementList, DestroyingAListRemovesAndDestroysEveryElement) {
    Log log;
    {
        TElementList list(nullptr, Recorder(log), "list");
        Fill(list, log, "ABC");
        // Clearing drops the three add notes so only the destructor's reports remain.
        log.notes.clear();
    }
    // Teardown starts at the cursor C and goes round: C, A, B, each reported with code 1.
    EXPECT_EQ(log.destroyed, (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_EQ(log.notes, (std::vector<std::string>{"1:C", "1:A", "1:B"}));
}

TEST(ElementList, FindMatchesKindAndNameExactly) {
    TElementList list(nullptr, nullptr, "list");
    list.Add(new TElement(nullptr, nullptr, "Office"));
    list.Add(new OtherKind(nullptr, nullptr, "Home"));
    // A list is itself an element and can sit in another list.
    list.Add(new TElementList(nullptr, nullptr, "7"));
    struct Case {
        const char* kind;
        const char* name;
        bool found;
    };
    // Kind and name both match exactly and case-sensitively; an OtherKind is not found under the
    // base kind, and an empty name finds nothing.
    const Case cases[] = {
        {"TElement", "Office", true},  {"TElement", "office", false}, {"TOther", "Home", true},
        {"TElement", "Home", false},   {"TElementList", "7", true},   {"TElementList", "Office", false},
        {"telementlist", "7", false},  {"TElement", "", false},
    };
    for (const Case& c : cases) {
        TElement* e = list.Find(c.kind, c.name);
        EXPECT_EQ(e != nullptr, c.found) << c.kind << " " << c.name;
        if (e) {
            EXPECT_EQ(e->Name, c.name);
        }
    }
    TElementList empty(nullptr, nullptr, "empty");
    EXPECT_EQ(empty.Find("TElement", "x"), nullptr);
}

TEST(Element, UpdateNotifiesOnlyWhenChanged) {
    Log log;
    TElement e(nullptr, Recorder(log), "E");
    // Without Changed, Update returns false and reports nothing.
    EXPECT_FALSE(e.Update());
    e.Changed = true;
    EXPECT_TRUE(e.Update());
    // A changed element is reported with code 2.
    EXPECT_EQ(log.notes, std::vector<std::string>{"2:E"});
    TElement silent(nullptr, nullptr, "S");
    silent.Changed = true;
    // With no notify event Update still returns true.
    EXPECT_TRUE(silent.Update());
}

namespace {

// Runs ThreadExecute on the element's own thread and records what it saw there; the fields the
// thread writes are atomics because the test thread reads them meanwhile.
class Worker : public TElement {
public:
    Worker() : TElement(nullptr, nullptr, "worker") {}
    // Stopping in the destructor keeps the thread from touching the fields below after they are
    // gone.
    ~Worker() override { StopThread(); }
    void ThreadExecute() override {
        // getpriority with a thread id gives that thread's nice value on Linux, so the test sees
        // the worker thread's priority, not the process's.
        priority = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        ++runs;
        if (postAndWait) {
            // Only a StopThread that keeps the loop going lets this finish.
            MessageLoop::instance().post([this] { posted = true; });
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!posted && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (hold && std::chrono::steady_clock::now() < holdLimit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<int> runs{0};
    std::atomic<int> priority{-100};
    std::atomic<bool> posted{false};
    std::atomic<bool> hold{false};
    // Set before StartThread and only read by the thread afterwards, so it needs no atomic.
    bool postAndWait = false;
    std::chrono::steady_clock::time_point holdLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
};

}  // namespace

TEST(ElementThread, NoThreadMeansInactiveAndStopReturnsAtOnce) {
    Worker w;
    EXPECT_FALSE(w.ThreadActive());
    // With no thread StopThread has nothing to wait for.
    w.StopThread();
    EXPECT_FALSE(w.HasThread());
}

TEST(ElementThread, RunsOnceAtLowestPriorityAndReportsItsEndOnce) {
    Worker w;
    // Holding the worker keeps it running long enough for the test to see it active with ExitCode
    // still StillActive.
    w.hold = true;
    w.StartThread(0);
    EXPECT_TRUE(w.ThreadActive());
    EXPECT_EQ(w.ExitCode, StillActive);
    w.hold = false;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.runs == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // After the end: true once more (the handle is released), then false.
    bool active = true;
    int trues = 0;
    while (active && std::chrono::steady_clock::now() < limit) {
        active = w.ThreadActive();
        if (active && w.ExitCode == 0) ++trues;
        if (active) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one call sees the thread active with ExitCode 0, the one that releases the handle;
    // the next reports inactive.
    EXPECT_EQ(trues, 1);
    EXPECT_FALSE(w.ThreadActive());
    EXPECT_EQ(w.runs, 1);
    // 19 is the lowest priority a thread can have.
    EXPECT_EQ(w.priority, 19);
}

TEST(ElementThread, StopThreadKeepsTheLoopWorkingWhileItWaits) {
    Worker w;
    w.postAndWait = true;
    w.StartThread(0);
    // If StopThread blocked without processing the loop, the posted task would never run and the
    // worker would spin its full ten seconds, leaving posted false.
    w.StopThread();
    EXPECT_TRUE(w.posted);
    EXPECT_EQ(w.runs, 1);
    EXPECT_FALSE(w.ThreadActive());
}

TEST(ElementThread, SuspendedWorkerRunsWhenStoppedAndRepeatRunsUntilStopped) {
    Worker suspended;
    suspended.StartThread(CreateSuspended);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A suspended thread does nothing until told.
    EXPECT_EQ(suspended.runs, 0);
    // StopThread lets the suspended thread run its one ThreadExecute before the stop completes.
    suspended.StopThread();
    EXPECT_EQ(suspended.runs, 1);

    Worker repeating;
    repeating.Repeat = true;
    repeating.StartThread(0);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (repeating.runs < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Stopping clears Repeat, and once StopThread returns the count no longer moves.
    repeating.StopThread();
    EXPECT_GE(repeating.runs, 3);
    EXPECT_FALSE(repeating.Repeat);
    int after = repeating.runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(repeating.runs, after);
}
