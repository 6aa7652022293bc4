// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/WSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/WSocketUtil.h"
#include "platform/MessageLoop.h"

namespace {

int gLiveCount = 0;
bool gGatherSend = true;
std::atomic<std::uint64_t> gDnsRequestCounter{0};
constexpr int kMaxGather = 64;   // blocks handed to one gathered write

int LastSysError() { return WSocketErrorFromErrno(errno); }

bool IsFatalSendError(int E) { return E == 10022 || E == 10038 || E == 10053 || E == 10054 || E == 10057; }

}  // namespace

using namespace dv::wsocket_detail;

// ---------------------------------------------------------------------------
// Module functions

std::string WSocketErrorDesc(int Error) {
    switch (Error) {
    case 0: return "No Error";
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on non-socket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Address not available";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Connection aborted";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references: can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disc quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network sub-system is unusable";
    case 10092: return "WinSock DLL cannot support this application";
    case 10093: return "WinSock not initialized";
    case 11001: return "Host not found";
    case 11002: return "Non-authoritative host not found";
    case 11003: return "Non-recoverable error";
    case 11004: return "No Data";
    default: return "Not a WinSock error";
    }
}

int WSocketErrorFromErrno(int Errno) {
    switch (Errno) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;   // writing to a connection the peer has dropped
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return Errno;   // no Windows Sockets equivalent: "Not a WinSock error"
    }
}

bool WSocketIsDottedIP(const std::string& Text) {
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == ' ') ++i;
    if (i >= Text.size() || Text[i] == '.') return false;
    int dots = 0;
    unsigned part = 0;
    bool digitSeen = false;
    for (; i < Text.size(); ++i) {
        char c = Text[i];
        if (c == '.') {
            if (!digitSeen) return false;
            ++dots;
            if (dots > 3) return false;
            if (i + 1 >= Text.size() || !std::isdigit(static_cast<unsigned char>(Text[i + 1]))) return false;
            part = 0;
            digitSeen = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            part = part * 10 + static_cast<unsigned>(c - '0');
            if (part > 255) return false;
            digitSeen = true;
        } else if (c == ' ') {
            for (; i < Text.size(); ++i)
                if (Text[i] != ' ') return false;
            break;
        } else {
            return false;
        }
    }
    return dots == 3 && digitSeen;
}

bool WSocketIsIPv6(const std::string& Text) {
    in6_addr a{};
    return ParseIPv6(Text, a);
}

std::string WSocketAddressText(const sockaddr_storage& Addr) {
    if (Addr.ss_family == AF_INET) return Dotted(reinterpret_cast<const sockaddr_in&>(Addr).sin_addr.s_addr);
    if (Addr.ss_family != AF_INET6) return {};
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr_t v4;
        std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
        return Dotted(v4);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

namespace {

// The address of an end as 16 bytes, an IPv4 address (also IPv4-mapped) in
// its mapped form; false for other families.
bool MappedAddress(const sockaddr_storage& Addr, in6_addr& Out) {
    if (Addr.ss_family == AF_INET6) {
        Out = reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr;
        return true;
    }
    if (Addr.ss_family != AF_INET) return false;
    Out = in6_addr{};
    Out.s6_addr[10] = Out.s6_addr[11] = 0xff;
    std::memcpy(Out.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(Addr).sin_addr.s_addr, 4);
    return true;
}

bool IsLoopback(const in6_addr& A) {
    return IN6_IS_ADDR_LOOPBACK(&A) || (IN6_IS_ADDR_V4MAPPED(&A) && A.s6_addr[12] == 127);
}

}  // namespace

bool WSocketSameHost(const sockaddr_storage& Local, const sockaddr_storage& Peer) {
    in6_addr l{}, p{};
    if (!MappedAddress(Local, l) || !MappedAddress(Peer, p)) return false;
    return IsLoopback(l) || IsLoopback(p) || std::memcmp(&l, &p, sizeof l) == 0;
}

namespace {

std::uint16_t PortOf(const sockaddr_storage& Addr) {
    if (Addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(Addr).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(Addr).sin_port);
}

}  // namespace

int WSocketLiveCount() { return gLiveCount; }

void WSocketSetGatherSend(bool On) { gGatherSend = On; }

int WSocketRaiseDescriptorLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    }
    return lim.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(lim.rlim_cur);
}

// ---------------------------------------------------------------------------
// TCustomWSocket: creation and settings

TCustomWSocket::TCustomWSocket() : FAlive(std::make_shared<char>(0)) {
    ResetToDefaults();
    ++gLiveCount;
}

TCustomWSocket::~TCustomWSocket() {
    FDestroying = true;
    FDnsRequest = 0;   // a late reply finds the object gone
    if (FAcceptRetryTimer) Loop().stopTimer(FAcceptRetryTimer);
    // Quietly: handlers must not see a half-destroyed object.
    CloseWatch();
    if (FHSocket != INVALID_SOCKET) ::close(FHSocket);
    FHSocket = INVALID_SOCKET;
    --gLiveCount;
    if (gLiveCount < 0) gLiveCount = 0;
    FBufList.clear();
    FAlive.reset();
}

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
    std::string v = Trim(Value);
    if (Assigned && v == Str) return;
    if (FState != wsClosed) {
        RaiseException(std::string("Cannot change ") + Name + " if not closed");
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
    FLocalPortStr = Value;
    FLocalPortResolved = false;
}

TSocketSendFlags TCustomWSocket::SendFlags() const {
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

// ---------------------------------------------------------------------------
// Reports and signals

void TCustomWSocket::SocketError(const std::string& SockFunc, int Error) {
    std::string line = "Error " + std::to_string(Error) + " in function " + SockFunc + "\r\n" +
                       WSocketErrorDesc(Error);
    if (Error == 10054 || Error == 10057) {
        // The connection is gone: drop the handle at once.
        CloseHandleAtOnce();
        std::weak_ptr<char> alive = FAlive;
        if (FState != wsClosed && !FCloseInvoked) {
            FCloseInvoked = true;
            SignalSessionClosed(static_cast<TWSocketError>(Error));
            if (alive.expired()) return;
        }
        ChangeState(wsClosed);
        if (alive.expired()) return;
    }
    FLastError = Error;
    RaiseException(line);
}

void TCustomWSocket::RaiseExceptionFmt(const std::string& Msg) { RaiseException(Msg); }

void TCustomWSocket::RaiseException(const std::string& Msg) {
    if (OnError) {
        SignalError();
        return;
    }
    throw ESocketException(Msg);
}

void TCustomWSocket::HandleEventException(const std::exception& E) {
    std::weak_ptr<char> alive = FAlive;
    bool canClose = true;
    if (OnBgException) {
        try {
            OnBgException(this, E, canClose);
        } catch (...) {
        }
    }
    if (alive.expired()) return;
    if (canClose) {
        try {
            Abort();
        } catch (...) {
        }
    }
}

bool TCustomWSocket::SignalDataAvailable(TWSocketError Error) {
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
    UpdateInterest();
    SignalChangeState(old, NewState);
}

void TCustomWSocket::RunGuarded(const std::function<void()>& Fn) {
    std::weak_ptr<char> alive = FAlive;
    try {
        Fn();
    } catch (const std::exception& e) {
        if (!alive.expired()) HandleEventException(e);
    }
}

void TCustomWSocket::PostToSelf(std::function<void()> Fn) {
    std::weak_ptr<char> alive = FAlive;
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
            if (alive.expired() || gen != FHandleGen) return;
        }
        if (Writable && FState == wsConnected) HandleWriteNotification(gen, 0);
    });
}

void TCustomWSocket::HandleConnectDone(int Error) {
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    if (FState != wsConnected) {
        ChangeState(wsConnected);
        if (alive.expired() || gen != FHandleGen) return;
        // Once after connecting the system reports the socket writable.
        if (Error == 0) PostWriteNotification();
        SignalSessionConnected(static_cast<TWSocketError>(Error));
        if (alive.expired() || gen != FHandleGen) return;
    }
    if (Error != 0 && FState != wsClosed) Close();
}

void TCustomWSocket::HandleReadable() {
    if (FType != SOCK_STREAM) {
        ReceiveLoop(0, ComponentOptions);
        return;
    }
    int waiting = 0;
    if (ioctl(FHSocket, FIONREAD, &waiting) != 0) waiting = 0;
    if (waiting <= 0) {
        // Nothing to read: either the peer has closed or reset, or it was a
        // stray wake-up.
        char c;
        ssize_t r = ::recv(FHSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) {
            // An end after a read that met a reset is the reset's end: a
            // broken-off upload must not pass for a complete one.
            HandleCloseNotification(static_cast<TWSocketError>(FRecvError));
            return;
        }
        if (r < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
            HandleCloseNotification(static_cast<TWSocketError>(WSocketErrorFromErrno(e)));
            return;
        }
    }
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    std::uint64_t progress = FRecvProgress;
    ReceiveLoop(0, ComponentOptions);
    if (alive.expired() || gen != FHandleGen) return;
    if (FRecvProgress == progress && FState == wsConnected) {
        // The reader met a reset: nothing will come and no end will be
        // reported by the system again, so the connection ends here.
        if (FRecvError != 0) {
            HandleCloseNotification(static_cast<TWSocketError>(FRecvError));
            return;
        }
        // No reader: like the system, no further read notification until the
        // application receives.
        FReadStalled = true;
        UpdateInterest();
    }
}

void TCustomWSocket::ReceiveLoop(TWSocketError Error, TWSocketOptions Options) {
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    for (;;) {
        FLastError = 0;
        std::uint64_t progress = FRecvProgress;
        bool handled = SignalDataAvailable(Error);
        if (alive.expired() || gen != FHandleGen) return;
        if (!handled) {
            char junk[1024];
            int r = Receive(junk, sizeof junk);
            if (r < 0 && FLastError == 10035) {
                FLastError = 0;
                return;
            }
        }
        if (Options & wsoNoReceiveLoop) return;
        if (FLastError != 0) return;
        if (FRecvProgress == progress) return;   // the handler took nothing: do not spin
        if (FHSocket == INVALID_SOCKET) return;
        if (WaitingCount() <= 0) return;
    }
}

int TCustomWSocket::WaitingCount() {
    int waiting = 0;
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    if (ioctl(FHSocket, FIONREAD, &waiting) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return waiting;
}

void TCustomWSocket::NoteReceiveCalled(int Bytes) {
    if (Bytes > 0) FRecvProgress += static_cast<std::uint64_t>(Bytes);
    if (FReadStalled) {
        FReadStalled = false;
        UpdateInterest();
    }
}

void TCustomWSocket::HandleWriteNotification(std::uint64_t Gen, TWSocketError Error) {
    if (Gen != FHandleGen || FHSocket == INVALID_SOCKET || FPaused) return;
    std::weak_ptr<char> alive = FAlive;
    // Write interest stays on while the handler runs: a sender that fills the
    // socket again keeps it, so a busy download costs no interest changes.
    bool waited = FWaitWritable;
    FWaitRenewed = false;
    TryToSend();
    if (alive.expired() || Gen != FHandleGen) return;
    if (FAllSent) SignalDataSent(Error);
    if (alive.expired() || Gen != FHandleGen) return;
    if (waited && !FWaitRenewed) {
        FWaitWritable = false;
        UpdateInterest();
    }
}

void TCustomWSocket::PostWriteNotification() {
    std::uint64_t gen = FHandleGen;
    PostToSelf([this, gen] { HandleWriteNotification(gen, 0); });
}

void TCustomWSocket::HandleCloseNotification(TWSocketError Error) {
    if (FState == wsConnecting) return;
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    // Every byte still waiting is delivered before the close.
    ReceiveLoop(0, ComponentOptions & ~static_cast<TWSocketOptions>(wsoNoReceiveLoop));
    if (alive.expired() || gen != FHandleGen) return;
    if (!FCloseInvoked) {
        FCloseInvoked = true;
        SignalSessionClosed(Error);
        if (alive.expired() || gen != FHandleGen) return;
    }
    if (FState != wsClosed) Close();
}

// ---------------------------------------------------------------------------
// Resolving, connecting, listening

void TCustomWSocket::ResolveAll(bool WithLocalPort) {
    if (!FProtoResolved) {
        FProto = ResolveProto(FProtoStr);
        FType = FProto == 17 ? SOCK_DGRAM : SOCK_STREAM;
        FProtoResolved = true;
    }
    if (!FPortResolved) {
        FSin.sin_port = ResolvePort(FPortStr, FProtoStr);
        FSin6.sin6_port = FSin.sin_port;
        FPortResolved = true;
    }
    if (WithLocalPort && !FLocalPortResolved) {
        FLocalPortNum = ResolvePort(FLocalPortStr, FProtoStr);
        FLocalPortResolved = true;
    }
    if (!FAddrResolved) {
        in6_addr a6{};
        if (ParseIPv6(FAddrStr, a6)) {
            FFamily = AF_INET6;
            FSin6.sin6_family = AF_INET6;
            FSin6.sin6_addr = a6;
        } else {
            FFamily = AF_INET;
            FSin.sin_family = AF_INET;
            FSin.sin_addr.s_addr = ResolveHost(FAddrStr);
        }
        FAddrResolved = true;
    }
}

const sockaddr* TCustomWSocket::RemoteSockAddr(socklen_t& Len) const {
    if (FFamily == AF_INET6) {
        Len = sizeof FSin6;
        return reinterpret_cast<const sockaddr*>(&FSin6);
    }
    Len = sizeof FSin;
    return reinterpret_cast<const sockaddr*>(&FSin);
}

void TCustomWSocket::SetLingerOption() {
    if (LingerOnOff == wsLingerNoSet) return;
    if (FHSocket == INVALID_SOCKET) {
        RaiseException("Cannot set linger option at this time");
        return;
    }
    linger l{};
    l.l_onoff = LingerOnOff == wsLingerOn ? 1 : 0;
    l.l_linger = LingerTimeout;
    if (setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        SocketError("setsockopt(SO_LINGER)", LastSysError());
}

void TCustomWSocket::BindLocal() {
    // The local address must be of the socket's family; IPv4's "0.0.0.0"
    // stands for any address in both.
    if (FLocalIs6 != (FFamily == AF_INET6) && (FLocalIs6 || FLocalAddrBin != 0)) {
        RaiseExceptionFmt("winsock.bind failed, error #10047");
        return;
    }
    sockaddr_storage local{};
    socklen_t localLen;
    std::uint16_t* port;
    if (FFamily == AF_INET6) {
        auto& l6 = reinterpret_cast<sockaddr_in6&>(local);
        l6.sin6_family = AF_INET6;
        l6.sin6_addr = FLocalAddr6;
        port = &l6.sin6_port;
        localLen = sizeof l6;
    } else {
        auto& l4 = reinterpret_cast<sockaddr_in&>(local);
        l4.sin_family = AF_INET;
        l4.sin_addr.s_addr = FLocalAddrBin;
        port = &l4.sin_port;
        localLen = sizeof l4;
    }
    *port = FLocalPortNum;
    int rc = ::bind(FHSocket, reinterpret_cast<sockaddr*>(&local), localLen);
    if (rc != 0 && errno == EACCES && *port != 0 && ntohs(*port) < 1024) {
        // Only root may bind below 1024 (port 20 of active FTP data
        // connections): otherwise the system chooses the port.
        *port = 0;
        rc = ::bind(FHSocket, reinterpret_cast<sockaddr*>(&local), localLen);
    }
    if (rc != 0) {
        RaiseExceptionFmt("winsock.bind failed, error #" + std::to_string(LastSysError()));
        return;
    }
    socklen_t len = sizeof local;
    if (getsockname(FHSocket, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        RaiseExceptionFmt("winsock.getsockname failed, error #" + std::to_string(LastSysError()));
        return;
    }
    FLocalPortStr = std::to_string(PortOf(local));
    FLocalPortNum = htons(PortOf(local));
}

// A handle just made by Connect or Listen, or adopted: a new generation, nothing
// stalled or waiting to be sent on it.
void TCustomWSocket::UseNewHandle(TSocket Handle) {
    FHSocket = Handle;
    ++FHandleGen;
    ClearConnectionFlags();
}

// What a connection's handle carried over from the one before: its end, a
// reset its reads met, stalls and waits, unsent bytes.
void TCustomWSocket::ClearConnectionFlags() {
    FCloseInvoked = false;
    FRecvError = 0;
    FReadStalled = FAcceptStalled = FWaitWritable = false;
    FAllSent = true;
}

void TCustomWSocket::Connect() {
    if (FHSocket != INVALID_SOCKET && FState != wsClosed) {
        RaiseException("Connect: Socket already in use");
        return;
    }
    if (!FPortAssigned) {
        RaiseException("Connect: No Port Specified");
        return;
    }
    if (!FAddrAssigned) {
        RaiseException("Connect: No IP Address Specified");
        return;
    }
    if (!FProtoAssigned) {
        RaiseException("Connect: No Protocol Specified");
        return;
    }
    try {
        ResolveAll(true);
    } catch (const EResolveError& e) {
        SocketError(std::string("connect: ") + e.what(), e.Code);
        return;
    }
    ClearSendQueue();
    int fd = ::socket(FFamily, FType | SOCK_NONBLOCK | SOCK_CLOEXEC, FProto);
    if (fd < 0) {
        SocketError("Connect (socket)", LastSysError());
        return;
    }
    UseNewHandle(fd);
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    ChangeState(wsOpened);
    if (alive.expired() || gen != FHandleGen) return;
    int on = 1;
    if (FType == SOCK_STREAM) {
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            SocketError("setsockopt(SO_REUSEADDR)", LastSysError());
            return;
        }
        if ((ComponentOptions & wsoTcpNoDelay) && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            SocketError("setsockopt(IPPROTO_TCP, TCP_NODELAY)", LastSysError());
            return;
        }
        SetLingerOption();
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
            SocketError("setsockopt(SO_KEEPALIVE)", LastSysError());
            return;
        }
        if (FLocalPortNum != 0 || FLocalAddr != "0.0.0.0") BindLocal();
    } else {
        BindLocal();
        if (MultiCast && MultiCastIpTTL != 1) {
            unsigned char ttl = static_cast<unsigned char>(MultiCastIpTTL);
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
                SocketError("setsockopt(IP_MULTICAST_TTL)", LastSysError());
                return;
            }
        }
        if (FFamily == AF_INET && FSin.sin_addr.s_addr == INADDR_BROADCAST &&
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            SocketError("setsockopt(SO_BROADCAST)", LastSysError());
            return;
        }
    }
    OpenWatch(false);
    if (FType != SOCK_STREAM) {
        ChangeState(wsConnected);
        if (alive.expired() || gen != FHandleGen) return;
        SignalSessionConnected(0);
        return;
    }
    socklen_t remoteLen;
    const sockaddr* remote = RemoteSockAddr(remoteLen);
    if (::connect(fd, remote, remoteLen) == 0 || errno == EINPROGRESS) {
        ChangeState(wsConnecting);
        return;
    }
    int err = errno;
    if (err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT) {
        // The outcome of a connect always arrives as a notification, even when
        // the system knows it at once.
        ChangeState(wsConnecting);
        if (alive.expired() || gen != FHandleGen) return;
        int code = WSocketErrorFromErrno(err);
        PostToSelf([this, gen, code] {
            if (gen == FHandleGen && FState == wsConnecting && !FPaused) HandleConnectDone(code);
        });
        return;
    }
    SocketError("Connect", WSocketErrorFromErrno(err));
}

void TCustomWSocket::Listen() {
    // A second Listen would lose the present handle.
    if (FHSocket != INVALID_SOCKET && FState != wsClosed) {
        RaiseException("Listen: Socket already in use");
        return;
    }
    if (!FPortAssigned) {
        SocketError("listen: port not assigned", 10022);
        return;
    }
    if (!FProtoAssigned) {
        SocketError("listen: protocol not assigned", 10022);
        return;
    }
    if (!FAddrAssigned) {
        SocketError("listen: address not assigned", 10022);
        return;
    }
    try {
        ResolveAll(false);
    } catch (const EResolveError& e) {
        SocketError(std::string("listen: ") + e.what(), e.Code);
        return;
    }
    ClearSendQueue();
    int fd = ::socket(FFamily, FType | SOCK_NONBLOCK | SOCK_CLOEXEC, FProto);
    if (fd < 0) {
        SocketError("socket", LastSysError());
        return;
    }
    int on = 1;
    // A restarted server must not wait for the old connections' TIME_WAIT; on
    // Linux this never lets two listeners share a port.
    if ((FType == SOCK_STREAM || ReuseAddr) && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        int err = LastSysError();
        ::close(fd);
        SocketError("setsockopt(SO_REUSEADDR)", err);
        return;
    }
    // "::" takes IPv4 clients too; any other IPv6 address only its own family.
    int v6only = FFamily == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&FSin6.sin6_addr) ? 1 : 0;
    if (FFamily == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        int err = LastSysError();
        ::close(fd);
        SocketError("setsockopt(IPV6_V6ONLY)", err);
        return;
    }
    socklen_t bindLen;
    const sockaddr* bindAddr = RemoteSockAddr(bindLen);
    if (::bind(fd, bindAddr, bindLen) != 0) {
        int err = LastSysError();
        ::close(fd);
        SocketError("Bind", err);
        return;
    }
    UseNewHandle(fd);
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    ChangeState(wsBound);
    if (alive.expired() || gen != FHandleGen) return;
    if (FType != SOCK_STREAM) {
        if (MultiCast) {
            ip_mreq mreq{};
            mreq.imr_multiaddr.s_addr = inet_addr(MultiCastAddrStr.c_str());
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
                SocketError("setsockopt(IP MULTICAST)", LastSysError());
                return;
            }
        }
        OpenWatch(false);
        ChangeState(wsListening);
        if (alive.expired() || gen != FHandleGen) return;
        ChangeState(wsConnected);
        if (alive.expired() || gen != FHandleGen) return;
        SignalSessionConnected(0);
        return;
    }
    // A burst of clients must fit in the backlog.
    if (::listen(fd, SOMAXCONN) != 0) {
        SocketError("Listen", LastSysError());
        return;
    }
    OpenWatch(false);
    ChangeState(wsListening);
}

TSocket TCustomWSocket::Accept() {
    sockaddr_storage peer{};
    return Accept(peer);
}

TSocket TCustomWSocket::Accept(sockaddr_storage& Peer) {
    Peer = sockaddr_storage{};
    if (FState != wsListening) {
        SocketError("not a listening socket", 10022);
        return INVALID_SOCKET;
    }
    socklen_t len = sizeof Peer;
    int fd = ::accept4(FHSocket, reinterpret_cast<sockaddr*>(&Peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // The client stays queued: try again a little later instead of
            // spinning on a connection that cannot be taken now.
            if (FAcceptRetryTimer) Loop().stopTimer(FAcceptRetryTimer);
            std::weak_ptr<char> alive = FAlive;
            FAcceptRetryTimer = Loop().singleShot(100, [this, alive] {
                if (alive.expired()) return;
                FAcceptRetryTimer = 0;
                FAcceptStalled = false;
                UpdateInterest();
            });
        } else {
            FAcceptStalled = false;
            UpdateInterest();
        }
        SocketError("Accept", WSocketErrorFromErrno(e));
        return INVALID_SOCKET;
    }
    if (Peer.ss_family == AF_INET6)
        FSin6 = reinterpret_cast<const sockaddr_in6&>(Peer);
    else
        FSin = reinterpret_cast<const sockaddr_in&>(Peer);
    FAcceptStalled = false;
    UpdateInterest();
    return fd;
}

void TCustomWSocket::SetHSocket(TSocket Value) {
    // 0 is a valid descriptor here; only negative values name no socket.
    if (Value < 0) {
        SocketError("Dup", 10022);
        return;
    }
    std::weak_ptr<char> alive = FAlive;
    if (FState != wsClosed) {
        CloseWatch();
        if (FHSocket != INVALID_SOCKET && ::close(FHSocket) != 0 && errno != EINTR) {
            int err = LastSysError();
            FHSocket = INVALID_SOCKET;
            ++FHandleGen;
            SocketError("Dup (closesocket)", err);
            return;
        }
        FHSocket = INVALID_SOCKET;
        ++FHandleGen;
        ChangeState(wsClosed);
        if (alive.expired()) return;
    }
    UseNewHandle(Value);
    std::uint64_t gen = FHandleGen;
    int flags = fcntl(Value, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(Value, F_SETFL, flags | O_NONBLOCK);
    fcntl(Value, F_SETFD, FD_CLOEXEC);
    int type = SOCK_STREAM;
    socklen_t len = sizeof type;
    if (getsockopt(Value, SOL_SOCKET, SO_TYPE, &type, &len) == 0) FType = type;
    FBufList.clear();
    SetLingerOption();
    if (alive.expired() || gen != FHandleGen) return;
    OpenWatch(false);
    ChangeState(wsConnected);
}

// ---------------------------------------------------------------------------
// Closing

void TCustomWSocket::CloseConnection(bool ShutFirst, int Error) {
    std::weak_ptr<char> alive = FAlive;
    if (FHSocket == INVALID_SOCKET) {
        if (FState != wsClosed) {
            ChangeState(wsClosed);
            if (alive.expired()) return;
            try {
                ResetToDefaults();
            } catch (...) {
            }
        }
        return;
    }
    if (ShutFirst) ::shutdown(FHSocket, SHUT_WR);
    // Linux releases the descriptor even when close reports an error.
    CloseHandleAtOnce();
    std::uint64_t gen = FHandleGen;
    ChangeState(wsClosed);
    if (alive.expired()) return;
    if (!FDestroying && !FCloseInvoked) {
        FCloseInvoked = true;
        SignalSessionClosed(static_cast<TWSocketError>(Error));
        if (alive.expired()) return;
    }
    // A handler that already started a new connection keeps it.
    if (gen != FHandleGen || FHSocket != INVALID_SOCKET) return;
    try {
        ResetToDefaults();
    } catch (...) {
    }
}

void TCustomWSocket::Close() { CloseConnection(true, 0); }

void TCustomWSocket::CloseLater() {
    PostToSelf([this] { Close(); });
}

void TCustomWSocket::Release() {
    PostToSelf([this] { delete this; });
}

void TCustomWSocket::Abort() {
    CancelDnsLookup();
    ClearSendQueue();
    if (FHSocket != INVALID_SOCKET && FType == SOCK_STREAM && FState == wsConnected) {
        LingerOnOff = wsLingerOff;
        SetLingerOption();
    }
    CloseConnection(false, 0);
}

void TCustomWSocket::Shutdown(int How) {
    if (FHSocket == INVALID_SOCKET) return;
    ::shutdown(FHSocket, How == 0 ? SHUT_RD : How == 1 ? SHUT_WR : SHUT_RDWR);
}

void TCustomWSocket::Flush() {
    std::weak_ptr<char> alive = FAlive;
    while (!alive.expired() && FHSocket != INVALID_SOCKET && !FAllSent) {
        TryToSend();
        if (alive.expired() || FAllSent || FHSocket == INVALID_SOCKET) break;
        if (Loop().quitRequested()) break;
        // Sleeps in epoll until this socket (or anything else) is ready.
        Loop().waitAndProcess(100);
    }
}

void TCustomWSocket::WaitUntilClosed() {
    std::weak_ptr<char> alive = FAlive;
    while (!alive.expired() && FState != wsClosed) {
        if (Loop().quitRequested()) break;
        Loop().waitAndProcess(100);
    }
}

void TCustomWSocket::Pause() {
    FPaused = true;
    UpdateInterest();
}

void TCustomWSocket::Resume() {
    FPaused = false;
    UpdateInterest();
    // Asking for notifications again reports a writable socket at once.
    if (FState == wsConnected && FHSocket != INVALID_SOCKET) PostWriteNotification();
}

// ---------------------------------------------------------------------------
// Sending

int TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != wsConnected) {
        SocketError("Send", 10057);
        return -1;
    }
    if (Len <= 0) return 0;
    FAllSent = false;
    AppendToSendQueue(Data, Len);
    std::weak_ptr<char> alive = FAlive;
    TryToSend();
    if (alive.expired()) return Len;
    // OnDataSent comes later from the loop, never from inside Send.
    if (FAllSent && FHSocket != INVALID_SOCKET) PostWriteNotification();
    return Len;
}

int TCustomWSocket::SendText(const std::string& Str) {
    if (Str.empty()) return 0;
    return Send(Str.data(), static_cast<int>(Str.size()));
}

int TCustomWSocket::SendTo(const sockaddr_in& Dest, int DestLen, const void* Data, int Len) {
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    ssize_t n = ::sendto(FHSocket, Data, static_cast<std::size_t>(std::max(Len, 0)), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&Dest), static_cast<socklen_t>(DestLen));
    if (n < 0) {
        FLastError = LastSysError();
        return -1;
    }
    return static_cast<int>(n);
}

int TCustomWSocket::RawSend(const void* Data, int Len) {
    int flags = MSG_NOSIGNAL | (FSendFlags == wsSendUrgent ? MSG_OOB : 0);
    ssize_t n;
    if (FType == SOCK_DGRAM) {
        socklen_t destLen;
        const sockaddr* dest = RemoteSockAddr(destLen);
        n = ::sendto(FHSocket, Data, static_cast<std::size_t>(Len), flags, dest, destLen);
    } else
        n = ::send(FHSocket, Data, static_cast<std::size_t>(Len), flags);
    if (n < 0) {
        FLastError = LastSysError();
        return -1;
    }
    return static_cast<int>(n);
}

void TCustomWSocket::AppendToSendQueue(const void* Data, int Len) {
    if (Len <= 0) return;
    const char* p = static_cast<const char*>(Data);
    if (FBufList.empty()) FBufList.push_back(std::make_unique<TBuffer>(FBufSize));
    int n = FBufList.back()->Append(p, Len);
    while (n < Len) {
        FBufList.push_back(std::make_unique<TBuffer>(FBufSize));
        n += FBufList.back()->Append(p + n, Len - n);
    }
}

void TCustomWSocket::ClearSendQueue() { FBufList.clear(); }

void TCustomWSocket::TryToSend() {
    if (FHSocket == INVALID_SOCKET || FBufList.empty()) return;
    if (FInTryToSend) return;   // a handler's Send inside OnSendData: the running pass takes it
    FInTryToSend = true;
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    bool gather = gGatherSend && FType == SOCK_STREAM && FSendFlags == wsSendNormal;
    for (;;) {
        TBuffer& first = *FBufList.front();
        int len = 0;
        const char* p = first.PeekUnread(len);
        if (len > 0) {
            int n;
            int offered = len;
            if (gather && FBufList.size() > 1) {
                iovec iov[kMaxGather];
                int cnt = 0;
                offered = 0;
                for (auto it = FBufList.begin(); it != FBufList.end() && cnt < kMaxGather; ++it) {
                    int l = 0;
                    const char* d = (*it)->PeekUnread(l);
                    if (l <= 0) break;
                    iov[cnt].iov_base = const_cast<char*>(d);
                    iov[cnt].iov_len = static_cast<std::size_t>(l);
                    offered += l;
                    ++cnt;
                }
                msghdr msg{};
                msg.msg_iov = iov;
                msg.msg_iovlen = static_cast<std::size_t>(cnt);
                ssize_t r = ::sendmsg(FHSocket, &msg, MSG_NOSIGNAL);
                if (r < 0) FLastError = LastSysError();
                n = r < 0 ? -1 : static_cast<int>(r);
            } else {
                n = RawSend(p, len);
            }
            if (n == 0) break;
            if (n < 0) {
                int err = FLastError;
                if (err == 10035) break;
                FInTryToSend = false;
                if (IsFatalSendError(err)) {
                    FCloseInvoked = true;
                    Close();
                    if (alive.expired()) return;
                    SignalSessionClosed(static_cast<TWSocketError>(err));
                    return;
                }
                SocketError("TryToSend failed", err);
                return;
            }
            // Take the bytes out before telling anyone, so a handler that
            // sends again never sees them twice.
            int left = n;
            while (left > 0) {
                TBuffer& b = *FBufList.front();
                left -= b.Consume(left);
                if (b.UnreadCount() == 0 && FBufList.size() > 1) FBufList.pop_front();
            }
            SignalSendData(n);
            if (alive.expired()) return;
            if (gen != FHandleGen || FHSocket == INVALID_SOCKET || FBufList.empty()) {
                FInTryToSend = false;
                return;
            }
            if (n < offered) break;   // the system is full: wait for the write notification
            continue;
        }
        if (FBufList.size() > 1) {
            FBufList.pop_front();
            continue;
        }
        if (!KeepSendBlock) FBufList.clear();
        FAllSent = true;
        break;
    }
    FInTryToSend = false;
    UpdateInterest();
}

int TCustomWSocket::SendFile(int FileFd, long long& Offset, int Count) {
    if (FState != wsConnected || FHSocket == INVALID_SOCKET) {
        FLastError = 10057;
        return -1;
    }
    if (!FAllSent || FType != SOCK_STREAM) {
        // Queued bytes go first; their OnDataSent asks again.
        FLastError = 10035;
        return -1;
    }
    off_t offset = static_cast<off_t>(Offset);
    ssize_t n;
    do {
        n = ::sendfile(FHSocket, FileFd, &offset, static_cast<std::size_t>(std::max(Count, 0)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        FLastError = LastSysError();
        if (FLastError == 10035) ResumeWhenWritable();
        return -1;
    }
    Offset = static_cast<long long>(offset);
    if (n > 0) SignalSendData(static_cast<int>(n));
    return static_cast<int>(n);
}

void TCustomWSocket::ResumeWhenWritable() {
    if (FState != wsConnected || FHSocket == INVALID_SOCKET) return;
    FWaitRenewed = true;
    if (FWaitWritable) return;
    FWaitWritable = true;
    UpdateInterest();
}

// ---------------------------------------------------------------------------
// Receiving

int TCustomWSocket::ReceiveToPipe(int PipeFd, int Count) {
    NoteReceiveCalled();
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    ssize_t n;
    do {
        n = ::splice(FHSocket, nullptr, PipeFd, nullptr, static_cast<std::size_t>(std::max(Count, 0)),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        FLastError = LastSysError();
        NoteReceiveFailure();
        return -1;
    }
    FRecvProgress += static_cast<std::uint64_t>(n);
    FReadCount += n;
    return static_cast<int>(n);
}

// A reset, an abort or a time-out of the connection, kept for its close.
void TCustomWSocket::NoteReceiveFailure() {
    if (FRecvError == 0 && (FLastError == 10054 || FLastError == 10053 || FLastError == 10060)) FRecvError = FLastError;
}

int TCustomWSocket::RawReceive(void* Buffer, int BufferSize) {
    NoteReceiveCalled();
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    ssize_t n = ::recv(FHSocket, Buffer, static_cast<std::size_t>(std::max(BufferSize, 0)), 0);
    if (n < 0) {
        FLastError = LastSysError();
        // The system reports a reset once; later reads see an end.
        NoteReceiveFailure();
        return -1;
    }
    // An empty datagram is taken too.
    FRecvProgress += static_cast<std::uint64_t>(n) + (FType == SOCK_DGRAM ? 1 : 0);
    return static_cast<int>(n);
}

int TCustomWSocket::Receive(void* Buffer, int BufferSize) {
    int n = RawReceive(Buffer, BufferSize);
    if (n > 0) FReadCount += n;
    return n;
}

std::string TCustomWSocket::ReceiveText() {
    int n = RcvdCount();
    if (n <= 0) n = 255;
    std::string s(static_cast<std::size_t>(n), '\0');
    int r = Receive(s.data(), n);
    if (r <= 0) return std::string();
    s.resize(static_cast<std::size_t>(r));
    return s;
}

int TCustomWSocket::RawReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen) {
    NoteReceiveCalled();
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    socklen_t len = static_cast<socklen_t>(std::max(FromLen, 0));
    ssize_t n = ::recvfrom(FHSocket, Buffer, static_cast<std::size_t>(std::max(BufferSize, 0)), 0,
                           reinterpret_cast<sockaddr*>(&From), &len);
    if (n < 0) {
        FLastError = LastSysError();
        return -1;
    }
    FRecvProgress += static_cast<std::uint64_t>(n) + 1;   // an empty datagram is taken too
    FromLen = static_cast<int>(len);
    return static_cast<int>(n);
}

int TCustomWSocket::ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen) {
    int n = RawReceiveFrom(Buffer, BufferSize, From, FromLen);
    if (n > 0) FReadCount += n;
    return n;
}

int TCustomWSocket::RcvdCount() {
    int waiting = 0;
    if (FHSocket == INVALID_SOCKET || ioctl(FHSocket, FIONREAD, &waiting) != 0) {
        SocketError("ioctlSocket", FHSocket == INVALID_SOCKET ? 10038 : LastSysError());
        return -1;
    }
    return waiting;
}

// ---------------------------------------------------------------------------
// Addresses

// The peer's end while connected; a failure is reported under Func's name.
bool TCustomWSocket::PeerEnd(const char* Func, sockaddr_storage& End) {
    if (FState != wsConnected) return false;
    socklen_t len = sizeof End;
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&End), &len) != 0) {
        SocketError(Func, LastSysError());
        return false;
    }
    return true;
}

// This end, once bound.
bool TCustomWSocket::LocalEnd(sockaddr_storage& End) {
    if (FState != wsBound && FState != wsConnected && FState != wsListening) return false;
    socklen_t len = sizeof End;
    return getsockname(FHSocket, reinterpret_cast<sockaddr*>(&End), &len) == 0;
}

std::string TCustomWSocket::PeerAddr() {
    sockaddr_storage a{};
    return PeerEnd("GetPeerName", a) ? WSocketAddressText(a) : "error";
}

std::string TCustomWSocket::PeerPort() {
    sockaddr_storage a{};
    return PeerEnd("GetPeerPort", a) ? std::to_string(PortOf(a)) : "error";
}

std::string TCustomWSocket::SocketLocalAddr() {
    sockaddr_storage a{};
    return LocalEnd(a) ? WSocketAddressText(a) : "error";
}

std::string TCustomWSocket::SocketLocalPort() {
    sockaddr_storage a{};
    return LocalEnd(a) ? std::to_string(PortOf(a)) : "error";
}

int TCustomWSocket::GetPeerAddress(sockaddr_storage& Name) {
    if (FState != wsConnected) return -1;
    socklen_t len = sizeof Name;
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return 0;
}

bool TCustomWSocket::PeerOnThisHost() {
    sockaddr_storage local{}, peer{};
    return GetSockAddress(local) == 0 && GetPeerAddress(peer) == 0 && WSocketSameHost(local, peer);
}

int TCustomWSocket::GetSockAddress(sockaddr_storage& Name) {
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    socklen_t len = sizeof Name;
    if (getsockname(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return 0;
}

int TCustomWSocket::GetPeerName(sockaddr_in& Name, int NameLen) {
    if (FState != wsConnected) return -1;
    socklen_t len = static_cast<socklen_t>(std::max(NameLen, 0));
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    return 0;
}

int TCustomWSocket::GetSockName(sockaddr_in& Name, int& NameLen) {
    socklen_t len = static_cast<socklen_t>(std::max(NameLen, 0));
    if (FHSocket == INVALID_SOCKET) {
        FLastError = 10038;
        return -1;
    }
    if (getsockname(FHSocket, reinterpret_cast<sockaddr*>(&Name), &len) != 0) {
        FLastError = LastSysError();
        return -1;
    }
    NameLen = static_cast<int>(len);
    return 0;
}

// ---------------------------------------------------------------------------
// Name look-ups: getaddrinfo / getnameinfo on a worker thread, the result
// posted back to the loop.

void TCustomWSocket::DnsLookup(const std::string& HostName) {
    if (HostName.empty()) {
        RaiseException("DNS lookup: invalid host name.");
        SignalDnsLookupDone(10022);
        return;
    }
    CancelDnsLookup();
    FDnsResult.clear();
    FDnsResultList.clear();
    if (WSocketIsDottedIP(HostName)) {
        FDnsResult = Dotted(ParseDotted(HostName));
        FDnsResultList.push_back(FDnsResult);
        SignalDnsLookupDone(0);
        return;
    }
    std::string name = Trim(HostName);
    StartDnsQuery(name, [name](std::vector<std::string>& list) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
        int code = rc ? GaiToWinsock(rc) : 0;
        for (addrinfo* a = res; a; a = a->ai_next) {
            std::string d = Dotted(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
        }
        if (res) freeaddrinfo(res);
        return code;
    });
}

void TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
    if (HostAddr.empty() || HostAddr.size() > 256) {
        RaiseException("ReverseDnsLookup: Invalid host name.");
        SignalDnsLookupDone(10022);
        return;
    }
    CancelDnsLookup();
    FDnsResult.clear();
    FDnsResultList.clear();
    std::string addr = Trim(HostAddr);
    StartDnsQuery(addr, [addr](std::vector<std::string>& list) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1) return 11001;
        char host[NI_MAXHOST];
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                             NI_NAMEREQD);
        if (rc != 0) return GaiToWinsock(rc);
        list.emplace_back(host);
        return 0;
    });
}

// Runs Query on a worker thread; the code and the names it gives come back
// to the loop through DeliverDnsReply.
void TCustomWSocket::StartDnsQuery(const std::string& Name, std::function<int(std::vector<std::string>&)> Query) {
    std::uint64_t id = ++gDnsRequestCounter;
    FDnsRequest = id;
    std::weak_ptr<char> alive = FAlive;
    try {
        std::thread([this, alive, id, Query = std::move(Query)] {
            std::vector<std::string> list;
            int code = Query(list);
            Loop().post([this, alive, id, code, list = std::move(list)]() mutable {
                if (alive.expired()) return;
                DeliverDnsReply(id, code, std::move(list));
            });
        }).detach();
    } catch (const std::system_error& e) {
        FDnsRequest = 0;
        RaiseExceptionFmt(Format("%s: can't start DNS lookup, error #%d", Name, e.code().value()));
    }
}

void TCustomWSocket::DeliverDnsReply(std::uint64_t Request, int Error, std::vector<std::string> Results) {
    if (Request != FDnsRequest || Request == 0) return;
    FDnsRequest = 0;
    RunGuarded([&] {
        if (Error == 0) {
            FDnsResultList = std::move(Results);
            FDnsResult = FDnsResultList.empty() ? std::string() : FDnsResultList.front();
        }
        SignalDnsLookupDone(static_cast<TWSocketError>(Error));
    });
}

void TCustomWSocket::CancelDnsLookup() {
    if (FDnsRequest == 0) return;
    FDnsRequest = 0;   // the worker's reply is dropped when it arrives
    if (!FDestroying) SignalDnsLookupDone(10004);
}
