#include "net/TlsWSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

namespace dv {

// ---------------------------------------------------------------------------
// TTlsLayer

TTlsLayer::TTlsLayer(const TTlsContext& Context, bool Tickets) {
    FSsl = SSL_new(Context.Handle());
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    if (!FSsl || !FIn || !FOut) {
        BIO_free(FIn);
        BIO_free(FOut);
        SSL_free(FSsl);
        throw ETlsException(TlsErrorText("Cannot start TLS"));
    }
    // An empty input buffer means "more to come", not the end.
    BIO_set_mem_eof_return(FIn, -1);
    BIO_set_mem_eof_return(FOut, -1);
    SSL_set_bio(FSsl, FIn, FOut);
    if (!Tickets) SSL_set_num_tickets(FSsl, 0);
    SSL_set_accept_state(FSsl);
}

TTlsLayer::~TTlsLayer() { SSL_free(FSsl); }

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
    FPlainOut.append(static_cast<const char*>(Data), static_cast<std::size_t>(std::max(Len, 0)));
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

long TTlsLayer::PeekOutput(char*& Data) { return BIO_get_mem_data(FOut, &Data); }

void TTlsLayer::DropOutput() { (void)BIO_reset(FOut); }


void TTlsLayer::Shutdown() {
    ERR_clear_error();
    if (SSL_is_init_finished(FSsl) && !(SSL_get_shutdown(FSsl) & SSL_SENT_SHUTDOWN)) SSL_shutdown(FSsl);
}

bool TTlsLayer::HandshakeDone() const { return SSL_is_init_finished(FSsl) == 1; }

bool TTlsLayer::HoldsInput() const { return SSL_pending(FSsl) > 0 || BIO_ctrl_pending(FIn) > 0; }

// ---------------------------------------------------------------------------
// TTlsOver

template <class Base>
void TTlsOver<Base>::StartTls(const std::shared_ptr<TTlsContext>& Context, bool Tickets) {
    FContext = Context;
    FTls = std::make_unique<TTlsLayer>(*Context, Tickets);
    FFailed = FCloseWhenReady = FShut = FPeerEnded = false;
    // The peer's hello may already be waiting.
    PostRead();
}

template <class Base>
void TTlsOver<Base>::FlushTls() {
    if (!FTls) return;
    char* data = nullptr;
    long len = FTls->PeekOutput(data);
    if (len <= 0) return;
    // With nothing queued, the records go straight to the system; only what
    // it does not take now is copied into the queue (which reports its
    // draining as usual).
    long sent = 0;
    if (this->AllSent() && this->State() == wsConnected && this->HSocket() != INVALID_SOCKET) {
        ssize_t n = ::send(this->HSocket(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = n;
    }
    if (sent < len) {
        // Send may close the connection (and drop FTls) on a fatal error.
        std::string rest(data + sent, static_cast<std::size_t>(len - sent));
        FTls->DropOutput();
        Base::Send(rest.data(), static_cast<int>(rest.size()));
    } else {
        FTls->DropOutput();
        this->PostWriteNotification();   // as Send does when all has left
    }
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
    char buf[64 * 1024];
    ssize_t n = ::pread(FileFd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(std::max(Count, 0))),
                        static_cast<off_t>(Offset));
    if (n < 0) {
        this->SetLastError(WSocketErrorFromErrno(errno));
        return -1;
    }
    if (n > 0) {
        Send(buf, static_cast<int>(n));
        Offset += n;
    }
    return static_cast<int>(n);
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
    if (FTls && !FFailed && this->State() == wsConnected && FTls->HandshakeDone()) {
        try {
            FTls->Shutdown();
            FlushTls();
        } catch (...) {
        }
    }
    FTls.reset();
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
    FFailed = FCloseWhenReady = FShut = FPeerEnded = false;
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
    Base::SignalSessionClosed(clean ? 0 : Error);
}

template <class Base>
void TTlsOver<Base>::ResetToDefaults() {
    FTls.reset();
    FFailed = FCloseWhenReady = FShut = FPeerEnded = false;
    Base::ResetToDefaults();
}

template class TTlsOver<TCustomWSocket>;
template class TTlsOver<TWSocket>;

}  // namespace dv
