// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Everything the scheduler drives is an element; a list of elements is a ring
// with a cursor that is itself an element, stepped once per host tick.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/NotifyCodes.h"

namespace dv {

class TElementList;

// StartThread creation flag: the worker waits until StopThread (or
// ResumeThread) lets it run.
inline constexpr std::uint32_t CreateSuspended = 4;
// ExitCode while the worker still runs.
inline constexpr std::uint32_t StillActive = 259;

class TElement {
public:
    TElement(void* data, TNotifyEvent onNotify, std::string name);
    // Joins a worker that is still running; a subclass whose ThreadExecute
    // uses its own members must call StopThread in its own destructor.
    virtual ~TElement();
    TElement(const TElement&) = delete;
    TElement& operator=(const TElement&) = delete;

    // The class name that Find matches ("TElement", "TElementList", "TEvRAS", ...).
    virtual const char* KindName() const { return "TElement"; }

    virtual bool Step();
    // Notifies ElementChanged when Changed is set; returns Changed.
    virtual bool Update();
    // The worker's body; runs on the worker thread.
    virtual void ThreadExecute();
    // Starts the worker at the lowest priority (nice 19); flags 0 runs at
    // once, CreateSuspended waits for ResumeThread/StopThread.
    virtual void StartThread(std::uint32_t creationFlags = 0);
    // Clears Repeat, lets a suspended worker go and waits for it to end while
    // the message loop keeps handling its work.
    virtual void StopThread();
    // True while the worker runs, true once more when it has ended (the
    // handle is then released), false with no worker.
    virtual bool ThreadActive();
    void ResumeThread();
    bool HasThread() const { return thread_.joinable(); }

    // Calls OnNotify. Inside a pass a handler that raises does not stop the
    // pass: its failure is kept and raised by the pass once it has gone round.
    void Notify(std::int32_t code, const std::string& text = std::string());

    std::uint32_t ThreadId = 0;
    std::uint32_t ExitCode = 0;
    // The worker runs ThreadExecute again while set; read by the worker.
    std::atomic<bool> Repeat{false};
    TElement* Prior = this;
    TElement* Next = this;
    TNotifyEvent OnNotify;
    void* Data = nullptr;
    std::string Name;
    TElementList* Owner = nullptr;
    bool Changed = false;
    bool Done = false;

protected:
    // For destructors, which cannot raise: the handler's failure is kept by a
    // pass that runs now and dropped otherwise.
    void NotifyFromDestructor(std::int32_t code);
    // handler(element, code, text) under the rule of Notify.
    static void CallHandler(const TNotifyEvent& handler, TElement* element, std::int32_t code,
                            const std::string& text = std::string());

private:
    void WorkerProc();

    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool released_ = true;
};

class TElementList : public TElement {
public:
    TElementList(void* data, TNotifyEvent onNotify, std::string name);
    // Removes (notifying ElementRemoved) and destroys every element.
    ~TElementList() override;

    const char* KindName() const override { return "TElementList"; }

    // One pass over the ring from the cursor; Done elements are removed and
    // destroyed; the cursor then moves on by one. False when empty.
    // An element's Step or a notification handler that raises does not end
    // the pass; the outermost pass hands what was raised to ReportPassFaults
    // afterwards. Posted loop work waits until the pass is over.
    bool Step() override;
    // Inserts after the cursor and makes the element the cursor; takes ownership.
    virtual TElement* Add(TElement* element);
    // Unlinks element (which must be in this list) and hands it back.
    virtual TElement* Remove(TElement* element);
    // Move the cursor back or forward; the new cursor, or null when empty.
    virtual TElement* MovePrior();
    virtual TElement* MoveNext();

    // Once round the ring from the cursor: the first element of that kind and
    // that name, both compared exactly.
    TElement* Find(const std::string& kindName, const std::string& name) const;

    TElement* Current = nullptr;
    std::int32_t Count = 0;

protected:
    // What the outermost pass kept, in order (empty for a pass without
    // failures); called after every outermost pass. Raises the first.
    virtual void ReportPassFaults(const std::vector<std::exception_ptr>& faults);
};

}  // namespace dv
