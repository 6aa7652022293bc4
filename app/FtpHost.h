// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The FTP server's host: configures and starts the server from the stored FTP
// settings, admits the configured user (or anyone), keeps every client in the
// home directory, refuses changes in read-only mode, slows down password
// guessing, and logs logins, logouts, directory changes and file operations to
// a log view and, in full-log mode, to the file FtpSrv.log.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/FtpLogView.h"
#include "ftp/FtpSrv.h"
#include "platform/MessageLoop.h"

namespace dv {
class TDStorage;
}

class TFtpHost {
public:
    // appDir ends with "/": the default home directory and the log file lie there.
    TFtpHost(std::string appDir, IFtpLogView* view, dv::TDStorage* storage = nullptr);
    ~TFtpHost();
    TFtpHost(const TFtpHost&) = delete;
    TFtpHost& operator=(const TFtpHost&) = delete;

    void SetStorage(dv::TDStorage* storage) { storage_ = storage; }
    void SetView(IFtpLogView* view) { view_ = view; }

    // Reads "FSUN", "FSPW", "FSPT", "FSHD", "FSRO", "FSLT", "FSSL", "FSLS" of
    // section "*" and starts the server unless it is set off line; without
    // "FSLS" (a new data file) it is off line too. A port that cannot be
    // listened on is written to the log; the server stays stopped.
    void ApplyFtpSettings();
    // Stops listening and drops every client.
    void StopFtpServer();
    // One log entry: time stamp, a blank and text; to the file in full-log
    // mode (opened and closed for the line), then to the view with the line
    // limit. A file that cannot be written stops no one: the first failure
    // is said once, as a line of the view and through OnLogFailure, and
    // the entries go on to the view alone until the file takes them again.
    void AppendFtpLog(const std::string& text);
    // Told (once per failing run of the log file) why the file cannot be written.
    std::function<void(const std::string& message)> OnLogFailure;
    // "Clear Ftp Server Log": empties the view and deletes the log file.
    void ClearFtpLog();

    // The log line written after the start when no user name is set, saying
    // who may log in and whether they may write; empty when a user is set.
    static std::string OpenAccessWarning(const std::string& user, const std::string& password, bool readOnly);
    // A failed start in plain words with the remedy, from the port and the
    // socket layer's error ("Port 2121 is in use by another program...").
    static std::string PlainStartFailure(const std::string& port, const std::string& socketError);
    // The time stamp of a log line: "mm/dd/yyyy hh:nn:ss", "/" and ":" being
    // the given date and time separators.
    static std::string LogTimeStamp(const dv::DateTimeFields& now, char dateSeparator = '/', char timeSeparator = ':');
    // Removes leading ls-style options ("-la", "-a -l") from a listing parameter.
    static std::string StripListOptions(const std::string& parameter);

    std::unique_ptr<dv::TFtpServer> FtpServer;
    std::string FtpLogPath;
    // The separators of the log's time stamps: the desktop's, set by the window.
    char LogDateSeparator = '/';
    char LogTimeSeparator = ':';
    // The self-signed pair made beside the data file when TLS is on and no
    // certificate is named.
    std::string SelfSignedCertPath;
    std::string SelfSignedKeyPath;
    std::string FtpUser;
    std::string FtpPassword;
    std::string FtpHomeDir;      // as stored: a Linux path (or a drive path)
    bool FtpReadOnly = false;
    // "FSTLR": encrypted data connections must resume the control
    // connection's TLS session ("0" turns it off for clients that cannot).
    bool FtpTlsSessionReuse = true;
    int FtpLogType = 0;          // 0 full log (stored into the file), 1 session log
    int FtpShowLines = 0;        // 0: no limit
    // Why the last ApplyFtpSettings did not start the server (plain words);
    // empty when it listens or is set off line.
    std::string StartFailure;
    // After every start that was tried: whether it listens, and the plain
    // words of the failure (or the port it listens on).
    std::function<void(bool started, const std::string& text)> OnStartResult;

    // A refused login is answered after this delay; the third one on a
    // connection closes it.
    static constexpr int kRefusedLoginDelayMs = 1000;
    static constexpr int kRefusedLoginsPerConnection = 3;

private:
    // Now, as a log line starts (with the separators set).
    std::string StampNow() const;
    // Event handlers.
    void FtpServerStart(dv::TFtpServer* Sender);
    void FtpServerClientConnect(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, TWSocketError AError);
    void FtpServerAuthenticate(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, const dv::TFtpString& UserName,
                               const dv::TFtpString& Password, bool& Authenticated);
    void FtpServerClientDisconnect(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, TWSocketError AError);
    void FtpServerChangeDirectory(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, const dv::TFtpString& Directory,
                                  bool& Allowed);
    void FtpServerMakeDirectory(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, const dv::TFtpString& Directory,
                                bool& Allowed);
    void FtpServerValidatePut(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& FilePath,
                              bool& Allowed);
    void FtpServerValidateGet(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& FilePath,
                              bool& Allowed);
    void FtpServerValidateDele(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& FilePath,
                               bool& Allowed);
    void FtpServerValidateRnFr(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& FilePath,
                               bool& Allowed);
    void FtpServerValidateRnTo(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& FilePath,
                               bool& Allowed);
    void FtpServerRetrSessionClosed(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, TWSocket* Data,
                                    TWSocketError AError);
    void FtpServerStorSessionClosed(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, TWSocket* Data,
                                    TWSocketError AError);
    void FtpServerClientCommand(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& Keyword,
                                dv::TFtpString& Params, dv::TFtpString& Answer);
    void FtpServerAnswerToClient(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& Answer);
    void FtpServerBuildDirectory(dv::TFtpServer* Sender, dv::TFtpCtrlSocket* Client, dv::TFtpString& Directory,
                                 bool Detailed);

    // Password guessing: command lines of a client pass through here first.
    struct Guard {
        dv::TCommandEvent ServerHandler;   // the server's own line handler
        int Refused = 0;
        dv::MessageLoop::TimerId Timer = 0;
        std::vector<std::string> Held;     // lines that came while a refusal waits
    };
    void ClientLine(int clientNumber, dv::TFtpCtrlSocket* Client, const std::string& line);
    void ReleaseRefusal(int clientNumber);
    dv::TFtpCtrlSocket* FindClient(int clientNumber) const;
    bool WouldRefuse(const std::string& user, const std::string& password) const;

    std::string Prefix(dv::TFtpCtrlSocket* Client) const;
    std::string HomeDrivePath() const;
    std::string ReadSetting(const char* key) const;

    std::string appDir_;
    IFtpLogView* view_;
    dv::TDStorage* storage_;
    std::map<int, Guard> guards_;
    bool logFileFailed_ = false;
};
