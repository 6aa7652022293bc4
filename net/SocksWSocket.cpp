// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/SocksWSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "net/WSocketUtil.h"

using namespace dv::wsocket_detail;

// ---------------------------------------------------------------------------
// TCustomSocksWSocket: SOCKS 4, 4A (RFC-less de-facto protocol) and 5
// (RFC 1928, user name and password by RFC 1929)

TCustomSocksWSocket::TCustomSocksWSocket() = default;

// Back to direct connections at level 5, with no handshake pending and no bytes left from a proxy
// reply.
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

// Proxy settings change only while the socket is closed; otherwise RaiseException reports it and
// the old value stays.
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
    // Trimmed and upper-cased, so " 4a " is stored as "4A"; any other value is refused and the old
    // level kept.
    std::string v = Upper(Trim(Value));
    if (v != "4" && v != "4A" && v != "5") {
        RaiseException("Invalid socks level. Must be 4, 4A or 5.");
        return;
    }
    FSocksLevel = v;
}

void TCustomSocksWSocket::Listen() {
    // A socket with a proxy server set cannot listen.
    if (!FSocksServer.empty()) {
        RaiseException("Listening is not supported thru socks server");
        return;
    }
    TCustomWSocket::Listen();
}

// With no proxy server a plain connect runs. Otherwise the wanted address and port are saved and
// the socket connects to the proxy instead; the handshake starts in SignalSessionConnected.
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
        // The target port is resolved before connecting, so an unknown service name fails here
        // through SocketError.
        FTargetPortNum = ResolvePort(FTargetPort, "tcp");
    } catch (const EResolveError& e) {
        SocketError(std::string("connect: ") + e.what(), e.Code);
        return;
    }
    SetAddr(FSocksServer);
    // Port 1080 is used when no proxy port is set.
    SetPort(FSocksPort.empty() ? "1080" : FSocksPort);
    FSocksPhase = SocksIdle;
    FSocksRcvBuf.clear();
    FSocksExtra.clear();
    FSocksExtraPos = 0;
    // Set before connecting so that SignalSessionConnected treats the connection as the proxy's
    // and starts the handshake instead of reporting it.
    FSocksPending = true;
    try {
        TCustomWSocket::Connect();
    } catch (...) {
        // A connect that throws leaves no handshake pending.
        FSocksPending = false;
        throw;
    }
    // A connect that is neither in progress nor done leaves nothing to wait for.
    if (State() != wsConnecting && State() != wsConnected) FSocksPending = false;
}

void TCustomSocksWSocket::SignalSessionConnected(TWSocketError Error) {
    // Only the proxy connection is intercepted; the user's connect event is held back until
    // SocksDone or SocksFail.
    if (!FSocksPending) {
        TCustomWSocket::SignalSessionConnected(Error);
        return;
    }
    FSocksPending = false;
    std::weak_ptr<char> alive = AliveToken();
    // OnSocksConnected reports the connection to the proxy itself, before any handshake.
    SignalSocksConnected(Error);
    if (alive.expired()) return;
    // A failed connection to the proxy is reported as the session's connect failure.
    if (Error != 0) {
        TCustomWSocket::SignalSessionConnected(Error);
        return;
    }
    if (State() != wsConnected) return;
    // Level 5 first sends the method greeting and waits for the method chosen; levels 4 and 4A
    // send the connect request at once.
    if (FSocksLevel == "5") {
        // The user name and password method is offered only when SocksAuthentication asks for it.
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
    // FTargetPortNum is taken to be in network byte order already, and its first two bytes are
    // copied.
    const char* port = reinterpret_cast<const char*>(&FTargetPortNum);   // network order
    if (FSocksLevel == "5") {
        req.assign("\x05\x01\x00", 3);
        // A dotted address goes as four bytes; any other name goes to the proxy with a one-byte
        // length, so names over 255 bytes fail.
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
            // Level 4A sends this fixed address and puts the name after the user code.
            a = htonl(1);   // 0.0.0.1: the proxy resolves the name given below
            host = Trim(FTargetAddr);
        } else {
            // Level 4 resolves the name locally; a failure ends the handshake through SocksFail.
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
        // The user code ends with a zero byte, and so does the 4A host name.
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

// While a handshake runs, every received byte belongs to the proxy and goes into FSocksRcvBuf,
// never to the user's handler.
bool TCustomSocksWSocket::SignalDataAvailable(TWSocketError Error) {
    if (FSocksPhase == SocksIdle) return TCustomWSocket::SignalDataAvailable(Error);
    if (Error != 0) {
        SocksFail(Error, "data receive error");
        return true;
    }
    char buf[1024];
    // Reads through TCustomWSocket directly, past the RawReceive overrides of this class and the
    // line layer.
    int n = TCustomWSocket::RawReceive(buf, sizeof buf);
    if (n < 0) {
        // LastError 10035 is not treated as a failure here: it is cleared and the next
        // notification reads again.
        if (LastError() == 10035) {
            SetLastError(0);
            return true;
        }
        SocksFail(LastError(), "data receive error");
        return true;
    }
    if (n == 0) return true;   // the proxy has closed: the close notification follows
    // Replies may arrive split across reads, so bytes are collected here and parsed again after
    // each read.
    FSocksRcvBuf.append(buf, static_cast<std::size_t>(n));
    SocksHandleReply();
    return true;
}

// Parses FSocksRcvBuf for the current phase; each case returns early, without failing, until
// enough bytes have arrived.
void TCustomSocksWSocket::SocksHandleReply() {
    const std::string& b = FSocksRcvBuf;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    std::weak_ptr<char> alive = AliveToken();
    switch (FSocksPhase) {
    case SocksWaitMethod: {
        if (b.size() < 2) return;
        // Method and auth replies must be exactly two bytes; any more fails the handshake.
        if (b.size() > 2) return SocksFail(20001, "too much data availaible");
        if (byte(0) != 5) return SocksFail(20002, "socks version error");
        unsigned method = byte(1);
        FSocksRcvBuf.clear();
        if (method == 0) {
            SignalSocksAuthState(socksAuthNotRequired);
            // The auth state handler may close or destroy the socket; nothing more is sent then.
            if (alive.expired() || State() != wsConnected) return;
            SocksSendRequest();
            return;
        }
        if (method == 2 && SocksAuthentication == socksAuthenticateUsercode) {
            SignalSocksAuthState(socksAuthStart);
            if (alive.expired() || State() != wsConnected) return;
            // User name and password are each cut to 255 bytes because each is sent after a
            // one-byte length.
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
        // The reply code is checked from two bytes, so a refusal is reported before the rest of
        // the reply arrives.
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
            // Codes 1 to 8 map to 20004 to 20011 with their texts, e.g. rep 5 gives 20008
            // "connection refused"; larger codes give 20012.
            if (rep <= 8) return SocksFail(20003 + static_cast<int>(rep), texts[rep]);
            return SocksFail(20012, "unassigned error #" + std::to_string(rep));
        }
        if (b.size() < 5) return;
        std::size_t need;
        // The reply length depends on the address type in byte 3: type 1 needs 10 bytes, type 3
        // needs 7 plus the name length in byte 4, type 4 needs 22.
        switch (byte(3)) {
        case 1: need = 10; break;
        case 3: need = 7 + byte(4); break;
        case 4: need = 22; break;
        default: return SocksFail(20011, "address type not supported");
        }
        if (b.size() < need) return;
        // Bytes after the reply are session data that came with it; RawReceive hands them out
        // first.
        FSocksExtra = b.substr(need);
        FSocksExtraPos = 0;
        SocksDone();
        return;
    }
    case SocksWait4: {
        // A level 4 reply is 8 bytes, and byte 1 is 90 on success.
        if (b.size() < 8) return;
        if (byte(0) != 0) return SocksFail(20002, "socks version error");
        unsigned cd = byte(1);
        if (cd != 90) {
            // Codes 91 to 93 give 20016, any other code 20012.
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

// Finishes the handshake: the user's connect event fires now, then the extra bytes and a write
// notification follow.
void TCustomSocksWSocket::SocksDone() {
    FSocksPhase = SocksIdle;
    FSocksRcvBuf.clear();
    std::weak_ptr<char> alive = AliveToken();
    TCustomWSocket::SignalSessionConnected(0);
    if (alive.expired() || State() != wsConnected) return;
    // The system may never report these bytes, since they were already read, so a receive is
    // posted to hand them out.
    if (FSocksExtraPos < FSocksExtra.size()) {
        // The bytes that came with the reply wait in our own buffer: deliver
        // them even if the system has nothing more.
        TSocket h = HSocket();
        // The handle is captured so that a posted call for a socket since closed or reopened does
        // nothing.
        PostToSelf([this, h] {
            if (HSocket() == h && State() == wsConnected && !Paused() && FSocksExtraPos < FSocksExtra.size())
                ReceiveLoop(0, ComponentOptions);
        });
    }
    // A write notification is posted now that the session can be used.
    PostWriteNotification();
}

// Reports the failure in order: OnSocksError with the message, then the connect event with the
// code. The socket is then closed unless a handler already closed it.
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

// A close during the handshake is reported as a SOCKS error and a failed connect before the close
// event; with no error code, 10053 is used.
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
    // Sent events for handshake bytes never reach the user's handler.
    if (FSocksPhase != SocksIdle || FSocksPending) return;   // handshake bytes are ours
    TCustomWSocket::SignalDataSent(Error);
}

// Extra bytes from the proxy reply are read before anything from the system, and only once the
// handshake is over; the buffer is reset when used up.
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

// Extra bytes count as waiting; if the system query fails, they alone are reported while any
// remain.
int TCustomSocksWSocket::WaitingCount() {
    int extra = static_cast<int>(FSocksExtra.size() - FSocksExtraPos);
    int sys = TCustomWSocket::WaitingCount();
    if (sys < 0) return extra > 0 ? extra : sys;
    return extra + sys;
}

// While extra bytes remain, RcvdCount reports the same as WaitingCount.
int TCustomSocksWSocket::RcvdCount() {
    int extra = static_cast<int>(FSocksExtra.size() - FSocksExtraPos);
    if (extra > 0) return WaitingCount();
    return TCustomWSocket::RcvdCount();
}

// These triggers call their handlers only when one is set.
void TCustomSocksWSocket::SignalSocksConnected(TWSocketError Error) {
    if (OnSocksConnected) OnSocksConnected(this, Error);
}

void TCustomSocksWSocket::SignalSocksError(int Error, const std::string& Msg) {
    if (OnSocksError) OnSocksError(this, Error, Msg);
}

void TCustomSocksWSocket::SignalSocksAuthState(TSocksAuthState AuthState) {
    if (OnSocksAuthState) OnSocksAuthState(this, AuthState);
}
