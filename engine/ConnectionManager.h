// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TConnectionManager: the root of the scheduler tree and the host's entry
// point into the engine. It holds the running jobs (one per entry at most) and
// one schedule list per entry, reports the phonebook's entries, starts and
// stops jobs and wraps the phonebook's entry management.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "engine/Elements.h"
#include "engine/EvRas.h"

namespace dv {

// Entries found by the last enumeration; sizes every enumeration buffer.
extern std::int32_t EntryCount;

class TConnectionManager : public TElementList {
public:
    // Becomes the manager the dial notifier's reports look for; notifies
    // EntryFound with its own name when onNotify is set.
    TConnectionManager(void* listView, std::string name, TNotifyEvent onNotify);
    // Clears the manager reference, then destroys every job (each hangs up)
    // and schedule.
    ~TConnectionManager() override;

    const char* KindName() const override { return "TConnectionManager"; }

    // EntryFound for every phonebook entry; true if any was reported.
    bool EnumEntries();
    // Adds a job unless the entry has one; returns the new job or null.
    TEvRAS* StartJob(const std::string& entryName, const TJobSettings& settings, void* row);
    // Marks the entry's job Done (destroyed at the next pass); returns it or null.
    TEvRAS* StopJob(const std::string& entryName);
    // The entry's job, or null.
    TEvRAS* FindJob(const std::string& entryName) const;
    bool CreateEntry(void* ownerWindow);
    void EditEntry(void* ownerWindow, const std::string& entryName);
    // False (and nothing changed) when the backend rejects the new name.
    // A rename or delete the backend refuses raises ERasError with its reason
    // and leaves the entry and its job as they were.
    bool RenameEntry(const std::string& oldName, const std::string& newName);
    void DeleteEntry(const std::string& entryName);
    // The same where the phonebook may answer later: done gets "" once it took
    // the change, else the refusal's text; only then may the caller move the
    // entry's own data. RenameEntry's false (name rejected) calls no done.
    using EntryChangeDone = std::function<void(const std::string& error)>;
    bool RenameEntry(const std::string& oldName, const std::string& newName, EntryChangeDone done);
    void DeleteEntry(const std::string& entryName, EntryChangeDone done);

protected:
    // Raises the first failure (by its message) that the passes before did
    // not raise: a cause that recurs every tick reaches the host once, and
    // again only after a pass without it.
    void ReportPassFaults(const std::vector<std::exception_ptr>& faults) override;

private:
    std::set<std::string> reported_;
};

// The manager alive now, or null; main thread only.
TConnectionManager* ConnectionManager();

}  // namespace dv
