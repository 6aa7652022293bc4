// SPDX-License-Identifier: GPL-3.0-or-later
// Opening and closing: resolving, binding, connecting, listening,
// accepting, adopting a handle, closing and aborting.
#include "net/WSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/WSocketUtil.h"
#include "platform/MessageLoop.h"

using namespace dv::wsocket_detail;

// ---------------------------------------------------------------------------
// Resolving, connecting, listening

void TCustomWSocket::ResolveAll(bool WithLocalPort) {
    // Each of protocol, port, local port and address is resolved only once, and its flag stops
    // later calls from repeating the work. Protocol 17 selects a datagram socket and any other
    // value a stream socket. Connect and Listen catch EResolveError around this call.
    if (!FProtoResolved) {
        FProto = ResolveProto(FProtoStr);
        FType = FProto == 17 ? SOCK_DGRAM : SOCK_STREAM;
        FProtoResolved = true;
    }
    if (!FPortResolved) {
        FSin.sin_port = ResolvePort(FPortStr, FProtoStr);
        // The port is copied into both address structures, so it is set whichever family the
        // address later selects.
        FSin6.sin6_port = FSin.sin_port;
        FPortResolved = true;
    }
    // Only Connect asks for the local port; Listen passes false and binds the remote address
    // fields instead.
    if (WithLocalPort && !FLocalPortResolved) {
        FLocalPortNum = ResolvePort(FLocalPortStr, FProtoStr);
        FLocalPortResolved = true;
    }
    if (!FAddrResolved) {
        in6_addr a6{};
        // Text that parses as an IPv6 literal selects IPv6; anything else, names included, goes
        // through ResolveHost as IPv4.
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

void TCustomWSocket::SetLingerOption() {
    // wsLingerNoSet leaves the system default untouched.
    if (LingerOnOff == wsLingerNoSet) return;
    if (FHSocket == INVALID_SOCKET) {
        RaiseException("Cannot set linger option at this time");
        return;
    }
    linger l{};
    l.l_onoff = LingerOnOff == wsLingerOn ? 1 : 0;
    // SO_LINGER takes its timeout in seconds.
    l.l_linger = LingerTimeout;
    if (setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        SocketError("setsockopt(SO_LINGER)", LastSysError());
}

void TCustomWSocket::BindLocal() {
    // The local address must be of the socket's family; IPv4's "0.0.0.0"
    // stands for any address in both.
    if (FLocalIs6 != (FFamily == AF_INET6) && (FLocalIs6 || FLocalAddrBin != 0)) {
        // 10047 is the error code for an address of the wrong family, e.g. an IPv4 socket asked to
        // bind an IPv6 local address, or an IPv6 socket asked to bind 192.0.2.1.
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
    // The retry happens only for a permission error on a nonzero port under 1024; every other
    // failure raises at once.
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
    // The port is read back because port 0 or the retry lets the system pick it; it is then kept
    // both as text and in network order.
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
    // Bumping the generation makes any posted callback or timer that captured the old value ignore
    // itself.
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
    // A handle left over from a closed state does not block a new Connect.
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
    // A nonblocking socket makes connect return EINPROGRESS instead of blocking the loop.
    int fd = ::socket(FFamily, FType | SOCK_NONBLOCK | SOCK_CLOEXEC, FProto);
    if (fd < 0) {
        SocketError("Connect (socket)", LastSysError());
        return;
    }
    UseNewHandle(fd);
    // ChangeState runs user handlers that may destroy this object or close and replace its handle;
    // after each such call an expired alive pointer or a changed generation stops the method from
    // touching the new state.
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
        // A stream socket binds only when a local port or a specific local address was asked for;
        // otherwise connect chooses both.
        if (FLocalPortNum != 0 || FLocalAddr != "0.0.0.0") BindLocal();
    } else {
        // A datagram socket always binds, so it has a local port to receive replies on.
        BindLocal();
        // The system default multicast TTL is 1, so it is set only for other values.
        if (MultiCast && MultiCastIpTTL != 1) {
            unsigned char ttl = static_cast<unsigned char>(MultiCastIpTTL);
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
                SocketError("setsockopt(IP_MULTICAST_TTL)", LastSysError());
                return;
            }
        }
        // Broadcast permission is asked only when the IPv4 destination is 255.255.255.255.
        if (FFamily == AF_INET && FSin.sin_addr.s_addr == INADDR_BROADCAST &&
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            SocketError("setsockopt(SO_BROADCAST)", LastSysError());
            return;
        }
    }
    OpenWatch(false);
    // A datagram socket counts as connected at once and signals SessionConnected with no connect
    // call.
    if (FType != SOCK_STREAM) {
        ChangeState(wsConnected);
        if (alive.expired() || gen != FHandleGen) return;
        SignalSessionConnected(0);
        return;
    }
    socklen_t remoteLen;
    const sockaddr* remote = RemoteSockAddr(remoteLen);
    // Both immediate success and EINPROGRESS go to wsConnecting, so the result always arrives
    // later through HandleConnectDone.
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
        // The posted task checks generation, state and pause, so a replaced, closed or paused
        // socket ignores the stale outcome.
        PostToSelf([this, gen, code] {
            if (gen == FHandleGen && FState == wsConnecting && !FPaused) HandleConnectDone(code);
        });
        return;
    }
    // Any other connect error is reported at once, with the state left as it was.
    SocketError("Connect", WSocketErrorFromErrno(err));
}

void TCustomWSocket::Listen() {
    // A second Listen would lose the present handle.
    if (FHSocket != INVALID_SOCKET && FState != wsClosed) {
        RaiseException("Listen: Socket already in use");
        return;
    }
    if (!FPortAssigned) {
        // Missing settings are reported through SocketError with code 10022, where Connect raises
        // instead.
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
        // Until UseNewHandle stores it, the new descriptor is closed directly on each failure, or
        // it would leak.
        int err = LastSysError();
        ::close(fd);
        SocketError("setsockopt(SO_REUSEADDR)", err);
        return;
    }
    // "::" takes IPv4 clients too; any other IPv6 address only its own family.
    int v6only = FFamily == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&FSin6.sin6_addr) ? 1 : 0;
    // IPV6_V6ONLY is set explicitly either way, so the system's default setting does not matter.
    if (FFamily == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        int err = LastSysError();
        ::close(fd);
        SocketError("setsockopt(IPV6_V6ONLY)", err);
        return;
    }
    socklen_t bindLen;
    // The resolved address that Connect would connect to serves here as the address to listen on.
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
    // A datagram socket does no listen: it may join the multicast group on any interface, then
    // passes through wsListening to wsConnected and signals SessionConnected.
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
    // Peer is cleared first, so on failure the caller sees an empty address.
    Peer = sockaddr_storage{};
    if (FState != wsListening) {
        SocketError("not a listening socket", 10022);
        return INVALID_SOCKET;
    }
    socklen_t len = sizeof Peer;
    int fd = ::accept4(FHSocket, reinterpret_cast<sockaddr*>(&Peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // For these resource errors, the retry timer replaces any pending one, so at most one
        // retry is waiting, and clears the stall 100 ms later.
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
            // Any other error clears the stall at once, so the listener keeps watching for
            // clients.
            FAcceptStalled = false;
            UpdateInterest();
        }
        SocketError("Accept", WSocketErrorFromErrno(e));
        return INVALID_SOCKET;
    }
    // The client's address overwrites the socket's own address fields, which until now held the
    // address it listens on.
    if (Peer.ss_family == AF_INET6)
        FSin6 = reinterpret_cast<const sockaddr_in6&>(Peer);
    else
        FSin = reinterpret_cast<const sockaddr_in&>(Peer);
    FAcceptStalled = false;
    UpdateInterest();
    // The new descriptor belongs to the caller and is already nonblocking and close-on-exec from
    // accept4.
    return fd;
}

void TCustomWSocket::SetHSocket(TSocket Value) {
    // 0 is a valid descriptor here; only negative values name no socket.
    if (Value < 0) {
        SocketError("Dup", 10022);
        return;
    }
    std::weak_ptr<char> alive = FAlive;
    // A socket still open is closed first; if close fails with anything but EINTR, the error is
    // reported and Value is not adopted.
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
    // An adopted handle is made nonblocking and close-on-exec like sockets made here.
    int flags = fcntl(Value, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(Value, F_SETFL, flags | O_NONBLOCK);
    fcntl(Value, F_SETFD, FD_CLOEXEC);
    int type = SOCK_STREAM;
    socklen_t len = sizeof type;
    // The socket type is read from the handle; if getsockopt fails, the stream type set just above
    // is kept.
    if (getsockopt(Value, SOL_SOCKET, SO_TYPE, &type, &len) == 0) FType = type;
    FBufList.clear();
    SetLingerOption();
    if (alive.expired() || gen != FHandleGen) return;
    OpenWatch(false);
    // An adopted handle is always treated as connected.
    ChangeState(wsConnected);
}

void TCustomWSocket::HandleConnectDone(int Error) {
    std::weak_ptr<char> alive = FAlive;
    std::uint64_t gen = FHandleGen;
    // The connected state and its signal happen once; a later call for an already connected socket
    // only closes it on error.
    if (FState != wsConnected) {
        ChangeState(wsConnected);
        if (alive.expired() || gen != FHandleGen) return;
        // Once after connecting the system reports the socket writable.
        if (Error == 0) PostWriteNotification();
        SignalSessionConnected(static_cast<TWSocketError>(Error));
        if (alive.expired() || gen != FHandleGen) return;
    }
    // After an error the socket is closed, unless a handler already did so.
    if (Error != 0 && FState != wsClosed) Close();
}

// ---------------------------------------------------------------------------
// Closing

void TCustomWSocket::CloseConnection(bool ShutFirst, int Error) {
    std::weak_ptr<char> alive = FAlive;
    // With no handle, only the state is reset; no SessionClosed is signalled.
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
    // Close shuts down the write side first; Abort passes false and skips it.
    if (ShutFirst) ::shutdown(FHSocket, SHUT_WR);
    // Linux releases the descriptor even when close reports an error.
    CloseHandleAtOnce();
    // The generation is read after the old handle is gone, so a handler that opens a new one
    // changes it.
    std::uint64_t gen = FHandleGen;
    ChangeState(wsClosed);
    if (alive.expired()) return;
    // SessionClosed fires once per connection: FCloseInvoked is cleared only by
    // ClearConnectionFlags when a new handle comes, and it never fires while the object is being
    // destroyed.
    if (!FDestroying && !FCloseInvoked) {
        FCloseInvoked = true;
        SignalSessionClosed(static_cast<TWSocketError>(Error));
        if (alive.expired()) return;
    }
    // A handler that already started a new connection keeps it.
    if (gen != FHandleGen || FHSocket != INVALID_SOCKET) return;
    // Errors from ResetToDefaults are swallowed, so closing always completes.
    try {
        ResetToDefaults();
    } catch (...) {
    }
}

void TCustomWSocket::Close() { CloseConnection(true, 0); }

void TCustomWSocket::CloseLater() {
    // The close runs from the message loop instead of inside the caller's own stack.
    PostToSelf([this] { Close(); });
}

void TCustomWSocket::Release() {
    // The object is deleted when the posted task runs; it must not be used after that.
    PostToSelf([this] { delete this; });
}

void TCustomWSocket::Abort() {
    CancelDnsLookup();
    ClearSendQueue();
    // Linger is switched off only on a connected stream socket, and the LingerOnOff setting stays
    // off afterwards.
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

void TCustomWSocket::WaitUntilClosed() {
    std::weak_ptr<char> alive = FAlive;
    // The loop is pumped in 100 ms waits until the socket closes, the object is destroyed or the
    // loop is asked to quit.
    while (!alive.expired() && FState != wsClosed) {
        if (Loop().quitRequested()) break;
        Loop().waitAndProcess(100);
    }
}
