// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/EvRas.h"

#include <algorithm>
#include <chrono>
#include <strings.h>

#include "engine/ConnectionManager.h"
#include "engine/EngineClock.h"
#include "engine/RasNetworkManager.h"
#include "engine/RasPppd.h"
#include "platform/Convert.h"
#include "platform/MessageLoop.h"

namespace dv {

namespace {

// Enumerates into a buffer of max(EntryCount, 1) records. A phonebook that
// grew since the last enumeration answers "buffer too small" with the count
// it needs; the buffer then grows, so a new entry does not end a running job.
template <typename Record, typename Enumerate>
bool EnumerateRecords(std::vector<Record>& records, Enumerate enumerate) {
    std::uint32_t wanted = static_cast<std::uint32_t>(std::max<std::int32_t>(EntryCount, 1));
    for (int round = 0; round < 4; ++round) {
        records.assign(wanted, Record{});
        std::uint32_t bytes = static_cast<std::uint32_t>(wanted * sizeof(Record));
        std::uint32_t count = wanted;
        std::uint32_t rc = enumerate(records.data(), bytes, count);
        if (rc == kRasSuccess) {
            records.resize(std::min<std::uint32_t>(count, wanted));
            return true;
        }
        if (rc != kRasBufferTooSmall || count <= wanted) return false;
        wanted = count;
    }
    return false;
}

}  // namespace

bool ErrorEndsJob(std::int32_t error) {
    switch (static_cast<std::uint32_t>(error)) {
    case kPppdNotStarted:            // pppd missing or not executable by this user
    case kPppdPasswordNeedsPlugin:   // the peer file lacks "plugin passwordfd.so"
    case kPppdErrorBase + 3:         // pppd not setuid root for an ordinary user
    case kPppdErrorBase + 4:         // the kernel has no PPP support
    case kNmActivationRefused:       // NetworkManager said no (rights, no device, unknown profile)
        return true;
    default:
        return false;
    }
}

TEvRAS::TEvRAS(const std::string& entryName, const TJobSettings& s, void* row, TNotifyEvent onNotify)
    : TElement(row, std::move(onNotify), entryName) {
    if (s.Ping == "1") {
        Pinger = std::make_unique<TICMP>();
        Pinger->SetAddress("127.0.0.1");
        Pinger->PacketSize = 32;
        Pinger->TimeOut = 1000;
        Pinger->TTL = 128;
    }
    Phones = s.Phones;
    Status = RasConnStatus{};
    DialParams = RasDialParams{};
    RasCopy(DialParams.entryName, entryName);
    bool passwordSaved = false;
    RasApi().RasGetEntryDialParams(DialParams, passwordSaved);
    if (!s.UserName.empty()) RasCopy(DialParams.userName, s.UserName);
    if (!s.Password.empty()) RasCopy(DialParams.password, s.Password);
    StatsEnabled = s.Stat == "1";
    SndConnect = s.SndConnect;
    SndDisConnect = s.SndDisConnect;
    ExeConnect = s.ExeConnect;
    ExeDisConnect = s.ExeDisConnect;
    PhoneIndex = 0;
    NextPhone();
    HangingUp = false;
    State = kRasDisconnected;
    StartTimeOut = StoredInt(s.StartTimeOut) / kSecondsPerDay;
    StopTimeOut = StoredInt(s.StopTimeOut) / kSecondsPerDay;
    MaxAttempts = StoredInt(s.AttemptLimit);
    LastChange = ClockNow;
    LastChangeMonotonic = ClockMonotonic;
    ConnectTime = 0;
    Conn = 0;
    Breaks = Attempts = LastError = 0;
    LocalIP.clear();
    ServerIP.clear();
    Changed = true;
}

TEvRAS::~TEvRAS() {
    StopThread();
    Pinger.reset();
    if (Conn && HasRasApi()) {
        HangUp();
        // The backend must complete every hang-up; a bounded wait keeps a
        // broken one from freezing the program.
        // Inside a pass only watches and timers run meanwhile (the pass holds
        // posted work back), so the backend still sees its child end.
        MessageLoop& loop = MessageLoop::instance();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangUpWaitMs);
        RasConnStatus status;
        while (RasApi().RasGetConnectStatus(Conn, status) != kRasInvalidHandle &&
               std::chrono::steady_clock::now() < deadline) {
            RasYield();
            if (!loop.processReady()) loop.waitAndProcess(10);
            status = RasConnStatus{};
        }
    }
    Conn = 0;
    if (State == kRasConnected) NotifyFromDestructor(EntryDisconnected);
}

bool TEvRAS::Step() {
    // A stopped job waits for its removal in this same pass; it must not dial.
    if (Done) return false;
    if (!(ClockMonotonic - LastChangeMonotonic > StartTimeOut * kSecondsPerDay)) return false;
    if (Conn) {
        if (State == kRasConnected && ClockMonotonic - OnlineCheckMonotonic > SuspendGapSeconds) {
            // The machine slept: that was not online time, and a link rarely
            // survives it. Hang up; the connection then ends as after a drop
            // and is dialled again after the start time-out.
            OnlineCheckMonotonic = ClockMonotonic;
            HangUp();
        }
        CheckStatus();
        Update();
    } else {
        Dial();
    }
    return false;
}

void TEvRAS::ThreadExecute() {
    // Pinger outlives the worker: the destructor stops the thread first.
    try {
        if (Pinger) Pinger->Ping();
    } catch (...) {
        // A failed echo request only means no keep-alive this time.
    }
}

void TEvRAS::Dial() {
    if (FindEntry(DialParams.entryName).empty()) {
        Done = true;
        return;
    }
    if (MaxAttempts != 0 && Attempts >= MaxAttempts) {
        Done = true;
        return;
    }
    ++Attempts;
    Conn = FindConnection(DialParams.entryName);
    if (Done) return;  // the connection list could not be read
    DialErrorReported = false;
    if (!Conn) RasApi().RasDial(DialParams, &TEvRAS::DialNotifier, Conn);
    RasYield();
    if (Conn) Notify(DialStateChanged);
    Changed = true;
}

void TEvRAS::CheckStatus() {
    Status = RasConnStatus{};
    std::uint32_t rc = RasApi().RasGetConnectStatus(Conn, Status);
    if (rc == kRasSuccess) {
        if (Status.state == kRasConnected) {
            if (State == kRasDisconnected) {
                State = kRasConnected;
                ConnectTime = ClockNow;
                OnlineTime = 0;
                StatCounted = 0;
                OnlineCheckMonotonic = ClockMonotonic;
                LastError = 0;
                ReadProjection();
                Changed = true;
                if (StatsEnabled) Notify(StatsLoad);
                Notify(EntryConnected);
            }
            if (Status.error > kRasBase) LastError = static_cast<std::int32_t>(Status.error);
            // Only forward steps of the monotonic clock count.
            if (ClockMonotonic > OnlineCheckMonotonic)
                OnlineTime += (ClockMonotonic - OnlineCheckMonotonic) / kSecondsPerDay;
            OnlineCheckMonotonic = ClockMonotonic;
            if (StatsEnabled) Notify(StatsTick);
            if (StopTimeOut > 0 && OnlineTime > StopTimeOut) Done = true;
            // No new echo request for a job that ends now: its destruction
            // would have to wait for it.
            if (Pinger && !Done && !ThreadActive()) StartThread(0);
        }
        // The Phone column shows the number really dialled.
        std::uint32_t why = 0;
        const std::string dialled = RasApi().RasDialledNumber(Conn, why);
        if (!dialled.empty() && dialled != DialParams.phoneNumber) {
            RasCopy(DialParams.phoneNumber, dialled);
            Changed = true;
        }
        if (why) {
            LastError = static_cast<std::int32_t>(why);
            Changed = true;
        }
        if (Status.error > kRasBase || DialErrorReported) HangUp();
        return;
    }
    HangUp();
    if (rc == kRasInvalidHandle) {
        if (State == kRasConnected) {
            State = kRasDisconnected;
            ConnectTime = 0;
            ++Breaks;
            LocalIP.clear();
            ServerIP.clear();
            Changed = true;
            Notify(EntryDisconnected);
        }
        Conn = 0;
        HangingUp = false;
        DialErrorReported = false;
        LastChange = ClockNow;
        LastChangeMonotonic = ClockMonotonic;
        NextPhone();
        Notify(DialStateChanged);
        // The next dial would fail the same way: the job ends, its LastError
        // saying why.
        if (ErrorEndsJob(LastError)) Done = true;
    }
}

void TEvRAS::HangUp() {
    if (HangingUp) return;
    HangingUp = true;
    RasApi().RasHangUp(Conn);
    RasYield();
}

void TEvRAS::NextPhone() {
    if (Phones.empty()) return;
    if (PhoneIndex > static_cast<std::int32_t>(Phones.size()) - 1 || PhoneIndex < 0) PhoneIndex = 0;
    RasCopy(DialParams.phoneNumber, Phones[static_cast<std::size_t>(PhoneIndex)]);
    ++PhoneIndex;
    Changed = true;
}

void TEvRAS::ReadProjection() {
    RasPppIp info;
    std::uint32_t size = sizeof info;
    if (RasApi().RasGetProjectionInfo(Conn, kRasProjectionPppIp, info, size) != kRasSuccess) return;
    LocalIP = info.ipAddress;
    ServerIP = info.serverIpAddress;
    if (Pinger) Pinger->SetAddress(ServerIP);
}

std::string TEvRAS::FindEntry(const std::string& name) {
    std::vector<RasEntryName> entries;
    if (!EnumerateRecords(entries, [](RasEntryName* buf, std::uint32_t& bytes, std::uint32_t& count) {
            return RasApi().RasEnumEntries(buf, bytes, count);
        })) {
        Done = true;
        return std::string();
    }
    std::string found;
    for (const RasEntryName& e : entries)
        if (strcasecmp(e.entryName, name.c_str()) == 0) found = e.entryName;
    return found;
}

HRasConn TEvRAS::FindConnection(const std::string& name) {
    std::vector<RasConnection> connections;
    if (!EnumerateRecords(connections, [](RasConnection* buf, std::uint32_t& bytes, std::uint32_t& count) {
            return RasApi().RasEnumConnections(buf, bytes, count);
        })) {
        Done = true;
        return 0;
    }
    HRasConn found = 0;
    for (const RasConnection& c : connections)
        if (name == c.entryName) found = c.handle;
    return found;
}

std::string TEvRAS::ErrorText() {
    if (LastError == 0) return "No error.";
    std::string text;
    if (RasApi().RasGetErrorString(static_cast<std::uint32_t>(LastError), text) != kRasSuccess) return "No error.";
    if (text.size() > kRasErrorTextSize - 1) text.resize(kRasErrorTextSize - 1);
    return text;
}

void TEvRAS::DialNotifier(HRasConn handle, std::uint32_t, std::uint32_t, std::uint32_t error, std::uint32_t) {
    if (error == 0 || handle == 0) return;
    MessageLoop::instance().post([handle, error] { DeliverDialError(handle, error); });
}

void TEvRAS::DeliverDialError(HRasConn handle, std::uint32_t error) {
    TConnectionManager* manager = ConnectionManager();
    if (!manager || !manager->Current) return;
    TElement* node = manager->Current;
    do {
        if (std::string_view(node->KindName()) == "TEvRAS") {
            auto* job = static_cast<TEvRAS*>(node);
            if (job->Conn == handle) {
                job->LastError = static_cast<std::int32_t>(error);
                job->Changed = true;
                job->DialErrorReported = true;
                return;
            }
        }
        node = node->Next;
    } while (node != manager->Current);
}

}  // namespace dv
