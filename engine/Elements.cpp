#include "engine/Elements.h"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "platform/MessageLoop.h"

namespace dv {

TElement::TElement(void* data, TNotifyEvent onNotify, std::string name)
    : OnNotify(std::move(onNotify)), Data(data), Name(std::move(name)) {}

TElement::~TElement() {
    if (thread_.joinable()) {
        Repeat = false;
        ResumeThread();
        thread_.join();
    }
}

bool TElement::Step() { return true; }

bool TElement::Update() {
    if (Changed && OnNotify) OnNotify(this, ElementChanged, std::string());
    return Changed;
}

void TElement::ThreadExecute() {}

void TElement::Notify(std::int32_t code, const std::string& text) {
    if (OnNotify) OnNotify(this, code, text);
}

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

TElementList::~TElementList() {
    while (Current) delete Remove(Current);
}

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
    if (OnNotify) OnNotify(element, ElementAdded, std::string());
    MoveNext();
    return element;
}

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
    if (OnNotify) OnNotify(element, ElementRemoved, std::string());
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

bool TElementList::Step() {
    if (!Current) return false;
    TElement* node = Current;
    do {
        node->Step();
        node = node->Next;
        TElement* stepped = node->Prior;
        if (stepped->Done) delete Remove(stepped);
    } while (Current && node != Current);
    MoveNext();
    return Current != nullptr;
}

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
