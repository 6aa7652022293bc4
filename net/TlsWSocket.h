#pragma once
// Sockets that encrypt: TLS on an established connection, as the server.
// The TLS library works on memory buffers; the socket below moves the
// encrypted bytes with its own queue and notifications, so nothing blocks
// and a peer that stalls mid-handshake costs no more than any other.
// Handlers see plain bytes through Receive and Send as before StartTls.

#include <memory>
#include <string>

#include "net/TlsContext.h"
#include "net/WSocket.h"

struct ssl_st;
struct bio_st;

namespace dv {

// The TLS state of one connection over memory buffers.
class TTlsLayer {
public:
    // Tickets: session tickets are sent after a TLS 1.3 handshake (the
    // connections that follow resume with them).
    TTlsLayer(const TTlsContext& Context, bool Tickets);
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
    // Network bytes to send (handshake, records, alerts): their address and
    // count, and dropping them once taken.
    long PeekOutput(char*& Data);
    void DropOutput();
    // Queues close_notify.
    void Shutdown();
    bool HandshakeDone() const;
    // Plain bytes still waiting to be encrypted.
    bool HoldsPlain() const { return !FPlainOut.empty(); }
    // Received bytes not yet handed out.
    bool HoldsInput() const;

private:
    void WritePending();
    ssl_st* FSsl = nullptr;
    bio_st* FIn = nullptr;    // owned by FSsl
    bio_st* FOut = nullptr;   // owned by FSsl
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

    int Send(const void* Data, int Len) override;
    // Encrypted blocks of the file instead of the kernel's zero-copy path,
    // one block queued at a time.
    int SendFile(int FileFd, long long& Offset, int Count) override;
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
    bool FFailed = false;
    bool FReadPosted = false;
    bool FCloseWhenReady = false;
    bool FShut = false;
    bool FPeerEnded = false;
};

using TTlsWSocket = TTlsOver<TWSocket>;

extern template class TTlsOver<TCustomWSocket>;
extern template class TTlsOver<TWSocket>;

}  // namespace dv
