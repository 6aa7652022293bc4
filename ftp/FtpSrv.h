// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The FTP server: listens, accepts clients, parses their command lines,
// dispatches them through a table of 32 commands, moves files over active
// and passive data connections, and asks its host through events for every
// decision (login, rights, logging). It confines every client to its
// HomeDirectory. Everything runs on the process's message loop.
// Its member functions live in files by concern: FtpSrv.cpp (listening,
// clients, time-outs), FtpSrvSession.cpp (dispatch, replies, login),
// FtpSrvFileCommands.cpp (paths, directory and file commands),
// FtpSrvDataChannel.cpp (PORT/PASV/EPRT/EPSV, the data connection, TLS on
// it), FtpSrvUploads.cpp, FtpSrvDownloads.cpp (with listings) and
// FtpSrvExt.cpp (the commands beside the table).

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ftp/FtpException.h"
#include "ftp/FtpListingStream.h"
#include "ftp/FtpPath.h"
#include "ftp/FtpSrvC.h"
#include "ftp/FtpStream.h"
#include "ftp/UploadWriter.h"
#include "net/TlsContext.h"
#include "net/WSocket.h"

namespace dv {

class TFtpServer;

using TFtpString = std::string;
using TFtpSrvNotifyEvent = std::function<void(TFtpServer* Sender)>;
using TFtpSrvClientConnectEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocketError AError)>;
using TFtpSrvAuthenticateEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                    const TFtpString& UserName, const TFtpString& Password,
                                                    bool& Authenticated)>;
using TFtpSrvClientCommandEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                     TFtpString& Keyword, TFtpString& Params, TFtpString& Answer)>;
using TFtpSrvAnswerToClientEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpString& Answer)>;
using TFtpSrvChangeDirectoryEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                       const TFtpString& Directory, bool& Allowed)>;
using TFtpSrvBuildDirectoryEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpString& Directory, bool Detailed)>;
using TFtpSrvValidateXferEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpString& FilePath, bool& Allowed)>;
using TFtpSrvDataSessionConnectedEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data, TWSocketError AError)>;
using TFtpSrvDataAvailableEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                                     const char* Buf, int Len, TWSocketError AError)>;
using TFtpSrvRetrDataSentEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data, TWSocketError AError)>;
using TFtpSrvGetUniqueFileNameEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpString& FileName)>;

using TFtpSrvClientTimeoutEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, const TFtpString& What)>;

using TFtpSrvCommandProc =
    void (TFtpServer::*)(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
struct TFtpSrvCommandTableItem {
    std::string KeyWord;
    TFtpSrvCommandProc Proc = nullptr;
};

class TFtpServer {
public:
    static constexpr int kCommandTableSize = 32;

    TFtpServer();
    ~TFtpServer();
    TFtpServer(const TFtpServer&) = delete;
    TFtpServer& operator=(const TFtpServer&) = delete;

    // --- properties ---
    std::string Addr = "0.0.0.0";
    std::string Port = "ftp";
    std::string Banner = "220 QMR FTP Server ready.";
    int MaxClients = 0;   // 0: no limit
    // Clients at once from one address, an IPv6 one by its /64 (0: no
    // limit): one host cannot take every descriptor.
    static constexpr int kDefaultMaxClientsPerAddress = 50;
    int MaxClientsPerAddress = kDefaultMaxClientsPerAddress;
    // Seconds (0: none): a control connection without commands, a data
    // connection awaited that never comes, a transfer that moves nothing.
    static constexpr int kDefaultIdleTimeout = 300;
    static constexpr int kDefaultDataConnectTimeout = 60;
    static constexpr int kDefaultTransferTimeout = 300;
    int IdleTimeout = kDefaultIdleTimeout;
    int DataConnectTimeout = kDefaultDataConnectTimeout;
    int TransferTimeout = kDefaultTransferTimeout;
    // Uploads running at once from which their bytes go to the files through
    // the writer threads; fewer are copied on the loop.
    int UploadsForWriter = 2;
    long UserData = 0;
    // TLS (explicit, AUTH TLS): off, offered, or required before login and
    // for every data connection. Needs TlsContext when not off.
    enum TTlsMode { tlsOff, tlsOffered, tlsRequired };
    TTlsMode TlsMode = tlsOff;
    std::shared_ptr<TTlsContext> TlsContext;
    // Under PROT P a data connection must resume the control connection's
    // TLS session, so no other peer can take the transfer; off only for
    // clients that cannot resume (the transfer is then tied by address alone).
    bool RequireDataSessionReuse = true;

    void StartListening();
    void StopListening();
    void DisconnectAllClients();
    int ClientCount() const { return static_cast<int>(FClientList.size()); }
    TFtpCtrlSocket* ClientAt(int Index) const;
    // The listening socket (its local port tells where a port "0" landed).
    TWSocket* ServerWSocket() const { return FServerWSocket.get(); }
    void RegisterCommand(const std::string& KeyWord, TFtpSrvCommandProc Proc);
    int CommandCount() const { return FLastCmd; }

    // --- events ---
    TFtpSrvNotifyEvent OnStart;
    TFtpSrvNotifyEvent OnStop;
    TFtpSrvClientConnectEvent OnClientConnect;
    TFtpSrvClientConnectEvent OnClientDisconnect;
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvClientCommandEvent OnClientCommand;
    TFtpSrvAnswerToClientEvent OnAnswerToClient;
    TFtpSrvChangeDirectoryEvent OnChangeDirectory;
    TFtpSrvChangeDirectoryEvent OnMakeDirectory;
    TFtpSrvBuildDirectoryEvent OnBuildDirectory;
    TFtpSrvBuildDirectoryEvent OnAlterDirectory;
    TFtpSrvValidateXferEvent OnValidatePut;
    TFtpSrvValidateXferEvent OnValidateGet;
    TFtpSrvValidateXferEvent OnValidateDele;
    TFtpSrvValidateXferEvent OnValidateRmd;
    TFtpSrvValidateXferEvent OnValidateRnFr;
    TFtpSrvValidateXferEvent OnValidateRnTo;
    TFtpSrvDataSessionConnectedEvent OnStorSessionConnected;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvDataSessionConnectedEvent OnStorSessionClosed;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionConnected;
    TFtpSrvRetrDataSentEvent OnRetrDataSent;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionClosed;
    TFtpSrvGetUniqueFileNameEvent OnGetUniqueFileName;
    // A client or its transfer timed out; What says which wait ran out.
    TFtpSrvClientTimeoutEvent OnClientTimeout;
    // Something about a client worth a line in the log (What says it).
    TFtpSrvClientTimeoutEvent OnClientNote;

    // The command handlers of the table.
    void CommandPORT(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandSTOR(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandRETR(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandCWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandXPWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandPWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandUSER(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandPASS(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandLIST(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandNLST(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandTYPE(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandSYST(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandQUIT(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandDELE(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandSIZE(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandREST(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandRNFR(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandRNTO(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandMKD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandRMD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandABOR(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandPASV(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandNOOP(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandCDUP(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandAPPE(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandSTRU(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandMDTM(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandMODE(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandOVER(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void CommandSTOU(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // Block size of file transfers.
    static constexpr int kTransferBlock = 64 * 1024;
    // Downloads of plain files: bytes per sendfile call, calls per turn, and
    // the unsent bytes below which the data socket reports room (a client on
    // this machine over a plain connection; any other).
    static constexpr int kSendFileChunk = 256 * 1024;
    static constexpr int kSendFileRounds = 16;
    static constexpr int kLocalUnsentLowWater = 16 * 1024;
    static constexpr int kUnsentLowWater = 64 * 1024;
    // Uploads: the received bytes that wake the server on the writer path,
    // and the blocks the copying path reads at a time (a lone upload's, and
    // the others').
    static constexpr int kUploadLowWater = 256 * 1024;
    static constexpr int kLoneUploadBlock = 512 * 1024;
    static constexpr int kUploadBlock = 128 * 1024;

    // Commands beside the table, for present-day clients (features, UTF-8,
    // extended passive and active modes, machine listings, status): a client
    // that never sends them sees the table alone.
    void CommandFEAT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandOPTS(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandHELP(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandSTAT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandALLO(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandEPSV(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandEPRT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandMLSD(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandMLST(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandAUTH(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandPBSZ(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandPROT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);
    void CommandCCC(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply);

private:
    // Runs Keyword if it is one of the commands beside the table; false if not.
    bool RunExtension(TFtpCtrlSocket* Client, const TFtpString& Keyword, TFtpString& Params);
    // With TLS required: the refusal of a login before AUTH TLS or of a
    // transfer before PROT P; empty when the command may run.
    TFtpString TlsRefusal(TFtpCtrlSocket* Client, const TFtpString& Keyword);
    // A data connection just made is encrypted when the client asked for it.
    void SecureData(TFtpCtrlSocket* Client);
    // A transfer's data connection made (Error 0) or failed: its state set,
    // encrypted when the client asked for it.
    void DataConnectionMade(TFtpCtrlSocket* Client, TWSocketError Error);
    // PASV's and EPSV's listening data socket, on the control connection's
    // local address (given back as text in LocalHost); returns its port.
    unsigned ListenPassive(TFtpCtrlSocket* Client, std::string& LocalHost);
    // PORT's and EPRT's target, once checked; an earlier passive port goes.
    void SetActiveTarget(TFtpCtrlSocket* Client, const std::string& Host, int Port);

    struct ClientPath {
        std::string drive;   // resolved, in the drive form the events and replies use
        std::string localPath;
        bool inside = false;
        bool exists = false;
    };
    // The one place every path of a command passes: resolves Name against
    // the client's directory ("." and ".." removed, links followed) and tells
    // whether the result lies inside the client's HomeDirectory.
    // A name that exists as written (with "\\" or ":" that the path rules
    // read otherwise) is that entry.
    ClientPath ResolveConfined(TFtpCtrlSocket* Client, const std::string& Name, PathUse Use = PathUse::Target);
    ClientPath ConfineDrivePath(TFtpCtrlSocket* Client, const std::string& DrivePath, PathUse Use = PathUse::Target);
    ClientPath ToClientPath(const ConfinedPath& Confined, const std::string& DrivePath);

    void ServerSessionAvailable(TCustomWSocket* Sender, TWSocketError Error);
    void ServerChangeState(TCustomWSocket* Sender, TSocketState OldState, TSocketState NewState);
    void ProcessCommandLine(TFtpCtrlSocket* Client, char* CmdBuf, int CmdLen);
    void SendReply(TFtpCtrlSocket* Client, TFtpString Answer);
    void ClientDataSent(TFtpCtrlSocket* Client, TWSocketError Error);
    void ClientSessionClosed(TFtpCtrlSocket* Client, TWSocketError Error);
    void SweepTimeouts();
    void TimedOut(TFtpCtrlSocket* Client, const std::string& What);
    // Out of descriptors: the clients waiting to be accepted are told so and
    // closed, with the descriptor held in reserve for that.
    void RefuseQueuedClients();

    enum class Deferred { CloseRequest, ClientClosed, AbortTransfer, CloseData, ResumeReading };
    void PostDeferred(Deferred Action, TFtpCtrlSocket* Client);
    void RunDeferred(Deferred Action, int ClientNumber, unsigned TransferSerial);
    void ReleaseClient(TFtpCtrlSocket* Client);
    TFtpCtrlSocket* FindClient(int ClientNumber) const;

    bool LoggedIn(TFtpCtrlSocket* Client, TFtpString& Answer);
    void ChangeDirectory(TFtpCtrlSocket* Client, const std::string& Param, TFtpString& Answer);
    void ListCommand(TFtpCtrlSocket* Client, TFtpString& Params, TFtpString& Answer, bool Detailed,
                     TFtpCmdType Kind);
    void StoreCommand(TFtpCtrlSocket* Client, TFtpString& Params, TFtpString& Answer, TFtpCmdType Kind);
    // The listing's stream (the caller owns it); null when the pattern lies
    // outside the client's home. Literal is the parameter as the client sent
    // it, empty when the host changed it.
    TFtpStream* BuildListing(TFtpCtrlSocket* Client, const std::string& Parameter, const std::string& Literal,
                             bool Detailed);
    long long FileSizeOf(TFtpCtrlSocket* Client, const ClientPath& Path);
    // Listings read through a link only to a target inside the home, and
    // leave out (and log) names no line can carry.
    void ConfineListing(TFtpCtrlSocket* Client, TFtpListingStream::Options& Options);
    void Note(TFtpCtrlSocket* Client, const std::string& What);

    // Data connections.
    enum class HandlerSet { None, Upload, Download };
    void InstallHandlers(TFtpCtrlSocket* Client, HandlerSet Set);
    void OpenDataConnection(TFtpCtrlSocket* Client, HandlerSet Set, bool BindLocal);
    void StartUpload(TFtpCtrlSocket* Client);
    void PrepareDownload(TFtpCtrlSocket* Client);
    void PassiveAccept(TFtpCtrlSocket* Client, TWSocketError Error);
    void CloseListener(TFtpCtrlSocket* Client);
    // Under PROT P: whether the data connection is ready now (its handshake
    // done and its session the control connection's); refuses it when not.
    bool DataSessionReady(TFtpCtrlSocket* Client);
    void RefuseDataSession(TFtpCtrlSocket* Client);
    void UploadHandshake(TFtpCtrlSocket* Client, TWSocketError Error);
    void StoreReceived(TFtpCtrlSocket* Client, char* Buf, int Len, TWSocketError Error);
    void DownloadHandshake(TFtpCtrlSocket* Client);
    void StartDownload(TFtpCtrlSocket* Client);
    // Ends a transfer whose data connection is to be dropped now: closed,
    // or, with none made yet, its end reported at once.
    void DropData(TFtpCtrlSocket* Client);
    void UploadConnected(TFtpCtrlSocket* Client, TWSocketError Error);
    void UploadData(TFtpCtrlSocket* Client, TWSocketError Error);
    void UploadClosed(TFtpCtrlSocket* Client, TWSocketError Error);
    void DownloadConnected(TFtpCtrlSocket* Client, TWSocketError Error);
    void DownloadDataSent(TFtpCtrlSocket* Client, TWSocketError Error);
    void DownloadClosed(TFtpCtrlSocket* Client, TWSocketError Error);
    void EndTransfer(TFtpCtrlSocket* Client);
    void ReleaseWritingPath(TFtpCtrlSocket* Client);
    void SendNextBlock(TFtpCtrlSocket* Client);
    void OpenTransferFile(TFtpCtrlSocket* Client, bool Upload);
    void AbortWith(TFtpCtrlSocket* Client, const std::string& Status);
    std::string DataLocalPort() const;

    bool UsesUploadWriter(TFtpCtrlSocket* Client);
    bool UploadThroughWriter(TFtpCtrlSocket* Client);
    void UploadWritten(TFtpCtrlSocket* Client, int Error);
    void FinishUploadWrites(TFtpCtrlSocket* Client);

    // Declared before the clients: they finish their channels when destroyed.
    TUploadWriter FUploadWriter;
    bool FUploadWriterUnavailable = false;
    std::unique_ptr<TWSocket> FServerWSocket;
    std::vector<std::unique_ptr<TFtpCtrlSocket>> FClientList;
    // Files an upload is writing now (their local paths).
    std::set<std::string> FWriting;
    static constexpr const char* kBeingWritten = "File is being written by another upload";
    // Clients dropped by DisconnectAllClients; destroyed with the server.
    std::vector<std::unique_ptr<TFtpCtrlSocket>> FDropped;
    int FClientCounter = 0;
    std::map<std::string, int> FPerAddress;
    std::uint64_t FSweepTimer = 0;
    int FReserveFd = -1;
    std::array<TFtpSrvCommandTableItem, kCommandTableSize> FCmdTable;
    int FLastCmd = 0;
    bool FDestroying = false;
    std::shared_ptr<char> FAlive = std::make_shared<char>(0);
};

}  // namespace dv
