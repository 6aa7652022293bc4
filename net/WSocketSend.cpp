// SPDX-License-Identifier: GPL-3.0-or-later
// The send path: the queue of blocks, gathered writes, sendfile, the
// write notification and OnDataSent.
#include "net/WSocket.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "net/WSocketUtil.h"
#include "platform/MessageLoop.h"

namespace {

// Process-wide switch set by WSocketSetGatherSend; TryToSend reads it at the start of each pass.
bool gGatherSend = true;
constexpr int kMaxGather = 64;   // blocks handed to one gathered write

// Errors for which TryToSend closes the socket and reports the session closed, rather than raising
// SocketError.
bool IsFatalSendError(int E) { return E == 10022 || E == 10038 || E == 10053 || E == 10054 || E == 10057; }

}  // namespace

using namespace dv::wsocket_detail;

void WSocketSetGatherSend(bool On) { gGatherSend = On; }

// ---------------------------------------------------------------------------
// Sending

int TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != wsConnected) {
        SocketError("Send", 10057);
        return -1;
    }
    if (Len <= 0) return 0;
    // Cleared before queuing; only the end of a TryToSend pass that empties the queue sets it
    // again.
    FAllSent = false;
    AppendToSendQueue(Data, Len);
    std::weak_ptr<char> alive = FAlive;
    TryToSend();
    // A handler run by TryToSend may have destroyed the socket. Len is still returned, since the
    // bytes were queued.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::sendto(FHSocket, Data, static_cast<std::size_t>(std::max(Len, 0)), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&Dest), static_cast<socklen_t>(DestLen));
    if (n < 0) {
        FLastError = LastSysError();
        return -1;
    }
    return static_cast<int>(n);
}

int TCustomWSocket::RawSend(const void* Data, int Len) {
    // With urgent sending, every write, including each queued block, goes out with MSG_OOB.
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
    // The last block is filled first; while Append takes less than what remains, fresh blocks of
    // FBufSize are added until all Len bytes are queued.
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
    // Only normal sends on stream sockets are gathered. Urgent sends and datagrams go one block
    // per write through RawSend, which keeps datagram boundaries.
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
                    // Gathering stops at the first empty block, so the vector holds queued bytes
                    // in order with no gaps.
                    if (l <= 0) break;
                    iov[cnt].iov_base = const_cast<char*>(d);
                    iov[cnt].iov_len = static_cast<std::size_t>(l);
                    offered += l;
                    ++cnt;
                }
                msghdr msg{};
                msg.msg_iov = iov;
                msg.msg_iovlen = static_cast<std::size_t>(cnt);
                // One sendmsg writes up to kMaxGather blocks in order; a short count is handled
                // like a short send below.
                ssize_t r = ::sendmsg(FHSocket, &msg, MSG_NOSIGNAL);
                if (r < 0) FLastError = LastSysError();
                n = r < 0 ? -1 : static_cast<int>(r);
            } else {
                n = RawSend(p, len);
            }
            if (n == 0) break;
            if (n < 0) {
                int err = FLastError;
                // With 10035 the queue is left intact and the pass ends, so UpdateInterest still
                // runs below.
                if (err == 10035) break;
                // Cleared before Close and the handlers, so a Send made from them can start a new
                // pass.
                FInTryToSend = false;
                if (IsFatalSendError(err)) {
                    // Set before Close so that HandleCloseNotification, which checks it, does not
                    // signal the close a second time.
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
            // Example: with 4096 and 2000 bytes unread in two blocks and n = 5000, the first block
            // gives up its 4096 and is popped, then 904 come from the second. Since 5000 < 6096
            // offered, the pass then waits.
            while (left > 0) {
                TBuffer& b = *FBufList.front();
                left -= b.Consume(left);
                // The last block stays even when drained, so AppendToSendQueue can refill it.
                if (b.UnreadCount() == 0 && FBufList.size() > 1) FBufList.pop_front();
            }
            SignalSendData(n);
            if (alive.expired()) return;
            // The handler may have closed the socket, moved it to a new handle (gen changed) or
            // emptied the queue; the pass then ends without touching the interest.
            if (gen != FHandleGen || FHSocket == INVALID_SOCKET || FBufList.empty()) {
                FInTryToSend = false;
                return;
            }
            if (n < offered) break;   // the system is full: wait for the write notification
            continue;
        }
        // The front block is drained while later blocks still hold data, so it is dropped and the
        // next block is tried.
        if (FBufList.size() > 1) {
            FBufList.pop_front();
            continue;
        }
        // When KeepSendBlock is set, the drained last block stays allocated for the next Send.
        if (!KeepSendBlock) FBufList.clear();
        FAllSent = true;
        break;
    }
    FInTryToSend = false;
    // Runs at each normal end of a pass, so the write interest follows what the queue still holds.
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
    // Offset is written back only after a successful sendfile, so a failed call leaves the
    // caller's position unchanged.
    off_t offset = static_cast<off_t>(Offset);
    ssize_t n;
    do {
        n = ::sendfile(FHSocket, FileFd, &offset, static_cast<std::size_t>(std::max(Count, 0)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        FLastError = LastSysError();
        // The socket is full: write interest is armed. Its notification reaches SignalDataSent
        // (FAllSent is already true), where the caller can call again.
        if (FLastError == 10035) ResumeWhenWritable();
        return -1;
    }
    Offset = static_cast<long long>(offset);
    if (n > 0) SignalSendData(static_cast<int>(n));
    return static_cast<int>(n);
}

void TCustomWSocket::ResumeWhenWritable() {
    if (FState != wsConnected || FHSocket == INVALID_SOCKET) return;
    // Marks a request made while HandleWriteNotification runs, so that call keeps the interest on.
    FWaitRenewed = true;
    if (FWaitWritable) return;
    FWaitWritable = true;
    UpdateInterest();
}

void TCustomWSocket::HandleWriteNotification(std::uint64_t Gen, TWSocketError Error) {
    // Notifications posted for an earlier handle, or arriving while paused, are dropped.
    if (Gen != FHandleGen || FHSocket == INVALID_SOCKET || FPaused) return;
    std::weak_ptr<char> alive = FAlive;
    // Write interest stays on while the handler runs: a sender that fills the
    // socket again keeps it, so a busy download costs no interest changes.
    bool waited = FWaitWritable;
    FWaitRenewed = false;
    TryToSend();
    if (alive.expired() || Gen != FHandleGen) return;
    // OnDataSent fires only when the queue was emptied.
    if (FAllSent) SignalDataSent(Error);
    if (alive.expired() || Gen != FHandleGen) return;
    // Interest is dropped only if it was on before the handler and nothing renewed it during the
    // handler.
    if (waited && !FWaitRenewed) {
        FWaitWritable = false;
        UpdateInterest();
    }
}

void TCustomWSocket::PostWriteNotification() {
    std::uint64_t gen = FHandleGen;
    // The current gen is captured, so a notification posted before the handle changes is ignored.
    PostToSelf([this, gen] { HandleWriteNotification(gen, 0); });
}

void TCustomWSocket::Flush() {
    std::weak_ptr<char> alive = FAlive;
    while (!alive.expired() && FHSocket != INVALID_SOCKET && !FAllSent) {
        TryToSend();
        if (alive.expired() || FAllSent || FHSocket == INVALID_SOCKET) break;
        // Stops when the loop is quitting, even if data is still queued.
        if (Loop().quitRequested()) break;
        // Sleeps in epoll until this socket (or anything else) is ready.
        Loop().waitAndProcess(100);
    }
}
