// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/RasNetworkManager.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/NmSecretAgent.h"
#include "engine/RasErrorTexts.h"
#include "engine/RasPppd.h"
#include "engine/RasRecords.h"

// Passed to posix_spawn, so the shell and the program it starts get this process's environment,
// PATH included.
extern char** environ;

namespace dv {

namespace {

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettingsIface = "org.freedesktop.NetworkManager.Settings";

// Mobile broadband profiles carry a number to dial; the other kinds do not.
bool KindHasNumber(const std::string& type) { return type == "gsm" || type == "cdma"; }
constexpr const char* kProfileIface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kIp4Iface = "org.freedesktop.NetworkManager.IP4Config";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// NMActiveConnectionState
constexpr std::uint32_t kActivating = 1, kActivated = 2, kDeactivating = 3, kDeactivated = 4;
// NMActiveConnectionStateReason values that end a connection without a fault.
constexpr std::uint32_t kReasonUnknown = 0, kReasonNone = 1, kReasonUserDisconnected = 2;
// With kReasonUnknown, the reason a VPN whose login was refused ends with (see ActiveGone).
constexpr std::uint32_t kReasonServiceStopped = 4;
// Size of ReasonText's table: reasons 0 to 14 have a text, any reason from 15 up gets the generic
// wording.
constexpr std::uint32_t kReasonCount = 15;
constexpr std::uint32_t kUpdateInMemory = 0x2;  // NM_SETTINGS_UPDATE2_FLAG_IN_MEMORY

// Only signals sent under NetworkManager's well-known name match, e.g. (kProps,
// "PropertiesChanged") gives
// "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'".
std::string signalRule(const char* interface, const char* member) {
    return std::string("type='signal',sender='") + kNm + "',interface='" + interface + "',member='" + member + "'";
}

// A name must fit the entry record (at most kRasMaxEntryName - 1 = 255 bytes), must not start with
// a dot and must hold no slash; ".vpn" and "a/b" are refused.
bool nameAllowed(const std::string& name) {
    if (name.empty() || name.size() > kRasMaxEntryName - 1 || name[0] == '.' || name.find('/') != std::string::npos)
        return false;
    // Control characters below 0x20 are refused too; the unsigned cast keeps bytes of UTF-8 text
    // (0x80 and up) allowed.
    return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string findOnPath(const std::string& program) {
    // A name with a slash is taken as a path and only checked for execute permission.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    // Without PATH the search uses "/usr/bin:/bin".
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets the piece after the last colon be tried; start = end + 1 then passes the end
    // and stops the loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        // Empty pieces such as the middle of "a::b" are skipped rather than tried as "/program".
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Runs a program without waiting for it; its child ends at once, so nothing
// is left to reap while the program itself runs on.
bool spawnDetached(const std::vector<std::string>& args) {
    // Resolving first means a missing editor gives false (and kNmNoEditor) instead of a shell that
    // fails where nobody sees it.
    const std::string program = findOnPath(args[0]);
    if (program.empty()) return false;
    // $0 is the program and "$@" the remaining arguments, passed unchanged; the trailing & puts
    // the program in the background with its output discarded, and the shell exits at once.
    std::vector<std::string> shArgs = {"/bin/sh", "-c", "\"$0\" \"$@\" >/dev/null 2>&1 </dev/null &", program};
    shArgs.insert(shArgs.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (auto& a : shArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Only the shell is waited for, and it exits at once; the wait is retried when a signal
    // interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // True means the shell ran, not that the program started well.
    return true;
}

// Appends the profile settings (a{sa{sv}}) read from source to dest, with
// setting.key set to the text value (added when the profile lacks it).
void CopySettingsWith(sd_bus_message* dest, sd_bus_message* source, const std::string& setting,
                      const std::string& key, const std::string& value) {
    using dbus::Check;
    // Output follows input level by level: each open on dest pairs with an enter on source and
    // each close with an exit, so both messages stay at the same nesting.
    Check(sd_bus_message_open_container(dest, 'a', "{sa{sv}}"), "settings");
    Check(sd_bus_message_enter_container(source, 'a', "{sa{sv}}"), "settings");
    bool settingSeen = false;
    // Entering returns a value above 0 while another dict entry is left and 0 at the array's end.
    while (Check(sd_bus_message_enter_container(source, 'e', "sa{sv}"), "settings") > 0) {
        const char* name = nullptr;
        Check(sd_bus_message_read(source, "s", &name), "settings");
        // target marks the setting whose key is replaced, e.g. "connection" for a rename or "gsm"
        // for a dial number.
        const bool target = setting == name;
        settingSeen = settingSeen || target;
        Check(sd_bus_message_open_container(dest, 'e', "sa{sv}"), "settings");
        Check(sd_bus_message_append(dest, "s", name), "settings");
        Check(sd_bus_message_open_container(dest, 'a', "{sv}"), "settings");
        Check(sd_bus_message_enter_container(source, 'a', "{sv}"), "settings");
        bool keySeen = false;
        while (Check(sd_bus_message_enter_container(source, 'e', "sv"), "settings") > 0) {
            const char* k = nullptr;
            Check(sd_bus_message_read(source, "s", &k), "settings");
            // The old value is skipped unread and the new text written as a string variant in its
            // place.
            if (target && key == k) {
                keySeen = true;
                dbus::Skip(source);
                Check(sd_bus_message_append(dest, "{sv}", k, "s", value.c_str()), "settings");
            } else {
                Check(sd_bus_message_open_container(dest, 'e', "sv"), "settings");
                Check(sd_bus_message_append(dest, "s", k), "settings");
                // Any other value is copied whole, variant and contents, as it was read.
                Check(sd_bus_message_copy(dest, source, 0), "settings");
                Check(sd_bus_message_close_container(dest), "settings");
            }
            Check(sd_bus_message_exit_container(source), "settings");
        }
        // A target setting that lacked the key gets it at the end of its dict.
        if (target && !keySeen) Check(sd_bus_message_append(dest, "{sv}", key.c_str(), "s", value.c_str()), "settings");
        Check(sd_bus_message_exit_container(source), "settings");
        // Two closes: the setting's {sv} array, then its dict entry.
        Check(sd_bus_message_close_container(dest), "settings");
        Check(sd_bus_message_close_container(dest), "settings");
        Check(sd_bus_message_exit_container(source), "settings");
    }
    Check(sd_bus_message_exit_container(source), "settings");
    // A setting the profile lacked entirely is added with only this key, e.g. {"gsm": {"number":
    // "5551234"}}.
    if (!settingSeen) Check(sd_bus_message_append(dest, "{sa{sv}}", setting.c_str(), 1, key.c_str(), "s", value.c_str()), "settings");
    Check(sd_bus_message_close_container(dest), "settings");
}

// The far end of the link, the keep-alive ping's target. A point-to-point link
// names it; otherwise the gateway is it. A tunnel in a subnet may have neither
// (OpenVPN's "topology subnet": no peer, gateway 0.0.0.0, which would be this
// machine itself): then the subnet's first host, which OpenVPN's server takes;
// whoever has it, an echo request to it goes through the tunnel. Empty for a
// lone address (/31, /32) with neither.
std::string ServerAddress(const std::string& local, std::uint32_t prefix, const std::string& peer,
                          const std::string& gateway) {
    if (!peer.empty()) return peer;
    if (!gateway.empty() && gateway != "0.0.0.0") return gateway;
    in_addr a{};
    // A prefix outside 1 to 30 leaves no host to take; excluding 0 also avoids a 32-bit shift by
    // 32.
    if (prefix < 1 || prefix > 30 || ::inet_pton(AF_INET, local.c_str(), &a) != 1) return {};
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - prefix);
    const std::uint32_t first = (ntohl(a.s_addr) & mask) + 1;
    if (first == ntohl(a.s_addr)) return {};
    a.s_addr = htonl(first);
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : std::string();
}

}  // namespace

// explicit_bzero overwrites the bytes in a way the compiler may not drop as a dead store; clear
// then empties the text.
void WipePassword(std::string& password) {
    ::explicit_bzero(password.data(), password.size());
    password.clear();
}

const std::vector<std::string>& TRasNetworkManager::DefaultKinds() {
    // The profile types listed by default; SetExtraKinds can add to them but nothing removes one.
    static const std::vector<std::string> kinds = {"gsm", "cdma", "pppoe", "vpn", "wireguard", "bluetooth"};
    return kinds;
}

TRasNetworkManager::TRasNetworkManager(MessageLoop& loop) : loop_(loop) {
    kinds_.insert(DefaultKinds().begin(), DefaultKinds().end());
    // Connecting only sends requests: their answers come while the loop runs, which is why
    // WaitReady exists.
    Connect();
}

TRasNetworkManager::~TRasNetworkManager() {
    // The timer's function captures this, so it must not fire after destruction.
    if (reconnectTimer_) loop_.stopTimer(reconnectTimer_);
    // Reads dropped with the bus complete no picture.
    ++generation_;
    // The bus goes first: no callback can reach the mirror after this.
    agent_.reset();
    bus_.reset();
}

void TRasNetworkManager::SetExtraKinds(const std::vector<std::string>& kinds) {
    // Empty types are ignored; kinds only grow.
    for (const auto& k : kinds)
        if (!k.empty()) kinds_.insert(k);
    // More profiles may show now; the listener hears of it only once ready.
    EntriesChanged();
}

// The loop is run in slices of at most 50 ms until ready_ or the limit, e.g. 120 ms gives 50, 50,
// 20; on a timeout the result is false.
bool TRasNetworkManager::WaitReady(int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!ready_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        loop_.waitAndProcess(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return ready_;
}

std::string TRasNetworkManager::ActivePathOf(HRasConn conn) const {
    const auto it = links_.find(conn);
    // Empty for an unknown handle and for a dial whose activation has not been answered yet.
    return it == links_.end() ? std::string() : it->second.active;
}

// ---- the mirror of NetworkManager ----

void TRasNetworkManager::Connect() {
    try {
        // Steps in order: bus, secret agent, close handler, signal matches, then the owner query;
        // any failure drops what was built and tries again later.
        bus_ = TDBusConnection::OpenSystem(loop_);
        agent_ = std::make_unique<TNmSecretAgent>(*bus_, *this);
        // Without the bus, NetworkManager is gone for us: so are its connections,
        // until the bus is back.
        bus_->SetOnClosed([this] {
            SetNetworkManagerOwner("");
            ScheduleReconnect();
        });
        // Anyone on the bus may send a signal under any path and interface, and
        // to us alone: only the bus's own and NetworkManager's current ones count.
        bus_->Match(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                "member='NameOwnerChanged',arg0='") + kNm + "'",
                    [this](sd_bus_message* m) { OnNameOwnerChanged(m); });
        // nmOwner_ is read when each signal arrives, so an owner change applies to later signals
        // without matching again.
        const auto fromNm = [this](void (TRasNetworkManager::*handler)(sd_bus_message*)) {
            return [this, handler](sd_bus_message* m) {
                if (dbus::SentBy(m, nmOwner_)) (this->*handler)(m);
            };
        };
        bus_->Match(signalRule(kProps, "PropertiesChanged"), fromNm(&TRasNetworkManager::OnPropertiesChanged));
        bus_->Match(signalRule(kActiveIface, "StateChanged"), fromNm(&TRasNetworkManager::OnStateChangedSignal));
        bus_->Match(signalRule(kSettingsIface, "NewConnection"), fromNm(&TRasNetworkManager::OnNewConnection));
        bus_->Match(signalRule(kSettingsIface, "ConnectionRemoved"),
                    fromNm(&TRasNetworkManager::OnConnectionRemoved));
        bus_->Match(signalRule(kProfileIface, "Updated"), fromNm(&TRasNetworkManager::OnProfileUpdated));

        // The matches are in place before the question, so an owner change after it is still seen
        // through NameOwnerChanged.
        auto call = bus_->NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner");
        dbus::Check(sd_bus_message_append(call.get(), "s", kNm), "GetNameOwner");
        bus_->Call(call.get(), [this](sd_bus_message* reply, const sd_bus_error* error) { OnNameOwner(reply, error); });
    } catch (const EDBusError&) {
        agent_.reset();
        bus_.reset();
        // Marked ready with no owner: RasEnumEntries answers kRasCannotOpenPhonebook at once
        // instead of WaitReady spending its whole limit.
        ready_ = true;
        ScheduleReconnect();
    }
}

void TRasNetworkManager::OnNameOwnerChanged(sd_bus_message* m) {
    // Only the bus daemon's own NameOwnerChanged is believed; any other sender could name any
    // owner.
    if (!dbus::SentByBus(m)) return;
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    dbus::Check(sd_bus_message_read(m, "sss", &name, &from, &to), "NameOwnerChanged");
    if (std::string(name) != kNm) return;
    // An empty new owner means NetworkManager left the bus.
    SetNetworkManagerOwner(to ? to : "");
}

void TRasNetworkManager::OnNameOwner(sd_bus_message* reply, const sd_bus_error* error) {
    const char* owner = nullptr;
    // An error reply (the name has no owner) leaves owner null.
    if (!error) dbus::Check(sd_bus_message_read(reply, "s", &owner), "GetNameOwner");
    if (owner && *owner) {
        // Otherwise the mirror is built for this owner; a later NameOwnerChanged still brings
        // NetworkManager in when it starts.
        SetNetworkManagerOwner(owner);
    } else {
        ready_ = true;  // nobody answers: an empty, unreadable phonebook
        EntriesChanged();
    }
}

void TRasNetworkManager::ScheduleReconnect() {
    // At most one reconnect is pending, however many close reports come.
    if (reconnectTimer_) return;
    // The closed connection cannot be dropped from inside its own callback.
    reconnectTimer_ = loop_.singleShot(kReconnectMs, [this] {
        reconnectTimer_ = 0;
        agent_.reset();
        bus_.reset();
        Connect();
    });
}

void TRasNetworkManager::OnStateChangedSignal(sd_bus_message* m) {
    std::uint32_t state = 0, reason = 0;
    dbus::Check(sd_bus_message_read(m, "uu", &state, &reason), "StateChanged");
    // The signal's object path is the active connection's, matched against actives_.
    OnActiveStateChanged(sd_bus_message_get_path(m), state, reason);
}

void TRasNetworkManager::OnNewConnection(sd_bus_message* m) {
    const char* path = nullptr;
    dbus::Check(sd_bus_message_read(m, "o", &path), "NewConnection");
    LoadProfile(path);
}

void TRasNetworkManager::OnConnectionRemoved(sd_bus_message* m) {
    const char* path = nullptr;
    dbus::Check(sd_bus_message_read(m, "o", &path), "ConnectionRemoved");
    // Unknown paths are ignored; a profile hidden from the list is dropped without telling the
    // listener.
    const auto it = profiles_.find(path);
    if (it == profiles_.end()) return;
    const bool shown = Shown(it->second);
    profiles_.erase(it);
    if (shown) EntriesChanged();
}

// Updated carries no settings, so the whole profile is read again.
void TRasNetworkManager::OnProfileUpdated(sd_bus_message* m) { LoadProfile(sd_bus_message_get_path(m)); }

void TRasNetworkManager::SetNetworkManagerOwner(const std::string& owner) {
    // An owner answered twice (query and signal) does not reset the mirror.
    if (owner == nmOwner_) return;
    nmOwner_ = owner;
    nmOwnerUid_.reset();
    noRotation_.clear();
    // Every reply still on its way from the old owner is now of an older generation and is
    // dropped, and the count of pending reads starts again at 0.
    ++generation_;
    pending_ = 0;
    // Whatever was up under the old NetworkManager is gone for us.
    std::vector<std::string> paths;
    for (const auto& [path, a] : actives_) paths.push_back(path);
    // Links on the old owner's connections are ended or given up through ActiveGone before the
    // maps are emptied.
    for (const auto& path : paths) ActiveGone(path);
    actives_.clear();
    profiles_.clear();
    if (owner.empty()) {
        ready_ = true;
        EntriesChanged();
        return;
    }
    // Not ready until both lists and every profile read have answered (see Loaded).
    ready_ = false;
    try {
        LearnOwnerUid(owner);
        agent_->Register();
        Load();
    } catch (const EDBusError&) {
        // A failing call leaves the mirror as it is but marked ready, so no caller waits for
        // answers that will not come.
        ready_ = true;
    }
}

// The secret agent answers only a NetworkManager that runs as root; a unique
// name keeps its process, so its user is asked once, without waiting for it.
void TRasNetworkManager::LearnOwnerUid(const std::string& owner) {
    auto call = bus_->NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixUser");
    dbus::Check(sd_bus_message_append(call.get(), "s", owner.c_str()), "GetConnectionUnixUser");
    bus_->Call(call.get(), [this, owner](sd_bus_message* reply, const sd_bus_error* error) {
        OnOwnerUid(owner, reply, error);
    });
}

void TRasNetworkManager::OnOwnerUid(const std::string& owner, sd_bus_message* reply, const sd_bus_error* error) {
    // A reply that arrives after the owner changed is ignored, so one process's user is never
    // stored for another.
    if (error || owner != nmOwner_) return;
    std::uint32_t uid = 0;
    dbus::Check(sd_bus_message_read(reply, "u", &uid), "GetConnectionUnixUser");
    nmOwnerUid_ = uid;
}

// The guard of one outstanding read: destroying it counts that read off.
struct TRasNetworkManager::InFlight::Count {
    TRasNetworkManager& owner;
    const std::uint64_t generation;
    ~Count() {
        // After an owner change pending_ was reset, so a guard from before must not count down.
        if (generation != owner.generation_) return;
        // Loaded may run the listener; a destructor must not let its exception out.
        try {
            owner.Loaded();
        } catch (...) {
            // The reply has been handled: a listener that fails cannot undo it.
        }
    }
};

TRasNetworkManager::InFlight::InFlight(TRasNetworkManager& owner)
    : count_(new Count{owner, owner.generation_}) {
    // Counted at construction, so Load's two reads both count before either reply can bring
    // pending_ to 0.
    ++owner.pending_;
}

// False once the generation moved on: the answer is from an older owner or bus.
bool TRasNetworkManager::InFlight::Current() const { return count_->generation == count_->owner.generation_; }

// Example: Load makes 2; while OnProfileList runs, its own read is still counted and each
// LoadProfile adds one, so 0 is reached only after the last profile answers.
void TRasNetworkManager::Loaded() {
    // The !ready_ test keeps later single reads (NewConnection, Updated) from marking ready again.
    if (--pending_ == 0 && !ready_) {
        ready_ = true;
        EntriesChanged();
    }
}

void TRasNetworkManager::EntriesChanged() {
    // The listener hears nothing before the first full picture.
    if (ready_ && onEntriesChanged_) onEntriesChanged_();
}

void TRasNetworkManager::Load() {
    // Both count before either goes out.
    InFlight profiles(*this), actives(*this);
    auto list = bus_->NewCall(kNm, kSettingsPath, kSettingsIface, "ListConnections");
    bus_->Call(list.get(), [this, read = std::move(profiles)](sd_bus_message* reply, const sd_bus_error* error) {
        OnProfileList(read, reply, error);
    });
    auto get = bus_->NewCall(kNm, kNmPath, kProps, "Get");
    dbus::Check(sd_bus_message_append(get.get(), "ss", kNm, "ActiveConnections"), "Get");
    bus_->Call(get.get(), [this, read = std::move(actives)](sd_bus_message* reply, const sd_bus_error* error) {
        OnActiveList(read, reply, error);
    });
}

void TRasNetworkManager::OnProfileList(const InFlight& read, sd_bus_message* reply, const sd_bus_error* error) {
    // An error reply still counts as answered, so readiness comes with an empty profile list.
    if (!read.Current()) return;
    if (!error)
        for (const auto& path : dbus::ReadPaths(reply)) LoadProfile(path);
}

void TRasNetworkManager::OnActiveList(const InFlight& read, sd_bus_message* reply, const sd_bus_error* error) {
    if (!read.Current()) return;
    if (!error)
        if (auto paths = dbus::VariantTexts(reply)) SetActiveConnections(*paths);
}

// Used for the first listing, NewConnection, Updated and after a refused rename.
void TRasNetworkManager::LoadProfile(const std::string& path) {
    InFlight read(*this);
    auto call = bus_->NewCall(kNm, path.c_str(), kProfileIface, "GetSettings");
    bus_->Call(call.get(), [this, read = std::move(read), path](sd_bus_message* reply, const sd_bus_error* error) {
        OnProfileSettings(read, path, reply, error);
    });
}

void TRasNetworkManager::OnProfileSettings(const InFlight& read, const std::string& path, sd_bus_message* reply,
                                           const sd_bus_error* error) {
    if (!read.Current()) return;
    if (!error) {
        Profile p;
        p.path = path;
        // Each value must be consumed, read or skipped, before the next key; only five keys are
        // kept, the number only for gsm and cdma and the user name also for pppoe.
        dbus::ReadSettings(reply, [&p, reply](const std::string& setting, const std::string& key) {
            std::string* field = nullptr;
            if (setting == "connection" && key == "id") field = &p.id;
            else if (setting == "connection" && key == "type") field = &p.type;
            else if (setting == "connection" && key == "uuid") field = &p.uuid;
            else if ((setting == "gsm" || setting == "cdma") && key == "number") field = &p.number;
            else if ((setting == "gsm" || setting == "cdma" || setting == "pppoe") && key == "username")
                field = &p.userName;
            if (!field) return dbus::Skip(reply);
            if (auto text = dbus::VariantText(reply)) *field = *text;
        });
        // A rename in progress shows once NetworkManager has answered it.
        if (const auto renaming = renaming_.find(path); renaming != renaming_.end()) p.id = renaming->second;
        const auto old = profiles_.find(path);
        // Only what the entry list shows counts (not the tun0 profile each VPN dial makes).
        const bool wasShown = old != profiles_.end() && Shown(old->second);
        // The listener is told when a profile starts or stops showing or a shown one changes its
        // id; a change of number or user name alone tells nobody.
        const bool changed = wasShown != Shown(p) || (wasShown && old->second.id != p.id);
        profiles_[path] = p;
        if (changed) EntriesChanged();
    }
}

// Reconciles with NetworkManager's list: connections no longer listed are ended and forgotten, new
// ones get an entry at state 0 and are read.
void TRasNetworkManager::SetActiveConnections(const std::vector<std::string>& paths) {
    std::vector<std::string> gone;
    for (const auto& [path, a] : actives_)
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) gone.push_back(path);
    for (const auto& path : gone) {
        ActiveGone(path);
        Forget(path);
    }
    for (const auto& path : paths)
        if (!actives_.count(path)) {
            actives_[path].path = path;
            LoadActive(path);
        }
}

void TRasNetworkManager::LoadActive(const std::string& path) {
    InFlight read(*this);
    auto call = bus_->NewCall(kNm, path.c_str(), kProps, "GetAll");
    dbus::Check(sd_bus_message_append(call.get(), "s", kActiveIface), "GetAll");
    bus_->Call(call.get(), [this, read = std::move(read), path](sd_bus_message* reply, const sd_bus_error* error) {
        OnActiveProperties(read, path, reply, error);
    });
}

void TRasNetworkManager::OnActiveProperties(const InFlight& read, const std::string& path, sd_bus_message* reply,
                                            const sd_bus_error* error) {
    if (!read.Current()) return;
    const auto it = actives_.find(path);
    // Listed, then gone before its properties could be read.
    if (error && it != actives_.end()) {
        // Gone before it could be read (a failure at once).
        ActiveGone(path);
        Forget(path);
    } else if (!error && it != actives_.end()) {
        Active& a = it->second;
        // The state read is kept aside and applied only when no signal set a.state in the
        // meantime.
        std::uint32_t state = a.state;
        dbus::ReadVardict(reply, [&](const std::string& key) {
            if (key == "State") state = dbus::VariantU32(reply).value_or(state);
            else if (key == "Connection") a.connection = dbus::VariantText(reply).value_or(a.connection);
            else if (key == "Ip4Config") a.ip4Config = dbus::VariantText(reply).value_or(a.ip4Config);
            else dbus::Skip(reply);
        });
        // From here RasEnumConnections may list it.
        a.loaded = true;
        // "/" is NetworkManager's path for no IPv4 configuration.
        if (!a.ip4Config.empty() && a.ip4Config != "/") LoadIp4(path, a.ip4Config);
        // A state signalled meanwhile is newer than what GetAll read.
        if (a.state == 0) OnActiveStateChanged(path, state, a.reason);
    }
}

void TRasNetworkManager::LoadIp4(const std::string& activePath, const std::string& ip4Path) {
    // Captured so an answer from an older owner is dropped.
    const std::uint64_t gen = generation_;
    auto call = bus_->NewCall(kNm, ip4Path.c_str(), kProps, "GetAll");
    dbus::Check(sd_bus_message_append(call.get(), "s", kIp4Iface), "GetAll");
    bus_->Call(call.get(), [this, gen, activePath, ip4Path](sd_bus_message* reply, const sd_bus_error* error) {
        OnIp4Properties(gen, activePath, ip4Path, reply, error);
    });
}

void TRasNetworkManager::OnIp4Properties(std::uint64_t gen, const std::string& activePath, const std::string& ip4Path,
                                         sd_bus_message* reply, const sd_bus_error* error) {
    if (gen != generation_ || error) return;
    const auto it = actives_.find(activePath);
    // A connection whose configuration path changed since the request waits for its newer read
    // instead.
    if (it == actives_.end() || it->second.ip4Config != ip4Path) return;
    std::string local, peer, gateway;
    // 32 is used when the address gives no prefix.
    std::uint32_t localPrefix = 32;
    dbus::ReadVardict(reply, [&](const std::string& key) {
        if (key == "Gateway") {
            gateway = dbus::VariantText(reply).value_or("");
            return;
        }
        if (key != "AddressData") return dbus::Skip(reply);
        char type = 0;
        const char* contents = nullptr;
        dbus::Check(sd_bus_message_peek_type(reply, &type, &contents), "AddressData");
        // AddressData is read only in the expected shape, a variant holding aa{sv}; anything else
        // is skipped.
        if (type != 'v' || !contents || std::string(contents) != "aa{sv}") return dbus::Skip(reply);
        dbus::Check(sd_bus_message_enter_container(reply, 'v', "aa{sv}"), "AddressData");
        dbus::Check(sd_bus_message_enter_container(reply, 'a', "a{sv}"), "AddressData");
        // at_end gives 0 while addresses are left.
        while (dbus::Check(sd_bus_message_at_end(reply, 0), "AddressData") == 0) {
            std::string address, p;
            std::uint32_t prefix = 32;
            dbus::ReadVardict(reply, [&](const std::string& k) {
                if (k == "address") address = dbus::VariantText(reply).value_or("");
                else if (k == "peer") p = dbus::VariantText(reply).value_or("");
                else if (k == "prefix") prefix = dbus::VariantU32(reply).value_or(32);
                else dbus::Skip(reply);
            });
            // The first address is the connection's own.
            if (local.empty()) {
                local = address;
                peer = p;
                localPrefix = prefix;
            }
        }
        dbus::Check(sd_bus_message_exit_container(reply), "AddressData");
        dbus::Check(sd_bus_message_exit_container(reply), "AddressData");
    });
    Active& a = it->second;
    a.local = local;
    a.server = ServerAddress(local, localPrefix, peer, gateway);
    // NetworkManager may publish a VPN's configuration before its addresses
    // are in it: it counts once they are (its change is signalled).
    a.addressesRead = !local.empty();
}

void TRasNetworkManager::OnPropertiesChanged(sd_bus_message* m) {
    const std::string path = sd_bus_message_get_path(m);
    const char* iface = nullptr;
    dbus::Check(sd_bus_message_read(m, "s", &iface), "PropertiesChanged");
    const std::string interface = iface;
    // From NetworkManager itself only the ActiveConnections list is of interest.
    if (path == kNmPath && interface == kNm) {
        dbus::ReadVardict(m, [&](const std::string& key) {
            if (key != "ActiveConnections") return dbus::Skip(m);
            if (auto paths = dbus::VariantTexts(m)) SetActiveConnections(*paths);
        });
        return;
    }
    // A changed IPv4 configuration is read again for every active connection using that path.
    if (interface == kIp4Iface) {
        for (const auto& [activePath, a] : actives_)
            if (a.ip4Config == path) LoadIp4(activePath, path);
        return;
    }
    const auto it = actives_.find(path);
    if (interface != kActiveIface || it == actives_.end()) return;
    std::optional<std::uint32_t> state;
    dbus::ReadVardict(m, [&](const std::string& key) {
        if (key == "State") {
            state = dbus::VariantU32(m);
        } else if (key == "Ip4Config") {
            Active& a = it->second;
            // The old addresses are dropped, so the connection does not count as up on them while
            // the new ones are read.
            a.ip4Config = dbus::VariantText(m).value_or("/");
            a.addressesRead = false;
            a.local.clear();
            a.server.clear();
            if (a.ip4Config != "/") LoadIp4(path, a.ip4Config);
        } else {
            dbus::Skip(m);
        }
    });
    // The end of a connection is taken from StateChanged, which carries the
    // reason, or from its removal from the list; not from here.
    if (state && *state != kDeactivated && *state != it->second.state)
        OnActiveStateChanged(path, *state, it->second.reason);
}

void TRasNetworkManager::OnActiveStateChanged(const std::string& path, std::uint32_t state, std::uint32_t reason) {
    const auto it = actives_.find(path);
    // Signals for connections not in actives_ are ignored.
    if (it == actives_.end()) return;
    Active& a = it->second;
    a.state = state;
    a.reason = reason;
    // On the first activation without an IPv4 configuration path, its current one is asked for
    // once.
    if (state == kActivated && !a.wasActivated && (a.ip4Config.empty() || a.ip4Config == "/")) ConfirmNoIp4(path);
    if (state == kActivated) a.wasActivated = true;
    // A deactivation ends or releases the links on this connection, with the reason just stored.
    if (state == kDeactivated) ActiveGone(path);
}

// NetworkManager signals a new state at once but its properties a little
// later: an activated VPN may still show no IPv4 configuration. Its current
// one is asked for before the connection counts as up without addresses.
void TRasNetworkManager::ConfirmNoIp4(const std::string& path) {
    const std::uint64_t gen = generation_;
    // While asked, RasGetConnectStatus does not count the connection as up without addresses.
    actives_[path].ip4Asked = true;
    auto call = bus_->NewCall(kNm, path.c_str(), kProps, "Get");
    dbus::Check(sd_bus_message_append(call.get(), "ss", kActiveIface, "Ip4Config"), "Get");
    bus_->Call(call.get(), [this, gen, path](sd_bus_message* reply, const sd_bus_error* error) {
        OnIp4ConfigAnswer(gen, path, reply, error);
    });
}

void TRasNetworkManager::OnIp4ConfigAnswer(std::uint64_t gen, const std::string& path, sd_bus_message* reply,
                                           const sd_bus_error* error) {
    const auto it = actives_.find(path);
    if (gen != generation_ || it == actives_.end()) return;
    Active& a = it->second;
    // Cleared even on an error, so the connection can then count as up without IPv4.
    a.ip4Asked = false;
    if (error) return;
    const std::string ip4 = dbus::VariantText(reply).value_or("/");
    // Only a real and new path is read; "/" leaves it as up without addresses.
    if (ip4 != "/" && ip4 != a.ip4Config) {
        a.ip4Config = ip4;
        a.addressesRead = false;
        LoadIp4(path, ip4);
    }
}

// The active connection has ended (deactivated, or no longer listed).
void TRasNetworkManager::ActiveGone(const std::string& path) {
    const auto it = actives_.find(path);
    // When the connection is already forgotten, a default Active is used: reason 0, never
    // activated.
    const Active a = it != actives_.end() ? it->second : Active{};
    for (auto& [handle, link] : links_) {
        // Only live links on this connection; an ended one has already been reported.
        if (link.active != path || link.gone || link.ended) continue;
        // A connection that was up and ended with reason 0, 1 or 2 (e.g. disconnected from another
        // program) is given up silently: its handle becomes invalid.
        const bool quiet = a.wasActivated &&
                           (a.reason == kReasonUnknown || a.reason == kReasonNone || a.reason == kReasonUserDisconnected);
        // A requested hang-up also ends without an error report.
        if (link.hangUpRequested || quiet) link.gone = true;
        // A VPN whose server refused the login ends with no reason at all, or
        // with its plugin's service stopped: the plugin's "login failed" does
        // not reach the active connection.
        else if (!a.wasActivated && (a.reason == kReasonUnknown || a.reason == kReasonServiceStopped) &&
                 link.type == "vpn")
            EndLink(link, kNmVpnFailedNoReason);
        else EndLink(link, kNmErrorBase + a.reason);
    }
}

void TRasNetworkManager::Forget(const std::string& activePath) {
    const auto it = actives_.find(activePath);
    if (it == actives_.end()) return;
    // Paths are not reused; a few hundred are plenty for late answers.
    if (endedReasons_.size() > 256) endedReasons_.clear();
    // Kept so an activation answer arriving after its connection already ended still learns why
    // (OnActivateAnswer).
    endedReasons_[activePath] = it->second.reason;
    actives_.erase(it);
}

void TRasNetworkManager::EndLink(Link& link, std::uint32_t error) {
    // The link stays (not gone), so RasGetConnectStatus reports disconnected with this error until
    // the hang-up; callers test ended first, so it is reported once.
    link.ended = true;
    link.error = error;
    WipePassword(link.password);
    if (link.notifier) link.notifier(link.handle, kRasDialEvent, kRasDisconnected, error, 0);
}

const TRasNetworkManager::Profile* TRasNetworkManager::ProfileByName(const std::string& name) const {
    // With two shown profiles of one name, the first found is used.
    for (const auto& [path, p] : profiles_)
        if (p.id == name && Shown(p)) return &p;
    return nullptr;
}

bool TRasNetworkManager::EntryDialsANumber(const std::string& entryName) const {
    const Profile* p = ProfileByName(entryName);
    // An unknown entry counts as dialling a number, so numbers are passed on and RasDial reports
    // it missing.
    return !p || KindHasNumber(p->type);
}

bool TRasNetworkManager::Shown(const Profile& p) const { return !p.id.empty() && kinds_.count(p.type) > 0; }

TRasNetworkManager::Link* TRasNetworkManager::LinkOf(HRasConn conn) {
    const auto it = links_.find(conn);
    // Conn 0, unknown handles and given-up links give null; ended links are still returned so
    // their error can be read.
    return conn == 0 || it == links_.end() || it->second.gone ? nullptr : &it->second;
}

// ---- phonebook ----

std::uint32_t TRasNetworkManager::RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount,
                                                 std::uint32_t& entryCount) {
    // Before NetworkManager has answered, or without it, the phonebook cannot be read.
    if (nmOwner_.empty() || !ready_) return kRasCannotOpenPhonebook;
    std::vector<std::string> names;
    for (const auto& [path, p] : profiles_)
        if (Shown(p) && nameAllowed(p.id)) names.push_back(p.id);
    // Sorted and merged: two profiles with the same id show as one entry; ids that fail
    // nameAllowed do not show.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<RasEntryName> records(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) RasCopy(records[i].entryName, names[i]);
    return FillRasRecords(entries, byteCount, entryCount, records);
}

std::uint32_t TRasNetworkManager::RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) {
    // Always false: NetworkManager's secrets are not read here.
    passwordSaved = false;
    if (params.size != sizeof(RasDialParams)) return kRasInvalidSize;
    const Profile* p = ProfileByName(params.entryName);
    if (!p) return kRasCannotFindEntry;
    RasCopy(params.userName, p->userName);
    // Empty for kinds without a number.
    RasCopy(params.phoneNumber, p->number);
    // Secrets stay with NetworkManager; they are never read back.
    RasCopy(params.password, "");
    RasCopy(params.domain, "");
    return kRasSuccess;
}

std::uint32_t TRasNetworkManager::RasCreatePhonebookEntry(void*) {
    // Success only means the editor was started; a new profile arrives later through
    // NewConnection.
    return spawnDetached({editor_, "--create"}) ? kRasSuccess : kNmNoEditor;
}

std::uint32_t TRasNetworkManager::RasEditPhonebookEntry(void*, const std::string& entryName) {
    const Profile* p = ProfileByName(entryName);
    if (!p) return kRasCannotFindEntry;
    // The editor is given the uuid, since ids may repeat.
    return spawnDetached({editor_, "--edit=" + p->uuid}) ? kRasSuccess : kNmNoEditor;
}

std::uint32_t TRasNetworkManager::RasValidateEntryName(const std::string& name) {
    // A bad name is refused before NetworkManager is asked about.
    if (!nameAllowed(name)) return kRasInvalidName;
    // Without NetworkManager no profile can be renamed.
    if (nmOwner_.empty()) return kNmNotRunning;
    for (const auto& [path, p] : profiles_)
        if (p.id == name) return kRasAlreadyExists;
    return kRasSuccess;
}

void TRasNetworkManager::ChangeFailed(const std::string& what, const sd_bus_error* error) {
    // Kept for kNmChangeRefused's text in RasGetErrorString.
    lastChangeError_ = what + ": " + (error && error->message ? error->message : "no answer");
}

// NetworkManager's answer comes later; the immediate outcome is what can be
// told at once (a refusal is seen in LastChangeError() then).
std::uint32_t TRasNetworkManager::RasRenameEntry(const std::string& oldName, const std::string& newName) {
    auto now = std::make_shared<std::optional<std::uint32_t>>();
    RasRenameEntryThen(oldName, newName, [now](std::uint32_t rc) { now->emplace(rc); });
    // done runs at once only on an immediate refusal; otherwise the answer is posted later and
    // success is returned now.
    return now->value_or(kRasSuccess);
}

std::uint32_t TRasNetworkManager::RasDeleteEntry(const std::string& name) {
    auto now = std::make_shared<std::optional<std::uint32_t>>();
    RasDeleteEntryThen(name, [now](std::uint32_t rc) { now->emplace(rc); });
    return now->value_or(kRasSuccess);
}

void TRasNetworkManager::RasRenameEntryThen(const std::string& oldName, const std::string& newName,
                                            EntryChangeDone done) {
    const Profile* p = ProfileByName(oldName);
    if (!p) return done(kRasCannotFindEntry);
    if (const std::uint32_t rc = RasValidateEntryName(newName)) return done(rc);
    const std::string path = p->path;
    // A second rename of the same profile is refused while the first waits.
    if (renaming_.count(path)) return done(kRasAlreadyExists);
    lastChangeError_.clear();
    // The entry keeps its old name until NetworkManager has taken the new one:
    // the caller moves the entry's own data only then.
    const Rename rename{path, newName, generation_, done};
    renaming_[path] = oldName;
    try {
        auto get = bus_->NewCall(kNm, path.c_str(), kProfileIface, "GetSettings");
        bus_->Call(get.get(), [this, rename](sd_bus_message* reply, const sd_bus_error* error) {
            OnRenameSettings(rename, reply, error);
        });
    } catch (const EDBusError& e) {
        renaming_.erase(path);
        // A failure to send is refused at once, through done, before this returns.
        const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.Failed", e.what());
        ChangeFailed("NetworkManager did not rename the connection", &error);
        return done(kNmChangeRefused);
    }
}

void TRasNetworkManager::OnRenameSettings(const Rename& rename, sd_bus_message* reply, const sd_bus_error* error) {
    if (error) return FinishRename(rename, error);
    // Update replaces the whole profile: every setting goes back as read,
    // with the new id.
    auto update = bus_->NewCall(kNm, rename.path.c_str(), kProfileIface, "Update");
    CopySettingsWith(update.get(), reply, "connection", "id", rename.newName);
    bus_->Call(update.get(), [this, rename](sd_bus_message*, const sd_bus_error* e) { FinishRename(rename, e); });
}

void TRasNetworkManager::FinishRename(const Rename& rename, const sd_bus_error* error) {
    // Removed first, so a read started below shows NetworkManager's id.
    renaming_.erase(rename.path);
    const bool same = rename.generation == generation_;
    if (!error && same) {
        if (const auto it = profiles_.find(rename.path); it != profiles_.end()) it->second.id = rename.newName;
    } else {
        ChangeFailed("NetworkManager did not rename the connection", error);
        // The profile is read again to show what NetworkManager kept.
        if (same && nmOwner_.size()) LoadProfile(rename.path);
    }
    // done runs later from the loop, never inside the bus's processing.
    Later([this, done = rename.done, rc = error ? kNmChangeRefused : kRasSuccess] {
        done(rc);
        EntriesChanged();
    });
}

// The caller acts on an answer outside the bus's processing (it may show a
// message box), and only while this backend lives.
void TRasNetworkManager::Later(std::function<void()> fn) {
    // The weak pointer expires with the backend, so a posted function never runs on a destroyed
    // one.
    loop_.post([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
}

void TRasNetworkManager::RasDeleteEntryThen(const std::string& name, EntryChangeDone done) {
    const Profile* p = ProfileByName(name);
    if (!p) return done(kRasCannotFindEntry);
    const std::string path = p->path;
    lastChangeError_.clear();
    try {
        auto call = bus_->NewCall(kNm, path.c_str(), kProfileIface, "Delete");
        bus_->Call(call.get(), [this, path, done](sd_bus_message*, const sd_bus_error* error) {
            OnDeleteAnswer(path, done, error);
        });
    } catch (const EDBusError& e) {
        const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.Failed", e.what());
        ChangeFailed("NetworkManager did not delete the connection", &error);
        return done(kNmChangeRefused);
    }
}

void TRasNetworkManager::OnDeleteAnswer(const std::string& path, const EntryChangeDone& done,
                                        const sd_bus_error* error) {
    if (error) {
        ChangeFailed("NetworkManager did not delete the connection", error);
        // A refused delete keeps the profile listed.
        return Later([done] { done(kNmChangeRefused); });
    }
    // Dropped now; the ConnectionRemoved signal that follows then finds nothing to do.
    const bool listed = profiles_.erase(path) > 0;
    Later([this, done, listed] {
        done(kRasSuccess);
        if (listed) EntriesChanged();
    });
}

// ---- connections ----

std::uint32_t TRasNetworkManager::RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                                     std::uint32_t& connectionCount) {
    // The caller's first record must carry the right size.
    if (!connections || connections[0].size != sizeof(RasConnection)) return kRasInvalidSize;
    // Connections brought up elsewhere get a handle of their own.
    for (const auto& active : actives_) {
        // Plain names, not structured bindings: clang 14 cannot capture those.
        const std::string& path = active.first;
        const auto& a = active.second;
        // Only connections fully read and activating or activated get a handle.
        if (!a.loaded || (a.state != kActivating && a.state != kActivated)) continue;
        const auto prof = profiles_.find(a.connection);
        if (prof == profiles_.end() || !Shown(prof->second)) continue;
        // A link of ours that still waits for its activation's answer counts for its profile, so
        // our own dial does not get a second handle.
        const bool known = std::any_of(links_.begin(), links_.end(), [&](const auto& l) {
            return !l.second.gone && !l.second.ended &&
                   (l.second.active == path || (l.second.active.empty() && l.second.profile == a.connection));
        });
        if (known) continue;
        Link link;
        // Handles only grow, so none is reused while the process runs.
        link.handle = nextHandle_++;
        link.profile = a.connection;
        link.entry = prof->second.id;
        link.type = prof->second.type;
        link.active = path;
        link.ours = false;
        links_[link.handle] = link;
    }
    std::vector<RasConnection> records;
    for (const auto& [handle, link] : links_) {
        if (link.gone || link.ended) continue;
        const auto prof = profiles_.find(link.profile);
        RasConnection r;
        r.handle = handle;
        // The current profile's id shows a rename; the link's own name is used when the profile is
        // gone.
        RasCopy(r.entryName, prof != profiles_.end() ? prof->second.id : link.entry);
        records.push_back(r);
    }
    return FillRasRecords(connections, byteCount, connectionCount, records);
}

std::uint32_t TRasNetworkManager::RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) {
    // conn stays 0 on every failure before the link exists.
    conn = 0;
    if (params.size != sizeof(RasDialParams)) return kRasInvalidSize;
    if (!bus_ || bus_->Closed() || nmOwner_.empty()) return kNmNotRunning;
    const Profile* p = ProfileByName(params.entryName);
    if (!p) return kRasCannotFindEntry;
    // Links given up are dropped only here; their handles already give kRasInvalidHandle.
    std::erase_if(links_, [](const auto& l) { return l.second.gone; });
    Link link;
    link.handle = nextHandle_++;
    link.profile = p->path;
    link.entry = p->id;
    link.type = p->type;
    link.userName = params.userName;
    // The password stays in the link until the link ends or is hung up, when it is wiped.
    link.password = params.password;
    link.notifier = std::move(notifier);
    const HRasConn handle = link.handle;
    links_[handle] = std::move(link);
    conn = handle;

    try {
        const std::string number = params.phoneNumber;
        // Dialled as stored when no number is given, the kind has none, or it is the profile's
        // own, e.g. "*99#" for a gsm profile that stores "*99#".
        if (number.empty() || !KindHasNumber(p->type) || number == p->number) {
            Activate(handle);
            return kRasSuccess;
        }
        // A profile that refused a number once dials its own: rotation is off for it.
        if (noRotation_.count(p->path)) {
            // RasDialledNumber then tells the engine the profile's own number is dialled.
            links_[handle].dialledNumber = p->number;
            Activate(handle);
            return kRasSuccess;
        }
        // The number to dial replaces the profile's in NetworkManager's memory
        // only (the profile on disk stays as the user wrote it), then the profile
        // is activated; were the change refused, the profile's own number is used.
        const NumberChange change{handle, p->path, p->type, number, p->number};
        auto get = bus_->NewCall(kNm, change.path.c_str(), kProfileIface, "GetSettings");
        bus_->Call(get.get(), [this, change](sd_bus_message* reply, const sd_bus_error* error) {
            OnDialSettings(change, reply, error);
        });
    } catch (const EDBusError&) {
        // A failure to send drops the new link, and conn goes back to 0.
        links_.erase(handle);
        conn = 0;
        return kNmNotRunning;
    }
    return kRasSuccess;
}

void TRasNetworkManager::OnDialSettings(const NumberChange& change, sd_bus_message* reply, const sd_bus_error* error) {
    // A link given up while the settings were read is not dialled.
    if (!LinkOf(change.handle)) return;
    if (error) return NumberRefused(change, error);
    auto update = bus_->NewCall(kNm, change.path.c_str(), kProfileIface, "Update2");
    CopySettingsWith(update.get(), reply, change.setting, "number", change.number);
    // The in-memory flag, followed by an empty options dict.
    dbus::Check(sd_bus_message_append(update.get(), "ua{sv}", kUpdateInMemory, 0), "Update2");
    bus_->Call(update.get(), [this, change](sd_bus_message*, const sd_bus_error* e) { OnNumberUpdated(change, e); });
}

void TRasNetworkManager::OnNumberUpdated(const NumberChange& change, const sd_bus_error* error) {
    if (error) return NumberRefused(change, error);
    Activate(change.handle);
}

void TRasNetworkManager::NumberRefused(const NumberChange& change, const sd_bus_error* error) {
    ChangeFailed("NetworkManager did not take the phone number", error);
    // Later dials of this profile skip the change and use its own number.
    noRotation_.insert(change.path);
    numberRefusal_ = lastChangeError_;
    if (Link* l = LinkOf(change.handle)) {
        l->dialledNumber = change.own;
        // The notice is told once the connection is up (RasDialledNumber).
        l->notice = kNmNumberNotTaken;
    }
    // The dial goes on with the profile's own number.
    Activate(change.handle);
}

// A connection up under NetworkManager that is no tunnel itself: what a VPN
// runs over. Empty when there is none.
std::string TRasNetworkManager::UnderlyingActive() const {
    for (const auto& [path, a] : actives_) {
        const auto prof = profiles_.find(a.connection);
        if (a.state != kActivated || prof == profiles_.end()) continue;
        const std::string& type = prof->second.type;
        // The first activated connection that is not itself a tunnel, in actives_ order.
        if (type != "vpn" && type != "wireguard" && type != "tun") return path;
    }
    return {};
}

void TRasNetworkManager::Activate(HRasConn handle, const std::string& over) {
    Link* link = LinkOf(handle);
    // A hang-up asked for before activation gives the link up without activating.
    if (!link || link->hangUpRequested) {
        if (link) link->gone = true;
        return;
    }
    auto call = bus_->NewCall(kNm, kNmPath, kNm, "ActivateConnection");
    // The device "/" leaves the choice to NetworkManager; over is the specific object, "/" or the
    // connection a VPN runs over.
    dbus::Check(sd_bus_message_append(call.get(), "ooo", link->profile.c_str(), "/", over.c_str()),
                "ActivateConnection");
    // Raises EDBusError without a bus: RasDial answers kNmNotRunning then.
    bus_->Call(call.get(), [this, handle, over](sd_bus_message* reply, const sd_bus_error* error) {
        OnActivateAnswer(handle, over, reply, error);
    });
}

void TRasNetworkManager::OnActivateAnswer(HRasConn handle, const std::string& over, sd_bus_message* reply,
                                          const sd_bus_error* error) {
    Link* l = LinkOf(handle);
    if (!l) return;
    // Without a default route NetworkManager cannot choose what a VPN runs
    // over ("Could not find source connection"): it is named then.
    if (error && over == "/" && l->type == "vpn" && error->message &&
        std::strstr(error->message, "source connection")) {
        // Retried once with a named underlying connection; a second failure has over set and ends
        // the link.
        if (const std::string under = UnderlyingActive(); !under.empty()) return Activate(handle, under);
    }
    if (error) {
        // Kept for kNmActivationRefused's text.
        lastActivationError_ = error->message ? error->message : "";
        if (!l->ended) EndLink(*l, kNmActivationRefused);
        return;
    }
    const char* active = nullptr;
    dbus::Check(sd_bus_message_read(reply, "o", &active), "ActivateConnection");
    l->active = active;
    // It may have failed and gone already, before this answer came.
    if (const auto ended = endedReasons_.find(l->active); ended != endedReasons_.end()) {
        if (!l->ended && !l->hangUpRequested) EndLink(*l, kNmErrorBase + ended->second);
        else l->gone = true;
        return;
    }
    // Not in the list yet: an entry is made and read now rather than waiting for the list's
    // change.
    if (!actives_.count(l->active)) {
        actives_[l->active].path = l->active;
        LoadActive(l->active);
    }
    // A hang-up that came while the answer was awaited is sent now that the path is known.
    if (l->hangUpRequested) Deactivate(*l);
}

std::uint32_t TRasNetworkManager::RasGetConnectStatus(HRasConn conn, RasConnStatus& status) {
    if (status.size != sizeof(RasConnStatus)) return kRasInvalidSize;
    const Link* link = LinkOf(conn);
    if (!link) return kRasInvalidHandle;
    status.error = 0;
    const auto a = link->active.empty() ? actives_.end() : actives_.find(link->active);
    // Ended links report disconnected with their error until the hang-up.
    if (link->ended) {
        status.state = kRasDisconnected;
        status.error = link->error;
    } else if (a != actives_.end() && a->second.state == kActivated &&
               (a->second.addressesRead || (a->second.ip4Config == "/" && !a->second.ip4Asked))) {
        status.state = kRasConnected;
    } else if (a != actives_.end() && a->second.state == kDeactivating) {
        status.state = kNmStateDeactivating;
    } else {
        status.state = kNmStateActivating;
    }
    RasCopy(status.deviceType, link->type);
    RasCopy(status.deviceName, link->entry);
    return kRasSuccess;
}

void TRasNetworkManager::Deactivate(Link& link) {
    // Sent once per link; without a path, the activation answer calls this again.
    if (link.deactivateSent || link.active.empty()) return;
    link.deactivateSent = true;
    const HRasConn handle = link.handle;
    try {
        auto call = bus_->NewCall(kNm, kNmPath, kNm, "DeactivateConnection");
        dbus::Check(sd_bus_message_append(call.get(), "o", link.active.c_str()), "DeactivateConnection");
        bus_->Call(call.get(), [this, handle](sd_bus_message*, const sd_bus_error* error) {
            OnDeactivateAnswer(handle, error);
        });
    } catch (const EDBusError&) {
        // No bus: the handle is given up.
        link.gone = true;  // no bus: nothing more will be heard of it
    }
}

void TRasNetworkManager::OnDeactivateAnswer(HRasConn handle, const sd_bus_error* error) {
    // Refused or already down: the handle is given up either way.
    if (!error) return;
    ChangeFailed("NetworkManager did not deactivate the connection", error);
    if (Link* l = LinkOf(handle)) l->gone = true;
}

std::uint32_t TRasNetworkManager::RasHangUp(HRasConn conn) {
    Link* link = LinkOf(conn);
    if (!link) return kRasInvalidHandle;
    // The password is wiped before anything else.
    WipePassword(link->password);
    // An ended link, or one without NetworkManager, is given up at once.
    if (link->ended || !bus_ || nmOwner_.empty()) {
        link->gone = true;
        return kRasSuccess;
    }
    // A second hang-up changes nothing.
    if (link->hangUpRequested) return kRasSuccess;
    link->hangUpRequested = true;
    // Without the active connection's path yet, the activation's answer sends it.
    Deactivate(*link);
    return kRasSuccess;
}

std::string TRasNetworkManager::RasDialledNumber(HRasConn conn, std::uint32_t& whyOnce) {
    whyOnce = 0;
    Link* link = LinkOf(conn);
    if (!link) return {};
    // Said once the link is up, where the engine keeps it on show.
    const auto a = actives_.find(link->active);
    // The notice is given only once the connection is activated, then cleared.
    if (link->notice && a != actives_.end() && a->second.state == kActivated) {
        whyOnce = link->notice;
        link->notice = 0;
    }
    return link->dialledNumber;
}

std::uint32_t TRasNetworkManager::RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                                       std::uint32_t& size) {
    // The caller's size must hold the whole record.
    if (info.size != sizeof(RasPppIp) || size < sizeof(RasPppIp)) return kRasInvalidSize;
    if (projection != kRasProjectionPppIp) return kRasProtocolNotConfigured;
    const Link* link = LinkOf(conn);
    if (!link) return kRasInvalidHandle;
    const auto a = actives_.find(link->active);
    // Not complete until the local address is known.
    if (link->ended || a == actives_.end() || a->second.state != kActivated || a->second.local.empty())
        return kRasProjectionNotComplete;
    info.error = 0;
    RasCopy(info.ipAddress, a->second.local);
    RasCopy(info.serverIpAddress, a->second.server);
    size = sizeof(RasPppIp);
    return kRasSuccess;
}

// ---- error texts ----

std::string TRasNetworkManager::ReasonText(std::uint32_t reason) {
    // Indexed by reason, 0 to 14.
    static const char* const texts[kReasonCount] = {
        "NetworkManager ended the connection for an unknown reason.",
        "NetworkManager ended the connection without giving a reason.",
        "The connection was disconnected by the user.",
        "The device the connection was using was disconnected.",
        "The service providing the VPN connection was stopped.",
        "The IP configuration of the connection was invalid.",
        "The connection attempt timed out.",
        "A timeout occurred while starting the service providing the VPN connection.",
        "Starting the service providing the VPN connection failed.",
        "Necessary secrets for the connection were not provided.",
        "Authentication to the server failed.",
        "The connection profile was deleted.",
        "The connection it depends on failed to activate.",
        "The software device of the connection could not be created.",
        "The device the connection depended on disappeared.",
    };
    if (reason < kReasonCount) return texts[reason];
    return "NetworkManager ended the connection for reason " + std::to_string(reason) + ", which has no known meaning.";
}

std::uint32_t TRasNetworkManager::RasGetErrorString(std::uint32_t error, std::string& text) {
    // Order: results of Ras.h, this backend's codes, NetworkManager reasons, then unknown.
    if (CommonRasErrorText(error, text)) return kRasSuccess;
    switch (error) {
    case kRasInvalidName: text = "The entry name is not valid."; return kRasSuccess;
    case kRasAlreadyExists: text = "A connection profile of that name already exists."; return kRasSuccess;
    case kRasCannotOpenPhonebook: text = "NetworkManager's connection profiles could not be read."; return kRasSuccess;
    case kRasCannotFindEntry: text = "The entry is not one of NetworkManager's connection profiles."; return kRasSuccess;
    case kNmActivationRefused:
        text = "NetworkManager refused to activate the connection";
        text += lastActivationError_.empty() ? "." : ": " + lastActivationError_;
        return kRasSuccess;
    case kNmNotRunning: text = "NetworkManager does not answer on the system bus."; return kRasSuccess;
    case kNmChangeRefused:
        text = lastChangeError_.empty() ? "NetworkManager refused to change the connection profile." : lastChangeError_;
        return kRasSuccess;
    case kNmNumberNotTaken: {
        text = (numberRefusal_.empty() ? std::string("NetworkManager did not take the phone number") : numberRefusal_) +
               ". The profile's own number is dialled, and the numbers are not rotated for it.";
        return kRasSuccess;
    }
    case kNmVpnFailedNoReason:
        text = "The VPN connection failed before it was up, and NetworkManager gave no reason for it. "
               "Check the user name and password.";
        return kRasSuccess;
    case kNmNoEditor: text = "No connection editor (" + editor_ + ") is installed."; return kRasSuccess;
    default: break;
    }
    // Reasons lie from kNmErrorBase up, e.g. kNmErrorBase + 10 gives "Authentication to the server
    // failed.".
    if (error >= kNmErrorBase && error < kNmActivationRefused) {
        text = ReasonText(error - kNmErrorBase);
        return kRasSuccess;
    }
    return UnknownRasErrorText(error, text);
}

}  // namespace dv
