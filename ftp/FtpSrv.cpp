// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpSrv.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "ftp/FtpCommandLine.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpListingStream.h"
#include "ftp/FtpSrvT.h"
#include "platform/Convert.h"
#include "platform/MessageLoop.h"

namespace dv {

namespace {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Cut(std::string s) {
    if (s.size() > kFtpStringMax) s.resize(kFtpStringMax);
    return s;
}

// The Linux path of a drive path; empty when it names nothing.
std::string LinuxOf(const std::string& drivePath) { return DriveToLinuxPath(drivePath).value_or(std::string()); }

bool IsFile(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EntryExists(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::lstat(linuxPath.c_str(), &st) == 0;
}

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

// REST's offset: a whole decimal number (64 bits, files may be large); the
// usual conversion message otherwise.
long long ParseOffset(const std::string& text) {
    int small = 0;
    if (TryStrToInt(text, small)) return small;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i < text.size() && i + 19 > text.size() &&
        std::all_of(text.begin() + static_cast<long>(i), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long v = std::stoll(text.substr(i));
        return negative ? -v : v;
    }
    return StrToInt(text);   // throws EConvertError "'TEXT' is not a valid integer value"
}

// A directory as PWD and CWD show it: the Linux way, without the trailing
// slash (clients build paths below it by appending "/" + name).
std::string DirectoryShown(const std::string& drivePath) {
    std::string shown = DisplayPath(drivePath);
    if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    return shown;
}

// The directories above the home may be entered, only to walk down to it:
// some clients change to an absolute path one component at a time from "/".
// Nothing there can be listed, read or written.
bool IsAncestorOf(const std::string& dir, const std::string& home) {
    if (dir.empty() || home.empty() || dir == home) return false;
    if (dir == "/") return true;
    return home.size() > dir.size() && home.compare(0, dir.size(), dir) == 0 && home[dir.size()] == '/';
}

bool HasWildcards(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

// The Linux path of Name taken as written (only "/" separates), when Name
// holds characters the path rules read otherwise ("\\", ":", pattern
// characters) and names an existing entry; empty otherwise.
std::string LiteralEntry(const std::string& directory, const std::string& name) {
    if (name.empty() || name.find_first_of("\\:*?[") == std::string::npos) return {};
    std::string dir = LinuxOf(directory);
    if (dir.empty()) return {};
    std::string path = LexicalNormalize(name[0] == '/' ? name : dir + "/" + name);
    return EntryExists(path) ? path : std::string();
}

// The local path a command works on: the resolved one, unless the host's
// event named another.
std::string LocalAfterEvent(const std::string& resolvedLocal, const std::string& resolvedDrive,
                            const std::string& eventPath) {
    return eventPath == resolvedDrive ? resolvedLocal : LinuxOf(eventPath);
}

bool IsDirectoryEntry(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::lstat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A client that gave up before being accepted, or a shortage of
// descriptors, must not stop the server: Accept reports through OnError.
TSocket AcceptQuietly(TWSocket* s, sockaddr_storage& Peer) {
    TNotifyEvent savedOnError = s->OnError;
    s->OnError = [](TCustomWSocket*) {};
    TSocket h = s->Accept(Peer);
    s->OnError = savedOnError;
    return h;
}

// An upload's sender learns at once that its bytes were taken, instead of
// after the delayed acknowledgement: it keeps sending without waiting, and the
// acknowledgement's work is done here rather than on the sender's time. The
// system clears the flag again by itself, so it is set after every read. (On
// the writer path, where the loop is the busy side, it does not pay.)
void AckAtOnce(TWSocket* Data) {
    int on = 1;
    ::setsockopt(Data->HSocket(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// The peer closed (or reset) a connection that has carried nothing.
bool PeerHasLeft(TWSocket* s) {
    if (s->State() != wsConnected || s->HSocket() == INVALID_SOCKET) return true;
    char c;
    ssize_t r = ::recv(s->HSocket(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The key under which clients are counted per address: an IPv6 host is
// given a whole /64 and may use any address in it, so IPv6 clients count
// by their /64.
std::string AddressGroup(const std::string& address) {
    in6_addr a {};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
    std::memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return address;
    return std::string(text) + "/64";
}

bool MayBindPort20() {
    if (::geteuid() == 0) return true;
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    return (in >> start) && start <= 20;
}

}  // namespace

TFtpServer::TFtpServer() : FServerWSocket(std::make_unique<TWSocket>()) {
    FServerWSocket->Name = "ServerWSocket";
    // Plain files go to the kernel with sendfile, which has no MSG_NOSIGNAL:
    // a client that vanishes must not end the process.
    struct sigaction sa {};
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
    if (h == INVALID_SOCKET) {
        if (FServerWSocket->LastError() == 10024) RefuseQueuedClients();
        return;
    }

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
    client->OnSessionClosed = [this, client](TCustomWSocket*, TWSocketError E) { ClientSessionClosed(client, E); };
    client->OnDataSent = [this, client](TCustomWSocket*, TWSocketError E) { ClientDataSent(client, E); };

    int fromAddress = ++FPerAddress[AddressGroup(client->CachedPeerAddress)];
    if (OnClientConnect) OnClientConnect(this, client, Error);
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

// ---------------------------------------------------------------------------
// Commands and replies

void TFtpServer::ProcessCommandLine(TFtpCtrlSocket* Client, char* CmdBuf, int CmdLen) {
    try {
        FtpCommandLine line = ParseFtpCommandLine(CmdBuf, static_cast<std::size_t>(std::max(CmdLen, 0)));
        TFtpString Keyword = line.keyword, Params = line.params, Answer;
        if (OnClientCommand) {
            OnClientCommand(this, Client, Keyword, Params, Answer);
            Keyword = Cut(Keyword);
        }
        if (!Answer.empty()) {
            SendReply(Client, Answer);
            return;
        }
        if (Keyword.empty()) {
            SendReply(Client, "500 '" + Params + "': command not understood.");
            return;
        }
        if (TFtpString refusal = TlsRefusal(Client, Keyword); !refusal.empty()) {
            SendReply(Client, refusal);
            return;
        }
        // After EPSV ALL the client has said it makes data connections with EPSV only.
        if (Client->EpsvAll && (Keyword == "PORT" || Keyword == "PASV")) {
            SendReply(Client, "501 " + Keyword + " not allowed after EPSV ALL.");
            return;
        }
        for (int i = 0; i < FLastCmd; ++i) {
            const TFtpSrvCommandTableItem& item = FCmdTable[static_cast<std::size_t>(i)];
            if (item.KeyWord == Keyword) {
                (this->*item.Proc)(Client, Keyword, Params, Answer);
                SendReply(Client, Answer);
                return;
            }
        }
        if (RunExtension(Client, Keyword, Params)) return;
        SendReply(Client, "500 '" + Keyword + "': command not understood.");
    } catch (const std::exception& e) {
        SendReply(Client, std::string("501 ") + e.what());
    }
}

void TFtpServer::SendReply(TFtpCtrlSocket* Client, TFtpString Answer) {
    try {
        if (OnAnswerToClient) OnAnswerToClient(this, Client, Answer);
        // A reply is one line: client text echoed in it must not start
        // another (lone CR and LF go), and a message of several lines (the
        // socket layer's "...\r\ndescription") reads as one.
        std::string line;
        line.reserve(Answer.size() + 2);
        for (std::size_t i = 0; i < Answer.size(); ++i) {
            char c = Answer[i];
            if (c == '\r' && i + 1 < Answer.size() && Answer[i + 1] == '\n') {
                line += ' ';
                ++i;
            } else if (c != '\r' && c != '\n') {
                line += c;
            }
        }
        Client->SendText(line + "\r\n");
    } catch (...) {
    }
}

void TFtpServer::ClientDataSent(TFtpCtrlSocket* Client, TWSocketError) {
    // Its replies have left: the client's commands are read again (from
    // the loop: this may run inside the reading of a command).
    if (Client->ReadingHeld() && !Client->ClosePending && Client->TimedOutAt == 0)
        PostDeferred(Deferred::ResumeReading, Client);
    if (Client->ClosePending) {
        Client->ClosePending = false;
        PostDeferred(Deferred::CloseRequest, Client);
    }
}

void TFtpServer::ClientSessionClosed(TFtpCtrlSocket* Client, TWSocketError) {
    PostDeferred(Deferred::ClientClosed, Client);
}

// ---------------------------------------------------------------------------
// Time-outs and shortages

void TFtpServer::TimedOut(TFtpCtrlSocket* Client, const std::string& What) {
    try {
        if (OnClientTimeout) OnClientTimeout(this, Client, What);
    } catch (...) {
    }
}

void TFtpServer::SweepTimeouts() {
    const std::int64_t now = TFtpCtrlSocket::SteadyMs();
    auto expired = [now](std::int64_t since, int seconds) {
        return seconds > 0 && since != 0 && now - since > static_cast<std::int64_t>(seconds) * 1000;
    };
    for (const auto& owned : FClientList) {
        TFtpCtrlSocket* c = owned.get();
        if (c->State() != wsConnected) continue;
        if (c->TimedOutAt != 0) {
            // Told, and still there (its reply unread): closed without waiting.
            if (now - c->TimedOutAt > 10000) c->Close();
            continue;
        }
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
            SendReply(c, "421 Timeout.");
            PostDeferred(Deferred::CloseRequest, c);
        }
    }
}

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

// ---------------------------------------------------------------------------
// Deferred actions

void TFtpServer::PostDeferred(Deferred Action, TFtpCtrlSocket* Client) {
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
        if (client->AllSent())
            client->Close();
        else
            client->ClosePending = true;
        break;
    case Deferred::ClientClosed:
        ReleaseClient(client);
        break;
    case Deferred::AbortTransfer:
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

void TFtpServer::ReleaseClient(TFtpCtrlSocket* Client) {
    try {
        if (Client->DataConnected && Client->DataWSocket && Client->Data()->OnSessionClosed) {
            TSessionClosed closing = Client->Data()->OnSessionClosed;
            closing(Client->Data(), 10057);
        }
    } catch (...) {
    }
    ReleaseWritingPath(Client);
    if (auto it = FPerAddress.find(AddressGroup(Client->CachedPeerAddress));
        it != FPerAddress.end() && --it->second <= 0)
        FPerAddress.erase(it);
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

// ---------------------------------------------------------------------------
// Paths

TFtpServer::ClientPath TFtpServer::ToClientPath(const ConfinedPath& Confined, const std::string& DrivePath) {
    ClientPath p;
    p.inside = Confined.verdict == Confinement::Inside;
    p.exists = Confined.exists;
    p.localPath = Confined.linuxPath;
    p.drive = p.inside ? LinuxToDrivePath(Confined.linuxPath) : DrivePath;
    return p;
}

TFtpServer::ClientPath TFtpServer::ConfineDrivePath(TFtpCtrlSocket* Client, const std::string& DrivePath,
                                                    PathUse Use) {
    return ToClientPath(ConfinePath(Client->HomeDirectory, DrivePath, Use), DrivePath);
}

TFtpServer::ClientPath TFtpServer::ResolveConfined(TFtpCtrlSocket* Client, const std::string& Name, PathUse Use) {
    if (std::string literal = LiteralEntry(Client->Directory(), Name); !literal.empty())
        return ToClientPath(ConfineLinuxPath(Client->HomeDirectory, literal, Use), LinuxToDrivePath(literal));
    return ConfineDrivePath(Client, ResolveClientPath(Client->Directory(), Name), Use);
}

bool TFtpServer::LoggedIn(TFtpCtrlSocket* Client, TFtpString& Answer) {
    if (Client->FtpState == ftpcReady) return true;
    Answer = "530 Please login with USER and PASS.";
    return false;
}

// ---------------------------------------------------------------------------
// Session commands

void TFtpServer::CommandUSER(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    Client->LastCommandKind = ftpcUSER;
    Client->UserName = Trim(Params);
    Client->FtpState = ftpcWaitingPassword;
    Answer = "331 Password required for " + Client->UserName + ".";
}

void TFtpServer::CommandPASS(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (Client->FtpState != ftpcWaitingPassword) {
        Answer = "503 Login with USER first.";
        return;
    }
    Client->LastCommandKind = ftpcPASS;
    Client->PassWord = Trim(Params);
    bool authenticated = true;
    if (OnAuthenticate) OnAuthenticate(this, Client, Client->UserName, Client->PassWord, authenticated);
    if (authenticated) {
        Client->FtpState = ftpcReady;
        Client->SetDirectory(Client->HomeDirectory);
        Answer = "230 User " + Client->UserName + " logged in.";
    } else {
        Client->FtpState = ftpcWaitingUserCode;
        Answer = "530 Login incorrect.";
    }
}

void TFtpServer::CommandQUIT(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    Client->LastCommandKind = ftpcQUIT;
    Answer = "221 Goodbye.";
    PostDeferred(Deferred::CloseRequest, Client);
}

void TFtpServer::CommandNOOP(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    Client->LastCommandKind = ftpcNOOP;
    Answer = "200 Ok. Parameter was '" + Params + "'.";
}

void TFtpServer::CommandSTRU(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    Client->LastCommandKind = ftpcSTRU;
    Answer = "200 Ok. STRU parameter '" + Params + "' ignored.";
}

void TFtpServer::CommandTYPE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcTYPE;
    std::string t = Upper(Trim(Params));
    if (t != "A" && t != "A N" && t != "I") {
        Answer = "500 'TYPE " + Params + "': command not understood.";
        return;
    }
    Answer = "200 Type set to " + Params + ".";
    Client->BinaryType = t == "I";
}

void TFtpServer::CommandMODE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    if (Params.empty())
        Answer = "501 Missing argument for MODE";
    else if (Params == "S" || Params == "s")
        Answer = "200 MODE Ok";
    else
        Answer = "502 MODE other than S not supported";
}

void TFtpServer::CommandSYST(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcSYST;
    Answer = "215 UNIX Type: L8 Quillmere";
}

void TFtpServer::CommandOVER(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    Client->Shutdown(0);
    char discard[1024];
    for (int i = 0; i < 1024 && Client->Receive(discard, sizeof discard) > 0; ++i) {
    }
    Answer = "500 Command too long";
    PostDeferred(Deferred::CloseRequest, Client);
}

void TFtpServer::CommandABOR(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    if (Client->DataWSocket && Client->Data()->State() == wsConnected) {
        Client->TransferStatus = "ABORT requested by client";
        Client->TransferAborted = true;
        Client->Data()->Close();
    }
    Answer = "225 ABOR command successful.";
}

// ---------------------------------------------------------------------------
// Directory commands

void TFtpServer::ChangeDirectory(TFtpCtrlSocket* Client, const std::string& Param, TFtpString& Answer) {
    std::string old = Client->Directory();
    std::string candidate;
    // A directory whose name holds ":" is entered by that name; the rules'
    // drive forms apply to names that name nothing as written. (A "\\" in a
    // directory's name has no drive form to hold it.)
    std::string literal = LiteralEntry(old, Trim(Param));
    if (!literal.empty() && literal.find('\\') == std::string::npos && IsDirectory(literal)) {
        candidate = LinuxToDrivePath(literal);
    } else {
        try {
            candidate = ChangeDirectoryValue(old, Trim(ToBackslashes(Param)));
        } catch (const std::exception& e) {
            Answer = std::string("501 CWD failed. ") + e.what();
            return;
        }
    }
    ClientPath p = ConfineDrivePath(Client, candidate);
    if (!p.inside && !IsAncestorOf(p.localPath, ConfineDrivePath(Client, Client->HomeDirectory).localPath)) {
        Answer = "501 CWD failed. No permission";
        return;
    }
    if (!p.exists || !IsDirectory(p.localPath)) {
        Answer = "501 CWD failed. Directory not found";
        return;
    }
    std::string canonical = p.inside ? p.drive : LinuxToDrivePath(p.localPath);
    if (canonical.empty() || canonical.back() != '\\') canonical += '\\';
    Client->SetResolvedDirectory(canonical);
    bool allowed = true;
    if (OnChangeDirectory) OnChangeDirectory(this, Client, Client->Directory(), allowed);
    if (allowed) {
        Answer = "250 CWD command successful. \"" + DirectoryShown(Client->Directory()) + "\" is current directory.";
    } else {
        Client->SetResolvedDirectory(old);
        Answer = "501 CWD failed. No permission";
    }
}

void TFtpServer::CommandCWD(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcCWD;
    ChangeDirectory(Client, Params, Answer);
}

void TFtpServer::CommandCDUP(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcCDUP;
    ChangeDirectory(Client, "..", Answer);
}

void TFtpServer::CommandPWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = Keyword == "XPWD" ? ftpcXPWD : ftpcPWD;
    Answer = "257 \"" + DirectoryShown(Client->Directory()) + "\" is current directory.";
}

void TFtpServer::CommandXPWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer) {
    CommandPWD(Client, Keyword, Params, Answer);
}

void TFtpServer::CommandMKD(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcMKD;
    try {
        std::string dir = ResolveClientPath(Client->Directory(), Params);
        ClientPath p = ConfineDrivePath(Client, dir);
        if (!p.inside) {
            Answer = "550 '" + DisplayPath(dir) + "': can't create directory.";
            return;
        }
        dir = p.drive;
        bool allowed = true;
        if (OnMakeDirectory) OnMakeDirectory(this, Client, dir, allowed);
        std::string shown = DisplayPath(dir);
        if (!allowed) {
            Answer = "550 '" + shown + "': can't create directory.";
        } else if (Params.empty()) {
            Answer = "501 Syntax error in parameter.";
        } else if (IsFile(p.localPath)) {
            Answer = "550 '" + shown + "': file or directory already exists.";
        } else if (::mkdir(p.localPath.c_str(), 0755) != 0) {
            Answer = "550 '" + shown + "': can't create directory.";
        } else {
            Answer = "257 '" + shown + "': directory created.";
        }
    } catch (const std::exception& e) {
        Answer = std::string("550 '") + e.what() + "': can't create directory.";
    }
}

void TFtpServer::CommandRMD(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRMD;
    // The entry named: a link to a directory is not a directory to remove.
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    // The home directory itself is not the client's to remove.
    ClientPath home = ConfineDrivePath(Client, Client->HomeDirectory);
    if (!p.inside || p.localPath == home.localPath) {
        Answer = "500 Cannot remove directory.";
        return;
    }
    std::string dir = p.drive;
    bool allowed = true;
    if (OnValidateRmd) OnValidateRmd(this, Client, dir, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, dir);
    std::string shown = DisplayPath(dir);
    if (!allowed)
        Answer = "500 Cannot remove directory.";
    else if (Params.empty())
        Answer = "501 Syntax error in parameter.";
    else if (EntryExists(localPath))
        Answer = !IsDirectoryEntry(localPath) || ::rmdir(localPath.c_str()) != 0
                     ? "550 '" + shown + "': can't remove directory."
                     : "250 '" + shown + "': directory removed.";
    else
        Answer = "550 '" + shown + "': no such directory.";
}

// ---------------------------------------------------------------------------
// File commands

void TFtpServer::CommandDELE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcDELE;
    // DELE removes the link the client named, not its target.
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    if (!p.inside) {
        Answer = "550 Cannot delete.";
        return;
    }
    std::string path = p.drive;
    bool allowed = true;
    if (OnValidateDele) OnValidateDele(this, Client, path, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
    std::string shown = DisplayPath(path);
    if (!allowed)
        Answer = "550 Cannot delete.";
    else if (Params.empty())
        Answer = "501 Syntax error in parameter.";
    else if (EntryExists(localPath) && !IsDirectoryEntry(localPath))
        Answer = ::unlink(localPath.c_str()) == 0 ? "250 File '" + shown + "' deleted."
                                               : "450 File '" + shown + "' can't be deleted.";
    else
        Answer = "550 '" + shown + "': no such file or directory.";
}

long long TFtpServer::FileSizeOf(TFtpCtrlSocket* Client, const ClientPath& Path) {
    std::size_t slash = Path.localPath.rfind('/');
    std::string name = Path.localPath.substr(slash + 1);
    // A name that exists as written is that file, brackets and all.
    if (!HasWildcards(name) || Path.exists) {
        struct stat st {};
        if (::stat(Path.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return static_cast<long long>(st.st_size);
        return -1;
    }
    // The first file the pattern finds, as long as it stays inside the home.
    std::string dir = slash == 0 ? "/" : Path.localPath.substr(0, slash);
    std::string names;
    AppendDirectoryListing(dir, name, false, 0, names);
    std::size_t pos = 0;
    while (pos < names.size()) {
        std::size_t end = names.find("\r\n", pos);
        std::string entry = names.substr(pos, end - pos);
        pos = end + 2;
        ClientPath e = ConfineDrivePath(Client, LinuxToDrivePath((dir == "/" ? "" : dir) + "/" + entry));
        struct stat st {};
        if (e.inside && ::stat(e.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return static_cast<long long>(st.st_size);
    }
    return -1;
}

void TFtpServer::CommandSIZE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcSIZE;
    ClientPath p = ResolveConfined(Client, Params);
    if (!p.inside) {
        Answer = "550 Permission denied.";
        return;
    }
    if (Params.empty()) {
        Answer = "501 Syntax error in parameter.";
        return;
    }
    try {
        long long size = FileSizeOf(Client, p);
        Answer = size < 0 ? std::string("550 Command failed: File not found.") : "213 " + std::to_string(size);
    } catch (const std::exception& e) {
        Answer = std::string("550 Command failed: ") + e.what() + ".";
    }
}

void TFtpServer::CommandREST(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcREST;
    try {
        Client->RestartOffset = ParseOffset(Params);
        if (Client->RestartOffset > 0) {
            Answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(Client->RestartOffset) +
                     ".";
        } else {
            Client->RestartOffset = 0;
            Answer = "501 Required byte offset parameter bad or missing.";
        }
    } catch (const std::exception& e) {
        Client->RestartOffset = 0;
        Answer = std::string("501 Syntax error in parameter: ") + e.what() + ".";
    }
}

void TFtpServer::CommandRNFR(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRNFR;
    // The entry named is renamed (a link stays a link); files and folders alike.
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    if (!p.inside) {
        Answer = "500 Cannot RNFR.";
        return;
    }
    std::string path = p.drive;
    bool allowed = true;
    if (OnValidateRnFr) OnValidateRnFr(this, Client, path, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
    ClientPath home = ConfineDrivePath(Client, Client->HomeDirectory);
    if (!allowed) {
        Answer = "500 Cannot RNFR.";
    } else if (Params.empty()) {
        Answer = "501 Syntax error is parameter.";
    } else if (EntryExists(localPath) && localPath != home.localPath) {
        Client->RenameSource = path;
        Client->RenameSourceLocal = localPath;
        Answer = "350 File exists, ready for destination name.";
    } else {
        Answer = "550 '" + DisplayPath(path) + "': no such file or directory.";
    }
}

void TFtpServer::CommandRNTO(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRNTO;
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    if (!p.inside) {
        Answer = "500 Cannot RNTO.";
        return;
    }
    std::string path = p.drive;
    bool allowed = true;
    if (OnValidateRnTo) OnValidateRnTo(this, Client, path, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
    const std::string& source = Client->RenameSourceLocal;
    if (!allowed) {
        Answer = "500 Cannot RNTO.";
    } else if (Params.empty()) {
        Answer = "501 Syntax error in parameter.";
    } else if (EntryExists(localPath)) {
        Answer = "553 '" + DisplayPath(path) + "': file already exists.";
    } else if (EntryExists(source)) {
        Client->RenameTarget = path;
        Answer = ::rename(source.c_str(), localPath.c_str()) == 0
                     ? "250 File '" + DisplayPath(Client->RenameSource) + "' renamed to '" + DisplayPath(path) + "'."
                     : "450 File '" + DisplayPath(Client->RenameSource) + "' can't be renamed.";
    } else {
        Answer = "550 '" + DisplayPath(Client->RenameSource) + "': no such file or directory.";
    }
}

void TFtpServer::CommandMDTM(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    // Which files exist, and when they changed, is the user's business only.
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcMDTM;
    ClientPath p = ResolveConfined(Client, Params);
    if (!p.inside) {
        Answer = "550 Permission denied.";
        return;
    }
    if (Params.empty()) {
        Answer = "501 Syntax error in MDTM parameter.";
    } else if (!IsFile(p.localPath)) {
        Answer = "550 '" + DisplayPath(p.drive) + "': no such file or directory.";
    } else {
        try {
            Answer = "213 " + FileTimeUtcText(p.localPath);
        } catch (const std::exception& e) {
            Answer = std::string("550 Command failed: ") + e.what() + ".";
        }
    }
}

// ---------------------------------------------------------------------------
// Listings

void TFtpServer::Note(TFtpCtrlSocket* Client, const std::string& What) {
    try {
        if (OnClientNote) OnClientNote(this, Client, What);
    } catch (...) {
    }
}

void TFtpServer::ConfineListing(TFtpCtrlSocket* Client, TFtpListingStream::Options& Options) {
    const std::string home = Client->HomeDirectory;
    Options.mayFollow = [home](const std::string& linuxPath) {
        return ConfineLinuxPath(home, linuxPath).verdict == Confinement::Inside;
    };
    std::weak_ptr<char> alive = FAlive;
    const int number = Client->ClientNumber;
    Options.onUnlistable = [this, alive, number](const std::string& linuxDir) {
        if (alive.expired()) return;
        if (TFtpCtrlSocket* c = FindClient(number))
            Note(c, "Left out of a listing of " + DisplayPath(LinuxToDrivePath(linuxDir)) +
                        ": a name with CR or LF, which no listing line can carry");
    };
}

TFtpStream* TFtpServer::BuildListing(TFtpCtrlSocket* Client, const std::string& Parameter,
                                     const std::string& Literal, bool Detailed) {
    TFtpListingStream::Options options;
    options.detailed = Detailed;
    ConfineListing(Client, options);
    options.currentYear = CurrentLocalYear();
    // A name that exists as written is that entry; only otherwise is it a
    // pattern or a path by the rules.
    if (std::string literal = LiteralEntry(Client->Directory(), Literal); !literal.empty()) {
        ClientPath entry = ToClientPath(ConfineLinuxPath(Client->HomeDirectory, literal), LinuxToDrivePath(literal));
        if (!entry.inside) return nullptr;
        return TFtpListingStream::OfEntry(entry.localPath, literal.substr(literal.rfind('/') + 1), options);
    }
    std::string pattern =
        Parameter.empty() ? Client->Directory() + "*.*" : ResolveClientPath(Client->Directory(), Parameter);
    if (!pattern.empty() && pattern.back() == '\\') pattern += "*.*";
    std::size_t slash = pattern.rfind('\\');
    std::string dirPart = slash == std::string::npos ? pattern : pattern.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? std::string() : pattern.substr(slash + 1);
    // A bare-name list of nothing is empty: a "not found" line would read as a name.
    if (Detailed) options.notFoundLine = DisplayPath(pattern) + " not found\r\n";
    if (HasWildcards(name)) {
        ClientPath dir = ConfineDrivePath(Client, dirPart);
        if (!dir.inside) return nullptr;
        return TFtpListingStream::OfDirectory(dir.localPath, name, options);
    }
    ClientPath entry = ConfineDrivePath(Client, pattern);
    if (!entry.inside) return nullptr;
    // An entry that is not there lists as nothing.
    return TFtpListingStream::OfEntry(entry.exists ? entry.localPath : std::string(), name, options);
}

void TFtpServer::ListCommand(TFtpCtrlSocket* Client, TFtpString& Params, TFtpString& Answer, bool Detailed,
                             TFtpCmdType Kind) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = Kind;
    Client->DiscardTransferStream();
    try {
        // "LIST -la" from common clients asks for the directory, not for "-la".
        std::string asSent = StripListOptions(Params);
        std::string param = ToBackslashes(asSent);
        if (OnBuildDirectory) OnBuildDirectory(this, Client, param, Detailed);
        if (!Client->TransferStream) {
            std::unique_ptr<TFtpStream> listing(
                BuildListing(Client, param, param == ToBackslashes(asSent) ? asSent : std::string(), Detailed));
            if (!listing) {
                Answer = "550 Permission denied.";
                return;
            }
            if (OnAlterDirectory) {
                // The host sees (and may change) the whole listing.
                auto whole = std::make_unique<TFtpMemoryStream>();
                char* buf = Client->EnsureTransferBuffer(kTransferBlock);
                while (long long n = listing->Read(buf, kTransferBlock)) whole->Write(buf, n);
                Client->ReleaseTransferBuffer();
                whole->Seek(0);
                listing = std::move(whole);
            }
            Client->TransferStream = listing.release();
            Client->OwnsTransferStream = true;
            if (OnAlterDirectory) OnAlterDirectory(this, Client, param, Detailed);
        }
        Client->FilePath.clear();
        Client->FileLocalPath.clear();
        Client->TransferKind = Kind;
        Answer = "150 Opening data connection for directory list.";
        PrepareDownload(Client);
    } catch (const std::exception& e) {
        Answer = std::string("451 Failed: ") + e.what() + ".";
    }
}

void TFtpServer::CommandLIST(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    ListCommand(Client, Params, Answer, true, ftpcLIST);
}

void TFtpServer::CommandNLST(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    ListCommand(Client, Params, Answer, false, ftpcNLST);
}

// ---------------------------------------------------------------------------
// Transfer commands

void TFtpServer::CommandRETR(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRETR;
    // A stream left from an earlier command must not be sent in the file's place.
    Client->DiscardTransferStream();
    try {
        Client->FileName = ToBackslashes(Params);
        ClientPath p = ResolveConfined(Client, Params);
        if (!p.inside) {
            Answer = "500 Cannot RETR.";
            return;
        }
        std::string path = p.drive;
        bool allowed = true;
        if (OnValidateGet) OnValidateGet(this, Client, path, allowed);
        if (!allowed) {
            Answer = "500 Cannot RETR.";
            return;
        }
        std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
        // Half a file would be sent as if it were the whole.
        if (FWriting.count(localPath)) throw FtpServerException(kBeingWritten);
        Client->FilePath = path;
        Client->FileLocalPath = localPath;
        Client->TransferKind = ftpcRETR;
        Answer = "150 Opening data connection for " + Params + ".";
        PrepareDownload(Client);
    } catch (const std::exception& e) {
        Answer = std::string("501 Cannot RETR. ") + e.what();
    }
}

namespace {
// A name "FTP" + hex that names nothing yet in linuxDir; nothing is created.
std::string UniqueFileName(const std::string& linuxDir) {
    static std::atomic<unsigned> counter {static_cast<unsigned>(std::time(nullptr)) ^
                                          (static_cast<unsigned>(::getpid()) << 16)};
    std::string base = linuxDir;
    if (base.empty() || base.back() != '/') base += '/';
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "FTP%X", counter.fetch_add(1) & 0xFFFFFu);
        if (!EntryExists(base + name)) return base + name;
    }
    throw FtpServerException("Cannot create temporary file");
}

// Takes the new file's name for the upload, so no other STOU gets it.
void ReserveNewFile(const std::string& linuxPath) {
    int fd = ::open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw FtpServerException(std::string("Cannot create file: ") + std::strerror(errno));
    ::close(fd);
}
}  // namespace

void TFtpServer::StoreCommand(TFtpCtrlSocket* Client, TFtpString& Params, TFtpString& Answer, TFtpCmdType Kind) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = Kind;
    const std::string refused = Kind == ftpcAPPE ? "500 Cannot APPE." : "501 Permission Denied";
    // An upload that never got its data connection gives way to this one.
    if (!Client->DataConnected) ReleaseWritingPath(Client);
    try {
        std::string name = Params;
        std::string shown = Params;
        bool newUnique = false;
        if (Kind == ftpcSTOU) {
            std::string unique;
            if (OnGetUniqueFileName) OnGetUniqueFileName(this, Client, unique);
            bool use = false;
            if (!unique.empty()) {
                ClientPath u = ResolveConfined(Client, unique);
                use = !IsFile(u.localPath);
            }
            if (use) {
                shown = unique;
            } else {
                ClientPath dir = ConfineDrivePath(Client, Client->Directory());
                if (!dir.inside) {
                    Answer = refused;
                    return;
                }
                unique = LinuxToDrivePath(UniqueFileName(dir.localPath));
                shown = DisplayPath(unique);
                newUnique = true;
            }
            name = unique;
        }
        Client->FileName = ToBackslashes(name);
        Client->DiscardTransferStream();
        Client->TransferAborted = false;
        Client->TransferStatus = "Transfer Ok";
        ClientPath p = ResolveConfined(Client, name);
        if (!p.inside) {
            Answer = refused;
            return;
        }
        std::string path = p.drive;
        bool allowed = true;
        if (OnValidatePut) OnValidatePut(this, Client, path, allowed);
        if (!allowed) {
            Answer = refused;
            return;
        }
        std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
        // One writer at a time: two uploads into one file would interleave.
        if (FWriting.count(localPath)) throw FtpServerException(kBeingWritten);
        if (newUnique) ReserveNewFile(localPath);
        Client->FilePath = path;
        Client->FileLocalPath = localPath;
        Client->TransferKind = Kind;
        FWriting.insert(localPath);
        Client->WritingPath = localPath;
        StartUpload(Client);
        if (Kind == ftpcAPPE) {
            struct stat st {};
            Client->RestartOffset =
                ::stat(localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
            Answer = "150 APPE supported.  Ready to append file \"" + Params + "\" at offset " +
                     std::to_string(Client->RestartOffset) + ".";
        } else {
            Answer = "150 Opening data connection for " + shown + ".";
        }
    } catch (const std::exception& e) {
        if (Kind == ftpcAPPE)
            Answer = std::string("550 APPE failed. ") + e.what();
        else
            Answer = std::string(Kind == ftpcSTOU ? "501 Cannot STOU. " : "501 Cannot STOR. ") + e.what();
    }
}

void TFtpServer::CommandSTOR(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    StoreCommand(Client, Params, Answer, ftpcSTOR);
}

void TFtpServer::CommandAPPE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    StoreCommand(Client, Params, Answer, ftpcAPPE);
}

void TFtpServer::CommandSTOU(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    StoreCommand(Client, Params, Answer, ftpcSTOU);
}

// ---------------------------------------------------------------------------
// PORT and PASV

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

void TFtpServer::StartUpload(TFtpCtrlSocket* Client) {
    ++Client->TransferSerial;
    Client->TransferBytes = 0;
    Client->DataConnectFailed = false;
    // APPE connects from any local address and port.
    OpenDataConnection(Client, HandlerSet::Upload, Client->TransferKind != ftpcAPPE);
}

void TFtpServer::UploadConnected(TFtpCtrlSocket* Client, TWSocketError Error) {
    if (Error == 0) SecureData(Client);
    Client->DataConnected = Error == 0;
    Client->DataReady = Error == 0 && !Client->Data()->TlsActive();
    Client->DataRefusal.clear();
    // An encrypted connection is still awaited until its handshake is done.
    Client->DataWaitAt = Client->DataConnected && !Client->DataReady ? TFtpCtrlSocket::SteadyMs() : 0;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    Client->PassiveArmed = false;
    if (Error != 0) Client->DataConnectFailed = true;
    Client->UploadRunning = Error == 0;
    if (OnStorSessionConnected) OnStorSessionConnected(this, Client, Client->Data(), Error);
}

// The client's file as the transfer stream, at the REST offset: read for a
// download, written for an upload.
void TFtpServer::OpenTransferFile(TFtpCtrlSocket* Client, bool Upload) {
    std::string localPath = Client->FileLocalPath.empty() ? LinuxOf(Client->FilePath) : Client->FileLocalPath;
    if (localPath.empty())
        throw FtpServerException("Cannot open file \"" + DisplayPath(Client->FilePath) +
                                 "\". No such file or directory");
    TFtpFileStream::Mode mode = TFtpFileStream::Mode::Read;
    if (Upload) {
        if (Client->TransferKind == ftpcAPPE && IsFile(localPath))
            mode = TFtpFileStream::Mode::ReadWrite;
        else if (Client->RestartOffset > 0)
            mode = TFtpFileStream::Mode::WriteExisting;
        else
            mode = TFtpFileStream::Mode::Create;
    }
    auto stream = std::make_unique<TFtpFileStream>(localPath, mode);
    stream->Seek(Client->RestartOffset);
    Client->TransferStream = stream.release();
    Client->OwnsTransferStream = true;
}

void TFtpServer::UploadData(TFtpCtrlSocket* Client, TWSocketError Error) {
    if (!Client->DataReady) {
        UploadHandshake(Client, Error);
        return;
    }
    if (!OnStorDataAvailable && !Client->TransferAborted && UsesUploadWriter(Client) && UploadThroughWriter(Client))
        return;
    TWSocket* d = Client->Data();
    // A lone upload reads larger blocks: fewer, fuller reads keep pace with
    // its client; uploads copied beside others keep the smaller block.
    int block = Client->UploadPath == TFtpCtrlSocket::TUploadPath::Copy ? kLoneUploadBlock : kUploadBlock;
    char* buf = Client->EnsureTransferBuffer(block);
    int n = d->Receive(buf, block);
    AckAtOnce(d);
    StoreReceived(Client, buf, n, Error);
}

// The file is opened (created, truncated) only here, with the first bytes
// of a ready connection, or at its clean end.
void TFtpServer::StoreReceived(TFtpCtrlSocket* Client, char* Buf, int Len, TWSocketError Error) {
    if (Len <= 0 || Client->TransferAborted) return;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    try {
        if (OnStorDataAvailable) OnStorDataAvailable(this, Client, Client->Data(), Buf, Len, Error);
        if (!Client->OwnsTransferStream && !Client->FilePath.empty() && !Client->TransferStream)
            OpenTransferFile(Client, true);
        if (Client->TransferStream) Client->TransferStream->Write(Buf, Len);
        Client->TransferBytes += Len;
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
    }
}

// An encrypted upload's connection before it is ready: reading drives its
// handshake. Plain bytes that come with the handshake's end are stored once
// the connection has passed.
void TFtpServer::UploadHandshake(TFtpCtrlSocket* Client, TWSocketError Error) {
    char* buf = Client->EnsureTransferBuffer(kUploadBlock);
    int n = Client->Data()->Receive(buf, kUploadBlock);
    if (!DataSessionReady(Client)) return;
    StoreReceived(Client, buf, n, Error);
}

namespace {
const char* const kNoTlsOnData = "425 Can't open data connection: its TLS handshake did not complete.";
const char* const kSessionNotResumed =
    "522 Data connection refused: it must resume the TLS session of the control connection.";
}  // namespace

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

// A lone upload is copied into its file on the loop: its client sets the
// pace, and a hand-over to another thread would only add latency. Once
// others run at the same time, the copies into the page cache are spread
// over the writer threads instead.
bool TFtpServer::UsesUploadWriter(TFtpCtrlSocket* Client) {
    using Path = TFtpCtrlSocket::TUploadPath;
    if (Client->UploadPath == Path::Undecided) {
        auto running = 1 + std::count_if(FClientList.begin(), FClientList.end(), [Client](const auto& c) {
                           return c.get() != Client && c->UploadRunning;
                       });
        // An encrypted upload is decrypted on the loop anyway, and is copied
        // there too: on the pipe's path the last records the TLS layer still
        // held at the client's close could miss the file while the reply
        // said 226.
        Client->UploadPath = running >= UploadsForWriter && !FUploadWriterUnavailable && !Client->Data()->TlsActive()
                                 ? Path::Writer
                                 : Path::Copy;
        if (Client->UploadPath == Path::Writer) {
            // Woken for a sizeable block at a time (or the end): fewer,
            // larger moves into the writer's pipe.
            int lowWater = kUploadLowWater;
            ::setsockopt(Client->Data()->HSocket(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        }
    }
    return Client->UploadPath == Path::Writer;
}

// An upload into a plain file, with no handler to see the bytes, is spliced
// from the socket into its channel's pipe; the writer thread moves them into
// the file. False when this path does not apply or is not available: the
// caller then copies the bytes itself.
bool TFtpServer::UploadThroughWriter(TFtpCtrlSocket* Client) {
    auto& channel = Client->UploadChannel;
    if (!channel) {
        bool opensFile = !Client->OwnsTransferStream && !Client->FilePath.empty() && !Client->TransferStream;
        if (FUploadWriterUnavailable || (!opensFile && !dynamic_cast<TFtpFileStream*>(Client->TransferStream)))
            return false;
        try {
            if (opensFile) OpenTransferFile(Client, true);
        } catch (const std::exception& e) {
            AbortWith(Client, e.what());
            return true;
        }
        auto* file = dynamic_cast<TFtpFileStream*>(Client->TransferStream);
        if (file) channel = FUploadWriter.Open(file->FileDescriptor());
        if (!channel) return false;   // no pipe or descriptor to spare: this upload copies
        channel->OnWritten = [this, Client](int, int Error) { UploadWritten(Client, Error); };
    }
    int room = channel->Room();
    if (room <= 0) {
        // Nothing is read: the socket waits until the writer has made room.
        Client->UploadWaitsForWriter = true;
        return true;
    }
    TWSocket* d = Client->Data();
    int n = d->ReceiveToPipe(channel->PipeWriteEnd(), room);
    if (n < 0 && d->LastError() == 10022) {
        // No splice from sockets on this system: copy from now on.
        FUploadWriterUnavailable = true;
        FinishUploadWrites(Client);
        return false;
    }
    if (n <= 0) return true;   // nothing now, or the end: the close reports
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    auto* file = static_cast<TFtpFileStream*>(Client->TransferStream);
    channel->Queue(file->Position(), n);
    file->Advance(n);
    Client->TransferBytes += n;
    return true;
}

void TFtpServer::UploadWritten(TFtpCtrlSocket* Client, int Error) {
    if (Error != 0) {
        if (!Client->TransferAborted) AbortWith(Client, std::string("Stream write error: ") + std::strerror(Error));
        return;
    }
    if (Client->UploadWaitsForWriter) {
        Client->UploadWaitsForWriter = false;
        UploadData(Client, 0);
    }
}

// Writes what an upload's channel still holds, on this thread, and closes
// the channel: the file is complete before the transfer's reply. A write
// error fails the transfer.
void TFtpServer::FinishUploadWrites(TFtpCtrlSocket* Client) {
    if (!Client->UploadChannel) return;
    int error = Client->UploadChannel->Finish();
    Client->UploadChannel.reset();
    Client->UploadWaitsForWriter = false;
    if (error != 0 && !Client->TransferAborted) {
        Client->TransferAborted = true;
        Client->TransferStatus = std::string("Stream write error: ") + std::strerror(error);
    }
}

void TFtpServer::UploadClosed(TFtpCtrlSocket* Client, TWSocketError Error) {
    FinishUploadWrites(Client);
    // Encrypted data ends with the peer's close_notify: a bare end of the
    // connection may have cut the file short.
    if (Client->DataReady && Client->Data()->TlsCut() && !Client->TransferAborted && !Client->DataConnectFailed) {
        Client->TransferAborted = true;
        Client->TransferStatus = "TLS data connection ended without close_notify, transfer cut short";
    }
    // An upload that carried no bytes still leaves its (empty) file.
    if (Client->DataReady && !Client->TransferAborted && Error == 0 && !Client->DataConnectFailed &&
        Client->TransferBytes == 0 &&
        !Client->OwnsTransferStream && !Client->TransferStream && !Client->FilePath.empty()) {
        try {
            OpenTransferFile(Client, true);
        } catch (const std::exception& e) {
            Client->TransferAborted = true;
            Client->TransferStatus = e.what();
        }
    }
    EndTransfer(Client);
    if (OnStorSessionClosed) OnStorSessionClosed(this, Client, Client->Data(), Error);
    std::string reply;
    if (Client->DataConnectFailed)
        reply = "425 Can't open data connection.";
    else if (!Client->DataReady && !Client->DataRefusal.empty())
        reply = Client->DataRefusal;
    else if (!Client->DataReady && !Client->TransferAborted)
        reply = kNoTlsOnData;
    else if (Client->TransferAborted)
        reply = "426 Connection closed; " + Client->TransferStatus + ".";
    else if (Error != 0)
        reply = "426 Connection closed; transfer aborted. Error #" + std::to_string(Error);
    else if (Client->TransferKind == ftpcSTOU)
        reply = "250 '" + DisplayPath(Client->FileName) + "': file created.";
    else
        reply = "226 File received ok";
    Client->DataConnectFailed = false;
    Client->DataReady = false;
    SendReply(Client, reply);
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

void TFtpServer::ReleaseWritingPath(TFtpCtrlSocket* Client) {
    if (Client->WritingPath.empty()) return;
    FWriting.erase(Client->WritingPath);
    Client->WritingPath.clear();
}

void TFtpServer::PrepareDownload(TFtpCtrlSocket* Client) {
    ++Client->TransferSerial;
    Client->TransferAborted = false;
    Client->EndOfDataSignalled = false;
    Client->TransferStatus = "Transfer Ok";
    OpenDataConnection(Client, HandlerSet::Download, true);
}

void TFtpServer::DownloadConnected(TFtpCtrlSocket* Client, TWSocketError Error) {
    if (Error == 0) SecureData(Client);
    Client->DataConnected = Error == 0;
    Client->DataReady = Error == 0 && !Client->Data()->TlsActive();
    Client->DataRefusal.clear();
    Client->DataWaitAt = Client->DataConnected && !Client->DataReady ? TFtpCtrlSocket::SteadyMs() : 0;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    Client->PassiveArmed = false;
    try {
        if (OnRetrSessionConnected) OnRetrSessionConnected(this, Client, Client->Data(), Error);
        if (Error != 0) throw FtpServerException("Client data socket connection error: " + std::to_string(Error));
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
        return;
    }
    if (!Client->DataReady) {
        // Nothing is sent before the handshake has proved the session.
        Client->Data()->OnDataAvailable = [this, Client](TCustomWSocket*, TWSocketError) { DownloadHandshake(Client); };
        return;
    }
    StartDownload(Client);
}

void TFtpServer::DownloadHandshake(TFtpCtrlSocket* Client) {
    char discard[4096];
    Client->Data()->Receive(discard, sizeof discard);
    if (!DataSessionReady(Client)) return;
    Client->Data()->OnDataAvailable = nullptr;
    StartDownload(Client);
}

void TFtpServer::StartDownload(TFtpCtrlSocket* Client) {
    try {
        if (!Client->OwnsTransferStream && !Client->FilePath.empty() && !Client->TransferStream)
            OpenTransferFile(Client, false);
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
        return;
    }
    // The socket reports room only when little is left unsent: bytes are then
    // handed over as the peer takes them instead of piling up in the kernel.
    // What is left unsent goes out when acknowledgements open the window, in
    // the context that receives them. From a client on this machine that is
    // the client itself, on the CPUs it shares with the server: a small mark
    // leaves it less to push (plain sendfile only; encrypted blocks are
    // larger). From a remote client it is the network's interrupt work, and
    // the larger mark wakes the server half as often.
    TTlsWSocket* d = Client->Data();
    int lowWater = !d->TlsActive() && d->PeerOnThisHost() ? kLocalUnsentLowWater : kUnsentLowWater;
    ::setsockopt(d->HSocket(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    SendNextBlock(Client);
}

void TFtpServer::SendNextBlock(TFtpCtrlSocket* Client) {
    TWSocket* d = Client->Data();
    try {
        TFtpStream* stream = Client->TransferStream;
        // A plain file goes from the page cache to the socket without a copy.
        // When the socket is full, its OnDataSent brings the next call.
        if (auto* file = dynamic_cast<TFtpFileStream*>(stream)) {
            int round = 0;
            for (; round < kSendFileRounds; ++round) {
                long long offset = file->Position();
                int n = d->SendFile(file->FileDescriptor(), offset, kSendFileChunk);
                // A send that failed inside the call (the peer reset the
                // encrypted connection) has ended the transfer and freed
                // its stream already.
                if (Client->TransferStream != stream || !Client->DataConnected) return;
                if (n > 0) {
                    file->Advance(n);
                    continue;
                }
                if (n < 0 && d->LastError() == 10035) return;
                break;   // the file's end, or an error the queued send below reports
            }
            if (round == kSendFileRounds) {
                // A turn's share sent: the other sockets' events come first.
                d->ResumeWhenWritable();
                return;
            }
        }
        char* buf = Client->EnsureTransferBuffer(kTransferBlock);
        long long n = stream ? stream->Read(buf, kTransferBlock) : 0;
        if (n > 0) {
            d->Send(buf, static_cast<int>(n));
        } else if (!Client->EndOfDataSignalled) {
            Client->EndOfDataSignalled = true;
            PostDeferred(Deferred::CloseData, Client);
        }
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
    }
}

// Ends the transfer from the loop, with Status as its reply's reason.
void TFtpServer::AbortWith(TFtpCtrlSocket* Client, const std::string& Status) {
    Client->TransferStatus = Status;
    Client->TransferAborted = true;
    PostDeferred(Deferred::AbortTransfer, Client);
}

void TFtpServer::DownloadDataSent(TFtpCtrlSocket* Client, TWSocketError Error) {
    // The handshake's own records report their sending too.
    if (Client->TransferAborted || !Client->DataConnected || !Client->DataReady) return;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    try {
        if (OnRetrDataSent) OnRetrDataSent(this, Client, Client->Data(), Error);
        if (Error != 0) throw FtpServerException("Send: error #" + std::to_string(Error));
    } catch (const std::exception& e) {
        Client->TransferStatus = e.what();
        Client->TransferAborted = true;
        SendReply(Client, "426 Connection closed; " + Client->TransferStatus + ".");
        PostDeferred(Deferred::AbortTransfer, Client);
        return;
    }
    SendNextBlock(Client);
}

void TFtpServer::DownloadClosed(TFtpCtrlSocket* Client, TWSocketError Error) {
    bool complete = Client->EndOfDataSignalled;
    bool ready = Client->DataReady;
    Client->DataReady = false;
    EndTransfer(Client);
    std::string reply;
    if (!ready && !Client->DataRefusal.empty())
        reply = Client->DataRefusal;
    else if (!ready && !Client->TransferAborted && Error == 0)
        reply = kNoTlsOnData;
    else if (Client->TransferAborted)
        reply = "501 Cannot RETR. " + Client->TransferStatus;
    else if (Error != 0)
        reply = "501 Cannot RETR. Error #" + std::to_string(Error);
    else if (!complete)
        reply = "501 Cannot RETR. Data connection closed before the end of the data";
    else
        reply = "226 File sent ok";
    SendReply(Client, reply);
    if (OnRetrSessionClosed) OnRetrSessionClosed(this, Client, Client->Data(), Error);
}

}  // namespace dv
