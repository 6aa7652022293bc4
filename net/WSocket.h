// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Event-driven, non-blocking IPv4 and IPv6 sockets on the process's message loop.
//
// Every operation returns at once; what happens later (connected, data
// waiting, queue drained, client waiting, closed) arrives as an event, always
// from the message loop and never from inside the call that caused it.
// Errors carry Windows Sockets numbers (10035 would block, 10054 reset, ...)
// so that their texts are the same on every platform.
//
// Conventions: plain settings are public fields named as the property
// (LingerOnOff, ComponentOptions, LineEnd, ...); properties whose change does
// something are a getter named as the property and a SetXxx setter (Addr,
// Port, State, LineMode, ...). Events are public std::function members; an
// empty one is "not assigned".

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <list>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/WSockBuf.h"

class TCustomWSocket;

// The system handle of a socket; INVALID_SOCKET when there is none.
using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;

class ESocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed
};

enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };

// A set of options: combine with |, test with &.
enum TWSocketOption : unsigned { wsoNoReceiveLoop = 1u << 0, wsoTcpNoDelay = 1u << 1 };
using TWSocketOptions = unsigned;

enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocksAuthState { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

// Events. Error values are Windows Sockets numbers, 0 = no error.
using TWSocketError = std::uint16_t;
using TNotifyEvent = std::function<void(TCustomWSocket* Sender)>;
using TDataAvailable = std::function<void(TCustomWSocket* Sender, TWSocketError Error)>;
using TDataSent = std::function<void(TCustomWSocket* Sender, TWSocketError Error)>;
using TSendData = std::function<void(TCustomWSocket* Sender, int BytesSent)>;
using TSessionClosed = std::function<void(TCustomWSocket* Sender, TWSocketError Error)>;
using TSessionAvailable = std::function<void(TCustomWSocket* Sender, TWSocketError Error)>;
using TSessionConnected = std::function<void(TCustomWSocket* Sender, TWSocketError Error)>;
using TDnsLookupDone = std::function<void(TCustomWSocket* Sender, TWSocketError Error)>;
using TChangeState =
    std::function<void(TCustomWSocket* Sender, TSocketState OldState, TSocketState NewState)>;
using TBgExceptionEvent =
    std::function<void(TCustomWSocket* Sender, const std::exception& E, bool& CanClose)>;
using TSocksErrorEvent = std::function<void(TCustomWSocket* Sender, int Error, const std::string& Msg)>;
using TSocksAuthStateEvent = std::function<void(TCustomWSocket* Sender, TSocksAuthState AuthState)>;
using TLineLimitEvent = std::function<void(TCustomWSocket* Sender, int RcvdLength, bool& ClearData)>;

// Description of a Windows Sockets error number ("Not a WinSock error" for
// unknown ones) and the mapping of errno values onto those numbers.
std::string WSocketErrorDesc(int Error);
int WSocketErrorFromErrno(int Errno);
// The dotted-address rule: after leading blanks, not starting with ".",
// digits and exactly three dots, a digit after every dot, no part above 255,
// only blanks after the last digit.
bool WSocketIsDottedIP(const std::string& Text);
// An IPv6 literal ("::1", "fe80::1", also in brackets "[::1]").
bool WSocketIsIPv6(const std::string& Text);
// A socket address as text: IPv4 dotted, IPv6 in its usual short form, and
// an IPv4-mapped IPv6 address (a v4 client of a dual-stack listener) as the
// IPv4 address, so that such a client looks the same as on an IPv4 listener.
// Empty for other families.
std::string WSocketAddressText(const sockaddr_storage& Addr);
// Whether a connection between these two ends stays on this machine: an end
// with a loopback address (127.0.0.0/8, ::1, also IPv4-mapped), or both ends
// with the same address, which the system routes through loopback too.
bool WSocketSameHost(const sockaddr_storage& Local, const sockaddr_storage& Peer);
// Number of socket objects alive in the process.
int WSocketLiveCount();
// Whether a write hands several queued blocks to the system at once (one
// gathered write) or one block per call. On by default.
void WSocketSetGatherSend(bool On);
// Raises the process's soft descriptor limit to its hard limit (a server
// holds one or two per client); returns the limit now in force, or -1.
int WSocketRaiseDescriptorLimit();

// A socket belongs to the thread that runs the message loop. Never delete one
// from inside its own event handlers: use Release (or CloseLater).
class TCustomWSocket {
public:
    TCustomWSocket();
    virtual ~TCustomWSocket();
    TCustomWSocket(const TCustomWSocket&) = delete;
    TCustomWSocket& operator=(const TCustomWSocket&) = delete;

    // Component name (for logs and owners).
    std::string Name;

    // --- setting up (only while wsClosed) ---
    const std::string& Addr() const { return FAddrStr; }
    void SetAddr(const std::string& Value);
    const std::string& Port() const { return FPortStr; }
    virtual void SetPort(const std::string& Value);
    const std::string& Proto() const { return FProtoStr; }
    virtual void SetProto(const std::string& Value);
    // Addr may be an IPv6 literal: the socket is then an IPv6 one; listening
    // on "::" takes IPv4 clients too (as IPv4-mapped addresses).
    const std::string& LocalAddr() const { return FLocalAddr; }
    // A dotted address or an IPv6 literal, of the family Addr will have.
    void SetLocalAddr(const std::string& Value);
    const std::string& LocalPort() const { return FLocalPortStr; }
    void SetLocalPort(const std::string& Value);
    TSocketSendFlags SendFlags() const;
    void SetSendFlags(int Value);

    TSocketLingerOnOff LingerOnOff = wsLingerOn;
    int LingerTimeout = 0;   // seconds
    TWSocketOptions ComponentOptions = 0;
    bool ReuseAddr = false;              // datagram listen
    bool MultiCast = false;              // datagram sockets
    std::string MultiCastAddrStr;        // group joined by a datagram Listen
    int MultiCastIpTTL = 1;
    bool MultiThreaded = false;          // message pump used while waiting
    // The emptied send block is kept for the next send; a socket that sends
    // rarely (one of thousands of idle clients) gives it back instead.
    bool KeepSendBlock = true;

    // --- state ---
    TSocket HSocket() const { return FHSocket; }
    // Adopts a connected handle (normally one from another socket's Accept).
    // Neither OnSessionConnected nor OnDataSent follows: the adopter starts
    // its own conversation.
    virtual void SetHSocket(TSocket Value);
    TSocketState State() const { return FState; }
    int LastError() const { return FLastError; }
    void SetLastError(int Value) { FLastError = Value; }
    long long ReadCount() const { return FReadCount; }
    bool AllSent() const { return FAllSent; }
    // Bytes waiting to be read; -1 when the system cannot tell.
    virtual int RcvdCount();
    const std::string& DnsResult() const { return FDnsResult; }
    const std::vector<std::string>& DnsResultList() const { return FDnsResultList; }
    bool Paused() const { return FPaused; }

    // The send queue (oldest block first) and the size of new blocks.
    const std::list<std::unique_ptr<TBuffer>>& SendQueue() const { return FBufList; }
    int BufSize() const { return FBufSize; }

    // --- operations ---
    virtual void Connect();
    virtual void Listen();
    // The next waiting client's handle, or INVALID_SOCKET.
    virtual TSocket Accept();
    // The same, with the client's address as accept gave it: a client that
    // reset its connection while it was queued is still handed over, and
    // getpeername on it fails.
    TSocket Accept(sockaddr_storage& Peer);
    virtual void Close();
    virtual void CloseLater();   // Close after the current handler has returned
    virtual void Release();      // delete this after the current handler has returned (heap objects only)
    virtual void Abort();
    virtual void Flush();
    virtual void WaitUntilClosed();
    virtual void Shutdown(int How);   // 0 receive, 1 send, 2 both
    virtual void Pause();
    virtual void Resume();

    // Queues the bytes and writes what the system takes now. Returns the
    // length queued, or -1 when not connected.
    virtual int Send(const void* Data, int Len);
    virtual int SendText(const std::string& Str);
    virtual int SendTo(const sockaddr_in& Dest, int DestLen, const void* Data, int Len);
    // Count read, 0 when the peer has closed, -1 on error (see LastError).
    virtual int Receive(void* Buffer, int BufferSize);
    virtual std::string ReceiveText();
    virtual int ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen);

    // Paths that keep bulk data out of user space, for a connected stream
    // socket. SendFile hands up to Count bytes of FileFd from Offset (advanced)
    // to the system, and only while nothing is queued by Send. It returns the
    // count taken, 0 at the file's end, or -1 with LastError: 10035 when the
    // socket is full (OnDataSent follows once it has room), else the error a
    // Send would meet. ReceiveToPipe moves up to Count received bytes into a
    // non-blocking pipe and counts as a Receive.
    virtual int SendFile(int FileFd, long long& Offset, int Count);
    virtual int ReceiveToPipe(int PipeFd, int Count);
    // For a SendFile caller that stops after its share of a turn: OnDataSent
    // follows once the socket has room, after the other ready sockets' events.
    void ResumeWhenWritable();

    virtual void DnsLookup(const std::string& HostName);
    virtual void ReverseDnsLookup(const std::string& HostAddr);
    virtual void CancelDnsLookup();

    // In wsConnected the peer's address (as WSocketAddressText) / decimal
    // port, else "error".
    virtual std::string PeerAddr();
    virtual std::string PeerPort();
    // In wsBound, wsConnected or wsListening the address / port the system
    // gave this end, else "error".
    virtual std::string SocketLocalAddr();
    virtual std::string SocketLocalPort();
    // 0 on success, -1 (peer only in wsConnected) otherwise. The sockaddr_in
    // forms suit IPv4 sockets; the sockaddr_storage ones any family.
    virtual int GetPeerName(sockaddr_in& Name, int NameLen);
    virtual int GetSockName(sockaddr_in& Name, int& NameLen);
    int GetPeerAddress(sockaddr_storage& Name);
    int GetSockAddress(sockaddr_storage& Name);
    // In wsConnected, whether the peer runs on this machine (WSocketSameHost).
    bool PeerOnThisHost();

    // Posts a message whose handler raises "Test exception in WSocket".
    void PostTestException();

    // --- events ---
    TChangeState OnChangeState;
    TSessionConnected OnSessionConnected;
    TSessionAvailable OnSessionAvailable;
    TDataAvailable OnDataAvailable;
    TDataSent OnDataSent;
    TSendData OnSendData;
    TSessionClosed OnSessionClosed;
    TDnsLookupDone OnDnsLookupDone;
    TNotifyEvent OnError;
    TBgExceptionEvent OnBgException;

protected:
    virtual void ResetToDefaults();
    virtual void CloseConnection(bool ShutFirst, int Error);
    virtual void BindLocal();
    virtual int RawSend(const void* Data, int Len);
    // Reads from the system (derived classes first serve what they hold).
    virtual int RawReceive(void* Buffer, int BufferSize);
    virtual int RawReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen);

    // The ordinary report of a failed system call named SockFunc with error
    // Error: builds the text, closes on 10054/10057, stores LastError, then
    // signals OnError or throws ESocketException.
    void SocketError(const std::string& SockFunc, int Error);
    virtual void RaiseExceptionFmt(const std::string& Msg);
    virtual void RaiseException(const std::string& Msg);
    virtual void HandleEventException(const std::exception& E);

    // Signals; the Signal... of derived classes may take an event over.
    virtual bool SignalDataAvailable(TWSocketError Error);   // true if a handler ran
    virtual void SignalSessionAvailable(TWSocketError Error);
    virtual void SignalSessionConnected(TWSocketError Error);
    virtual void SignalSessionClosed(TWSocketError Error);
    virtual void SignalDataSent(TWSocketError Error);
    virtual void SignalSendData(int BytesSent);
    virtual void SignalChangeState(TSocketState OldState, TSocketState NewState);
    virtual void SignalDnsLookupDone(TWSocketError Error);
    virtual void SignalError();

    void ChangeState(TSocketState NewState);
    virtual void PumpMessages();

    // The send queue.
    void AppendToSendQueue(const void* Data, int Len);
    void TryToSend();
    void ClearSendQueue();

    // Bytes a Receive would hand out now, without reporting a failure
    // (-1 and LastError set when the system cannot tell).
    virtual int WaitingCount();
    // A derived class that hands out bytes it holds itself marks a read (and
    // the bytes handed out), so read notifications keep coming.
    void NoteReceiveCalled(int Bytes = 0);
    bool PortAssigned() const { return FPortAssigned; }
    bool AddrAssigned() const { return FAddrAssigned; }

    // Runs the receive loop as a read notification would.
    void ReceiveLoop(TWSocketError Error, TWSocketOptions Options);
    // Posts a write notification for the present handle: the queue is tried
    // again and OnDataSent follows if it is empty.
    void PostWriteNotification();
    // Posts a call to this socket's own queue; dropped if the socket is
    // destroyed first.
    void PostToSelf(std::function<void()> Fn);
    // True while the object is being destroyed (no more OnSessionClosed).
    bool Destroying() const { return FDestroying; }
    // True if the session-closed event was already signalled for this connection.
    bool CloseSignalled() const { return FCloseInvoked; }
    void SetCloseSignalled(bool Value) { FCloseInvoked = Value; }

    // Lets a derived class see whether its own object still exists after
    // calling a handler.
    std::weak_ptr<char> AliveToken() const { return FAlive; }

    // Resolved values: FSin for IPv4, FSin6 for IPv6, FFamily says which.
    sockaddr_in FSin{};
    sockaddr_in6 FSin6{};
    int FFamily = AF_INET;
    int FProto = 6;
    int FType = 0;   // SOCK_STREAM or SOCK_DGRAM, set when the protocol is resolved

private:
    friend struct WSocketAccess;
    void AssignSetting(const char* Name, const std::string& Value, std::string& Str, bool& Assigned,
                       bool& Resolved);
    void ResolveAll(bool WithLocalPort);
    void OpenWatch(bool WantWrite);
    void CloseWatch();
    void UpdateInterest();
    void OnReady(bool Readable, bool Writable);
    void HandleConnectDone(int Error);
    void HandleReadable();
    void HandleWriteNotification(std::uint64_t Gen, TWSocketError Error);
    void HandleCloseNotification(TWSocketError Error);
    void SetLingerOption();
    void CloseHandleAtOnce();
    void UseNewHandle(TSocket Handle);
    void ClearConnectionFlags();
    bool PeerEnd(const char* Func, sockaddr_storage& End);
    bool LocalEnd(sockaddr_storage& End);
    // The resolved remote address (FSin or FSin6) and its length. Inline:
    // RawSend's datagram branch asks for it, and a call there made every
    // send, stream ones too, pay for a stack frame.
    const sockaddr* RemoteSockAddr(socklen_t& Len) const {
        if (FFamily == AF_INET6) {
            Len = sizeof FSin6;
            return reinterpret_cast<const sockaddr*>(&FSin6);
        }
        Len = sizeof FSin;
        return reinterpret_cast<const sockaddr*>(&FSin);
    }
    void StartDnsQuery(const std::string& Name, std::function<int(std::vector<std::string>&)> Query);
    void DeliverDnsReply(std::uint64_t Request, int Error, std::vector<std::string> Results);
    void RunGuarded(const std::function<void()>& Fn);
    // Keeps a reset a read met: the end seen after it is not a clean one.
    void NoteReceiveFailure();

    std::shared_ptr<char> FAlive;
    TSocket FHSocket = INVALID_SOCKET;
    std::uint64_t FHandleGen = 0;     // changes with every new handle
    std::uint64_t FWatchId = 0;
    bool FWatchRead = false;
    bool FWatchWrite = false;
    bool FReadStalled = false;        // a read notification found no reader
    bool FAcceptStalled = false;      // waiting for Accept before the next accept notification
    bool FWaitWritable = false;       // SendFile found the socket full
    bool FWaitRenewed = false;        // ... again, during the present write notification
    std::uint64_t FAcceptRetryTimer = 0;
    std::uint64_t FRecvProgress = 0;  // bytes handed to the application so far
    bool FInTryToSend = false;

    TSocketState FState = wsClosed;
    std::string FAddrStr, FPortStr, FProtoStr = "tcp", FLocalAddr = "0.0.0.0", FLocalPortStr = "0";
    bool FAddrAssigned = false, FPortAssigned = false, FProtoAssigned = true;
    bool FAddrResolved = false, FPortResolved = false, FProtoResolved = false;
    bool FLocalPortResolved = false;
    in_addr_t FLocalAddrBin = 0;
    in6_addr FLocalAddr6{};
    bool FLocalIs6 = false;   // LocalAddr is an IPv6 address
    std::uint16_t FLocalPortNum = 0;   // network order
    int FSendFlags = wsSendNormal;

    int FLastError = 0;
    long long FReadCount = 0;
    bool FAllSent = true;
    bool FPaused = false;
    bool FCloseInvoked = false;
    int FRecvError = 0;               // the first failure a read met (a reset), for the close
    bool FDestroying = false;

    // A list: an empty one costs nothing, and every client holds one.
    std::list<std::unique_ptr<TBuffer>> FBufList;
    int FBufSize = 1460;

    std::string FDnsResult;
    std::vector<std::string> FDnsResultList;
    std::uint64_t FDnsRequest = 0;   // pending lookup, 0 when none
};

// The derived sockets: SOCKS, then line mode and waiting.
#include "net/SocksWSocket.h"
#include "net/LineWSocket.h"

class TWSocket : public TCustomSyncWSocket {};
