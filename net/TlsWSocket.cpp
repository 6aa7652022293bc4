// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/TlsWSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace dv {

// ---------------------------------------------------------------------------
// TTlsSink: the layer's output BIO

namespace {
// The library hands a connection's keys to kernel TLS, and marks its control
// records, through controls of the output BIO that bio.h names only in a
// comment, as internal. Where a header names them they are taken from it;
// otherwise their values are those that comment gives for the 3.x line, and
// only while the public kernel TLS controls around them (73 and 76) stand
// where that line puts them. Any other library, or one built without kernel
// TLS, gets no kernel TLS: the sink answers none of these controls and the
// library encrypts itself.
#if defined(OPENSSL_NO_KTLS)
#define DV_KTLS_CONTROLS 0
#elif defined(BIO_CTRL_SET_KTLS_SEND) && defined(BIO_CTRL_SET_KTLS_SEND_CTRL_MSG) && \
    defined(BIO_CTRL_CLEAR_KTLS_CTRL_MSG)
#define DV_KTLS_CONTROLS 1
constexpr int kCtrlSetKtls = BIO_CTRL_SET_KTLS_SEND;
constexpr int kCtrlSetKtlsControlRecord = BIO_CTRL_SET_KTLS_SEND_CTRL_MSG;
constexpr int kCtrlClearKtlsControlRecord = BIO_CTRL_CLEAR_KTLS_CTRL_MSG;
#elif OPENSSL_VERSION_MAJOR == 3 && defined(BIO_CTRL_GET_KTLS_SEND) && defined(BIO_CTRL_GET_KTLS_RECV) && \
    BIO_CTRL_GET_KTLS_SEND == 73 && BIO_CTRL_GET_KTLS_RECV == 76
#define DV_KTLS_CONTROLS 1
constexpr int kCtrlSetKtls = 72;                  // BIO_CTRL_SET_KTLS_SEND
constexpr int kCtrlSetKtlsControlRecord = 74;     // BIO_CTRL_SET_KTLS_SEND_CTRL_MSG
constexpr int kCtrlClearKtlsControlRecord = 75;   // BIO_CTRL_CLEAR_KTLS_CTRL_MSG
#else
#define DV_KTLS_CONTROLS 0
#endif

// The library running is of the line the controls were taken for.
bool KtlsControlsHold() {
#if DV_KTLS_CONTROLS
    return OPENSSL_version_major() == OPENSSL_VERSION_MAJOR;
#else
    return false;
#endif
}
}  // namespace

struct TTlsSink {
    static BIO_METHOD* Method();

    // Records are gathered and leave together at the flush: one system call
    // for all the records of a write.
    static int Write(BIO* B, const char* Data, int Len) {
        auto* layer = static_cast<TTlsLayer*>(BIO_get_data(B));
        BIO_clear_retry_flags(B);
        if (Len <= 0) return 0;
        if (layer->FControlNext) return WriteControlRecord(B, layer, Data, Len);
        layer->FHeld.append(Data, static_cast<std::size_t>(Len));
        return Len;
    }

    // Kernel TLS sends handshake messages and alerts as records of their own
    // type through the library's socket output; they may not overtake bytes
    // still held or queued.
    static int WriteControlRecord(BIO* B, TTlsLayer* Layer, const char* Data, int Len) {
        if (!Layer->FHeld.empty() || !Layer->FSocketFree()) {
            BIO_set_retry_write(B);
            return -1;
        }
        int n = BIO_write(Layer->FKernel, Data, Len);
        if (n > 0) {
            Layer->FControlNext = false;
            Layer->FSentDirect = true;
        } else if (BIO_should_retry(Layer->FKernel)) {
            BIO_set_retry_write(B);
        }
        return n;
    }

    static long Ctrl(BIO* B, int Cmd, long Larg, void* Parg) {
        auto* layer = static_cast<TTlsLayer*>(BIO_get_data(B));
        switch (Cmd) {
        case BIO_CTRL_FLUSH:
            // What the socket does not take now stays held, for the queue.
            if (layer) layer->SendHeld();
            return 1;
        case BIO_C_GET_FD:
            // The socket itself, for SSL_sendfile.
            if (!layer) return -1;
            if (Parg) *static_cast<int*>(Parg) = layer->FFd;
            return layer->FFd;
        case BIO_CTRL_GET_KTLS_SEND:
            return layer && layer->FKernel ? BIO_ctrl(layer->FKernel, Cmd, Larg, Parg) : 0;
        default: break;
        }
#if DV_KTLS_CONTROLS
        return KernelCtrl(layer, Cmd, Larg, Parg);
#else
        return 0;
#endif
    }

#if DV_KTLS_CONTROLS
    // The controls by which the library moves the connection to kernel TLS.
    static long KernelCtrl(TTlsLayer* layer, int Cmd, long Larg, void* Parg) {
        switch (Cmd) {
        case kCtrlSetKtls:
            // Only from a clean start: what is held or queued was encrypted
            // by the library and must reach the peer before the kernel takes
            // over. Refused, the library goes on encrypting itself.
            if (!layer || !layer->FKernel || Larg == 0 || !layer->FHeld.empty() || !layer->FSocketFree()) return 0;
            return BIO_ctrl(layer->FKernel, Cmd, Larg, Parg);
        case kCtrlSetKtlsControlRecord:
            if (!layer || !layer->FKernel) return 0;
            layer->FControlNext = true;
            return BIO_ctrl(layer->FKernel, Cmd, Larg, Parg);
        case kCtrlClearKtlsControlRecord:
            if (!layer || !layer->FKernel) return 0;
            layer->FControlNext = false;
            return BIO_ctrl(layer->FKernel, Cmd, Larg, Parg);
        default: return 0;
        }
    }
#endif

    static int Create(BIO* B) {
        BIO_set_init(B, 1);
        return 1;
    }
};

BIO_METHOD* TTlsSink::Method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "dialvane TLS socket output");
        if (m) {
            BIO_meth_set_write(m, &TTlsSink::Write);
            BIO_meth_set_ctrl(m, &TTlsSink::Ctrl);
            BIO_meth_set_create(m, &TTlsSink::Create);
        }
        return m;
    }();
    return method;
}

// ---------------------------------------------------------------------------
// TTlsLayer

bool TTlsLayer::SystemOffersKernelTls() {
    static const bool offered = [] {
        if (!KtlsControlsHold()) return false;
        std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_available_ulp", "r");
        if (!f) return false;
        char line[256] = {};
        std::string words = " ";
        if (std::fgets(line, sizeof line, f)) words += line;
        std::fclose(f);
        words += ' ';
        for (char& c : words)
            if (c == '\n' || c == '\t') c = ' ';
        return words.find(" tls ") != std::string::npos;
    }();
    return offered;
}

TTlsLayer::TTlsLayer(const TTlsContext& Context, bool Tickets, int Fd, std::function<bool()> SocketFree)
    : FFd(Fd), FSocketFree(std::move(SocketFree)) {
    FSsl = SSL_new(Context.Handle());
    FIn = BIO_new(BIO_s_mem());
    BIO_METHOD* sink = TTlsSink::Method();
    FOut = sink ? BIO_new(sink) : nullptr;
    if (!FSsl || !FIn || !FOut) {
        BIO_free(FIn);
        BIO_free(FOut);
        SSL_free(FSsl);
        throw ETlsException(TlsErrorText("Cannot start TLS"));
    }
    BIO_set_data(FOut, this);
    // Where the system offers kernel TLS, the library's own socket output
    // stands by: it attaches the socket to the kernel's TLS layer, which
    // stays idle unless the keys are handed over after the handshake.
    if (SystemOffersKernelTls()) {
        static const char kUlp[] = "tls";
        ::setsockopt(Fd, IPPROTO_TCP, TCP_ULP, kUlp, sizeof kUlp - 1);
        FKernel = BIO_new_socket(Fd, BIO_NOCLOSE);
    }
    // An empty input buffer means "more to come", not the end.
    BIO_set_mem_eof_return(FIn, -1);
    SSL_set_bio(FSsl, FIn, FOut);
    if (!Tickets) SSL_set_num_tickets(FSsl, 0);
    SSL_set_accept_state(FSsl);
}

TTlsLayer::~TTlsLayer() {
    SSL_free(FSsl);
    BIO_free(FKernel);
}

void TTlsLayer::Feed(const char* Data, int Len) {
    if (Len > 0 && BIO_write(FIn, Data, Len) != Len) throw ETlsException("TLS input buffer full");
}

int TTlsLayer::Read(void* Buffer, int Size) {
    ERR_clear_error();
    int n = SSL_read(FSsl, Buffer, Size);
    if (n <= 0) {
        int e = SSL_get_error(FSsl, n);
        if (e == SSL_ERROR_ZERO_RETURN) return -1;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) throw ETlsException(TlsErrorText("TLS error"));
        n = 0;
    }
    WritePending();
    return n;
}

void TTlsLayer::Write(const void* Data, int Len) {
    if (Len <= 0) return;
    const char* p = static_cast<const char*>(Data);
    if (FPlainOut.empty() && SSL_is_init_finished(FSsl)) {
        // Encrypted from the caller's buffer; the memory output takes all.
        ERR_clear_error();
        int n = SSL_write(FSsl, p, Len);
        if (n > 0) {
            p += n;
            Len -= n;
        } else {
            int e = SSL_get_error(FSsl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) throw ETlsException(TlsErrorText("TLS error"));
        }
        if (Len == 0) return;
    }
    FPlainOut.append(p, static_cast<std::size_t>(Len));
    WritePending();
}

void TTlsLayer::WritePending() {
    while (!FPlainOut.empty()) {
        ERR_clear_error();
        int n = SSL_write(FSsl, FPlainOut.data(), static_cast<int>(std::min<std::size_t>(FPlainOut.size(), 1 << 30)));
        if (n > 0) {
            FPlainOut.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        int e = SSL_get_error(FSsl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        throw ETlsException(TlsErrorText("TLS error"));
    }
}

void TTlsLayer::SendHeld() {
    if (FHeld.empty() || !FSocketFree()) return;
    ssize_t n;
    do {
        n = ::send(FFd, FHeld.data(), FHeld.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A failed send is left to the queue, which reports it.
    if (n <= 0) return;
    FSentDirect = true;
    FHeld.erase(0, static_cast<std::size_t>(n));
}

std::string TTlsLayer::TakeHeld() {
    // Mostly the socket took everything: the buffer then stays for the next
    // write, instead of a large block allocated and given back per write.
    std::string held;
    if (!FHeld.empty()) held.swap(FHeld);
    return held;
}

bool TTlsLayer::TakeSentDirect() {
    bool sent = FSentDirect;
    FSentDirect = false;
    return sent;
}

bool TTlsLayer::KernelSend() const { return FKernel && BIO_get_ktls_send(SSL_get_wbio(FSsl)); }

long TTlsLayer::SendFile(int FileFd, long long Offset, long Size) {
    ERR_clear_error();
    ossl_ssize_t n = SSL_sendfile(FSsl, FileFd, static_cast<off_t>(Offset), static_cast<std::size_t>(Size), 0);
    if (n >= 0) return static_cast<long>(n);
    int e = SSL_get_error(FSsl, static_cast<int>(n));
    if (e == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    return -1;
}


void TTlsLayer::Shutdown() {
    ERR_clear_error();
    if (SSL_is_init_finished(FSsl) && !(SSL_get_shutdown(FSsl) & SSL_SENT_SHUTDOWN)) SSL_shutdown(FSsl);
}

bool TTlsLayer::HandshakeDone() const { return SSL_is_init_finished(FSsl) == 1; }

bool TTlsLayer::Resumed() const { return HandshakeDone() && SSL_session_reused(FSsl) == 1; }

std::string TTlsLayer::SessionTag() {
    if (!HandshakeDone()) return {};
    SSL_SESSION* session = SSL_get0_session(FSsl);
    if (!session) return {};
    // A session kept by id (no ticket was asked for) gets its mark here,
    // before any data connection can resume it.
    MarkTlsSession(session);
    void* data = nullptr;
    std::size_t len = 0;
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &len) != 1 || !data) return {};
    return std::string(static_cast<const char*>(data), len);
}

bool TTlsLayer::HoldsInput() const { return SSL_pending(FSsl) > 0 || BIO_ctrl_pending(FIn) > 0; }

// ---------------------------------------------------------------------------
// TTlsOver

template <class Base>
void TTlsOver<Base>::StartTls(const std::shared_ptr<TTlsContext>& Context, bool Tickets) {
    FContext = Context;
    FTls = std::make_unique<TTlsLayer>(*Context, Tickets, static_cast<int>(this->HSocket()), [this] {
        return this->AllSent() && this->State() == wsConnected && this->HSocket() != INVALID_SOCKET;
    });
    FFailed = FCloseWhenReady = FShut = FPeerEnded = FCut = false;
    // The peer's hello may already be waiting.
    PostRead();
}

template <class Base>
bool TTlsOver<Base>::TlsResumes(const std::string& Tag) const {
    return FTls && !Tag.empty() && FTls->Resumed() && FTls->SessionTag() == Tag;
}

template <class Base>
void TTlsOver<Base>::TlsInput(const char* Data, int Len) {
    if (!FTls || Len <= 0) return;
    try {
        FTls->Feed(Data, Len);
    } catch (const ETlsException&) {
        Fail();
        return;
    }
    PostRead();
}

template <class Base>
void TTlsOver<Base>::FlushTls() {
    if (!FTls) return;
    // What the socket took went straight out; only the rest is copied into
    // the queue, which reports its draining as usual.
    FTls->SendHeld();
    std::string held = FTls->TakeHeld();
    bool direct = FTls->TakeSentDirect();
    if (!held.empty())
        Base::Send(held.data(), static_cast<int>(held.size()));   // may close the connection and drop FTls
    else if (direct)
        this->PostWriteNotification();   // as Send does when all has left
}

// A peer that breaks the protocol is dropped; what it sends meanwhile is read
// and thrown away.
template <class Base>
void TTlsOver<Base>::Fail() {
    FFailed = true;
    try {
        FlushTls();   // the alert, if any
    } catch (...) {
    }
    this->CloseLater();
}

template <class Base>
void TTlsOver<Base>::PostRead() {
    if (FReadPosted) return;
    FReadPosted = true;
    this->PostToSelf([this] {
        FReadPosted = false;
        if (FTls && this->State() == wsConnected && !this->Paused()) this->ReceiveLoop(0, this->ComponentOptions);
    });
}

template <class Base>
int TTlsOver<Base>::Send(const void* Data, int Len) {
    if (!FTls || this->State() != wsConnected) return Base::Send(Data, Len);
    if (Len <= 0 || FFailed) return std::max(Len, 0);
    try {
        FTls->Write(Data, Len);
        FlushTls();
    } catch (const ETlsException&) {
        Fail();
    }
    return Len;
}

template <class Base>
int TTlsOver<Base>::SendFile(int FileFd, long long& Offset, int Count) {
    if (!FTls) return Base::SendFile(FileFd, Offset, Count);
    if (this->State() != wsConnected) {
        this->SetLastError(10057);
        return -1;
    }
    // Queued bytes go first; their OnDataSent asks again.
    if (!this->AllSent() || FTls->HoldsPlain()) {
        this->SetLastError(10035);
        return -1;
    }
    if (FTls->KernelSend()) {
        long n = FTls->SendFile(FileFd, Offset, std::max(Count, 0));
        if (n > 0) {
            Offset += n;
            this->SignalSendData(static_cast<int>(n));
            return static_cast<int>(n);
        }
        // A full socket: the plain call meets it too and waits for room (the
        // kernel encrypts whatever it does take). An error ends the connection.
        if (n == 0) return Base::SendFile(FileFd, Offset, Count);
        Fail();
        this->SetLastError(10053);
        return -1;
    }
    // One block at a time, as large as the data socket's unsent low-water
    // mark lets it leave in one call: larger blocks are only partly taken
    // and the rest is copied into the queue; smaller ones cost more calls.
    if (!FFileBlock) FFileBlock = std::make_unique<char[]>(kFileBlock);
    ssize_t n = ::pread(FileFd, FFileBlock.get(), std::min<std::size_t>(kFileBlock, static_cast<std::size_t>(std::max(Count, 0))),
                        static_cast<off_t>(Offset));
    if (n < 0) {
        this->SetLastError(WSocketErrorFromErrno(errno));
        return -1;
    }
    if (n > 0) {
        Send(FFileBlock.get(), static_cast<int>(n));
        if (!FTls || this->State() != wsConnected) {   // the send failed and closed the connection
            this->SetLastError(10053);
            return -1;
        }
        Offset += n;
    }
    return static_cast<int>(n);
}

template <class Base>
bool TTlsOver<Base>::KernelTls() const {
    return FTls && FTls->KernelSend();
}

template <class Base>
int TTlsOver<Base>::ReceiveToPipe(int PipeFd, int Count) {
    if (!FTls) return Base::ReceiveToPipe(PipeFd, Count);
    char buf[64 * 1024];
    int n = this->Receive(buf, std::min(Count, static_cast<int>(sizeof buf)));
    for (int done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(PipeFd, buf + done, static_cast<std::size_t>(n - done));
        if (w <= 0) {
            // The caller offered room for Count bytes: a pipe that takes
            // fewer is an error, not a wait.
            this->SetLastError(w < 0 ? WSocketErrorFromErrno(errno) : 10055);
            return -1;
        }
        done += static_cast<int>(w);
    }
    return n;
}

template <class Base>
int TTlsOver<Base>::RawReceive(void* Buffer, int BufferSize) {
    if (!FTls) return Base::RawReceive(Buffer, BufferSize);
    char raw[17 * 1024];
    if (FFailed) {
        Base::RawReceive(raw, sizeof raw);
        this->SetLastError(10035);
        return -1;
    }
    try {
        // Records are taken until the buffer is full or the socket has no
        // more: one notification moves as much as a plain read would.
        char* out = static_cast<char*>(Buffer);
        int total = 0;
        for (;;) {
            int n = FTls->Read(out + total, BufferSize - total);
            FlushTls();
            if (!FTls) {   // closed by a failed send
                this->SetLastError(10053);
                return -1;
            }
            if (FCloseWhenReady && FTls->HandshakeDone()) {
                FCloseWhenReady = false;
                this->CloseLater();
            }
            if (n > 0) {
                total += n;
                if (total >= BufferSize) break;
                continue;
            }
            if (n < 0) {
                if (total > 0) {
                    PostRead();   // the plain bytes first, the end at the next read
                    break;
                }
                // close_notify: answered with ours (some peers wait for it
                // before they close); the connection's own end follows.
                FPeerEnded = true;
                FTls->Shutdown();
                FlushTls();
                this->SetLastError(10035);
                return -1;
            }
            int r = Base::RawReceive(raw, sizeof raw);
            if (r <= 0) {
                if (total > 0) break;   // the end or the error shows at the next read
                return r;
            }
            FTls->Feed(raw, r);
        }
        // More may be decrypted than the reader took, with nothing left on
        // the socket to announce it.
        if (FTls->HoldsInput()) PostRead();
        return total;
    } catch (const ETlsException&) {
        Fail();
        this->SetLastError(10053);
        return -1;
    }
}

template <class Base>
int TTlsOver<Base>::WaitingCount() {
    int n = Base::WaitingCount();
    if (FTls && FTls->HoldsInput()) return std::max(n, 0) + 1;
    return n;
}

template <class Base>
void TTlsOver<Base>::Close() {
    if (FTls && !FFailed && !FShut && !FCloseWhenReady && !this->CloseSignalled() && this->State() == wsConnected &&
        !FTls->HandshakeDone()) {
        FCloseWhenReady = true;
        return;
    }
    FCloseWhenReady = false;
    // No close_notify once the end was reported: the peer has gone, or a send
    // to it failed (sending again would report that end a second time).
    if (FTls && !FFailed && !this->CloseSignalled() && this->State() == wsConnected && FTls->HandshakeDone()) {
        try {
            FTls->Shutdown();
            FlushTls();
        } catch (...) {
        }
    }
    FTls.reset();
    FFileBlock.reset();
    Base::Close();
}

template <class Base>
void TTlsOver<Base>::Shutdown(int How) {
    FShut = true;
    Base::Shutdown(How);
}

template <class Base>
void TTlsOver<Base>::SetHSocket(TSocket Value) {
    FTls.reset();
    FFileBlock.reset();
    FFailed = FCloseWhenReady = FShut = FPeerEnded = FCut = false;
    Base::SetHSocket(Value);
}

template <class Base>
void TTlsOver<Base>::SignalDataSent(TWSocketError Error) {
    if (Error == 0 && FTls && FTls->HoldsPlain()) return;
    Base::SignalDataSent(Error);
}

template <class Base>
void TTlsOver<Base>::SignalSessionClosed(TWSocketError Error) {
    bool clean = FPeerEnded;
    FPeerEnded = false;
    // Our own close drops the layer first; with it still here, the peer
    // ended the connection, and without close_notify that end may have cut
    // the data short.
    FCut = FTls && !clean;
    Base::SignalSessionClosed(clean ? 0 : Error);
}

template <class Base>
void TTlsOver<Base>::ResetToDefaults() {
    FTls.reset();
    FFileBlock.reset();
    FFailed = FCloseWhenReady = FShut = FPeerEnded = FCut = false;
    Base::ResetToDefaults();
}

template class TTlsOver<TCustomWSocket>;
template class TTlsOver<TWSocket>;

}  // namespace dv
