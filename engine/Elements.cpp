// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Elements.h"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/MessageLoop.h"

namespace dv {

namespace {

// What the outermost pass running now has kept; null outside a pass.
std::vector<std::exception_ptr>* passFaults = nullptr;

// Must run inside a catch block, since it stores std::current_exception() in the outermost pass's
// list. It returns false outside a pass, so the caller rethrows instead.
bool KeepPassFault() {
    if (!passFaults) return false;
    passFaults->push_back(std::current_exception());
    return true;
}

}  // namespace

// A null handler is skipped. A handler that raises has its failure kept when a pass is running;
// otherwise the failure goes on to the caller.
void TElement::CallHandler(const TNotifyEvent& handler, TElement* element, std::int32_t code,
                           const std::string& text) {
    if (!handler) return;
    try {
        handler(element, code, text);
    } catch (...) {
        if (!KeepPassFault()) throw;
    }
}

// CallHandler rethrows only outside a pass, and that failure is swallowed here.
void TElement::NotifyFromDestructor(std::int32_t code) {
    try {
        CallHandler(OnNotify, this, code);
    } catch (...) {
        // Nobody to tell: the host is tearing the engine down.
    }
}

TElement::TElement(void* data, TNotifyEvent onNotify, std::string name)
    : OnNotify(std::move(onNotify)), Data(data), Name(std::move(name)) {}

// Clearing Repeat and releasing a suspended worker lets its loop end after the current
// ThreadExecute, so the join cannot wait forever on the gate.
TElement::~TElement() {
    if (thread_.joinable()) {
        Repeat = false;
        ResumeThread();
        thread_.join();
    }
}

bool TElement::Step() { return true; }

bool TElement::Update() {
    if (Changed) CallHandler(OnNotify, this, ElementChanged);
    return Changed;
}

void TElement::ThreadExecute() {}

void TElement::Notify(std::int32_t code, const std::string& text) { CallHandler(OnNotify, this, code, text); }

// released_ is set under the mutex before the thread exists, so the worker sees the right gate at
// once. ThreadId is a 32-bit hash of the std::thread id, not an operating-system thread id.
void TElement::StartThread(std::uint32_t creationFlags) {
    if (thread_.joinable()) return;  // one worker at a time
    finished_ = false;
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        released_ = (creationFlags & CreateSuspended) == 0;
    }
    thread_ = std::thread([this] { WorkerProc(); });
    ThreadId = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(thread_.get_id()));
    ExitCode = StillActive;
}

void TElement::WorkerProc() {
    // Lowest priority for this thread only (on Linux a thread is its own
    // scheduling entity).
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    {
        std::unique_lock<std::mutex> lock(gateMutex_);
        gate_.wait(lock, [this] { return released_; });
    }
    // ThreadExecute runs at least once, even when Repeat is already clear. finished_ is set before
    // the empty post, so the StopThread it wakes sees it.
    do {
        ThreadExecute();
    } while (Repeat);
    finished_ = true;
    // Wakes a StopThread that waits on the loop.
    MessageLoop::instance().post([] {});
}

void TElement::ResumeThread() {
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        released_ = true;
    }
    gate_.notify_all();
}

// Joining once finished_ is set releases the handle. The next call therefore returns false: the
// first call after the end gives true with ExitCode 0, and the second gives false.
bool TElement::ThreadActive() {
    if (!thread_.joinable()) return false;
    if (finished_) {
        thread_.join();
        ExitCode = 0;
    } else {
        ExitCode = StillActive;
    }
    return true;
}

// The loop keeps handling ready work while it waits, so work the worker posts to the loop still
// runs. It blocks for at most 20 ms only when nothing was ready.
void TElement::StopThread() {
    Repeat = false;
    if (!thread_.joinable()) return;
    ResumeThread();
    MessageLoop& loop = MessageLoop::instance();
    while (ThreadActive()) {
        if (loop.processReady() || finished_) continue;
        loop.waitAndProcess(20);
    }
}

// ---------------------------------------------------------------------------

TElementList::TElementList(void* data, TNotifyEvent onNotify, std::string name)
    : TElement(data, std::move(onNotify), std::move(name)) {}

// Remove advances the cursor before unlinking, so Current becomes null when the last element goes.
// Each element is deleted even when its handler raised.
TElementList::~TElementList() {
    while (Current) {
        TElement* element = Current;
        try {
            Remove(element);
        } catch (...) {
            // Unlinked all the same; a destructor has nobody to tell.
        }
        delete element;
    }
}

// Example: with ring A(cursor)→B, adding C gives A→C→B, and MoveNext makes C the cursor. A handler
// that raises outside a pass leaves C linked and counted, but the cursor unmoved.
TElement* TElementList::Add(TElement* element) {
    if (!Current) {
        Current = element;
        element->Next = element;
        element->Prior = element;
    } else {
        element->Next = Current->Next;
        Current->Next->Prior = element;
        Current->Next = element;
        element->Prior = Current;
    }
    element->Owner = this;
    ++Count;
    CallHandler(OnNotify, element, ElementAdded);
    MoveNext();
    return element;
}

// The cursor moves off element before unlinking, so it never points at a removed element. The
// element becomes a ring of its own. Owner is cleared even when the handler raises.
TElement* TElementList::Remove(TElement* element) {
    if (!Current) return nullptr;
    if (element == Current) MoveNext();
    if (element->Next == element) {
        Current = nullptr;
    } else {
        element->Prior->Next = element->Next;
        element->Next->Prior = element->Prior;
    }
    element->Next = element;
    element->Prior = element;
    --Count;
    try {
        CallHandler(OnNotify, element, ElementRemoved);
    } catch (...) {
        element->Owner = nullptr;
        throw;
    }
    element->Owner = nullptr;
    return element;
}

TElement* TElementList::MovePrior() {
    if (!Current) return nullptr;
    Current = Current->Prior;
    return Current;
}

TElement* TElementList::MoveNext() {
    if (!Current) return nullptr;
    Current = Current->Next;
    return Current;
}

// node advances before the stepped element may be deleted, so the walk continues from its
// successor. passFaults is cleared before the hold is released and before ReportPassFaults, so
// what ReportPassFaults raises reaches the caller instead of being kept.
bool TElementList::Step() {
    if (!Current) return false;
    // The outermost pass keeps the failures of every pass nested in it and
    // holds back posted work (a start request, a dial report) until it is done.
    std::vector<std::exception_ptr> kept;
    const bool outermost = passFaults == nullptr;
    std::optional<MessageLoop::PostHold> hold;
    if (outermost) {
        passFaults = &kept;
        hold.emplace(MessageLoop::instance());
    }
    TElement* node = Current;
    do {
        try {
            node->Step();
        } catch (...) {
            KeepPassFault();
        }
        node = node->Next;
        TElement* stepped = node->Prior;
        if (stepped->Done) delete Remove(stepped);
    } while (Current && node != Current);
    MoveNext();
    if (outermost) {
        passFaults = nullptr;
        hold.reset();
        ReportPassFaults(kept);
    }
    return Current != nullptr;
}

// Only the first failure is raised; the rest are dropped.
void TElementList::ReportPassFaults(const std::vector<std::exception_ptr>& faults) {
    if (!faults.empty()) std::rethrow_exception(faults.front());
}

// Each element is checked by name first and then by its virtual KindName. The search gives null
// after one full round.
TElement* TElementList::Find(const std::string& kindName, const std::string& name) const {
    if (!Current) return nullptr;
    TElement* node = Current;
    do {
        if (node->Name == name && kindName == node->KindName()) return node;
        node = node->Next;
    } while (node != Current);
    return nullptr;
}

}  // namespace dv
