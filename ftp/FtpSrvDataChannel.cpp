// SPDX-License-Identifier: GPL-3.0-or-later
// The data connection of a transfer: where it goes (PORT, EPRT) or waits
// (PASV, EPSV), accepting it, opening it for a transfer, TLS on it, and how
// it ends (dropped, aborted, the transfer's state cleared).
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>

#include "ftp/FtpEprt.h"
#include "ftp/FtpSrv.h"
#include "ftp/FtpSrvInternal.h"

namespace dv {

using namespace dv::ftpsrv_detail;

namespace {

// PORT's number reader: blanks, decimal digits (none reads as 0), blanks,
// then the end or a comma.
int GetInteger(std::size_t& i, const std::string& text) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (value < 1000000) value = value * 10 + (text[i] - '0');
        ++i;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return static_cast<int>(value);
    if (text[i] == ',') {
        ++i;
        return static_cast<int>(value);
    }
    throw FtpServerException("GetInteger: unexpected char");
}

// The peer closed (or reset) a connection that has carried nothing.
bool PeerHasLeft(TWSocket* s) {
    if (s->State() != wsConnected || s->HSocket() == INVALID_SOCKET) return true;
    char c;
    ssize_t r = ::recv(s->HSocket(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool MayBindPort20() {
    if (::geteuid() == 0) return true;
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    return (in >> start) && start <= 20;
}

const char* const kSessionNotResumed =
    "522 Data connection refused: it must resume the TLS session of the control connection.";

}  // namespace

// ---------------------------------------------------------------------------
// PORT and PASV, EPRT and EPSV

void TFtpServer::SetActiveTarget(TFtpCtrlSocket* Client, const std::string& Host, int Port) {
    Client->ActiveDataHost = Host;
    Client->ActiveDataPort = std::to_string(Port);
    // An earlier PASV no longer applies.
    if (Client->PassiveArmed && !Client->DataConnected) {
        Client->PassiveArmed = false;
        Client->PassivePeerConnected = false;
        Client->PassiveTransferPending = false;
        CloseListener(Client);
    }
}

void TFtpServer::CommandPORT(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcPORT;
    if (WSocketIsIPv6(Client->CachedPeerAddress)) {
        Answer = "501 PORT is for IPv4 only, use EPRT.";
        return;
    }
    try {
        std::size_t i = 0;
        int n[6];
        for (int& v : n) {
            v = GetInteger(i, Params);
            if (v < 0 || v > 255) throw FtpServerException("PORT number out of range");
        }
        std::string host = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
                           std::to_string(n[3]);
        int port = n[4] * 256 + n[5];
        // Data connections go only back to the client itself, never to a
        // privileged port: the server must not be a relay for others.
        if (host != Client->CachedPeerAddress || port < 1024) throw FtpServerException("PORT target refused");
        SetActiveTarget(Client, host, port);
        Answer = "200 Port command successful.";
    } catch (...) {
        Answer = "501 Invalid PORT command.";
    }
}

unsigned TFtpServer::ListenPassive(TFtpCtrlSocket* Client, std::string& LocalHost) {
    TWSocket* d = Client->Data();
    // Where the client reached us, and nowhere else; in the control
    // connection's family (an IPv4 client of a dual-stack listener is
    // reached on the IPv4 address).
    LocalHost = Client->SocketLocalAddr();
    if (LocalHost == "error") throw FtpServerException("GetSockName failed");
    d->Close();
    d->Resume();
    d->OnSessionConnected = nullptr;
    d->OnSessionClosed = nullptr;
    d->OnDataAvailable = nullptr;
    TWSocket* l = Client->Listener();
    l->Close();
    l->Resume();
    l->SetAddr(LocalHost);
    l->SetPort("0");
    l->SetProto("tcp");
    l->OnSessionAvailable = [this, Client](TCustomWSocket*, TWSocketError E) { PassiveAccept(Client, E); };
    l->ComponentOptions = wsoNoReceiveLoop;
    l->Listen();
    std::string bound = l->SocketLocalPort();
    if (bound == "error") throw FtpServerException("GetSockName failed");
    Client->DataWaitAt = TFtpCtrlSocket::SteadyMs();
    Client->PassiveArmed = true;
    Client->PassiveTransferPending = false;
    Client->PassivePeerConnected = false;
    return static_cast<unsigned>(std::stoul(bound));
}

void TFtpServer::CommandPASV(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    if (WSocketIsIPv6(Client->CachedPeerAddress)) {
        Answer = "425 PASV is for IPv4 only, use EPSV.";
        return;
    }
    try {
        std::string local;
        unsigned port = ListenPassive(Client, local);
        in_addr localBin {};
        if (::inet_pton(AF_INET, local.c_str(), &localBin) != 1) throw FtpServerException("GetSockName failed");
        std::uint32_t a = ntohl(localBin.s_addr);
        char buf[96];
        std::snprintf(buf, sizeof buf, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", (a >> 24) & 255u,
                      (a >> 16) & 255u, (a >> 8) & 255u, a & 255u, port >> 8, port & 255u);
        Answer = buf;
    } catch (const std::exception& e) {
        Answer = std::string("500 PASV exception: '") + e.what() + "'.";
        try {
            CloseListener(Client);
        } catch (...) {
        }
    }
}

void TFtpServer::CommandEPSV(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::string p = UpperTrimmed(Params);
    if (p == "ALL") {
        Client->EpsvAll = true;
        Reply = {"200 EPSV ALL ok."};
        return;
    }
    // The data connection is of the control connection's family.
    const char* own = WSocketIsIPv6(Client->CachedPeerAddress) ? "2" : "1";
    if (!p.empty() && p != own) {
        Reply = {p == "1" || p == "2" ? std::string("522 Network protocol not supported, use (") + own + ")"
                                      : "501 Syntax error in parameter."};
        return;
    }
    try {
        std::string local;
        unsigned port = ListenPassive(Client, local);
        Reply = {"229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)"};
    } catch (const std::exception& e) {
        Reply = {std::string("500 EPSV exception: '") + e.what() + "'."};
        try {
            Client->Data()->Close();
        } catch (...) {
        }
    }
}

void TFtpServer::CommandEPRT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    if (Client->EpsvAll) {
        Reply = {"501 EPRT not allowed after EPSV ALL."};
        return;
    }
    std::optional<EprtTarget> target = ParseEprt(Params);
    if (!target) {
        Reply = {"501 Invalid EPRT command."};
        return;
    }
    // An IPv4-mapped address is the IPv4 address it carries.
    if (target->proto == 2 && target->address.rfind("::ffff:", 0) == 0 && WSocketIsDottedIP(target->address.substr(7))) {
        target->proto = 1;
        target->address = target->address.substr(7);
    }
    const int own = WSocketIsIPv6(Client->CachedPeerAddress) ? 2 : 1;
    if (target->proto != own) {
        Reply = {"522 Network protocol not supported, use (" + std::to_string(own) + ")"};
        return;
    }
    // As for PORT: back to the client itself, never to a privileged port.
    if (target->address != Client->CachedPeerAddress || target->port < 1024) {
        Reply = {"501 EPRT target refused."};
        return;
    }
    SetActiveTarget(Client, target->address, target->port);
    Reply = {"200 EPRT command successful."};
}

// ---------------------------------------------------------------------------
// Data connections

void TFtpServer::InstallHandlers(TFtpCtrlSocket* Client, HandlerSet Set) {
    TWSocket* d = Client->Data();
    switch (Set) {
    case HandlerSet::Upload:
        d->OnSessionConnected = [this, Client](TCustomWSocket*, TWSocketError E) { UploadConnected(Client, E); };
        d->OnSessionClosed = [this, Client](TCustomWSocket*, TWSocketError E) { UploadClosed(Client, E); };
        d->OnDataAvailable = [this, Client](TCustomWSocket*, TWSocketError E) { UploadData(Client, E); };
        d->OnDataSent = nullptr;
        break;
    case HandlerSet::Download:
        d->OnSessionConnected = [this, Client](TCustomWSocket*, TWSocketError E) { DownloadConnected(Client, E); };
        d->OnSessionClosed = [this, Client](TCustomWSocket*, TWSocketError E) { DownloadClosed(Client, E); };
        d->OnDataAvailable = nullptr;
        d->OnDataSent = [this, Client](TCustomWSocket*, TWSocketError E) { DownloadDataSent(Client, E); };
        break;
    case HandlerSet::None:
        d->OnSessionConnected = nullptr;
        d->OnSessionClosed = nullptr;
        d->OnDataAvailable = nullptr;
        d->OnDataSent = nullptr;
        break;
    }
}

std::string TFtpServer::DataLocalPort() const {
    static const bool allowed = MayBindPort20();
    return allowed ? "ftp-data" : "0";
}

void TFtpServer::CloseListener(TFtpCtrlSocket* Client) {
    if (Client->PassiveListener) Client->PassiveListener->Close();
}

void TFtpServer::PassiveAccept(TFtpCtrlSocket* Client, TWSocketError) {
    TWSocket* l = Client->Listener();
    sockaddr_storage peer {};
    TSocket h = AcceptQuietly(l, peer);
    if (h == INVALID_SOCKET) {
        // Out of descriptors: the waiting transfer fails now rather than
        // hang until they come back.
        if (l->LastError() == 10024 && Client->PassiveTransferPending) {
            Client->DataConnected = true;
            AbortWith(Client, WSocketErrorDesc(10024));
        }
        return;
    }
    // Only the client itself may take its passive port; anyone else is
    // turned away and the port keeps waiting. The address is accept's own:
    // a connection the client reset while it was queued has none left to
    // ask for, and is taken all the same, so that its transfer fails at once
    // instead of waiting for the data time-out.
    if (WSocketAddressText(peer) != Client->CachedPeerAddress) {
        ::close(h);
        return;
    }
    // A connection that must prove its TLS session first leaves the port
    // open, so the client still gets through if this one is refused; no
    // other is taken meanwhile.
    if (Client->ProtPrivate && TlsContext && RequireDataSessionReuse)
        l->Pause();
    else
        CloseListener(Client);
    TTlsWSocket* d = Client->Data();
    d->OnSessionClosed = nullptr;
    d->Close();
    if (Client->PassiveTransferPending)
        InstallHandlers(Client, Client->TransferKind == ftpcSTOR || Client->TransferKind == ftpcAPPE ||
                                        Client->TransferKind == ftpcSTOU
                                    ? HandlerSet::Upload
                                    : HandlerSet::Download);
    else
        InstallHandlers(Client, HandlerSet::None);
    d->LingerOnOff = wsLingerOff;
    d->LingerTimeout = 0;
    d->SetHSocket(h);
    int on = 1;
    ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Client->PassivePeerConnected = true;
    Client->DataWaitAt = 0;
    // Until its transfer command, the connection is not read: its bytes, or
    // its end, belong to that transfer.
    if (!Client->PassiveTransferPending) d->Pause();
    if (Client->PassiveTransferPending && d->OnSessionConnected) {
        TSessionConnected connected = d->OnSessionConnected;
        connected(d, 0);
    }
}

// The data connection of a transfer: the passive one, at once if the
// client is already there, or a new connection to the PORT address.
void TFtpServer::OpenDataConnection(TFtpCtrlSocket* Client, HandlerSet Set, bool BindLocal) {
    TWSocket* d = Client->Data();
    if (Client->PassiveArmed) {
        InstallHandlers(Client, Set);
        if (Client->PassivePeerConnected) {
            d->Resume();
            if (PeerHasLeft(d)) {
                // Its close came before the command: the transfer fails at once.
                Client->DataConnected = true;
                Client->PassiveArmed = false;
                AbortWith(Client, "Data connection closed before the transfer command");
                return;
            }
        }
        if (!Client->PassivePeerConnected) {
            Client->PassiveTransferPending = true;
            if (Client->DataWaitAt == 0) Client->DataWaitAt = TFtpCtrlSocket::SteadyMs();
        } else if (Set == HandlerSet::Upload)
            UploadConnected(Client, 0);
        else
            DownloadConnected(Client, 0);
        return;
    }
    d->Close();
    d->SetProto("tcp");
    d->SetAddr(Client->ActiveDataHost);
    d->SetPort(Client->ActiveDataPort);
    InstallHandlers(Client, Set);
    d->LingerOnOff = wsLingerOff;
    d->LingerTimeout = 0;
    if (BindLocal) {
        d->SetLocalAddr(Client->SocketLocalAddr());
        d->SetLocalPort(DataLocalPort());
    }
    // The last block of a transfer goes out at once, not after an acknowledgement.
    d->ComponentOptions = wsoNoReceiveLoop | wsoTcpNoDelay;
    Client->DataWaitAt = TFtpCtrlSocket::SteadyMs();
    d->Connect();
}

void TFtpServer::SecureData(TFtpCtrlSocket* Client) {
    TTlsWSocket* d = Client->Data();
    if (Client->ProtPrivate && TlsContext && !d->TlsActive()) d->StartTls(TlsContext, false);
}

void TFtpServer::DataConnectionMade(TFtpCtrlSocket* Client, TWSocketError Error) {
    if (Error == 0) SecureData(Client);
    Client->DataConnected = Error == 0;
    Client->DataReady = Error == 0 && !Client->Data()->TlsActive();
    Client->DataRefusal.clear();
    // An encrypted connection is still awaited until its handshake is done.
    Client->DataWaitAt = Client->DataConnected && !Client->DataReady ? TFtpCtrlSocket::SteadyMs() : 0;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    Client->PassiveArmed = false;
}

bool TFtpServer::DataSessionReady(TFtpCtrlSocket* Client) {
    if (Client->DataReady) return true;
    TTlsWSocket* d = Client->Data();
    if (Client->TransferAborted || !d->TlsHandshakeDone()) return false;
    if (RequireDataSessionReuse && !d->TlsResumes(Client->TlsSessionTag())) {
        RefuseDataSession(Client);
        return false;
    }
    Client->DataReady = true;
    Client->DataWaitAt = 0;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    CloseListener(Client);
    return true;
}

// A data connection whose TLS session is not the client's own: someone
// else (or a client that does not resume sessions) took the port. On a
// passive port the client may still come until the data time-out; an active
// connection was the client's own address, and the transfer fails.
void TFtpServer::RefuseDataSession(TFtpCtrlSocket* Client) {
    TTlsWSocket* d = Client->Data();
    Client->DataRefusal = kSessionNotResumed;
    TWSocket* l = Client->PassiveListener.get();
    if (l && l->State() == wsListening) {
        InstallHandlers(Client, HandlerSet::None);
        d->Close();
        InstallHandlers(Client, Client->TransferKind == ftpcSTOR || Client->TransferKind == ftpcAPPE ||
                                        Client->TransferKind == ftpcSTOU
                                    ? HandlerSet::Upload
                                    : HandlerSet::Download);
        Client->DataConnected = false;
        Client->PassivePeerConnected = false;
        Client->PassiveTransferPending = true;
        if (Client->DataWaitAt == 0) Client->DataWaitAt = TFtpCtrlSocket::SteadyMs();
        l->Resume();
        return;
    }
    d->Close();   // its close reports the refusal
}

void TFtpServer::DropData(TFtpCtrlSocket* Client) {
    CloseListener(Client);
    TTlsWSocket* d = Client->Data();
    if (d->HSocket() == INVALID_SOCKET && d->State() != wsConnecting) {
        // Nothing connected (a passive port still waiting): the end is now.
        if (Client->DataConnected && d->OnSessionClosed) {
            TSessionClosed closed = d->OnSessionClosed;
            closed(d, 0);
        }
        return;
    }
    d->Shutdown(2);
    d->Close();
}

// Ends the transfer from the loop, with Status as its reply's reason.
void TFtpServer::AbortWith(TFtpCtrlSocket* Client, const std::string& Status) {
    Client->TransferStatus = Status;
    Client->TransferAborted = true;
    PostDeferred(Deferred::AbortTransfer, Client);
}

// What the end of a data connection leaves, either way: no connection, the
// default PORT, no REST offset, the stream and the buffer released.
void TFtpServer::EndTransfer(TFtpCtrlSocket* Client) {
    Client->DataConnected = false;
    CloseListener(Client);
    // The idle time counts from the transfer's end.
    Client->DataWaitAt = 0;
    Client->ActiveAt = TFtpCtrlSocket::SteadyMs();
    Client->PassiveTransferPending = false;
    Client->PassivePeerConnected = false;
    Client->RestartOffset = 0;
    Client->ActiveDataPort = "ftp-data";
    FinishUploadWrites(Client);
    Client->UploadRunning = false;
    Client->UploadPath = TFtpCtrlSocket::TUploadPath::Undecided;
    ReleaseWritingPath(Client);
    if (Client->OwnsTransferStream) Client->DiscardTransferStream();
    Client->ReleaseTransferBuffer();
}

}  // namespace dv
