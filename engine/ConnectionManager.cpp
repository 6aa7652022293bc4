// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ConnectionManager.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/Ras.h"

namespace dv {

// Starts at 0; EnumEntries sets it before its first round.
std::int32_t EntryCount = 0;

namespace {
TConnectionManager* theManager = nullptr;
}

TConnectionManager* ConnectionManager() { return theManager; }

TConnectionManager::TConnectionManager(void* listView, std::string name, TNotifyEvent onNotify)
    : TElementList(listView, std::move(onNotify), std::move(name)) {
    // The manager is the root of its own tree, and the last one constructed is the one
    // ConnectionManager() returns.
    Owner = this;
    theManager = this;
    if (OnNotify) OnNotify(this, EntryFound, Name);
}

TConnectionManager::~TConnectionManager() {
    // Dial reports that arrive while the jobs hang up find no manager.
    if (theManager == this) theManager = nullptr;
    while (Current) delete Remove(Current);
}

namespace {
std::string MessageOf(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Every non-standard exception shares this text, so all of them count as one cause.
        return "Unknown error";
    }
}
}  // namespace

// Example: with reported_ {A} and faults A, B, C, A is kept, B is raised and kept, and C is
// dropped; the next pass with the same faults raises C, and a pass without A forgets it, so A is
// raised again if it returns.
void TConnectionManager::ReportPassFaults(const std::vector<std::exception_ptr>& faults) {
    std::set<std::string> seen;
    std::exception_ptr raise;
    for (const std::exception_ptr& fault : faults) {
        const std::string message = MessageOf(fault);
        if (reported_.count(message)) {
            seen.insert(message);
        } else if (!raise) {
            seen.insert(message);
            raise = fault;
        }
    }
    // Causes not seen in this pass are forgotten; other new ones come up at a later pass.
    reported_ = std::move(seen);
    if (raise) std::rethrow_exception(raise);
}

bool TConnectionManager::EnumEntries() {
    bool found = false;
    // The first round asks room for one entry and learns the real count from the answer.
    EntryCount = 1;
    // Each round sizes the buffer from the count the last one reported.
    for (int round = 0; round < 8; ++round) {
        // At least one slot, so the buffer is never empty, even when the last count was 0.
        std::int32_t used = EntryCount < 1 ? 1 : EntryCount;
        std::vector<RasEntryName> entries(static_cast<std::size_t>(used));
        std::uint32_t bytes = static_cast<std::uint32_t>(entries.size() * sizeof(RasEntryName));
        std::uint32_t count = static_cast<std::uint32_t>(used);
        // count goes in as the room given and comes back as the count the backend reports; that
        // count sizes the next round.
        std::uint32_t rc = RasApi().RasEnumEntries(entries.data(), bytes, count);
        EntryCount = static_cast<std::int32_t>(count);
        if (rc == kRasSuccess) {
            // Bounded by the buffer as well, so a reported count larger than the buffer reads no
            // further than the buffer.
            for (std::uint32_t i = 0; i < count && i < entries.size(); ++i) {
                found = true;
                if (OnNotify) OnNotify(this, EntryFound, entries[i].entryName);
            }
        }
        // The loop stops once the buffer was large enough, or after eight rounds when the count
        // keeps growing.
        if (EntryCount <= used) break;
    }
    return found;
}

TEvRAS* TConnectionManager::FindJob(const std::string& entryName) const {
    return static_cast<TEvRAS*>(Find("TEvRAS", entryName));
}

TEvRAS* TConnectionManager::StartJob(const std::string& entryName, const TJobSettings& settings, void* row) {
    // One job per entry: a second start returns null and adds nothing.
    if (FindJob(entryName)) return nullptr;
    auto job = std::make_unique<TEvRAS>(entryName, settings, row, OnNotify);
    // The unique_ptr frees the job if Add throws; ownership passes to the list only afterwards.
    Add(job.get());
    return job.release();
}

TEvRAS* TConnectionManager::StopJob(const std::string& entryName) {
    TEvRAS* job = FindJob(entryName);
    // The job stays in the list and is still returned after this call.
    if (job) job->Done = true;
    return job;
}

bool TConnectionManager::CreateEntry(void* ownerWindow) {
    RasApi().RasCreatePhonebookEntry(ownerWindow);
    RasYield();
    // The new entry is reported by a fresh enumeration; true means some entry exists, not that one
    // was created.
    return EnumEntries();
}

void TConnectionManager::EditEntry(void* ownerWindow, const std::string& entryName) {
    RasApi().RasEditPhonebookEntry(ownerWindow, entryName);
    RasYield();
}

namespace {
// The backend's own words for a refused entry change.
std::string EntryChangeError(TRasApi& api, std::uint32_t rc) {
    std::string text;
    if (api.RasGetErrorString(rc, text) != kRasSuccess || text.empty())
        text = "Remote access error " + std::to_string(rc) + ".";
    return text;
}
}  // namespace

bool TConnectionManager::RenameEntry(const std::string& oldName, const std::string& newName) {
    // A rejected name returns before anything is sent, so no entry or job changes.
    if (RasLoader("RasValidateEntryName").RasValidateEntryName(newName) != kRasSuccess) return false;
    TRasApi& api = RasLoader("RasRenameEntry");
    const std::uint32_t rc = api.RasRenameEntry(oldName, newName);
    RasYield();
    if (rc != kRasSuccess) throw ERasError(EntryChangeError(api, rc));
    // The job is marked Done only after the backend took the new name.
    if (TEvRAS* job = FindJob(oldName)) job->Done = true;
    return true;
}

bool TConnectionManager::RenameEntry(const std::string& oldName, const std::string& newName, EntryChangeDone done) {
    if (RasLoader("RasValidateEntryName").RasValidateEntryName(newName) != kRasSuccess) return false;
    TRasApi& api = RasLoader("RasRenameEntry");
    // oldName is copied into the callback because the callback can run after the caller's string
    // is gone.
    api.RasRenameEntryThen(oldName, newName, [&api, oldName, done = std::move(done)](std::uint32_t rc) {
        if (rc != kRasSuccess) return done(EntryChangeError(api, rc));
        // The manager may have gone while the phonebook answered.
        if (TConnectionManager* m = ConnectionManager())
            if (TEvRAS* job = m->FindJob(oldName)) job->Done = true;
        done("");
    });
    RasYield();
    // True means the name was accepted and the request was sent; the outcome arrives through done.
    return true;
}

void TConnectionManager::DeleteEntry(const std::string& entryName, EntryChangeDone done) {
    TRasApi& api = RasLoader("RasDeleteEntry");
    api.RasDeleteEntryThen(entryName, [&api, entryName, done = std::move(done)](std::uint32_t rc) {
        if (rc != kRasSuccess) return done(EntryChangeError(api, rc));
        if (TConnectionManager* m = ConnectionManager())
            if (TEvRAS* job = m->FindJob(entryName)) job->Done = true;
        done("");
    });
    RasYield();
}

void TConnectionManager::DeleteEntry(const std::string& entryName) {
    TRasApi& api = RasLoader("RasDeleteEntry");
    const std::uint32_t rc = api.RasDeleteEntry(entryName);
    RasYield();
    if (rc != kRasSuccess) throw ERasError(EntryChangeError(api, rc));
    // As with the rename, the job ends only once the backend has deleted the entry.
    if (TEvRAS* job = FindJob(entryName)) job->Done = true;
}

}  // namespace dv
