// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The remote-access backend over NetworkManager's D-Bus API on the system bus.
// The phonebook is NetworkManager's connection profiles of the kinds a person
// brings up on demand, named by their id; a dial activates the profile, the
// status follows its active connection, a hang-up deactivates it.
//
// Every D-Bus call is asynchronous on the message loop: the backend keeps a
// mirror of the profiles and active connections, brought up to date by
// NetworkManager's signals, and answers the engine's calls from it at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/DBusConnection.h"
#include "engine/Ras.h"
#include "platform/MessageLoop.h"

namespace dv {

class TNmSecretAgent;

// Error numbers: kNmErrorBase + NetworkManager's reason for the end of an
// active connection (NMActiveConnectionStateReason, 0 to 14), then our own.
inline constexpr std::uint32_t kNmErrorBase = 1000;
inline constexpr std::uint32_t kNmActivationRefused = 1100;  // ActivateConnection answered an error
inline constexpr std::uint32_t kNmNotRunning = 1101;         // NetworkManager does not answer
inline constexpr std::uint32_t kNmChangeRefused = 1102;      // a profile change was refused
inline constexpr std::uint32_t kNmNoEditor = 1103;           // no profile editor installed
inline constexpr std::uint32_t kNmVpnFailedNoReason = 1104;  // a VPN failed before it was up, reason 0
inline constexpr std::uint32_t kNmNumberNotTaken = 1105;     // the number to dial was refused: rotation off

// Dialing states reported while the connection activates or deactivates.
inline constexpr std::uint32_t kNmStateActivating = 2;
inline constexpr std::uint32_t kNmStateDeactivating = 3;

// Overwrites the text in memory, then empties it.
void WipePassword(std::string& password);

class TRasNetworkManager : public TRasApi {
public:
    // The kinds shown when nothing else is asked for.
    static const std::vector<std::string>& DefaultKinds();

    // Connects to the system bus and starts reading NetworkManager's state;
    // without a bus the phonebook stays unreadable (nothing raised).
    explicit TRasNetworkManager(MessageLoop& loop = MessageLoop::instance());
    // Leaves connections up (the engine hangs up its own before).
    ~TRasNetworkManager() override;
    TRasNetworkManager(const TRasNetworkManager&) = delete;
    TRasNetworkManager& operator=(const TRasNetworkManager&) = delete;

    // Profile kinds (connection.type) shown besides the default ones.
    void SetExtraKinds(const std::vector<std::string>& kinds);
    // True once the first full picture of NetworkManager has been read.
    bool Ready() const { return ready_; }
    // Runs the loop until Ready() or limitMs has passed; the loop's other
    // work goes on meanwhile. Returns Ready().
    bool WaitReady(int limitMs);
    // Called on the loop whenever the list of entries changed (profiles
    // added, removed or renamed, or NetworkManager came or went).
    void SetOnEntriesChanged(std::function<void()> fn) { onEntriesChanged_ = std::move(fn); }
    // The message of the last refused profile change (rename, delete), or empty.
    const std::string& LastChangeError() const { return lastChangeError_; }
    // Our name on the bus (NetworkManager calls the secret agent there).
    std::string UniqueName() const { return bus_ ? bus_->UniqueName() : std::string(); }
    // The active connection's object path behind a handle (empty if none yet).
    std::string ActivePathOf(HRasConn conn) const;
    // The profile editor run for Create Connection and Properties.
    void SetEditorProgram(const std::string& program) { editor_ = program; }

    std::uint32_t RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount,
                                 std::uint32_t& entryCount) override;
    std::uint32_t RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                     std::uint32_t& connectionCount) override;
    std::uint32_t RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) override;
    std::uint32_t RasGetConnectStatus(HRasConn conn, RasConnStatus& status) override;
    std::uint32_t RasHangUp(HRasConn conn) override;
    std::uint32_t RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                       std::uint32_t& size) override;
    std::uint32_t RasGetErrorString(std::uint32_t error, std::string& text) override;
    std::string RasDialledNumber(HRasConn conn, std::uint32_t& whyOnce) override;
    std::uint32_t RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) override;
    std::uint32_t RasCreatePhonebookEntry(void* ownerWindow) override;
    std::uint32_t RasEditPhonebookEntry(void* ownerWindow, const std::string& entryName) override;
    // Only gsm and cdma profiles have a number; others dial what they are.
    bool EntryDialsANumber(const std::string& entryName) const override;
    std::uint32_t RasValidateEntryName(const std::string& name) override;
    std::uint32_t RasRenameEntry(const std::string& oldName, const std::string& newName) override;
    std::uint32_t RasDeleteEntry(const std::string& name) override;
    // The profile changes when NetworkManager has answered; done gets
    // kNmChangeRefused (LastChangeError() says why) when it refused.
    void RasRenameEntryThen(const std::string& oldName, const std::string& newName, EntryChangeDone done) override;
    void RasDeleteEntryThen(const std::string& name, EntryChangeDone done) override;

    // The texts of NetworkManager's reasons (kNmErrorBase + reason).
    static std::string ReasonText(std::uint32_t reason);

private:
    friend class TNmSecretAgent;

    struct Profile {
        std::string path, id, type, uuid, number, userName;
    };
    struct Active {
        std::string path, connection, ip4Config;
        std::uint32_t state = 0;
        std::uint32_t reason = 0;
        std::string local, server;  // IPv4 addresses once read
        bool addressesRead = false;
        bool wasActivated = false;
        bool loaded = false;        // its properties have been read once
        bool ip4Asked = false;      // activated without IPv4: the current one is being asked for
    };
    struct Link {
        HRasConn handle = 0;
        std::string profile;        // settings path
        std::string entry;          // the id it was dialled or found under
        std::string type;           // the profile's kind
        std::string active;         // active connection path (empty until known)
        bool ours = true;           // dialled here (the secret agent answers for it)
        bool hangUpRequested = false;
        bool deactivateSent = false;
        bool ended = false;         // deactivated, the error (if any) kept until hung up
        bool gone = false;          // the handle is invalid
        std::uint32_t error = 0;
        std::string userName, password;
        std::string dialledNumber;  // the profile's own, when the number given was refused
        std::uint32_t notice = 0;   // kNmNumberNotTaken, until told once
        RasDialNotifier notifier;
    };

    // One read of the first picture in flight: it counts from its call until
    // its reply has been handled (the guard goes with the reply's callback,
    // which the bus drops once it has run), unless NetworkManager has
    // restarted meanwhile; the last one completes the picture. Copies share
    // the one count.
    class InFlight {
    public:
        explicit InFlight(TRasNetworkManager& owner);
        // Issued under the NetworkManager of now, not one before a restart.
        bool Current() const;

    private:
        struct Count;
        std::shared_ptr<Count> count_;
    };
    // A number to dial written into a profile before it is activated.
    struct NumberChange {
        HRasConn handle = 0;
        std::string path, setting, number, own;
    };
    // A rename waiting for NetworkManager's answers.
    struct Rename {
        std::string path, newName;
        std::uint64_t generation = 0;
        EntryChangeDone done;
    };

    void Connect();
    void ScheduleReconnect();
    // The steps of the D-Bus conversations, one per reply or signal.
    void OnNameOwnerChanged(sd_bus_message* m);
    void OnNameOwner(sd_bus_message* reply, const sd_bus_error* error);
    void OnOwnerUid(const std::string& owner, sd_bus_message* reply, const sd_bus_error* error);
    void OnProfileList(const InFlight& read, sd_bus_message* reply, const sd_bus_error* error);
    void OnActiveList(const InFlight& read, sd_bus_message* reply, const sd_bus_error* error);
    void OnProfileSettings(const InFlight& read, const std::string& path, sd_bus_message* reply,
                           const sd_bus_error* error);
    void OnActiveProperties(const InFlight& read, const std::string& path, sd_bus_message* reply,
                            const sd_bus_error* error);
    void OnIp4Properties(std::uint64_t gen, const std::string& activePath, const std::string& ip4Path,
                         sd_bus_message* reply, const sd_bus_error* error);
    void OnIp4ConfigAnswer(std::uint64_t gen, const std::string& path, sd_bus_message* reply,
                           const sd_bus_error* error);
    void OnDialSettings(const NumberChange& change, sd_bus_message* reply, const sd_bus_error* error);
    void OnNumberUpdated(const NumberChange& change, const sd_bus_error* error);
    void NumberRefused(const NumberChange& change, const sd_bus_error* error);
    void OnActivateAnswer(HRasConn handle, const std::string& over, sd_bus_message* reply,
                          const sd_bus_error* error);
    void OnDeactivateAnswer(HRasConn handle, const sd_bus_error* error);
    void OnRenameSettings(const Rename& rename, sd_bus_message* reply, const sd_bus_error* error);
    void FinishRename(const Rename& rename, const sd_bus_error* error);
    void OnDeleteAnswer(const std::string& path, const EntryChangeDone& done, const sd_bus_error* error);
    void OnStateChangedSignal(sd_bus_message* m);
    void OnNewConnection(sd_bus_message* m);
    void OnConnectionRemoved(sd_bus_message* m);
    void OnProfileUpdated(sd_bus_message* m);
    void Load();
    void LoadProfile(const std::string& path);
    void LoadActive(const std::string& path);
    void LoadIp4(const std::string& activePath, const std::string& ip4Path);
    void OnPropertiesChanged(sd_bus_message* m);
    void OnActiveStateChanged(const std::string& path, std::uint32_t state, std::uint32_t reason);
    void SetActiveConnections(const std::vector<std::string>& paths);
    void ActiveGone(const std::string& path);
    void ConfirmNoIp4(const std::string& path);
    void Forget(const std::string& activePath);
    void UpdateLinks(const std::string& activePath);
    void EndLink(Link& link, std::uint32_t error);
    void Activate(HRasConn handle, const std::string& over = "/");
    std::string UnderlyingActive() const;
    void Deactivate(Link& link);
    void Loaded();
    void EntriesChanged();
    bool Shown(const Profile& p) const;
    const Profile* ProfileByName(const std::string& name) const;
    Link* LinkOf(HRasConn conn);
    void SetNetworkManagerOwner(const std::string& owner);
    void LearnOwnerUid(const std::string& owner);
    void ChangeFailed(const std::string& what, const sd_bus_error* error);
    void Later(std::function<void()> fn);

    MessageLoop& loop_;
    std::unique_ptr<TDBusConnection> bus_;
    std::unique_ptr<TNmSecretAgent> agent_;
    std::set<std::string> kinds_;
    std::map<std::string, Profile> profiles_;  // by settings path
    std::map<std::string, Active> actives_;    // by active connection path
    std::map<HRasConn, Link> links_;
    std::set<std::string> noRotation_;                   // settings paths whose number stays
    std::string numberRefusal_;                          // why NetworkManager kept a number
    std::map<std::string, std::string> renaming_;        // settings path -> old id, until answered
    std::map<std::string, std::uint32_t> endedReasons_;  // reasons of active connections gone
    HRasConn nextHandle_ = 1;
    std::string nmOwner_;                      // NetworkManager's unique bus name
    std::optional<std::uint32_t> nmOwnerUid_;  // the user it runs as, once the bus told
    int pending_ = 0;                          // reads of the first picture still out (InFlight)
    bool ready_ = false;
    std::uint64_t generation_ = 0;             // bumped when NetworkManager restarts
    std::string lastActivationError_;
    std::string lastChangeError_;
    std::string editor_ = "nm-connection-editor";
    std::function<void()> onEntriesChanged_;
    MessageLoop::TimerId reconnectTimer_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    static constexpr int kReconnectMs = 2000;  // tries for a system bus back after it went
};

}  // namespace dv
