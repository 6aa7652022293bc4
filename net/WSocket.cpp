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

#include "platform/MessageLoop.h"

namespace {

int gLiveCount = 0;
bool gGatherSend = true;
std::atomic<std::uint64_t> gDnsRequestCounter{0};
constexpr int kMaxGather = 64;   // blocks handed to one gathered write

dv::MessageLoop& Loop() { return dv::MessageLoop::instance(); }

// A resolving failure: its text and the error number behind it.
class EResolveError : public ESocketException {
public:
    EResolveError(const std::string& Msg, int Code) : ESocketException(Msg), Code(Code) {}
    int Code;
};

std::string Trim(const std::string& S) {
    std::size_t b = 0, e = S.size();
    while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
    return S.substr(b, e - b);
}

std::string Upper(std::string S) {
    for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return S;
}

std::string Format(const char* Fmt, const std::string& S, int N) {
    char buf[600];
    std::snprintf(buf, sizeof buf, Fmt, S.c_str(), N);
    return buf;
}

int LastSysError() { return WSocketErrorFromErrno(errno); }

// Reads a dotted address that passed WSocketIsDottedIP.
in_addr_t ParseDotted(const std::string& Text) {
    unsigned parts[4] = {0, 0, 0, 0};
    int i = 0;
    for (char c : Trim(Text)) {
        if (c == '.')
            ++i;
        else
            parts[i] = parts[i] * 10 + static_cast<unsigned>(c - '0');
    }
    return htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}

std::string Dotted(in_addr_t Addr) {
    in_addr a{};
    a.s_addr = Addr;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int GaiToWinsock(int Rc) {
    switch (Rc) {
    case 0: return 0;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_SYSTEM: return WSocketErrorFromErrno(errno);
    default: return 11001;
    }
}

int ResolveProto(const std::string& Text) {
    std::string p = Trim(Text);
    if (p.empty() || p.size() >= 32) throw EResolveError("WSocketResolveProto: Invalid Protocol.", 10022);
    if (std::isdigit(static_cast<unsigned char>(p[0]))) {
        int n = 0;
        for (std::size_t i = 0; i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])); ++i)
            n = n * 10 + (p[i] - '0');
        return n;
    }
    if (const protoent* pe = getprotobyname(p.c_str())) return pe->p_proto;
    static const struct { const char* name; int number; } known[] = {
        {"ip", 0}, {"icmp", 1}, {"tcp", 6}, {"udp", 17}};
    for (const auto& k : known)
        if (strcasecmp(k.name, p.c_str()) == 0) return k.number;
    throw EResolveError(Format("WSocketResolveProto: Cannot convert protocol '%s', Error #%d", p, 11004),
                        11004);
}

// Returns the port in network order.
std::uint16_t ResolvePort(const std::string& PortText, const std::string& ProtoText) {
    if (PortText.empty() || PortText.size() >= 32) throw EResolveError("WSocketResolvePort: Invalid Port.", 10022);
    if (ProtoText.empty() || ProtoText.size() >= 32)
        throw EResolveError("WSocketResolvePort: Invalid Proto.", 10022);
    std::size_t i = 0;
    while (i < PortText.size() && PortText[i] == ' ') ++i;
    if (i < PortText.size() && std::isdigit(static_cast<unsigned char>(PortText[i]))) {
        unsigned n = 0;
        for (; i < PortText.size() && std::isdigit(static_cast<unsigned char>(PortText[i])); ++i)
            n = n * 10 + static_cast<unsigned>(PortText[i] - '0');
        return htons(static_cast<std::uint16_t>(n));
    }
    std::string name = Trim(PortText);
    if (const servent* se = getservbyname(name.c_str(), Trim(ProtoText).c_str()))
        return static_cast<std::uint16_t>(se->s_port);
    // Needed by the FTP server even where /etc/services is missing.
    if (strcasecmp(name.c_str(), "ftp") == 0) return htons(21);
    if (strcasecmp(name.c_str(), "ftp-data") == 0) return htons(20);
    throw EResolveError(Format("WSocketResolvePort: Cannot convert port '%s', Error #%d", name, 11004), 11004);
}

in_addr_t ResolveHost(const std::string& Text) {
    if (Text.empty() || Text.size() > 256)
        throw EResolveError("WSocketResolveHost: '" + Text + "' Invalid Hostname.", 10022);
    std::string t = Trim(Text);
    if (WSocketIsDottedIP(t)) return ParseDotted(t);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(t.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        int code = rc ? GaiToWinsock(rc) : 11001;
        throw EResolveError(Format("WSocketResolveHost: Cannot convert host address '%s', Error #%d", t, code),
                            code);
    }
    in_addr_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

bool IsFatalSendError(int E) { return E == 10022 || E == 10038 || E == 10053 || E == 10054 || E == 10057; }

}  // namespace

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
    FLocalPortResolved = false;
    FLocalPortNum = 0;
    LingerOnOff = wsLingerOn;
    LingerTimeout = 0;
    FHSocket = INVALID_SOCKET;
    FState = wsClosed;
    FAllSent = true;
    FPaused = false;
    FReadCount = 0;
    FCloseInvoked = false;
    FReadStalled = FAcceptStalled = FWaitWritable = false;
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
    if (!WSocketIsDottedIP(v)) {
        RaiseException("SetLocalAddr(): Invalid IP address");
        return;
    }
    FLocalAddrBin = ParseDotted(v);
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
            HandleCloseNotification(0);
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
        FPortResolved = true;
    }
    if (WithLocalPort && !FLocalPortResolved) {
        FLocalPortNum = ResolvePort(FLocalPortStr, FProtoStr);
        FLocalPortResolved = true;
    }
    if (!FAddrResolved) {
        FSin.sin_family = AF_INET;
        FSin.sin_addr.s_addr = ResolveHost(FAddrStr);
        FAddrResolved = true;
    }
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
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = FLocalPortNum;
    local.sin_addr.s_addr = FLocalAddrBin;
    int rc = ::bind(FHSocket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (rc != 0 && errno == EACCES && local.sin_port != 0 && ntohs(local.sin_port) < 1024) {
        // Only root may bind below 1024 (port 20 of active FTP data
        // connections): otherwise the system chooses the port.
        local.sin_port = 0;
        rc = ::bind(FHSocket, reinterpret_cast<sockaddr*>(&local), sizeof local);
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
    FLocalPortStr = std::to_string(ntohs(local.sin_port));
    FLocalPortNum = local.sin_port;
}

// A handle just made by Connect or Listen: a new generation, nothing
// stalled or waiting to be sent on it.
void TCustomWSocket::UseNewHandle(TSocket Handle) {
    FHSocket = Handle;
    ++FHandleGen;
    FCloseInvoked = false;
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
    int fd = ::socket(AF_INET, FType | SOCK_NONBLOCK | SOCK_CLOEXEC, FProto);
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
        if (FSin.sin_addr.s_addr == INADDR_BROADCAST &&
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
    if (::connect(fd, reinterpret_cast<sockaddr*>(&FSin), sizeof FSin) == 0 || errno == EINPROGRESS) {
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
    int fd = ::socket(AF_INET, FType | SOCK_NONBLOCK | SOCK_CLOEXEC, FProto);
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&FSin), sizeof FSin) != 0) {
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
    if (FState != wsListening) {
        SocketError("not a listening socket", 10022);
        return INVALID_SOCKET;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(FHSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    FSin = peer;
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
    FHSocket = Value;
    ++FHandleGen;
    std::uint64_t gen = FHandleGen;
    int flags = fcntl(Value, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(Value, F_SETFL, flags | O_NONBLOCK);
    fcntl(Value, F_SETFD, FD_CLOEXEC);
    int type = SOCK_STREAM;
    socklen_t len = sizeof type;
    if (getsockopt(Value, SOL_SOCKET, SO_TYPE, &type, &len) == 0) FType = type;
    FCloseInvoked = false;
    FReadStalled = FAcceptStalled = FWaitWritable = false;
    FAllSent = true;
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
    if (FType == SOCK_DGRAM)
        n = ::sendto(FHSocket, Data, static_cast<std::size_t>(Len), flags, reinterpret_cast<sockaddr*>(&FSin),
                     sizeof FSin);
    else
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
        return -1;
    }
    FRecvProgress += static_cast<std::uint64_t>(n);
    FReadCount += n;
    return static_cast<int>(n);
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
bool TCustomWSocket::PeerEnd(const char* Func, sockaddr_in& End) {
    if (FState != wsConnected) return false;
    socklen_t len = sizeof End;
    if (getpeername(FHSocket, reinterpret_cast<sockaddr*>(&End), &len) != 0) {
        SocketError(Func, LastSysError());
        return false;
    }
    return true;
}

// This end, once bound.
bool TCustomWSocket::LocalEnd(sockaddr_in& End) {
    if (FState != wsBound && FState != wsConnected && FState != wsListening) return false;
    socklen_t len = sizeof End;
    return getsockname(FHSocket, reinterpret_cast<sockaddr*>(&End), &len) == 0;
}

std::string TCustomWSocket::PeerAddr() {
    sockaddr_in a{};
    return PeerEnd("GetPeerName", a) ? Dotted(a.sin_addr.s_addr) : "error";
}

std::string TCustomWSocket::PeerPort() {
    sockaddr_in a{};
    return PeerEnd("GetPeerPort", a) ? std::to_string(ntohs(a.sin_port)) : "error";
}

std::string TCustomWSocket::SocketLocalAddr() {
    sockaddr_in a{};
    return LocalEnd(a) ? Dotted(a.sin_addr.s_addr) : "error";
}

std::string TCustomWSocket::SocketLocalPort() {
    sockaddr_in a{};
    return LocalEnd(a) ? std::to_string(ntohs(a.sin_port)) : "error";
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

// ---------------------------------------------------------------------------
// TCustomSocksWSocket: SOCKS 4, 4A (RFC-less de-facto protocol) and 5
// (RFC 1928, user name and password by RFC 1929)

TCustomSocksWSocket::TCustomSocksWSocket() = default;

void TCustomSocksWSocket::ResetToDefaults() {
    TCustomWSocket::ResetToDefaults();
    FSocksServer.clear();
    FSocksPort.clear();
    FSocksLevel = "5";
    FSocksPhase = SocksIdle;
    FSocksPending = false;
    FSocksRcvBuf.clear();
    FSocksExtra.clear();
    FSocksExtraPos = 0;
}

void TCustomSocksWSocket::SetSocksServer(const std::string& Value) {
    if (State() != wsClosed) {
        RaiseException("Can't change socks server if not closed");
        return;
    }
    FSocksServer = Trim(Value);
}

void TCustomSocksWSocket::SetSocksPort(const std::string& Value) {
    if (State() != wsClosed) {
        RaiseException("Can't change socks port if not closed");
        return;
    }
    FSocksPort = Trim(Value);
}

void TCustomSocksWSocket::SetSocksLevel(const std::string& Value) {
    if (State() != wsClosed) {
        RaiseException("Can't change socks level if not closed");
        return;
    }
    std::string v = Upper(Trim(Value));
    if (v != "4" && v != "4A" && v != "5") {
        RaiseException("Invalid socks level. Must be 4, 4A or 5.");
        return;
    }
    FSocksLevel = v;
}

void TCustomSocksWSocket::Listen() {
    if (!FSocksServer.empty()) {
        RaiseException("Listening is not supported thru socks server");
        return;
    }
    TCustomWSocket::Listen();
}

void TCustomSocksWSocket::Connect() {
    if (FSocksServer.empty()) {
        TCustomWSocket::Connect();
        return;
    }
    if (HSocket() != INVALID_SOCKET && State() != wsClosed) {
        RaiseException("Connect: Socket already in use");
        return;
    }
    if (strcasecmp(Trim(Proto()).c_str(), "tcp") != 0) {
        RaiseException("tcp is the only protocol supported thru socks server");
        return;
    }
    if (!PortAssigned()) {
        RaiseException("Connect: No Port Specified");
        return;
    }
    if (!AddrAssigned()) {
        RaiseException("Connect: No IP Address Specified");
        return;
    }
    FTargetAddr = Addr();
    FTargetPort = Port();
    try {
        FTargetPortNum = ResolvePort(FTargetPort, "tcp");
    } catch (const EResolveError& e) {
        SocketError(std::string("connect: ") + e.what(), e.Code);
        return;
    }
    SetAddr(FSocksServer);
    SetPort(FSocksPort.empty() ? "1080" : FSocksPort);
    FSocksPhase = SocksIdle;
    FSocksRcvBuf.clear();
    FSocksExtra.clear();
    FSocksExtraPos = 0;
    FSocksPending = true;
    try {
        TCustomWSocket::Connect();
    } catch (...) {
        FSocksPending = false;
        throw;
    }
    if (State() != wsConnecting && State() != wsConnected) FSocksPending = false;
}

void TCustomSocksWSocket::SignalSessionConnected(TWSocketError Error) {
    if (!FSocksPending) {
        TCustomWSocket::SignalSessionConnected(Error);
        return;
    }
    FSocksPending = false;
    std::weak_ptr<char> alive = AliveToken();
    SignalSocksConnected(Error);
    if (alive.expired()) return;
    if (Error != 0) {
        TCustomWSocket::SignalSessionConnected(Error);
        return;
    }
    if (State() != wsConnected) return;
    if (FSocksLevel == "5") {
        std::string hello = SocksAuthentication == socksAuthenticateUsercode ? std::string("\x05\x02\x00\x02", 4)
                                                                              : std::string("\x05\x01\x00", 3);
        FSocksPhase = SocksWaitMethod;
        SendText(hello);
    } else {
        SocksSendRequest();
    }
}

void TCustomSocksWSocket::SocksSendRequest() {
    std::string req;
    const char* port = reinterpret_cast<const char*>(&FTargetPortNum);   // network order
    if (FSocksLevel == "5") {
        req.assign("\x05\x01\x00", 3);
        if (WSocketIsDottedIP(FTargetAddr)) {
            in_addr_t a = ParseDotted(FTargetAddr);
            req += '\x01';
            req.append(reinterpret_cast<const char*>(&a), 4);
        } else {
            std::string host = Trim(FTargetAddr);
            if (host.size() > 255) {
                SocksFail(20013, "internal error");
                return;
            }
            req += '\x03';
            req += static_cast<char>(host.size());
            req += host;
        }
        req.append(port, 2);
        FSocksPhase = SocksWaitConnect;
    } else {
        in_addr_t a = 0;
        std::string host;
        if (WSocketIsDottedIP(FTargetAddr)) {
            a = ParseDotted(FTargetAddr);
        } else if (FSocksLevel == "4A") {
            a = htonl(1);   // 0.0.0.1: the proxy resolves the name given below
            host = Trim(FTargetAddr);
        } else {
            try {
                a = ResolveHost(FTargetAddr);
            } catch (const std::exception& e) {
                SocksFail(20017, std::string("ESocketException ") + e.what());
                return;
            }
        }
        req.assign("\x04\x01", 2);
        req.append(port, 2);
        req.append(reinterpret_cast<const char*>(&a), 4);
        req += SocksUsercode;
        req += '\0';
        if (!host.empty()) {
            req += host;
            req += '\0';
        }
        FSocksPhase = SocksWait4;
    }
    SendText(req);
}

bool TCustomSocksWSocket::SignalDataAvailable(TWSocketError Error) {
    if (FSocksPhase == SocksIdle) return TCustomWSocket::SignalDataAvailable(Error);
    if (Error != 0) {
        SocksFail(Error, "data receive error");
        return true;
    }
    char buf[1024];
    int n = TCustomWSocket::RawReceive(buf, sizeof buf);
    if (n < 0) {
        if (LastError() == 10035) {
            SetLastError(0);
            return true;
        }
        SocksFail(LastError(), "data receive error");
        return true;
    }
    if (n == 0) return true;   // the proxy has closed: the close notification follows
    FSocksRcvBuf.append(buf, static_cast<std::size_t>(n));
    SocksHandleReply();
    return true;
}

void TCustomSocksWSocket::SocksHandleReply() {
    const std::string& b = FSocksRcvBuf;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    std::weak_ptr<char> alive = AliveToken();
    switch (FSocksPhase) {
    case SocksWaitMethod: {
        if (b.size() < 2) return;
        if (b.size() > 2) return SocksFail(20001, "too much data availaible");
        if (byte(0) != 5) return SocksFail(20002, "socks version error");
        unsigned method = byte(1);
        FSocksRcvBuf.clear();
        if (method == 0) {
            SignalSocksAuthState(socksAuthNotRequired);
            if (alive.expired() || State() != wsConnected) return;
            SocksSendRequest();
            return;
        }
        if (method == 2 && SocksAuthentication == socksAuthenticateUsercode) {
            SignalSocksAuthState(socksAuthStart);
            if (alive.expired() || State() != wsConnected) return;
            std::string user = SocksUsercode.substr(0, 255), pass = SocksPassword.substr(0, 255);
            std::string req;
            req += '\x01';
            req += static_cast<char>(user.size());
            req += user;
            req += static_cast<char>(pass.size());
            req += pass;
            FSocksPhase = SocksWaitAuth;
            SendText(req);
            return;
        }
        return SocksFail(20003, "authentification method not acceptable");
    }
    case SocksWaitAuth: {
        if (b.size() < 2) return;
        if (b.size() > 2) return SocksFail(20001, "too much data availaible");
        if (byte(0) != 1) return SocksFail(20015, "authentification failed");
        if (byte(1) != 0) {
            SignalSocksAuthState(socksAuthFailure);
            if (alive.expired()) return;
            return SocksFail(20015, "socks authentication failed");
        }
        FSocksRcvBuf.clear();
        SignalSocksAuthState(socksAuthSuccess);
        if (alive.expired() || State() != wsConnected) return;
        SocksSendRequest();
        return;
    }
    case SocksWaitConnect: {
        if (b.size() < 2) return;
        if (byte(0) != 5) return SocksFail(20002, "socks version error");
        unsigned rep = byte(1);
        if (rep != 0) {
            static const char* const texts[] = {"",
                                                "general SOCKS server failure",
                                                "connection not allowed by ruleset",
                                                "network unreachable",
                                                "host unreachable",
                                                "connection refused",
                                                "time to live expired",
                                                "command not supported",
                                                "address type not supported"};
            if (rep <= 8) return SocksFail(20003 + static_cast<int>(rep), texts[rep]);
            return SocksFail(20012, "unassigned error #" + std::to_string(rep));
        }
        if (b.size() < 5) return;
        std::size_t need;
        switch (byte(3)) {
        case 1: need = 10; break;
        case 3: need = 7 + byte(4); break;
        case 4: need = 22; break;
        default: return SocksFail(20011, "address type not supported");
        }
        if (b.size() < need) return;
        FSocksExtra = b.substr(need);
        FSocksExtraPos = 0;
        SocksDone();
        return;
    }
    case SocksWait4: {
        if (b.size() < 8) return;
        if (byte(0) != 0) return SocksFail(20002, "socks version error");
        unsigned cd = byte(1);
        if (cd != 90) {
            if (cd >= 91 && cd <= 93) return SocksFail(20016, "request rejected or failed");
            return SocksFail(20012, "unassigned error #" + std::to_string(cd));
        }
        FSocksExtra = b.substr(8);
        FSocksExtraPos = 0;
        SocksDone();
        return;
    }
    default: return SocksFail(20001, "TWSocket logic error");
    }
}

void TCustomSocksWSocket::SocksDone() {
    FSocksPhase = SocksIdle;
    FSocksRcvBuf.clear();
    std::weak_ptr<char> alive = AliveToken();
    TCustomWSocket::SignalSessionConnected(0);
    if (alive.expired() || State() != wsConnected) return;
    if (FSocksExtraPos < FSocksExtra.size()) {
        // The bytes that came with the reply wait in our own buffer: deliver
        // them even if the system has nothing more.
        TSocket h = HSocket();
        PostToSelf([this, h] {
            if (HSocket() == h && State() == wsConnected && !Paused() && FSocksExtraPos < FSocksExtra.size())
                ReceiveLoop(0, ComponentOptions);
        });
    }
    PostWriteNotification();
}

void TCustomSocksWSocket::SocksFail(int Error, const std::string& Msg) {
    FSocksPhase = SocksIdle;
    FSocksPending = false;
    FSocksRcvBuf.clear();
    std::weak_ptr<char> alive = AliveToken();
    SignalSocksError(Error, Msg);
    if (alive.expired()) return;
    TCustomWSocket::SignalSessionConnected(static_cast<TWSocketError>(Error));
    if (alive.expired()) return;
    if (State() != wsClosed) Close();
}

void TCustomSocksWSocket::SignalSessionClosed(TWSocketError Error) {
    FSocksPending = false;
    if (FSocksPhase != SocksIdle) {
        // The proxy went away in the middle of the handshake.
        int code = Error ? Error : 10053;
        FSocksPhase = SocksIdle;
        std::weak_ptr<char> alive = AliveToken();
        SignalSocksError(code, "data receive error");
        if (alive.expired()) return;
        TCustomWSocket::SignalSessionConnected(static_cast<TWSocketError>(code));
        if (alive.expired()) return;
    }
    TCustomWSocket::SignalSessionClosed(Error);
}

void TCustomSocksWSocket::SignalDataSent(TWSocketError Error) {
    if (FSocksPhase != SocksIdle || FSocksPending) return;   // handshake bytes are ours
    TCustomWSocket::SignalDataSent(Error);
}

int TCustomSocksWSocket::RawReceive(void* Buffer, int BufferSize) {
    if (FSocksExtraPos < FSocksExtra.size() && FSocksPhase == SocksIdle) {
        std::size_t n = std::min(FSocksExtra.size() - FSocksExtraPos, static_cast<std::size_t>(std::max(BufferSize, 0)));
        NoteReceiveCalled(static_cast<int>(n));
        std::memcpy(Buffer, FSocksExtra.data() + FSocksExtraPos, n);
        FSocksExtraPos += n;
        if (FSocksExtraPos >= FSocksExtra.size()) {
            FSocksExtra.clear();
            FSocksExtraPos = 0;
        }
        return static_cast<int>(n);
    }
    return TCustomWSocket::RawReceive(Buffer, BufferSize);
}

int TCustomSocksWSocket::WaitingCount() {
    int extra = static_cast<int>(FSocksExtra.size() - FSocksExtraPos);
    int sys = TCustomWSocket::WaitingCount();
    if (sys < 0) return extra > 0 ? extra : sys;
    return extra + sys;
}

int TCustomSocksWSocket::RcvdCount() {
    int extra = static_cast<int>(FSocksExtra.size() - FSocksExtraPos);
    if (extra > 0) return WaitingCount();
    return TCustomWSocket::RcvdCount();
}

void TCustomSocksWSocket::SignalSocksConnected(TWSocketError Error) {
    if (OnSocksConnected) OnSocksConnected(this, Error);
}

void TCustomSocksWSocket::SignalSocksError(int Error, const std::string& Msg) {
    if (OnSocksError) OnSocksError(this, Error, Msg);
}

void TCustomSocksWSocket::SignalSocksAuthState(TSocksAuthState AuthState) {
    if (OnSocksAuthState) OnSocksAuthState(this, AuthState);
}

// ---------------------------------------------------------------------------
// TCustomLineWSocket

TCustomLineWSocket::TCustomLineWSocket() = default;
TCustomLineWSocket::~TCustomLineWSocket() = default;

void TCustomLineWSocket::GrowBuffer(std::size_t Need) {
    if (FRcvBuf.size() >= Need) return;
    FRcvBuf.resize((Need + 255) / 256 * 256);
}

void TCustomLineWSocket::TakeFront(int Count) {
    if (Count <= 0) return;
    Count = std::min(Count, FRcvCnt);
    std::memmove(FRcvBuf.data(), FRcvBuf.data() + Count, static_cast<std::size_t>(FRcvCnt - Count + 1));
    FRcvCnt -= Count;
}

void TCustomLineWSocket::SetLineMode(bool Value) {
    FLineMode = Value;
    if ((FRcvCnt > 0 || FLineLength > 0) && !FDeliveryPosted) {
        FDeliveryPosted = true;
        PostToSelf([this] {
            FDeliveryPosted = false;
            DeferredDelivery();
        });
    }
}

void TCustomLineWSocket::DeferredDelivery() {
    if (HSocket() == INVALID_SOCKET || Paused()) return;
    if (FLineMode && !LineEnd.empty()) {
        LineModeReceive(false);
        return;
    }
    std::weak_ptr<char> alive = AliveToken();
    while (!FLineMode && FRcvCnt > 0 && OnDataAvailable) {
        int before = FRcvCnt;
        TCustomWSocket::SignalDataAvailable(0);
        if (alive.expired()) return;
        if (FRcvCnt >= before) break;   // the handler took nothing
    }
}

bool TCustomLineWSocket::SignalDataAvailable(TWSocketError Error) {
    if (!FLineMode || LineEnd.empty() || SocksNegotiating()) return TCustomSocksWSocket::SignalDataAvailable(Error);
    LineModeReceive(true);
    return true;
}

void TCustomLineWSocket::LineModeReceive(bool FromNotification) {
    std::weak_ptr<char> alive = AliveToken();
    int searchStart = 0;
    int n = TCustomSocksWSocket::WaitingCount();
    if (n < 0) return;
    if (n == 0 && FromNotification) n = 255;
    if (n > 0) {
        GrowBuffer(static_cast<std::size_t>(FRcvCnt) + static_cast<std::size_t>(n) + 1);
        int r = TCustomSocksWSocket::RawReceive(FRcvBuf.data() + FRcvCnt, n);
        if (r <= 0) {
            if (FromNotification) return;
        } else {
            FRcvBuf[static_cast<std::size_t>(FRcvCnt + r)] = 0;
            if (LineEdit) {
                ApplyLineEditing(r);
            } else if (LineEcho) {
                std::string echo(FRcvBuf.data() + FRcvCnt, static_cast<std::size_t>(r));
                SendText(echo);
            }
            if (alive.expired()) return;
            searchStart = std::max(0, FRcvCnt - static_cast<int>(LineEnd.size()));
            FRcvCnt += r;
        }
    }
    if (FLineLength > 0) searchStart = 0;   // a line its handler left unread
    DeliverBufferedLines(searchStart);
    if (alive.expired()) return;
    CheckLineLimit();
}

bool TCustomLineWSocket::DeliverBufferedLines(int SearchStart) {
    std::weak_ptr<char> alive = AliveToken();
    bool any = false;
    int start = SearchStart;
    while (FLineMode && !LineEnd.empty() && FRcvCnt > 0) {
        const char* begin = FRcvBuf.data();
        const char* end = begin + FRcvCnt;
        if (start > FRcvCnt) start = 0;
        const char* hit = std::search(begin + start, end, LineEnd.begin(), LineEnd.end());
        if (hit == end) break;
        FLineLength = static_cast<int>(hit - begin) + static_cast<int>(LineEnd.size());
        FLineReceived = true;
        while (FLineMode && FLineLength > 0) {
            if (!OnDataAvailable) {
                TakeFront(FLineLength);   // nobody takes lines: dropped
                FLineLength = 0;
                break;
            }
            int before = FLineLength;
            TCustomWSocket::SignalDataAvailable(0);
            any = true;
            if (alive.expired()) return any;
            if (FLineLength == before) return any;   // left unread: offered again later
        }
        // Switched off inside the handler: the unread rest of the line stays
        // in front of the following bytes for plain reads.
        if (!FLineMode) FLineLength = 0;
        start = 0;
    }
    return any;
}

void TCustomLineWSocket::CheckLineLimit() {
    if (LineLimit <= 0 || FRcvCnt <= LineLimit) return;
    std::weak_ptr<char> alive = AliveToken();
    bool clearData = true;
    SignalLineLimitExceeded(FRcvCnt, clearData);
    if (alive.expired()) return;
    if (clearData) {
        FRcvCnt = 0;
        FLineLength = 0;
        if (!FRcvBuf.empty()) FRcvBuf[0] = 0;
    }
}

void TCustomLineWSocket::SignalLineLimitExceeded(int RcvdLength, bool& ClearData) {
    if (OnLineLimitExceeded) OnLineLimitExceeded(this, RcvdLength, ClearData);
}

void TCustomLineWSocket::ApplyLineEditing(int& NewCount) {
    std::string in(FRcvBuf.data() + FRcvCnt, static_cast<std::size_t>(NewCount));
    std::string echo;
    int w = FRcvCnt;
    std::size_t left = in.size();
    for (char c : in) {
        --left;
        if (c == 8) {
            if (w > FLineLength) {
                --w;
                if (LineEcho) echo += "\b \b";
            }
        } else if (c == 9) {
            int blanks = 8 - w % 8;
            GrowBuffer(static_cast<std::size_t>(w + blanks) + left * 8 + 1);
            std::memset(FRcvBuf.data() + w, ' ', static_cast<std::size_t>(blanks));
            w += blanks;
            if (LineEcho) echo.append(static_cast<std::size_t>(blanks), ' ');
        } else {
            GrowBuffer(static_cast<std::size_t>(w) + left * 8 + 2);
            FRcvBuf[static_cast<std::size_t>(w++)] = c;
            if (LineEcho) echo += c;
        }
    }
    GrowBuffer(static_cast<std::size_t>(w) + 1);
    FRcvBuf[static_cast<std::size_t>(w)] = 0;
    NewCount = w - FRcvCnt;
    if (!echo.empty()) SendText(echo);
}

int TCustomLineWSocket::RawReceive(void* Buffer, int BufferSize) {
    if (BufferSize <= 0) return 0;
    if (FLineLength > 0) {
        int k = std::min(BufferSize, FLineLength);
        NoteReceiveCalled(k);
        std::memcpy(Buffer, FRcvBuf.data(), static_cast<std::size_t>(k));
        TakeFront(k);
        FLineLength -= k;
        return k;
    }
    if (!FLineMode && FRcvCnt > 0) {
        int k = std::min(BufferSize, FRcvCnt);
        NoteReceiveCalled(k);
        std::memcpy(Buffer, FRcvBuf.data(), static_cast<std::size_t>(k));
        TakeFront(k);
        return k;
    }
    return TCustomSocksWSocket::RawReceive(Buffer, BufferSize);
}

int TCustomLineWSocket::WaitingCount() {
    if (FLineMode) return TCustomSocksWSocket::WaitingCount();
    int sys = TCustomSocksWSocket::WaitingCount();
    if (sys < 0) return FRcvCnt > 0 ? FRcvCnt : sys;
    return FRcvCnt + sys;
}

int TCustomLineWSocket::RcvdCount() {
    if (FLineMode) return FLineLength;
    if (FRcvCnt > 0) return WaitingCount();
    return TCustomSocksWSocket::RcvdCount();
}

void TCustomLineWSocket::SignalSessionClosed(TWSocketError Error) {
    FLineReceived = true;
    std::weak_ptr<char> alive = AliveToken();
    if (FLineMode && FRcvCnt > 0) {
        // What is left without a line end is the last line.
        FLineLength = FRcvCnt;
        while (FLineLength > 0 && OnDataAvailable) {
            int before = FLineLength;
            TCustomWSocket::SignalDataAvailable(0);
            if (alive.expired()) return;
            if (FLineLength == before) break;
        }
    }
    FRcvBuf.clear();
    FRcvBuf.shrink_to_fit();
    FRcvCnt = 0;
    FLineLength = 0;
    TCustomSocksWSocket::SignalSessionClosed(Error);
}

// ---------------------------------------------------------------------------
// TCustomSyncWSocket

int TCustomSyncWSocket::WaitForFlag(const bool& DoneFlag, int TimeoutMs) {
    auto start = std::chrono::steady_clock::now();
    while (!DoneFlag) {
        if (Loop().quitRequested()) return 12001;
        int slice = 100;
        if (TimeoutMs > 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                               .count();
            if (elapsed >= TimeoutMs) return 12001;
            slice = static_cast<int>(std::min<long long>(slice, TimeoutMs - elapsed));
        }
        Loop().waitAndProcess(slice);
    }
    return 0;
}

int TCustomSyncWSocket::RunAndWait(const std::function<void()>& Action, const bool& DoneFlag, int TimeoutMs) {
    if (Action) Action();
    return WaitForFlag(DoneFlag, TimeoutMs);
}
