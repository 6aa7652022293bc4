// SPDX-License-Identifier: GPL-3.0-or-later
// The receive path: read notifications, the receive loop, reads into
// buffers and pipes, and the end of a connection the peer closed.
#include "net/WSocket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/WSocketUtil.h"

using namespace dv::wsocket_detail;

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
