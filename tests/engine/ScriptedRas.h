// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An in-memory remote-access backend for tests: a phonebook the test fills and
// dials whose outcome the test scripts. Like a real service it reports dial
// progress and errors through the notifier from a thread of its own.
//
// Everything but the notifier runs on the test's main thread. Install it with
// SetRasApi(&ras) and remove it (SetRasApi(nullptr)) before it is destroyed.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/Ras.h"

namespace dv {

class ScriptedRas : public TRasApi {
public:
    // What a dial of an entry does.
    enum class Outcome {
        Connect,      // connected after ConnectAfter status queries
        Fail,         // the notifier reports the error; the status too if ErrorInStatus
        NeverAnswer,  // stays "connecting" until hung up
        Refuse,       // RasDial returns the error at once and gives no handle
    };
    struct DialScript {
        Outcome outcome = Outcome::Connect;
        std::uint32_t error = 0;   // for Fail and Refuse (e.g. 678 no answer)
        bool errorInStatus = true;
        int connectAfter = 0;      // status queries that still say "connecting"
    };
    struct Connection {
        HRasConn handle = 0;
        std::string entry;
        bool connected = false;
        bool hangingUp = false;
        int pollsLeft = 0;          // until connected
        int hangUpPollsLeft = 0;    // until the handle goes invalid after a hang-up
        std::uint32_t error = 0;    // reported by the status
        bool elsewhere = false;     // not dialled through this backend
        RasDialParams params;
    };
    static constexpr std::uint32_t kConnectingState = 1;

    ScriptedRas();
    ~ScriptedRas() override;

    // Phonebook, in enumeration order.
    void AddEntry(const std::string& name, const std::string& savedUser = "", const std::string& savedPassword = "");
    void RemoveEntry(const std::string& name);
    std::vector<std::string> Entries() const { return entries_; }

    // Scripts of the entry's next dials; each dial takes the front script,
    // and the last one stays for later dials.
    void ScriptDials(const std::string& entry, std::vector<DialScript> scripts);
    // A connection of the entry opened by some other program; returns its handle.
    HRasConn OpenElsewhere(const std::string& entry);
    // The line of the entry's live connection drops: its handle becomes invalid.
    void Drop(const std::string& entry);
    // An error of the entry's live connection, reported through the notifier
    // and/or its status.
    void RaiseError(const std::string& entry, std::uint32_t error, bool viaNotifier, bool inStatus);

    std::uint32_t failEnumEntries = 0;      // non-zero: RasEnumEntries answers it
    std::uint32_t failEnumConnections = 0;
    std::uint32_t failNextStatus = 0;       // non-zero: the next status query answers it (once)
    bool hangUpNeverCompletes = false;
    int hangUpPolls = 0;                    // status queries after a hang-up before the handle goes
    std::set<std::string> rejectedNames;    // RasValidateEntryName says no
    std::uint32_t refuseEntryChanges = 0;   // non-zero: RasRenameEntry and RasDeleteEntry answer it
    std::set<std::string> missingFunctions; // HasFunction says no
    std::set<std::string> numberless;       // EntryDialsANumber says no
    std::string clientIp = "10.0.0.2";
    std::string serverIp = "10.0.0.1";

    // What happened.
    std::vector<RasDialParams> dials;       // every RasDial, in order
    std::vector<HRasConn> hangUps;          // every RasHangUp, in order
    std::vector<std::string> calls;         // names of every call, in order
    int enumEntriesCalls = 0;
    std::vector<std::uint32_t> enumEntriesBufferCounts;  // buffer records of each RasEnumEntries
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> deletes;

    // The entry's live (not yet invalid) connection, or null.
    Connection* Live(const std::string& entry);
    std::size_t LiveCount() const { return connections_.size(); }
    // Waits until the notifier thread has delivered everything queued.
    void WaitNotifierIdle();

    // TRasApi
    std::uint32_t RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount, std::uint32_t& entryCount) override;
    std::uint32_t RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                     std::uint32_t& connectionCount) override;
    std::uint32_t RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) override;
    std::uint32_t RasGetConnectStatus(HRasConn conn, RasConnStatus& status) override;
    std::uint32_t RasHangUp(HRasConn conn) override;
    std::uint32_t RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                       std::uint32_t& size) override;
    std::uint32_t RasGetErrorString(std::uint32_t error, std::string& text) override;
    std::uint32_t RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) override;
    std::uint32_t RasCreatePhonebookEntry(void* ownerWindow) override;
    std::uint32_t RasEditPhonebookEntry(void* ownerWindow, const std::string& entryName) override;
    bool HasFunction(const std::string& name) const override;
    bool EntryDialsANumber(const std::string& entryName) const override { return !numberless.count(entryName); }
    std::uint32_t RasValidateEntryName(const std::string& name) override;
    std::uint32_t RasRenameEntry(const std::string& oldName, const std::string& newName) override;
    std::uint32_t RasDeleteEntry(const std::string& name) override;

    // Run by RasCreatePhonebookEntry, so a test can add entries "in the dialog".
    std::function<void()> onCreateEntry;
    // Run by every RasHangUp, so a test can see what else has happened by then.
    std::function<void()> onHangUp;

private:
    struct Saved {
        std::string user, password;
    };
    void Notify(HRasConn handle, std::uint32_t state, std::uint32_t error);
    void NotifierLoop();
    std::map<HRasConn, Connection>::iterator FindLive(const std::string& entry);

    std::vector<std::string> entries_;
    std::map<std::string, Saved> saved_;
    std::map<std::string, std::deque<DialScript>> scripts_;
    std::map<HRasConn, Connection> connections_;
    std::map<HRasConn, RasDialNotifier> notifiers_;
    HRasConn nextHandle_ = 0x100;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace dv
