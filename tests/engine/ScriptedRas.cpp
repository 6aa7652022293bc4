// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptedRas.h"

#include <algorithm>
#include <strings.h>

namespace dv {

// The notifier thread starts at construction and runs NotifierLoop until the destructor stops it.
ScriptedRas::ScriptedRas() : thread_([this] { NotifierLoop(); }) {}

// Sets the stop flag under the lock and wakes the loop, which still runs every queued notification
// before it returns, so join waits for them all.
ScriptedRas::~ScriptedRas() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Runs queued notifier calls one at a time, in the order they were queued. The lock is released
// during each call so that Notify and the code under test can take it meanwhile.
void ScriptedRas::NotifierLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping with nothing left
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // busy_ covers a call that has been popped but is still running, so WaitNotifierIdle does
        // not return while the queue is empty but work is in progress.
        busy_ = true;
        lock.unlock();
        fn();
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

// Blocks until the queue is empty and no call is running, so a test sees the effects of every
// notification queued so far.
void ScriptedRas::WaitNotifierIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// Notifications for a handle with no notifier, or with an empty one, are dropped, as for
// connections made by OpenElsewhere. The notifier is copied into the queued call.
void ScriptedRas::Notify(HRasConn handle, std::uint32_t state, std::uint32_t error) {
    auto it = notifiers_.find(handle);
    if (it == notifiers_.end() || !it->second) return;
    RasDialNotifier notifier = it->second;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back([notifier, handle, state, error] { notifier(handle, kRasDialEvent, state, error, 0); });
    }
    wake_.notify_all();
}

// A name added twice appears twice in the entries, while its saved credentials are overwritten.
void ScriptedRas::AddEntry(const std::string& name, const std::string& savedUser, const std::string& savedPassword) {
    entries_.push_back(name);
    saved_[name] = Saved{savedUser, savedPassword};
}

// Removes every copy of the name.
void ScriptedRas::RemoveEntry(const std::string& name) {
    entries_.erase(std::remove(entries_.begin(), entries_.end(), name), entries_.end());
    saved_.erase(name);
}

// Replaces any script already queued for the entry.
void ScriptedRas::ScriptDials(const std::string& entry, std::vector<DialScript> scripts) {
    scripts_[entry] = std::deque<DialScript>(scripts.begin(), scripts.end());
}

// Returns the first connection for the entry in handle order, whether it is hanging up or was
// opened elsewhere.
std::map<HRasConn, ScriptedRas::Connection>::iterator ScriptedRas::FindLive(const std::string& entry) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (it->second.entry == entry) return it;
    return connections_.end();
}

ScriptedRas::Connection* ScriptedRas::Live(const std::string& entry) {
    auto it = FindLive(entry);
    return it == connections_.end() ? nullptr : &it->second;
}

// Opens a connection as if another program had dialled it. It is connected at once and has no
// notifier.
HRasConn ScriptedRas::OpenElsewhere(const std::string& entry) {
    Connection c;
    c.handle = nextHandle_++;
    c.entry = entry;
    c.connected = true;
    c.elsewhere = true;
    connections_[c.handle] = c;
    return c.handle;
}

void ScriptedRas::Drop(const std::string& entry) {
    auto it = FindLive(entry);
    if (it != connections_.end()) connections_.erase(it);
}

// inStatus makes later status polls report the error; viaNotifier also sends an event carrying the
// connection's current state.
void ScriptedRas::RaiseError(const std::string& entry, std::uint32_t error, bool viaNotifier, bool inStatus) {
    auto it = FindLive(entry);
    if (it == connections_.end()) return;
    if (inStatus) it->second.error = error;
    if (viaNotifier) Notify(it->first, it->second.connected ? kRasConnected : kConnectingState, error);
}

// Follows the sizing protocol: the first record's size must equal sizeof(Record). If byteCount is
// too small, the call stores the bytes and count needed and fails, so the caller can retry. For
// example, three entries against a one-record buffer fail, and the retry asks for three, as in
// ManagerTest's {1, 3}.
template <typename Record>
static std::uint32_t Fill(const std::vector<Record>& all, Record* out, std::uint32_t& byteCount,
                          std::uint32_t& count) {
    if (!out || out[0].size != sizeof(Record)) return kRasInvalidSize;
    std::uint32_t needed = static_cast<std::uint32_t>(all.size() * sizeof(Record));
    if (byteCount < needed) {
        byteCount = needed;
        count = static_cast<std::uint32_t>(all.size());
        return kRasBufferTooSmall;
    }
    std::copy(all.begin(), all.end(), out);
    byteCount = needed;
    count = static_cast<std::uint32_t>(all.size());
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount, std::uint32_t& entryCount) {
    calls.push_back("RasEnumEntries");
    ++enumEntriesCalls;
    // Logs the buffer's capacity in records so tests can check the retries.
    enumEntriesBufferCounts.push_back(byteCount / sizeof(RasEntryName));
    // A scripted failure returns before any count is written.
    if (failEnumEntries) return failEnumEntries;
    std::vector<RasEntryName> all(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) RasCopy(all[i].entryName, entries_[i]);
    return Fill(all, entries, byteCount, entryCount);
}

std::uint32_t ScriptedRas::RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                              std::uint32_t& connectionCount) {
    calls.push_back("RasEnumConnections");
    if (failEnumConnections) return failEnumConnections;
    std::vector<RasConnection> all;
    for (auto& [handle, c] : connections_) {
        RasConnection r;
        r.handle = handle;
        RasCopy(r.entryName, c.entry);
        all.push_back(r);
    }
    return Fill(all, connections, byteCount, connectionCount);
}

// Uses the entry's next script. The last one stays queued and repeats, and an entry with no script
// uses a default DialScript.
std::uint32_t ScriptedRas::RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) {
    calls.push_back("RasDial");
    dials.push_back(params);
    DialScript s;
    auto& queue = scripts_[params.entryName];
    if (!queue.empty()) {
        s = queue.front();
        if (queue.size() > 1) queue.pop_front();
    }
    if (s.outcome == Outcome::Refuse) {
        conn = 0;
        // A refusal with no scripted error uses 633.
        return s.error ? s.error : 633;
    }
    Connection c;
    c.handle = nextHandle_++;
    c.entry = params.entryName;
    c.params = params;
    // -1 means the connection never becomes connected by polling.
    c.pollsLeft = s.outcome == Outcome::Connect ? s.connectAfter : -1;
    conn = c.handle;
    connections_[c.handle] = c;
    notifiers_[c.handle] = std::move(notifier);
    // Every dial that is not refused first sends a connecting event; a Fail script then sends a
    // second event that carries its error.
    Notify(c.handle, kConnectingState, 0);
    if (s.outcome == Outcome::Fail) {
        if (s.errorInStatus) connections_[c.handle].error = s.error;
        Notify(c.handle, kConnectingState, s.error);
    }
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasGetConnectStatus(HRasConn conn, RasConnStatus& status) {
    calls.push_back("RasGetConnectStatus");
    if (status.size != sizeof(RasConnStatus)) return kRasInvalidSize;
    auto it = connections_.find(conn);
    if (it == connections_.end()) return kRasInvalidHandle;
    Connection& c = it->second;
    // A hanging-up connection survives hangUpPollsLeft polls: with 3, the fourth poll erases it
    // and reports an invalid handle. hangUpNeverCompletes keeps it forever.
    if (c.hangingUp && !hangUpNeverCompletes) {
        if (c.hangUpPollsLeft-- <= 0) {
            connections_.erase(it);
            return kRasInvalidHandle;
        }
    }
    // A one-shot failure, checked only after the hang-up countdown.
    if (failNextStatus) {
        std::uint32_t rc = failNextStatus;
        failNextStatus = 0;
        return rc;
    }
    // With connectAfter 2, the first poll makes it 1, the second makes it 0, and the third reports
    // connected.
    if (!c.connected && !c.hangingUp && c.pollsLeft >= 0) {
        if (c.pollsLeft == 0) c.connected = true;
        else --c.pollsLeft;
    }
    status.state = c.connected ? kRasConnected : kConnectingState;
    status.error = c.error;
    RasCopy(status.deviceType, "modem");
    RasCopy(status.deviceName, "scripted");
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasHangUp(HRasConn conn) {
    calls.push_back("RasHangUp");
    hangUps.push_back(conn);
    // The hook runs, and the hang-up is logged, even for an unknown handle.
    if (onHangUp) onHangUp();
    auto it = connections_.find(conn);
    if (it == connections_.end()) return kRasInvalidHandle;
    // A repeated hang-up does not restart the countdown.
    if (!it->second.hangingUp) {
        it->second.hangingUp = true;
        it->second.hangUpPollsLeft = hangUpPolls;
    }
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                                std::uint32_t& size) {
    calls.push_back("RasGetProjectionInfo");
    if (projection != kRasProjectionPppIp || size != sizeof(RasPppIp) || info.size != sizeof(RasPppIp))
        return kRasInvalidSize;
    auto it = connections_.find(conn);
    if (it == connections_.end()) return kRasInvalidHandle;
    // 731 is returned until the connection is connected.
    if (!it->second.connected) return 731;  // protocol not configured yet
    RasCopy(info.ipAddress, clientIp);
    RasCopy(info.serverIpAddress, serverIp);
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasGetErrorString(std::uint32_t error, std::string& text) {
    calls.push_back("RasGetErrorString");
    // Errors at or below kRasBase get 87 and leave the text unchanged.
    if (error <= kRasBase) return 87;
    text = "Scripted error " + std::to_string(error) + ".";
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) {
    calls.push_back("RasGetEntryDialParams");
    auto it = saved_.find(params.entryName);
    if (it == saved_.end()) return kRasCannotFindEntry;
    RasCopy(params.userName, it->second.user);
    RasCopy(params.password, it->second.password);
    // A password counts as saved only when it is non-empty.
    passwordSaved = !it->second.password.empty();
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasCreatePhonebookEntry(void*) {
    calls.push_back("RasCreatePhonebookEntry");
    if (onCreateEntry) onCreateEntry();
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasEditPhonebookEntry(void*, const std::string&) {
    calls.push_back("RasEditPhonebookEntry");
    return kRasSuccess;
}

// Every function is present unless a test names it in missingFunctions.
bool ScriptedRas::HasFunction(const std::string& name) const { return missingFunctions.count(name) == 0; }

std::uint32_t ScriptedRas::RasValidateEntryName(const std::string& name) {
    calls.push_back("RasValidateEntryName");
    // Existing names are compared case-insensitively, so renaming to the same name in another case
    // also returns 183.
    if (name.empty() || rejectedNames.count(name)) return 87;
    for (const std::string& e : entries_)
        if (strcasecmp(e.c_str(), name.c_str()) == 0) return 183;  // already exists
    return kRasSuccess;
}

std::uint32_t ScriptedRas::RasRenameEntry(const std::string& oldName, const std::string& newName) {
    calls.push_back("RasRenameEntry");
    renames.emplace_back(oldName, newName);
    // The rename is logged before the refusal check, so refused calls still count.
    if (refuseEntryChanges) return refuseEntryChanges;
    for (std::string& e : entries_)
        if (e == oldName) {
            e = newName;
            // Renames only the first matching entry and moves its saved credentials to the new
            // name.
            saved_[newName] = saved_[oldName];
            saved_.erase(oldName);
            return kRasSuccess;
        }
    return kRasCannotFindEntry;
}

std::uint32_t ScriptedRas::RasDeleteEntry(const std::string& name) {
    calls.push_back("RasDeleteEntry");
    deletes.push_back(name);
    if (refuseEntryChanges) return refuseEntryChanges;
    auto before = entries_.size();
    RemoveEntry(name);
    // Succeeds when at least one copy of the name was removed.
    return entries_.size() < before ? kRasSuccess : kRasCannotFindEntry;
}

}  // namespace dv
