// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpSrvC.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "ftp/FtpCommandLine.h"
#include "ftp/FtpPath.h"
#include "ftp/UploadWriter.h"

namespace dv {

TFtpCtrlSocket::TFtpCtrlSocket() {
    ComponentOptions = wsoNoReceiveLoop;
    // A reply now and then: an idle client holds no send block.
    KeepSendBlock = false;
    SetRcvSize(2048);
}

TFtpCtrlSocket::~TFtpCtrlSocket() {
    LineLength = 0;
    SetRcvSize(0);
    if (UploadChannel) UploadChannel->Finish(true);   // an upload cut off: no reply, its bytes dropped
    DiscardTransferStream();
    DataWSocket.reset();
    PassiveListener.reset();
}

TTlsWSocket* TFtpCtrlSocket::Data() {
    if (!DataWSocket) {
        DataWSocket = std::make_unique<TTlsWSocket>();
        DataWSocket->Name = "DataWSocket" + std::to_string(ClientNumber);
    }
    return DataWSocket.get();
}

TTlsWSocket* TFtpCtrlSocket::Listener() {
    if (!PassiveListener) {
        PassiveListener = std::make_unique<TTlsWSocket>();
        PassiveListener->Name = "PassiveWSocket" + std::to_string(ClientNumber);
    }
    return PassiveListener.get();
}

void TFtpCtrlSocket::SetRcvSize(int Value) {
    if (LineLength != 0) throw EFtpCtrlSocketException("Data in buffer, can't change size");
    FLineBuffer.reset();
    FRcvSize = Value > 0 ? Value : 0;
}

namespace {
// The first byte of a TLS handshake record (a client's hello).
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// Lines are cut in one buffer shared by every client of the thread; a
// client keeps a buffer of its own only while it holds part of a line. An
// idle client then costs no line buffer at all.
struct SharedLineBuffer {
    std::unique_ptr<char[]> data;
    int size = 0;
    bool busy = false;
};
thread_local SharedLineBuffer gShared;
}  // namespace

void TFtpCtrlSocket::SetDirectory(const std::string& Value) { FDirectory = ChangeDirectoryValue(FDirectory, Value); }

void TFtpCtrlSocket::SetHSocket(TSocket Value) {
    TTlsOver<TCustomWSocket>::SetHSocket(Value);
    // Clients send ABOR as urgent data; its last byte (the line feed) must
    // stay in the stream, or the line never ends.
    if (HSocket() != INVALID_SOCKET) {
        int on = 1;
        ::setsockopt(HSocket(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
        // Each reply is one complete line: send it at once rather than wait
        // for the client's acknowledgement of the previous one.
        ::setsockopt(HSocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    CachedPeerAddress = TCustomWSocket::PeerAddr();
}

void TFtpCtrlSocket::SignalSessionConnected(TWSocketError Error) {
    CachedPeerAddress = TCustomWSocket::PeerAddr();
    TCustomWSocket::SignalSessionConnected(Error);
}

void TFtpCtrlSocket::SendGreeting() {
    ConnectTime = Now();
    ActiveAt = SteadyMs();
    LastCommandTime = 0;
    CommandCounter = 0;
    FtpState = ftpcWaitingUserCode;
    SendText(Banner + "\r\n");
}

std::int64_t TFtpCtrlSocket::SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int TFtpCtrlSocket::UnsentCount() const {
    int n = 0;
    for (const auto& b : SendQueue()) n += b->UnreadCount();
    return n;
}

void TFtpCtrlSocket::ResumeReading() {
    if (!FReadingHeld || FReading) return;
    FReadingHeld = false;
    SignalDataAvailable(0);
}

bool TFtpCtrlSocket::SignalDataAvailable(TWSocketError) {
    // Nothing is read while the replies pile up: the socket stays quiet
    // until ResumeReading.
    if (UnsentCount() > kReplyBacklogMax) {
        FReadingHeld = true;
        return true;
    }
    if (FRcvSize <= 0) {
        char discard[1024];
        Receive(discard, sizeof discard);
        return true;
    }
    bool shared = !FLineBuffer && !gShared.busy;
    if (shared && gShared.size < FRcvSize) {
        gShared.data = std::make_unique<char[]>(static_cast<std::size_t>(FRcvSize));
        gShared.size = FRcvSize;
    }
    if (!shared && !FLineBuffer) FLineBuffer = std::make_unique<char[]>(static_cast<std::size_t>(FRcvSize));
    char* buf = shared ? gShared.data.get() : FLineBuffer.get();
    int n = Receive(buf + LineLength, FRcvSize - LineLength - 1);
    if (n <= 0) return true;
    // The lines' handlers must not read again before LineLength is settled.
    FReading = true;
    if (shared) gShared.busy = true;
    struct Done {
        bool& flag;
        bool& sharedBusy;
        bool shared;
        ~Done() {
            flag = false;
            if (shared) sharedBusy = false;
        }
    } done {FReading, gShared.busy, shared};
    LineLength += n;
    buf[LineLength] = 0;
    // A line that starts TLS (AUTH) ends the clear text: what came after it
    // in the same read was sent before the handshake, and is no command.
    const bool clear = !TlsActive();
    // Handlers never destroy this object (release is deferred), so the
    // buffer stays valid while the lines are handed out.
    LineLength = static_cast<int>(SplitFtpLines(
        buf, static_cast<std::size_t>(LineLength), static_cast<std::size_t>(FRcvSize),
        [this](const char* line, std::size_t len) {
            LastCommandTime = Now();
            ActiveAt = SteadyMs();
            ++CommandCounter;
            if (OnCommand) OnCommand(this, const_cast<char*>(line), static_cast<int>(len));
        },
        [this, clear] { return clear && TlsActive(); }));
    if (clear && TlsActive() && LineLength > 0) {
        // A hello sent at once behind AUTH belongs to TLS; commands sent
        // in the clear there (injected, or from a client that did not wait
        // for the reply) are thrown away.
        if (static_cast<unsigned char>(buf[0]) == kTlsHandshakeRecord) TlsInput(buf, LineLength);
        LineLength = 0;
        buf[0] = 0;
    }
    // Part of a line stays with the client until the rest comes.
    if (shared && LineLength > 0) {
        FLineBuffer = std::make_unique<char[]>(static_cast<std::size_t>(FRcvSize));
        std::memcpy(FLineBuffer.get(), buf, static_cast<std::size_t>(LineLength) + 1);
    } else if (!shared && LineLength == 0) {
        FLineBuffer.reset();
    }
    return true;
}

char* TFtpCtrlSocket::EnsureTransferBuffer(int size) {
    if (!TransferBuffer || TransferBufferSize < size) {
        TransferBuffer = std::make_unique<char[]>(static_cast<std::size_t>(size));
        TransferBufferSize = size;
    }
    return TransferBuffer.get();
}

void TFtpCtrlSocket::ReleaseTransferBuffer() {
    TransferBuffer.reset();
    TransferBufferSize = 0;
}

void TFtpCtrlSocket::DiscardTransferStream() {
    if (OwnsTransferStream) delete TransferStream;
    TransferStream = nullptr;
    OwnsTransferStream = false;
}

}  // namespace dv
