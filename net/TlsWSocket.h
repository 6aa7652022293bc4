// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sockets that encrypt: TLS on an established connection, as the server.
// The TLS library reads from a memory buffer the socket fills, and its
// records go to the socket directly, what the socket does not take through
// its own queue and notifications, so nothing blocks and a peer that stalls
// mid-handshake costs no more than any other.
// Handlers see plain bytes through Receive and Send as before StartTls.

#include <functional>
#include <memory>
#include <string>

#include "net/TlsContext.h"
#include "net/WSocket.h"

struct ssl_st;
struct bio_st;

namespace dv {

// The TLS state of one connection. Received bytes come in through a memory
// buffer (Feed); the records of a write are gathered and sent to the socket
// Fd in one call (SendHeld) while SocketFree says nothing waits before them,
// and what the socket does not take is held for the caller to queue
// (TakeHeld), so one write holds at most its own records. Where the system offers kernel TLS (the "tls" upper layer of
// TCP) and the cipher suits it, the kernel encrypts instead (KernelSend).
class TTlsLayer {
public:
    // Tickets: session tickets are sent after a TLS 1.3 handshake (the
    // connections that follow resume with them).
    TTlsLayer(const TTlsContext& Context, bool Tickets, int Fd, std::function<bool()> SocketFree);
    ~TTlsLayer();
    TTlsLayer(const TTlsLayer&) = delete;
    TTlsLayer& operator=(const TTlsLayer&) = delete;

    // Bytes received from the network.
    void Feed(const char* Data, int Len);
    // Plain bytes: the count, 0 when more network bytes are needed, -1 when
    // the peer has ended TLS (close_notify). Throws ETlsException.
    int Read(void* Buffer, int Size);
    // Plain bytes to send, kept until the handshake allows. Throws ETlsException.
    void Write(const void* Data, int Len);
    // Sends the records gathered so far as far as the socket takes them.
    void SendHeld();
    // Network bytes the socket did not take (handshake, records, alerts),
    // handed over once; and whether any went straight out since last asked.
    std::string TakeHeld();
    bool TakeSentDirect();
    // The kernel encrypts what is sent on the socket (kernel TLS is on).
    bool KernelSend() const;
    // Up to Size bytes of the file from Offset through kernel TLS: the count,
    // 0 when the socket is full, -1 on an error.
    long SendFile(int FileFd, long long Offset, long Size);
    // Whether this system offers kernel TLS at all.
    static bool SystemOffersKernelTls();
    // Queues close_notify.
    void Shutdown();
    bool HandshakeDone() const;
    // The session was resumed (not a full handshake).
    bool Resumed() const;
    // The mark the server put on this connection's TLS session when it was
    // first made; sessions resumed from it (by ticket or by id) carry the
    // same mark, so a data connection shows whether it continues the
    // control connection's session. Empty before the handshake.
    std::string SessionTag();
    // Plain bytes still waiting to be encrypted.
    bool HoldsPlain() const { return !FPlainOut.empty(); }
    // Received bytes not yet handed out.
    bool HoldsInput() const;

private:
    friend struct TTlsSink;
    void WritePending();
    ssl_st* FSsl = nullptr;
    bio_st* FIn = nullptr;       // owned by FSsl
    bio_st* FOut = nullptr;      // owned by FSsl
    bio_st* FKernel = nullptr;   // the library's socket output, for kernel TLS only
    int FFd = -1;
    std::function<bool()> FSocketFree;
    std::string FHeld;
    bool FSentDirect = false;
    bool FControlNext = false;   // the next record is a kernel TLS control record
    std::string FPlainOut;
};

// Base with TLS that StartTls switches on for the present connection; a new
// connection starts in the clear again.
template <class Base>
class TTlsOver : public Base {
public:
    // Takes the connection into TLS as its server (the peer sends its hello).
    // A connection that ends as soon as it is made (a data connection)
    // sends no session tickets: a peer that closes at once would find them
    // unread, and its system would reset the connection.
    void StartTls(const std::shared_ptr<TTlsContext>& Context, bool Tickets = true);
    bool TlsActive() const { return FTls != nullptr; }
    bool TlsHandshakeDone() const { return FTls && FTls->HandshakeDone(); }
    // Whether this connection's handshake resumed the session marked Tag
    // (another connection's SessionTag).
    bool TlsResumes(const std::string& Tag) const;
    std::string TlsSessionTag() const { return FTls ? FTls->SessionTag() : std::string(); }
    // Network bytes that were read before StartTls but belong to TLS (a
    // client's hello in the same segment as its AUTH line).
    void TlsInput(const char* Data, int Len);
    // The peer ended the connection with TLS on, without its close_notify
    // (a cut, or a close before the handshake): set when the end is
    // reported, until the next connection.
    bool TlsCut() const { return FCut; }

    int Send(const void* Data, int Len) override;
    // With kernel TLS the file goes from the page cache to the socket as
    // before and the kernel encrypts it; otherwise the file is read a block
    // at a time into one buffer and encrypted, and the next block waits
    // until the socket has taken this one.
    int SendFile(int FileFd, long long& Offset, int Count) override;
    // Kernel TLS encrypts this connection's sends.
    bool KernelTls() const;
    int ReceiveToPipe(int PipeFd, int Count) override;
    // Before the handshake has ended (a transfer of nothing), the close
    // waits for it, so the peer sees TLS ended rather than cut; after
    // Shutdown it does not wait.
    void Close() override;
    void Shutdown(int How) override;
    void SetHSocket(TSocket Value) override;

protected:
    int RawReceive(void* Buffer, int BufferSize) override;
    int WaitingCount() override;
    void ResetToDefaults() override;
    // "All sent" only once the plain bytes held for the handshake have left.
    void SignalDataSent(TWSocketError Error) override;
    // After the peer's close_notify every byte has come: the end is clean
    // even if our answering close_notify found the peer gone.
    void SignalSessionClosed(TWSocketError Error) override;

private:
    void FlushTls();
    void Fail();
    void PostRead();

    std::shared_ptr<TTlsContext> FContext;
    std::unique_ptr<TTlsLayer> FTls;
    static constexpr std::size_t kFileBlock = 64 * 1024;
    std::unique_ptr<char[]> FFileBlock;   // for the length of a connection
    bool FFailed = false;
    bool FReadPosted = false;
    bool FCloseWhenReady = false;
    bool FShut = false;
    bool FPeerEnded = false;
    bool FCut = false;
};

using TTlsWSocket = TTlsOver<TWSocket>;

extern template class TTlsOver<TCustomWSocket>;
extern template class TTlsOver<TWSocket>;

}  // namespace dv
