// SPDX-License-Identifier: GPL-3.0-or-later
// TCustomWSocket: construction and settings, signals and state changes,
// the descriptor watch and the dispatch of its readiness, pausing.
#include "net/WSocket.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include "net/WSocketUtil.h"
#include "platform/MessageLoop.h"

namespace {

// Raised in each constructor and lowered in each destructor; never allowed below 0.
int gLiveCount = 0;

}  // namespace

using namespace dv::wsocket_detail;

int WSocketLiveCount() { return gLiveCount; }

int WSocketRaiseDescriptorLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    // The soft limit is only raised, never lowered; a failed setrlimit returns -1 and leaves the
    // limit as it was.
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    }
    // rlim_t can hold more than an int (an unlimited hard limit), so the result is capped at
    // INT32_MAX.
    return lim.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(lim.rlim_cur);
}

// ---------------------------------------------------------------------------
// TCustomWSocket: creation and settings

TCustomWSocket::TCustomWSocket() : FAlive(std::make_shared<char>(0)) {
    // Called from the constructor, so this is always the base version; a derived ResetToDefaults
    // does not run here.
    ResetToDefaults();
    ++gLiveCount;
}

TCustomWSocket::~TCustomWSocket() {
    FDestroying = true;
    FDnsRequest = 0;   // a late reply finds the object gone
    // A pending accept retry timer would otherwise fire into the freed object.
    if (FAcceptRetryTimer) Loop().stopTimer(FAcceptRetryTimer);
    // Quietly: handlers must not see a half-destroyed object.
    CloseWatch();
    // The handle is closed directly, not through Close, so no state change or close event reaches
    // a handler.
    if (FHSocket != INVALID_SOCKET) ::close(FHSocket);
    FHSocket = INVALID_SOCKET;
    --gLiveCount;
    if (gLiveCount < 0) gLiveCount = 0;
    FBufList.clear();
    // Expiring the token makes every posted call and every RunGuarded caller holding a weak copy
    // drop its work.
    FAlive.reset();
}

// The handle is forgotten, not closed: a caller must close it or hand it over first. The flags of
// the last connection are cleared too, so nothing carries over to the next one.
void TCustomWSocket::ResetToDefaults() {
    FSin = sockaddr_in{};
    FSin.sin_family = AF_INET;
    FSin6 = sockaddr_in6{};
    FSin6.sin6_family = AF_INET6;
    FFamily = AF_INET;
    FAddrAssigned = FAddrResolved = false;
    FPortAssigned = FPortResolved = false;
    FProtoStr = "tcp";
    FProtoAssigned = true;
    FProtoResolved = false;
    // 6 is the protocol number of TCP, matching "tcp" above; it is still marked unresolved.
    FProto = 6;
    FType = SOCK_STREAM;
    FLocalPortStr = "0";
    FLocalAddr = "0.0.0.0";
    FLocalAddrBin = 0;
    FLocalAddr6 = in6_addr{};
    FLocalIs6 = false;
    FLocalPortResolved = false;
    FLocalPortNum = 0;
    LingerOnOff = wsLingerOn;
    LingerTimeout = 0;
    FHSocket = INVALID_SOCKET;
    FState = wsClosed;
    FPaused = false;
    FReadCount = 0;
    ClearConnectionFlags();
}

// Addr, Port and Proto: the same value again is no change; another one only
// while closed, to be resolved afresh.
void TCustomWSocket::AssignSetting(const char* Name, const std::string& Value, std::string& Str, bool& Assigned,
                                   bool& Resolved) {
    // The trimmed value is compared, so SetAddr(" host ") after SetAddr("host") is no change and
    // is allowed even while connected. An empty value marks the setting unassigned.
    std::string v = Trim(Value);
    if (Assigned && v == Str) return;
    if (FState != wsClosed) {
        RaiseException(std::string("Cannot change ") + Name + " if not closed");
        // The return covers a RaiseException that reports without throwing.
        return;
    }
    Str = v;
    Assigned = !v.empty();
    Resolved = false;
}

void TCustomWSocket::SetAddr(const std::string& Value) {
    AssignSetting("Addr", Value, FAddrStr, FAddrAssigned, FAddrResolved);
}

void TCustomWSocket::SetPort(const std::string& Value) {
    AssignSetting("Port", Value, FPortStr, FPortAssigned, FPortResolved);
}

void TCustomWSocket::SetProto(const std::string& Value) {
    AssignSetting("Proto", Value, FProtoStr, FProtoAssigned, FProtoResolved);
}

void TCustomWSocket::SetLocalAddr(const std::string& Value) {
    if (FState != wsClosed) {
        RaiseException("Cannot change LocalAddr if not closed");
        return;
    }
    std::string v = Trim(Value);
    if (v.empty()) v = "0.0.0.0";
    in6_addr a6{};
    // IPv6 is tried first and stored in the text inet_ntop gives, so "0:0::1" is kept as "::1".
    if (ParseIPv6(v, a6)) {
        char buf[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &a6, buf, sizeof buf);
        FLocalAddr6 = a6;
        FLocalIs6 = true;
        FLocalAddrBin = 0;
        FLocalAddr = buf;
        return;
    }
    if (!WSocketIsDottedIP(v)) {
        RaiseException("SetLocalAddr(): Invalid IP address");
        return;
    }
    FLocalAddrBin = ParseDotted(v);
    FLocalAddr6 = in6_addr{};
    FLocalIs6 = false;
    FLocalAddr = Dotted(FLocalAddrBin);
}

void TCustomWSocket::SetLocalPort(const std::string& Value) {
    if (FState != wsClosed) {
        RaiseException("Cannot change LocalPort if not closed");
        return;
    }
    // The port text is neither trimmed nor checked here; it is only marked for resolution later.
    FLocalPortStr = Value;
    FLocalPortResolved = false;
}

TSocketSendFlags TCustomWSocket::SendFlags() const {
    // FSendFlags is a plain int, so the getter checks it before casting it to the enum.
    if (FSendFlags != wsSendNormal && FSendFlags != wsSendUrgent)
        throw ESocketException("Invalid internal SendFlags");
    return static_cast<TSocketSendFlags>(FSendFlags);
}

void TCustomWSocket::SetSendFlags(int Value) {
    if (Value != wsSendNormal && Value != wsSendUrgent) {
        RaiseException("Invalid SendFlags");
        return;
    }
    FSendFlags = Value;
}

bool TCustomWSocket::SignalDataAvailable(TWSocketError Error) {
    // The false result tells the caller that nobody read the data.
    if (!OnDataAvailable) return false;
    OnDataAvailable(this, Error);
    return true;
}

void TCustomWSocket::SignalSessionAvailable(TWSocketError Error) {
    if (OnSessionAvailable) OnSessionAvailable(this, Error);
}

void TCustomWSocket::SignalSessionConnected(TWSocketError Error) {
    if (OnSessionConnected) OnSessionConnected(this, Error);
}

void TCustomWSocket::SignalSessionClosed(TWSocketError Error) {
    if (OnSessionClosed) OnSessionClosed(this, Error);
}

void TCustomWSocket::SignalDataSent(TWSocketError Error) {
    if (OnDataSent) OnDataSent(this, Error);
}

void TCustomWSocket::SignalSendData(int BytesSent) {
    if (OnSendData) OnSendData(this, BytesSent);
}

void TCustomWSocket::SignalChangeState(TSocketState OldState, TSocketState NewState) {
    if (OnChangeState) OnChangeState(this, OldState, NewState);
}

void TCustomWSocket::SignalDnsLookupDone(TWSocketError Error) {
    if (OnDnsLookupDone) OnDnsLookupDone(this, Error);
}

void TCustomWSocket::SignalError() {
    if (OnError) OnError(this);
}

void TCustomWSocket::ChangeState(TSocketState NewState) {
    TSocketState old = FState;
    FState = NewState;
    // The watch is adjusted before the handler runs, so the handler already sees the interest set
    // that fits the new state.
    UpdateInterest();
    SignalChangeState(old, NewState);
}

void TCustomWSocket::RunGuarded(const std::function<void()>& Fn) {
    // The token is taken before Fn runs: if Fn deletes this socket, its exception is dropped
    // instead of being reported through the freed object.
    std::weak_ptr<char> alive = FAlive;
    try {
        Fn();
    } catch (const std::exception& e) {
        if (!alive.expired()) HandleEventException(e);
    }
}

void TCustomWSocket::PostToSelf(std::function<void()> Fn) {
    std::weak_ptr<char> alive = FAlive;
    // The raw this is used only after the token has shown that the object still exists.
    Loop().post([this, alive, Fn = std::move(Fn)] {
        if (alive.expired()) return;
        RunGuarded(Fn);
    });
}

void TCustomWSocket::PostTestException() {
    PostToSelf([] { throw ESocketException("Test exception in WSocket"); });
}

void TCustomWSocket::PumpMessages() { Loop().processReady(); }

// ---------------------------------------------------------------------------
// The descriptor watch

void TCustomWSocket::OpenWatch(bool WantWrite) {
    CloseWatch();
    if (FHSocket == INVALID_SOCKET) return;
    // The watch starts with no interest. Write interest is set by hand for a caller that needs it,
    // and UpdateInterest then settles the real set from the state.
    FWatchRead = false;
    FWatchWrite = false;
    FWatchId = Loop().watch(FHSocket, false, false, [this](bool r, bool w) { OnReady(r, w); });
    if (WantWrite) {
        FWatchWrite = true;
        Loop().setInterest(FWatchId, false, true);
    }
    UpdateInterest();
}

void TCustomWSocket::CloseWatch() {
    if (FWatchId) Loop().unwatch(FWatchId);
    FWatchId = 0;
    FWatchRead = FWatchWrite = false;
}

void TCustomWSocket::UpdateInterest() {
    if (!FWatchId) return;
    bool r = false, w = false;
    // A paused socket, or one with no handle, wants nothing. The loop is called only when the
    // wanted set differs from the recorded one.
    if (!FPaused && FHSocket != INVALID_SOCKET) {
        switch (FState) {
        case wsConnecting: w = true; break;
        case wsListening: r = !FAcceptStalled; break;
        case wsConnected: {
            r = !FReadStalled;
            // Write readiness only while queued bytes wait for room.
            if (!FBufList.empty()) w = FBufList.front()->UnreadCount() > 0;
            w = w || FWaitWritable;
            break;
        }
        default: break;
        }
    }
    if (r == FWatchRead && w == FWatchWrite) return;
    FWatchRead = r;
    FWatchWrite = w;
    Loop().setInterest(FWatchId, r, w);
}

void TCustomWSocket::CloseHandleAtOnce() {
    CloseWatch();
    if (FHSocket != INVALID_SOCKET) ::close(FHSocket);
    FHSocket = INVALID_SOCKET;
    // A new generation tells callbacks that captured the old one that the handle they saw is gone.
    ++FHandleGen;
}

void TCustomWSocket::OnReady(bool Readable, bool Writable) {
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    RunGuarded([&] {
        if (FPaused || FHSocket == INVALID_SOCKET) return;
        if (FState == wsConnecting) {
            int err = 0;
            socklen_t len = sizeof err;
            // If getsockopt itself fails, errno stands in for the connect result.
            if (getsockopt(FHSocket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            HandleConnectDone(WSocketErrorFromErrno(err));
            return;
        }
        if (FState == wsListening) {
            if (Readable && FType == SOCK_STREAM) {
                // Like the system's accept notification: the next one waits for Accept.
                FAcceptStalled = true;
                UpdateInterest();
                SignalSessionAvailable(0);
            }
            return;
        }
        if (FState != wsConnected) return;
        if (Readable) {
            HandleReadable();
            // The read handler may delete the socket or replace its handle; in either case the
            // write part is skipped.
            if (alive.expired() || gen != FHandleGen) return;
        }
        if (Writable && FState == wsConnected) HandleWriteNotification(gen, 0);
    });
}

void TCustomWSocket::Pause() {
    // Paused, UpdateInterest clears both interests, and OnReady ignores any notification already
    // queued.
    FPaused = true;
    UpdateInterest();
}

void TCustomWSocket::Resume() {
    FPaused = false;
    UpdateInterest();
    // Asking for notifications again reports a writable socket at once.
    if (FState == wsConnected && FHSocket != INVALID_SOCKET) PostWriteNotification();
}
