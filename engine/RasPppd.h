// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The remote-access backend over pppd. The phonebook is pppd's peers
// directory (an entry is a readable regular file there); a dial runs
// "pppd call NAME nodetach" as a child process and follows what it logs on
// its standard output; the connection handle stays valid until the child has
// exited and been reaped. Error codes are 700 + pppd's exit status.
//
// Every call is made on the message loop's thread; the dial notifier is
// called there too.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include "engine/Ras.h"
#include "platform/MessageLoop.h"

namespace dv {

class TPeerFile;

// The path a program without a slash runs from: the first executable one on
// the PATH, then in /usr/sbin and /sbin (where Debian installs pppd, not on an
// ordinary user's PATH). When none is executable for this user, the first one
// that exists (so an error can say why it cannot run), else the name itself.
std::string FindProgram(const std::string& program);
// What keeps this user from running the pppd program (not there, or not
// executable for this user), in English; empty when it may be run.
std::string PppdProgramProblem(const std::string& pppdPath);

inline constexpr std::uint32_t kPppdErrorBase = 700;        // + pppd's exit status
inline constexpr std::uint32_t kPppdNotStarted = 699;       // the pppd program could not be run
// A password to hand over, but the peer file does not load passwordfd.so and
// only root may give that option on the command line.
inline constexpr std::uint32_t kPppdPasswordNeedsPlugin = 698;
inline constexpr std::uint32_t kRasCannotOpenPhonebook = 621;
inline constexpr std::uint32_t kRasProjectionNotComplete = 730;
inline constexpr std::uint32_t kRasProtocolNotConfigured = 731;
inline constexpr std::uint32_t kRasInvalidName = 123;
inline constexpr std::uint32_t kRasAlreadyExists = 183;
inline constexpr std::uint32_t kRasAccessDenied = 5;
// Dialing states reported while pppd has not yet brought IP up.
inline constexpr std::uint32_t kRasStateConnectDevice = 2;
inline constexpr std::uint32_t kRasStateAuthenticate = 6;

class TRasPppd : public TRasApi {
public:
    explicit TRasPppd(std::string peersDir = "/etc/ppp/peers", std::string pppdPath = "pppd",
                      MessageLoop& loop = MessageLoop::instance());
    // Kills and reaps the children still running; leaves other processes alone.
    ~TRasPppd() override;
    TRasPppd(const TRasPppd&) = delete;
    TRasPppd& operator=(const TRasPppd&) = delete;

    void SetPeersDir(const std::string& dir) { peersDir_ = dir; }
    void SetPppdPath(const std::string& path) { pppdPath_ = path; }
    void SetChatDir(const std::string& dir) { chatDir_ = dir; }
    // Where pppd keeps its pid files (ppp0.pid, ppp-NAME.pid).
    void SetRunDir(const std::string& dir) { runDir_ = dir; }
    // Milliseconds between SIGTERM and SIGKILL on hang-up.
    void SetKillDelay(int ms) { killDelayMs_ = ms; }
    const std::string& PeersDir() const { return peersDir_; }
    const std::string& PppdPath() const { return pppdPath_; }
    const std::string& ChatDir() const { return chatDir_; }

    // The process behind a handle (0 when the handle is not valid).
    pid_t ProcessOf(HRasConn conn) const;
    // The text pppd's exit status means ("unknown" statuses get a text too).
    static std::string ExitStatusText(int status);
    // Why this user cannot dial at all, with the remedy: the peers directory
    // cannot be read, or the pppd program is missing or not executable for
    // this user. Empty when nothing stands in the way.
    std::string SetupProblem() const;
    // What keeps the pppd program from running, as error 699 says it.
    std::string NotStartedText() const;

    std::uint32_t RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount,
                                 std::uint32_t& entryCount) override;
    std::uint32_t RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                     std::uint32_t& connectionCount) override;
    std::uint32_t RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) override;
    std::uint32_t RasGetConnectStatus(HRasConn conn, RasConnStatus& status) override;
    std::uint32_t RasHangUp(HRasConn conn) override;
    std::uint32_t RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                       std::uint32_t& size) override;
    std::uint32_t RasGetErrorString(std::uint32_t error, std::string& text) override;
    std::uint32_t RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) override;
    std::uint32_t RasCreatePhonebookEntry(void* ownerWindow) override;
    std::uint32_t RasEditPhonebookEntry(void* ownerWindow, const std::string& entryName) override;
    std::uint32_t RasValidateEntryName(const std::string& name) override;
    std::uint32_t RasRenameEntry(const std::string& oldName, const std::string& newName) override;
    std::uint32_t RasDeleteEntry(const std::string& name) override;

private:
    struct Connection;

    bool EntryExists(const std::string& name) const;
    std::uint32_t EntryChangeFailed(int err);
    bool LoadEntry(const std::string& name, TPeerFile& peer) const;
    void ReadOutput(Connection& c);
    void ParseLine(Connection& c, const std::string& line);
    void CheckExit(HRasConn handle);
    void Finish(Connection& c, bool reaped, int waitStatus);
    void Forget(HRasConn handle);
    void WatchProcess(Connection& c);
    // A dial that ends before any pppd runs: the handle reports error through
    // the status and, after the current handler, the notifier.
    HRasConn FailedDial(const std::string& entry, RasDialNotifier notifier, std::uint32_t error);
    void ScanOutside();
    std::string InterfaceOf(pid_t pid) const;

    std::string peersDir_;
    std::string pppdPath_;
    std::string chatDir_ = "/etc/chatscripts";
    std::string runDir_ = "/var/run";
    int killDelayMs_ = 3000;
    int lastChangeErrno_ = EACCES;  // the system's reason for the last refused entry change
    int lastSpawnErrno_ = 0;        // why pppd could not be started the last time
    MessageLoop& loop_;
    HRasConn nextHandle_ = 1;
    std::map<HRasConn, std::unique_ptr<Connection>> conns_;
    // Posted calls cannot be taken back: they check that the backend still exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace dv
