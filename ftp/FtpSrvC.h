// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One FTP client as the server sees it: the accepted control connection, its
// login state, current directory and everything a file transfer needs. It
// cuts received bytes into command lines and hands each to OnCommand; the
// server (FtpSrv) parses and answers them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ftp/FtpException.h"
#include "ftp/FtpFacts.h"
#include "ftp/FtpStream.h"
#include "net/TlsWSocket.h"
#include "net/WSocket.h"
#include "platform/DateTime.h"

namespace dv {

enum TFtpCtrlState { ftpcInvalid, ftpcWaitingUserCode, ftpcWaitingPassword, ftpcReady, ftpcWaitingAnswer };

// The kind of a command, one value per keyword of the command table.
enum TFtpCmdType {
    ftpcPORT, ftpcSTOR, ftpcRETR, ftpcCWD, ftpcXPWD, ftpcPWD, ftpcUSER, ftpcPASS,
    ftpcLIST, ftpcNLST, ftpcTYPE, ftpcSYST, ftpcQUIT, ftpcDELE, ftpcSIZE, ftpcREST,
    ftpcRNFR, ftpcRNTO, ftpcMKD, ftpcRMD, ftpcABOR, ftpcPASV, ftpcNOOP, ftpcCDUP,
    ftpcAPPE, ftpcSTRU, ftpcXMKD, ftpcXRMD, ftpcMDTM, ftpcMODE, ftpcOVER, ftpcSTOU
};

class TFtpCtrlSocket;
class TUploadChannel;
using TCommandEvent = std::function<void(TFtpCtrlSocket* Sender, char* CmdBuf, int CmdLen)>;

class TFtpCtrlSocket : public TTlsOver<TCustomWSocket> {
public:
    TFtpCtrlSocket();
    ~TFtpCtrlSocket() override;

    // --- properties ---
    TFtpCtrlState FtpState = ftpcInvalid;
    std::string Banner;
    int RcvSize() const { return FRcvSize; }
    // Fails with EFtpCtrlSocketException while bytes are buffered.
    void SetRcvSize(int Value);
    std::string UserName;
    std::string PassWord;
    long UserData = 0;
    TCommandEvent OnCommand;
    // The peer's address, still readable after the connection has closed.
    std::string PeerAddr() override { return CachedPeerAddress; }
    const std::string& Directory() const { return FDirectory; }
    // Changes the directory by the path rules; throws their message.
    void SetDirectory(const std::string& Value);
    // Takes a full drive path that confinement produced, as it is: the
    // name rules are for what clients send.
    void SetResolvedDirectory(const std::string& Value) { FDirectory = Value; }

    void SetHSocket(TSocket Value) override;
    // Replies not yet handed to the system above which the client's
    // commands are no longer read: one that sends without reading what it
    // is answered costs no more than this.
    static constexpr int kReplyBacklogMax = 64 * 1024;
    int UnsentCount() const;
    // Reading was held for unsent replies; reads again (after they left).
    bool ReadingHeld() const { return FReadingHeld; }
    void ResumeReading();
    // Greets the client with Banner: the client now waits for USER.
    void SendGreeting();

    // --- fields the server's commands and transfers work on ---
    // Bytes of an unfinished line, kept until its end arrives; null while there are none.
    char* LineBuffer() { return FLineBuffer.get(); }
    int LineLength = 0;
    TDateTime ConnectTime = 0;
    TDateTime LastCommandTime = 0;
    int CommandCounter = 0;
    std::string HomeDirectory = "C:\\TEMP\\";
    int ClientNumber = 0;
    std::string CachedPeerAddress;
    bool ClosePending = false;
    // The data connection's socket, made at the first transfer or PASV (an
    // idle client has none); Data() makes it when needed.
    std::unique_ptr<TTlsWSocket> DataWSocket;
    TTlsWSocket* Data();
    // PASV's and EPSV's listening socket. It stays open (paused) while an
    // encrypted data connection's handshake is checked, so the client can
    // still connect when another peer took the port first.
    std::unique_ptr<TTlsWSocket> PassiveListener;
    TTlsWSocket* Listener();
    std::string ActiveDataHost;
    std::string ActiveDataPort;
    std::string FileName;
    std::string FilePath;
    // The Linux path of FilePath as resolved for the transfer (a name taken
    // as written may hold characters the drive form cannot).
    std::string FileLocalPath;
    bool DataConnected = false;
    // The data connection may carry data: at once in the clear; under PROT P
    // once its handshake is done and has resumed this client's TLS session.
    bool DataReady = false;
    // The reply for a data connection that never became ready, when it was
    // refused for a reason of its own.
    std::string DataRefusal;
    TFtpStream* TransferStream = nullptr;
    bool OwnsTransferStream = false;
    std::string TransferStatus;
    bool TransferAborted = false;
    bool EndOfDataSignalled = false;
    TFtpCmdType LastCommandKind = ftpcPORT;
    long long RestartOffset = 0;
    std::string RenameSource;
    std::string RenameSourceLocal;
    // The file this client's upload holds for itself, while it runs.
    std::string WritingPath;
    std::string RenameTarget;
    bool PassiveArmed = false;
    bool PassiveTransferPending = false;
    bool PassivePeerConnected = false;
    bool BinaryType = false;
    // The facts MLSD and MLST show (OPTS MLST), and whether the client asked
    // that every data connection be made with EPSV.
    unsigned MlstFacts = kAllFacts;
    bool EpsvAll = false;
    // The host refuses this client every change (a read-only share): the
    // facts MLSD and MLST show say so.
    bool ReadOnly = false;
    // TLS: AUTH TLS answered (the control connection encrypts after that
    // reply), PBSZ given, and data connections encrypted (PROT P).
    bool TlsStartPending = false;
    bool PbszGiven = false;
    bool ProtPrivate = false;

    // The command that started the running transfer: its closing reply
    // follows it, whatever the client sent meanwhile.
    TFtpCmdType TransferKind = ftpcPORT;
    // Counts transfers, so a deferred close meant for one never hits the next.
    unsigned TransferSerial = 0;
    // The active data connection of an upload could not be opened.
    bool DataConnectFailed = false;
    // Bytes an upload has received (an upload of nothing still creates its file).
    long long TransferBytes = 0;
    // An upload's data connection is up; how its bytes reach the file
    // (chosen at its first bytes); its writer channel, and whether it waits
    // for the writer to make room before it reads again.
    bool UploadRunning = false;
    enum class TUploadPath { Undecided, Copy, Writer } UploadPath = TUploadPath::Undecided;
    std::shared_ptr<TUploadChannel> UploadChannel;
    bool UploadWaitsForWriter = false;
    // Steady-clock milliseconds: the last command line; since when a data
    // connection is awaited (0: none); the running transfer's last bytes;
    // when the client was told it timed out (0: not yet).
    std::int64_t ActiveAt = 0;
    std::int64_t DataWaitAt = 0;
    std::int64_t ProgressAt = 0;
    std::int64_t TimedOutAt = 0;
    static std::int64_t SteadyMs();
    // Block buffer of data transfers, held only while one runs.
    std::unique_ptr<char[]> TransferBuffer;
    int TransferBufferSize = 0;
    char* EnsureTransferBuffer(int size);
    void ReleaseTransferBuffer();
    // Frees TransferStream when the server owns it, and forgets it.
    void DiscardTransferStream();

protected:
    bool SignalDataAvailable(TWSocketError Error) override;
    void SignalSessionConnected(TWSocketError Error) override;

private:
    std::unique_ptr<char[]> FLineBuffer;
    int FRcvSize = 0;
    bool FReadingHeld = false;
    bool FReading = false;
    std::string FDirectory = "C:\\TEMP\\";
};

}  // namespace dv
