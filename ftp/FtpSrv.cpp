// SPDX-License-Identifier: GPL-3.0-or-later
// The server itself: its command table, the listening socket and accepting,
// the clients' lifecycle (deferred actions, release), and the time-outs.
// The commands and the transfers live in the other FtpSrv*.cpp files.
#include "ftp/FtpSrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "ftp/FtpSrvInternal.h"
#include "platform/MessageLoop.h"

namespace dv {

using namespace dv::ftpsrv_detail;

namespace {

// The key under which clients are counted per address: an IPv6 host is
// given a whole /64 and may use any address in it, so IPv6 clients count
// by their /64.
std::string AddressGroup(const std::string& address) {
    // Example: "2001:db8:1:2:3:4:5:6" has its last eight bytes zeroed and becomes
    // "2001:db8:1:2::/64". Text without ':', or that does not parse as IPv6, is its own key.
    in6_addr a {};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
    std::memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return address;
    return std::string(text) + "/64";
}

}  // namespace

// The 32 registrations fill the table of kCommandTableSize exactly, so any further RegisterCommand
// throws. XMKD and XRMD share the handlers of MKD and RMD.
TFtpServer::TFtpServer() : FServerWSocket(std::make_unique<TWSocket>()) {
    FServerWSocket->Name = "ServerWSocket";
    // Plain files go to the kernel with sendfile, which has no MSG_NOSIGNAL:
    // a client that vanishes must not end the process.
    struct sigaction sa {};
    // Only a default disposition is replaced, so a handler the host installed earlier stays in
    // force.
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    // Likewise an upload past the file-size limit: its write fails, the
    // upload gets its 426, and the other clients go on.
    if (::sigaction(SIGXFSZ, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) std::signal(SIGXFSZ, SIG_IGN);

    RegisterCommand("PORT", &TFtpServer::CommandPORT);
    RegisterCommand("STOR", &TFtpServer::CommandSTOR);
    RegisterCommand("RETR", &TFtpServer::CommandRETR);
    RegisterCommand("CWD", &TFtpServer::CommandCWD);
    RegisterCommand("XPWD", &TFtpServer::CommandXPWD);
    RegisterCommand("PWD", &TFtpServer::CommandPWD);
    RegisterCommand("USER", &TFtpServer::CommandUSER);
    RegisterCommand("PASS", &TFtpServer::CommandPASS);
    RegisterCommand("LIST", &TFtpServer::CommandLIST);
    RegisterCommand("NLST", &TFtpServer::CommandNLST);
    RegisterCommand("TYPE", &TFtpServer::CommandTYPE);
    RegisterCommand("SYST", &TFtpServer::CommandSYST);
    RegisterCommand("QUIT", &TFtpServer::CommandQUIT);
    RegisterCommand("DELE", &TFtpServer::CommandDELE);
    RegisterCommand("SIZE", &TFtpServer::CommandSIZE);
    RegisterCommand("REST", &TFtpServer::CommandREST);
    RegisterCommand("RNFR", &TFtpServer::CommandRNFR);
    RegisterCommand("RNTO", &TFtpServer::CommandRNTO);
    RegisterCommand("MKD", &TFtpServer::CommandMKD);
    RegisterCommand("RMD", &TFtpServer::CommandRMD);
    RegisterCommand("ABOR", &TFtpServer::CommandABOR);
    RegisterCommand("PASV", &TFtpServer::CommandPASV);
    RegisterCommand("NOOP", &TFtpServer::CommandNOOP);
    RegisterCommand("CDUP", &TFtpServer::CommandCDUP);
    RegisterCommand("APPE", &TFtpServer::CommandAPPE);
    RegisterCommand("STRU", &TFtpServer::CommandSTRU);
    RegisterCommand("XMKD", &TFtpServer::CommandMKD);
    RegisterCommand("XRMD", &TFtpServer::CommandRMD);
    RegisterCommand("MDTM", &TFtpServer::CommandMDTM);
    RegisterCommand("MODE", &TFtpServer::CommandMODE);
    RegisterCommand("OVER", &TFtpServer::CommandOVER);
    RegisterCommand("STOU", &TFtpServer::CommandSTOU);
}

// FDestroying is set first, so closing the listening socket below raises no OnStop. Stopping the
// timer and releasing FAlive keep any sweep or posted action from reaching the freed server.
TFtpServer::~TFtpServer() {
    FDestroying = true;
    if (FSweepTimer) MessageLoop::instance().stopTimer(FSweepTimer);
    if (FReserveFd >= 0) ::close(FReserveFd);
    FAlive.reset();
    FServerWSocket.reset();
    FClientList.clear();
    FDropped.clear();
}

void TFtpServer::RegisterCommand(const std::string& KeyWord, TFtpSrvCommandProc Proc) {
    if (FLastCmd >= kCommandTableSize) throw FtpServerException("Too many command");
    FCmdTable[static_cast<std::size_t>(FLastCmd)] = {KeyWord, Proc};
    ++FLastCmd;
}

TFtpCtrlSocket* TFtpServer::ClientAt(int Index) const {
    if (Index < 0 || Index >= ClientCount()) return nullptr;
    return FClientList[static_cast<std::size_t>(Index)].get();
}

TFtpCtrlSocket* TFtpServer::FindClient(int ClientNumber) const {
    for (const auto& c : FClientList)
        if (c->ClientNumber == ClientNumber) return c.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Listening and accepting


void TFtpServer::StartListening() {
    TWSocket* s = FServerWSocket.get();
    // A second call while listening changes nothing, and the timer and reserve descriptor are also
    // set up only once.
    if (s->State() == wsListening) return;
    s->SetPort(Port);
    s->SetProto("tcp");
    s->SetAddr(Addr);
    s->OnSessionAvailable = [this](TCustomWSocket* Sender, TWSocketError Error) {
        ServerSessionAvailable(Sender, Error);
    };
    s->OnChangeState = [this](TCustomWSocket* Sender, TSocketState OldState, TSocketState NewState) {
        ServerChangeState(Sender, OldState, NewState);
    };
    s->ComponentOptions = wsoNoReceiveLoop;
    s->Listen();
    if (FReserveFd < 0) FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!FSweepTimer) FSweepTimer = MessageLoop::instance().startTimer(1000, true, [this] { SweepTimeouts(); });
}

void TFtpServer::StopListening() { FServerWSocket->Close(); }

// Clients move to FDropped instead of being destroyed. A close handler that fires later no longer
// finds them in FClientList, so their deferred release does nothing, yet the objects stay alive
// until the server goes. The per-address counts are cleared because no release will decrement
// them.
void TFtpServer::DisconnectAllClients() {
    while (!FClientList.empty()) {
        TFtpCtrlSocket* c = FClientList.front().get();
        try {
            c->Close();
        } catch (...) {
        }
        FDropped.push_back(std::move(FClientList.front()));
        FClientList.erase(FClientList.begin());
    }
    FPerAddress.clear();
}

void TFtpServer::ServerChangeState(TCustomWSocket*, TSocketState, TSocketState NewState) {
    if (FDestroying) return;
    if (NewState == wsListening && OnStart) OnStart(this);
    if (NewState == wsClosed && OnStop) OnStop(this);
}

void TFtpServer::ServerSessionAvailable(TCustomWSocket*, TWSocketError Error) {
    if (Error != 0) throw FtpServerException("Session available error #" + std::to_string(Error));
    sockaddr_storage peer {};
    TSocket h = AcceptQuietly(FServerWSocket.get(), peer);
    // When accepting fails with LastError 10024, the queued clients are refused through
    // RefuseQueuedClients. Any other failure only drops this event.
    if (h == INVALID_SOCKET) {
        if (FServerWSocket->LastError() == 10024) RefuseQueuedClients();
        return;
    }

    // The client joins FClientList before OnClientConnect, so the host already sees it in the
    // list.
    int number = ++FClientCounter;
    auto owned = std::make_unique<TFtpCtrlSocket>();
    TFtpCtrlSocket* client = owned.get();
    client->Name = "ClientWSocket" + std::to_string(number);
    client->ClientNumber = number;
    client->Banner = Banner;
    FClientList.push_back(std::move(owned));
    // A graceful close, so the last replies (221, 421) reach the client.
    client->LingerOnOff = wsLingerOff;
    client->LingerTimeout = 0;
    client->SetHSocket(h);
    client->OnCommand = [this](TFtpCtrlSocket* Sender, char* CmdBuf, int CmdLen) {
        ProcessCommandLine(Sender, CmdBuf, CmdLen);
    };
    // These handlers capture the raw pointer. ClientSessionClosed only posts the release, so the
    // socket is not destroyed while its own close callback runs.
    client->OnSessionClosed = [this, client](TCustomWSocket*, TWSocketError E) { ClientSessionClosed(client, E); };
    client->OnDataSent = [this, client](TCustomWSocket*, TWSocketError E) { ClientDataSent(client, E); };

    // The address is counted before the limit check, and a refused client keeps its count until
    // its release decrements it.
    int fromAddress = ++FPerAddress[AddressGroup(client->CachedPeerAddress)];
    if (OnClientConnect) OnClientConnect(this, client, Error);
    // OnClientConnect may have closed or released the client, so it is looked up again. Example
    // with MaxClients 2: the third client makes ClientCount 3, which exceeds 2, so it gets the 421
    // banner and is closed. With the default per-address limit, the 51st client from one address
    // or /64 is refused the same way.
    if (FindClient(number) == client && client->State() == wsConnected) {
        if ((MaxClients > 0 && MaxClients < ClientCount()) ||
            (MaxClientsPerAddress > 0 && fromAddress > MaxClientsPerAddress)) {
            client->Banner = "421 Too many users connected.";
            client->SendGreeting();
            client->Close();
        } else {
            client->SendGreeting();
        }
    }
}

void TFtpServer::ClientSessionClosed(TFtpCtrlSocket* Client, TWSocketError) {
    PostDeferred(Deferred::ClientClosed, Client);
}

// ---------------------------------------------------------------------------
// Time-outs and shortages

void TFtpServer::TimedOut(TFtpCtrlSocket* Client, const std::string& What) {
    // Exceptions from the host's handler are swallowed, so a sweep goes on for the other clients.
    try {
        if (OnClientTimeout) OnClientTimeout(this, Client, What);
    } catch (...) {
    }
}

void TFtpServer::SweepTimeouts() {
    const std::int64_t now = TFtpCtrlSocket::SteadyMs();
    // A wait counts only when its limit is above zero and its start time is set. Example:
    // IdleTimeout 300 and ActiveAt 301000 ms ago give 301000 > 300000, so it has expired.
    auto expired = [now](std::int64_t since, int seconds) {
        return seconds > 0 && since != 0 && now - since > static_cast<std::int64_t>(seconds) * 1000;
    };
    // Closing a client inside this loop leaves FClientList unchanged, since the close only posts a
    // deferred release.
    for (const auto& owned : FClientList) {
        TFtpCtrlSocket* c = owned.get();
        if (c->State() != wsConnected) continue;
        if (c->TimedOutAt != 0) {
            // Told, and still there (its reply unread): closed without waiting.
            if (now - c->TimedOutAt > 10000) c->Close();
            continue;
        }
        // The branches are exclusive and checked in this order: an awaited data connection, a
        // stalled transfer, then idle time, which counts only with no data connection and no wait.
        // Clearing DataWaitAt makes this time-out fire once.
        if (expired(c->DataWaitAt, DataConnectTimeout)) {
            c->DataWaitAt = 0;
            TimedOut(c, "data connection");
            // Waiting counts until the data connection can carry data: an
            // encrypted one whose handshake never ends times out here too.
            if (c->PassiveTransferPending || (c->DataConnected && !c->DataReady) ||
                (c->DataWSocket && c->Data()->State() == wsConnecting)) {
                c->DataConnected = true;   // its close ends the transfer with the failure reply
                AbortWith(c, "Data connection timed out");
            } else if (c->PassiveArmed && !c->PassivePeerConnected) {
                // A passive port nobody took: given up.
                c->PassiveArmed = false;
                CloseListener(c);
            }
        } else if (c->DataConnected && !c->TransferAborted && expired(c->ProgressAt, TransferTimeout)) {
            // Resetting ProgressAt keeps later sweeps from reporting the same stall again while
            // the abort completes.
            c->ProgressAt = now;
            TimedOut(c, "transfer");
            AbortWith(c, "Transfer timed out");
        } else if (!c->DataConnected && c->DataWaitAt == 0 && expired(c->ActiveAt, IdleTimeout)) {
            c->TimedOutAt = now;
            TimedOut(c, "idle");
            if (c->TlsActive() && !c->TlsHandshakeDone()) {
                // A handshake that stalled can carry no reply: dropped now.
                c->Shutdown(2);
                c->Close();
                continue;
            }
            // The close is deferred as a CloseRequest, which waits for unsent output, so the 421
            // can reach the client.
            SendReply(c, "421 Timeout.");
            PostDeferred(Deferred::CloseRequest, c);
        }
    }
}

// Frees the reserve descriptor so that accept4 has one to use. It takes up to 64 queued
// connections one at a time, sends each the 421 without blocking or SIGPIPE and closes it, then
// takes the reserve back. Nothing happens when no reserve is held.
void TFtpServer::RefuseQueuedClients() {
    if (FReserveFd < 0) return;
    ::close(FReserveFd);
    FReserveFd = -1;
    static const char kRefusal[] = "421 Too many users connected.\r\n";
    for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(FServerWSocket->HSocket(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        ::send(fd, kRefusal, sizeof kRefusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
    }
    FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TFtpServer::Note(TFtpCtrlSocket* Client, const std::string& What) {
    try {
        if (OnClientNote) OnClientNote(this, Client, What);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Deferred actions

void TFtpServer::PostDeferred(Deferred Action, TFtpCtrlSocket* Client) {
    // Only the client's number and current TransferSerial are captured, not the pointer. A client
    // released before the action runs is then simply not found, and the weak_ptr to FAlive stops
    // the action once the server is gone.
    std::weak_ptr<char> alive = FAlive;
    int number = Client->ClientNumber;
    unsigned serial = Client->TransferSerial;
    MessageLoop::instance().post([this, alive, Action, number, serial] {
        if (alive.expired()) return;
        try {
            RunDeferred(Action, number, serial);
        } catch (...) {
        }
    });
}

void TFtpServer::RunDeferred(Deferred Action, int ClientNumber, unsigned TransferSerial) {
    TFtpCtrlSocket* client = FindClient(ClientNumber);
    if (!client) return;
    switch (Action) {
    case Deferred::CloseRequest:
        // With replies still unsent, ClosePending is set instead, so a queued reply such as 421 is
        // not cut off.
        if (client->AllSent())
            client->Close();
        else
            client->ClosePending = true;
        break;
    case Deferred::ClientClosed:
        ReleaseClient(client);
        break;
    case Deferred::AbortTransfer:
        // The serial must match, so an abort or close posted for an earlier transfer does not hit
        // the current one.
        if (TransferSerial != client->TransferSerial) return;
        DropData(client);
        break;
    case Deferred::CloseData:
        if (TransferSerial != client->TransferSerial) return;
        if (client->DataWSocket) client->Data()->Close();
        break;
    case Deferred::ResumeReading:
        client->ResumeReading();
        break;
    }
}

// An open transfer is ended first through its data socket's own close handler, called with 10057
// as the error, so the transfer's closing path runs before the client goes. The handler is copied
// so the call stays valid even if it resets its own slot.
void TFtpServer::ReleaseClient(TFtpCtrlSocket* Client) {
    try {
        if (Client->DataConnected && Client->DataWSocket && Client->Data()->OnSessionClosed) {
            TSessionClosed closing = Client->Data()->OnSessionClosed;
            closing(Client->Data(), 10057);
        }
    } catch (...) {
    }
    ReleaseWritingPath(Client);
    // The count is erased at zero, so FPerAddress holds only groups that still have clients.
    if (auto it = FPerAddress.find(AddressGroup(Client->CachedPeerAddress));
        it != FPerAddress.end() && --it->second <= 0)
        FPerAddress.erase(it);
    // The client leaves the list before OnClientDisconnect, but owned keeps it alive until the
    // event has returned, so the handler can still read it.
    std::unique_ptr<TFtpCtrlSocket> owned;
    for (auto it = FClientList.begin(); it != FClientList.end(); ++it) {
        if (it->get() == Client) {
            owned = std::move(*it);
            FClientList.erase(it);
            break;
        }
    }
    try {
        if (OnClientDisconnect) OnClientDisconnect(this, Client, 0);
    } catch (...) {
    }
    owned.reset();
    // The last client gone: what a crowd of them took goes back to the system.
    if (FClientList.empty()) ::malloc_trim(0);
}

}  // namespace dv
