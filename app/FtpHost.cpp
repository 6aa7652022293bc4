// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FtpHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ftp/FtpCommandLine.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpPath.h"
#include "platform/AppPaths.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/Trim.h"
#include "storage/DStorage.h"

using namespace dv;

namespace {

// The data file section that holds every FTP setting read by ReadSetting.
const char* const kSettings = "*";

std::string Upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 out of toupper's negative range; the fold is
    // per byte.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IsDrivePath(const std::string& p) {
    // A letter then a colon, as "C:\FTP"; "1:" or a one-character string does not count.
    return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// Paths are logged the Linux way.
std::string Shown(const std::string& path) { return IsDrivePath(path) ? DisplayPath(path) : ToForwardSlashes(path); }

}  // namespace

TFtpHost::TFtpHost(std::string appDir, IFtpLogView* view, TDStorage* storage)
    : FtpServer(std::make_unique<TFtpServer>()), appDir_(std::move(appDir)), view_(view), storage_(storage) {
    // The path is made to end in '/': "/home/u/dv" becomes "/home/u/dv/", and an empty appDir
    // becomes "/".
    if (appDir_.empty() || appDir_.back() != '/') appDir_ += '/';
    FtpLogPath = appDir_ + "FtpSrv.log";
    SelfSignedCertPath = appDir_ + "FtpSrv.crt";
    SelfSignedKeyPath = appDir_ + "FtpSrv.key";
    TFtpServer& s = *FtpServer;
    s.Addr = "0.0.0.0";
    // The service name "ftp" holds only until ApplyFtpSettings sets the stored port.
    s.Port = "ftp";
    s.Banner = "220 DVN FTP Server ready.";
    s.UserData = 0;
    s.MaxClients = 0;
    // Each handler captures this and forwards to a member, so they must be cleared or the server
    // dropped before the host goes away.
    s.OnStart = [this](TFtpServer* Sender) { FtpServerStart(Sender); };
    s.OnClientConnect = [this](TFtpServer* S, TFtpCtrlSocket* C, TWSocketError E) { FtpServerClientConnect(S, C, E); };
    s.OnAuthenticate = [this](TFtpServer* S, TFtpCtrlSocket* C, const TFtpString& U, const TFtpString& P, bool& A) {
        FtpServerAuthenticate(S, C, U, P, A);
    };
    s.OnClientDisconnect = [this](TFtpServer* S, TFtpCtrlSocket* C, TWSocketError E) {
        FtpServerClientDisconnect(S, C, E);
    };
    s.OnChangeDirectory = [this](TFtpServer* S, TFtpCtrlSocket* C, const TFtpString& D, bool& A) {
        FtpServerChangeDirectory(S, C, D, A);
    };
    s.OnMakeDirectory = [this](TFtpServer* S, TFtpCtrlSocket* C, const TFtpString& D, bool& A) {
        FtpServerMakeDirectory(S, C, D, A);
    };
    s.OnValidatePut = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& F, bool& A) { FtpServerValidatePut(S, C, F, A); };
    s.OnValidateGet = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& F, bool& A) { FtpServerValidateGet(S, C, F, A); };
    s.OnValidateDele = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& F, bool& A) { FtpServerValidateDele(S, C, F, A); };
    // RMD shares DELE's check: read-only mode refuses removing directories too, and an allowed one
    // is logged as "Deleted".
    s.OnValidateRmd = s.OnValidateDele;
    s.OnValidateRnFr = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& F, bool& A) { FtpServerValidateRnFr(S, C, F, A); };
    s.OnValidateRnTo = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& F, bool& A) { FtpServerValidateRnTo(S, C, F, A); };
    s.OnRetrSessionClosed = [this](TFtpServer* S, TFtpCtrlSocket* C, TWSocket* D, TWSocketError E) {
        FtpServerRetrSessionClosed(S, C, D, E);
    };
    s.OnStorSessionClosed = [this](TFtpServer* S, TFtpCtrlSocket* C, TWSocket* D, TWSocketError E) {
        FtpServerStorSessionClosed(S, C, D, E);
    };
    s.OnClientCommand = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& K, TFtpString& P, TFtpString& A) {
        FtpServerClientCommand(S, C, K, P, A);
    };
    s.OnAnswerToClient = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& A) { FtpServerAnswerToClient(S, C, A); };
    s.OnBuildDirectory = [this](TFtpServer* S, TFtpCtrlSocket* C, TFtpString& D, bool Detailed) {
        FtpServerBuildDirectory(S, C, D, Detailed);
    };
    s.OnClientTimeout = [this](TFtpServer*, TFtpCtrlSocket* C, const TFtpString& What) {
        AppendFtpLog(Prefix(C) + "Timeout: " + What);
    };
    s.OnClientNote = [this](TFtpServer*, TFtpCtrlSocket* C, const TFtpString& What) { AppendFtpLog(Prefix(C) + What); };
    // A server with many clients runs out of descriptors first.
    WSocketRaiseDescriptorLimit();
}

TFtpHost::~TFtpHost() {
    // Pending refusal timers are stopped first, so no ReleaseRefusal runs on a destroyed host.
    for (auto& [number, guard] : guards_)
        if (guard.Timer) MessageLoop::instance().stopTimer(guard.Timer);
    guards_.clear();
    if (FtpServer) {
        // Callbacks are cleared before stopping, so the shutdown does not log through a host being
        // destroyed.
        FtpServer->OnStart = nullptr;
        FtpServer->OnStop = nullptr;
        FtpServer->OnClientDisconnect = nullptr;
        FtpServer->StopListening();
        FtpServer->DisconnectAllClients();
    }
}

// Without storage every key reads as empty, which selects the defaults used in ApplyFtpSettings.
std::string TFtpHost::ReadSetting(const char* key) const { return storage_ ? storage_->ReadValueOr(kSettings, key) : ""; }

std::string TFtpHost::HomeDrivePath() const {
    // A drive path is used as stored, with a trailing backslash added.
    if (IsDrivePath(FtpHomeDir)) {
        std::string d = FtpHomeDir;
        if (d.back() != '\\') d += '\\';
        return d;
    }
    // Links in the home's own path are resolved once, so the server's
    // confinement compares like with like.
    char buf[PATH_MAX];
    // If realpath fails, as for a missing directory, the stored path is converted unresolved.
    std::string real = ::realpath(FtpHomeDir.c_str(), buf) ? std::string(buf) : FtpHomeDir;
    std::string d = LinuxToDrivePath(real);
    // The result always ends in a backslash, which FtpServerChangeDirectory relies on when
    // comparing prefixes.
    if (d.empty() || d.back() != '\\') d += '\\';
    return d;
}

void TFtpHost::ApplyFtpSettings() {
    // Cleared at each call, so a failure from an earlier call is not reported again.
    StartFailure.clear();
    // 1.
    FtpUser = ReadSetting("FSUN");
    FtpPassword = ReadSetting("FSPW");
    std::string port = ReadSetting("FSPT");
    // An empty port means 21; the value is otherwise used as stored.
    FtpServer->Port = port.empty() ? "21" : port;
    // 2.
    FtpHomeDir = ReadSetting("FSHD");
    if (FtpHomeDir.empty()) {
        // The default home lies beside the data file and is written back, so later runs read the
        // same path.
        FtpHomeDir = appDir_ + "FtpDir";
        if (storage_) storage_->WriteValue(kSettings, "FSHD", FtpHomeDir);
        ::mkdir(FtpHomeDir.c_str(), 0755);   // it may exist already
    }
    // 3.
    FtpReadOnly = ReadSetting("FSRO") == "1";
    // Any value but "0", including a missing key, keeps session reuse required.
    FtpTlsSessionReuse = ReadSetting("FSTLR") != "0";
    FtpServer->RequireDataSessionReuse = FtpTlsSessionReuse;
    FtpLogType = StoredInt(ReadSetting("FSLT"));
    FtpShowLines = StoredInt(ReadSetting("FSSL"));
    // Time-outs in seconds and clients per address; missing or 0: the defaults.
    auto limit = [this](const char* key, int fallback) {
        int v = StoredInt(ReadSetting(key));
        return v > 0 ? v : fallback;
    };
    FtpServer->IdleTimeout = limit("FSTI", TFtpServer::kDefaultIdleTimeout);
    FtpServer->DataConnectTimeout = limit("FSTD", TFtpServer::kDefaultDataConnectTimeout);
    FtpServer->TransferTimeout = limit("FSTT", TFtpServer::kDefaultTransferTimeout);
    FtpServer->MaxClientsPerAddress = limit("FSMA", TFtpServer::kDefaultMaxClientsPerAddress);
    // 4. A data file that never had the key (a first run) keeps the server
    // off line: it would otherwise serve anyone, with write access, on every
    // interface before the user has seen a setting.
    std::string state;
    // Returning here neither starts the server nor calls OnStartResult, and StartFailure stays
    // empty.
    if (!storage_ || !storage_->ReadValue(kSettings, "FSLS", state) || state == "1") return;
    // TLS: "FSTLS" 0 off, 1 offered, 2 required; "FSCRT" and "FSKEY" the PEM
    // files, or a self-signed pair beside the data file, made on first use.
    int tls = StoredInt(ReadSetting("FSTLS"));
    // "2" requires TLS, "1" offers it, and any other value, empty included, turns it off.
    FtpServer->TlsMode = tls == 2 ? TFtpServer::tlsRequired : tls == 1 ? TFtpServer::tlsOffered : TFtpServer::tlsOff;
    // The old context is dropped first, so a certificate that fails to load is never replaced by
    // the previous one.
    FtpServer->TlsContext.reset();
    // The certificate's lines are logged after the page is renewed below,
    // or a session log would lose them at once.
    std::vector<std::string> tlsLines;
    bool tlsMissing = false;
    if (FtpServer->TlsMode != TFtpServer::tlsOff) {
        try {
            bool made = false;
            std::string remade;
            // made is set when a self-signed pair was created now; remade carries why an existing
            // self-signed pair was rejected.
            FtpServer->TlsContext = ServerTlsContext(ReadSetting("FSCRT"), ReadSetting("FSKEY"), SelfSignedCertPath,
                                                     SelfSignedKeyPath, made, &remade);
            if (!remade.empty()) tlsLines.push_back("The self-signed certificate could not be used: " + remade);
            if (made) tlsLines.push_back("Made a self-signed certificate " + SelfSignedCertPath);
            tlsLines.push_back("TLS certificate SHA-256 fingerprint " + FtpServer->TlsContext->Fingerprint());
        } catch (const std::exception& e) {
            tlsLines.push_back(std::string("TLS not available: ") + e.what());
            // Required and not to be had: no server in the clear instead.
            if (FtpServer->TlsMode == TFtpServer::tlsRequired) {
                StartFailure = std::string("TLS is required, but no certificate can be used: ") + e.what();
                tlsMissing = true;
            }
        }
    }
    // 5.
    if (view_) {
        view_->Clear();
        struct stat st{};
        // In full-log mode the view is refilled from the existing file; a session log starts with
        // an empty view.
        if (FtpLogType == 0 && ::stat(FtpLogPath.c_str(), &st) == 0) view_->LoadFile(FtpLogPath);
    }
    for (const std::string& line : tlsLines) AppendFtpLog(line);
    // A required but missing certificate reports failure and never starts listening.
    if (tlsMissing) {
        if (OnStartResult) OnStartResult(false, StartFailure);
        return;
    }
    // 6. A port in use (or one we may not bind) leaves the server stopped and
    // says why; the program goes on without it.
    try {
        FtpServer->StartListening();
    } catch (const std::exception& e) {
        try {
            // Cleanup after a failed start; an error from stopping is ignored so the original
            // error is the one reported.
            FtpServer->StopListening();
        } catch (const std::exception&) {
        }
        StartFailure = PlainStartFailure(FtpServer->Port, e.what());
        AppendFtpLog("FtpServer not started! [Port " + FtpServer->Port + "] " + e.what());
        if (OnStartResult) OnStartResult(false, StartFailure);
        return;
    }
    if (OnStartResult) {
        std::string port = FtpServer->Port;
        try {
            // If the port cannot be read back, the configured port is reported instead.
            port = FtpServer->ServerWSocket()->SocketLocalPort();  // the one the system chose for "0"
        } catch (const std::exception&) {
        }
        OnStartResult(true, "Listening on port " + port + ".");
    }
}

std::string TFtpHost::PlainStartFailure(const std::string& port, const std::string& socketError) {
    // The socket layer words errors as Windows Sockets numbers.
    if (socketError.find("Error 10048 ") != std::string::npos)
        return "Port " + port + " is in use by another program: choose another port, or end that program.";
    if (socketError.find("Error 10013 ") != std::string::npos) {
        const int number = std::atoi(port.c_str());
        // Ports 1 to 1023 and the service name "ftp" count as privileged; "2121" with error 10013
        // gets the "this user" wording instead.
        if ((number > 0 && number < 1024) || port == "ftp")
            return "Port " + port + " needs administrator rights: choose a port of 1024 or above.";
        return "Port " + port + " may not be used by this user: choose another port.";
    }
    if (socketError.find("Error 10049 ") != std::string::npos)
        return "The address to listen on is not one of this computer's.";
    // Any other socket error is passed through unchanged after the port.
    return "Port " + port + " cannot be listened on: " + socketError;
}

void TFtpHost::StopFtpServer() {
    FtpServer->StopListening();
    FtpServer->DisconnectAllClients();
    // Pending refusals are dropped with their held lines; the clients they belong to are already
    // disconnected above.
    for (auto& [number, guard] : guards_)
        if (guard.Timer) MessageLoop::instance().stopTimer(guard.Timer);
    guards_.clear();
}

std::string TFtpHost::LogTimeStamp(const DateTimeFields& f, char ds, char ts) {
    char buf[32];
    // Fields are zero-padded to 19 characters with in-range values, well inside the 32-byte
    // buffer; the order is month, day, year.
    std::snprintf(buf, sizeof buf, "%02d%c%02d%c%04d %02d%c%02d%c%02d", f.month, ds, f.day, ds, f.year, f.hour, ts,
                  f.minute, ts, f.second);
    return buf;
}

std::string TFtpHost::StampNow() const { return LogTimeStamp(NowFields(), LogDateSeparator, LogTimeSeparator); }

void TFtpHost::AppendFtpLog(const std::string& text) {
    // 1.
    const std::string line = StampNow() + " " + text;
    // 2. Opened and closed per line: no handle stays open.
    if (FtpLogType == 0) {
        int err = 0;
        // O_APPEND places each line at the file's end even if another writer appended meanwhile;
        // the file is created with mode 0644.
        int fd = ::open(FtpLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
        } else {
            const std::string out = line + "\r\n";
            ssize_t n = ::write(fd, out.data(), out.size());
            // A short write has no errno of its own, so it is reported as ENOSPC.
            if (n != static_cast<ssize_t>(out.size())) err = n < 0 ? errno : ENOSPC;
            ::close(fd);
        }
        // The server's work goes on without its log file: the failure is
        // said once, and again only after the file has worked meanwhile.
        if (err != 0 && !logFileFailed_) {
            // logFileFailed_ holds until a line is written successfully, so a run of failures
            // gives one message.
            logFileFailed_ = true;
            const std::string message = "Cannot write the log file " + FtpLogPath + ": " + std::strerror(err);
            if (view_) view_->AppendLine(StampNow() + " " + message, FtpShowLines);
            if (OnLogFailure) {
                try {
                    // Exceptions from the callback are swallowed so a failing log never stops the
                    // server.
                    OnLogFailure(message);
                } catch (...) {
                }
            }
        } else if (err == 0) {
            // A successful write re-arms the message for the next failure.
            logFileFailed_ = false;
        }
    }
    // 3., 4.
    if (view_) view_->AppendLine(line, FtpShowLines);
}

void TFtpHost::ClearFtpLog() {
    if (view_) view_->Clear();
    ::unlink(FtpLogPath.c_str());
}

std::string TFtpHost::Prefix(TFtpCtrlSocket* Client) const {
    // Gives "user [address] "; before login UserName may be empty, giving " [address] ".
    return Client->UserName + " [" + Client->PeerAddr() + "] ";
}

// ---------------------------------------------------------------------------
// Events

void TFtpHost::FtpServerStart(TFtpServer* Sender) {
    AppendFtpLog("FtpServer started! [Port " + Sender->Port + "]");
    // The warning follows the start line only when no user name is set.
    if (const std::string w = OpenAccessWarning(FtpUser, FtpPassword, FtpReadOnly); !w.empty()) AppendFtpLog(w);
}

std::string TFtpHost::OpenAccessWarning(const std::string& user, const std::string& password, bool readOnly) {
    if (!user.empty()) return {};
    // For user "", password "x" and readOnly true this reads "...anyone who knows the password may
    // log in and read the files (Read Only)."
    return std::string("Warning: no user name is set, so anyone") + (password.empty() ? "" : " who knows the password") +
           " may log in" + (readOnly ? " and read the files (Read Only)." : " and read, write and delete files (Full access).");
}

void TFtpHost::FtpServerClientConnect(TFtpServer*, TFtpCtrlSocket* Client, TWSocketError) {
    // The client lives in the home from the start (MDTM and SIZE need no login).
    const std::string home = HomeDrivePath();
    Client->HomeDirectory = home;
    Client->ReadOnly = FtpReadOnly;
    try {
        // A directory that cannot be entered is ignored; the client stays connected with its home
        // set.
        Client->SetDirectory(home);
    } catch (const std::exception&) {
    }
    // Its lines pass the password-guessing guard before the server sees them.
    const int number = Client->ClientNumber;
    Guard& g = guards_[number];
    // Client numbers may be reused; the guard is reset so no old count or held line carries over.
    g = Guard{};
    // The server's own handler is kept and replaced by a wrapper, so every line passes ClientLine
    // first.
    g.ServerHandler = Client->OnCommand;
    Client->OnCommand = [this, number](TFtpCtrlSocket* Sender, char* buf, int len) {
        // A negative length is taken as an empty line.
        ClientLine(number, Sender, std::string(buf, static_cast<std::size_t>(std::max(len, 0))));
    };
}

bool TFtpHost::WouldRefuse(const std::string& user, const std::string& password) const {
    // Mirrors FtpServerAuthenticate: empty user or password settings accept anything, so only
    // logins the server will refuse are delayed.
    return (!FtpUser.empty() && FtpUser != user) || (!FtpPassword.empty() && FtpPassword != password);
}

TFtpCtrlSocket* TFtpHost::FindClient(int clientNumber) const {
    // Linear search by number; null once the client has disconnected.
    for (int i = 0; i < FtpServer->ClientCount(); ++i) {
        TFtpCtrlSocket* c = FtpServer->ClientAt(i);
        if (c && c->ClientNumber == clientNumber) return c;
    }
    return nullptr;
}

void TFtpHost::ClientLine(int number, TFtpCtrlSocket* Client, const std::string& line) {
    auto it = guards_.find(number);
    // Without a guard, as after a disconnect, the line is dropped.
    if (it == guards_.end()) return;
    Guard& g = it->second;
    if (g.Timer) {
        // A refusal is pending: later lines wait for its answer, in order.
        g.Held.push_back(line);
        return;
    }
    FtpCommandLine cmd = ParseFtpCommandLine(line.data(), line.size());
    // Only PASS while the server waits for a password, and only one that will be refused, is
    // delayed; the parameter is compared trimmed.
    if (cmd.keyword == "PASS" && Client->FtpState == ftpcWaitingPassword &&
        WouldRefuse(Client->UserName, TrimBlanks(cmd.params))) {
        // Answered one second later by the server itself; nothing is read meanwhile.
        Client->Pause();
        // Put at the front so ReleaseRefusal hands it to the server before any line held behind
        // it.
        g.Held.insert(g.Held.begin(), line);
        g.Timer = MessageLoop::instance().singleShot(kRefusedLoginDelayMs, [this, number] { ReleaseRefusal(number); });
        return;
    }
    // The server's handler takes a writable buffer, so the line is copied.
    std::string copy = line;
    if (g.ServerHandler) g.ServerHandler(Client, copy.data(), static_cast<int>(copy.size()));
}

void TFtpHost::ReleaseRefusal(int number) {
    auto it = guards_.find(number);
    if (it == guards_.end()) return;
    // The timer has fired; clearing it lets lines pass ClientLine again.
    it->second.Timer = 0;
    TFtpCtrlSocket* Client = FindClient(number);
    if (!Client) {
        // The client left during the delay: its held lines are dropped with the guard.
        guards_.erase(it);
        return;
    }
    std::vector<std::string> lines;
    lines.swap(it->second.Held);
    std::string pass = lines.front();
    lines.erase(lines.begin());
    TCommandEvent handler = it->second.ServerHandler;
    // The server now sees the PASS and answers it as a failed login.
    if (handler) handler(Client, pass.data(), static_cast<int>(pass.size()));
    // The handler may have disconnected the client, which erases the guard, so the iterator is
    // looked up again.
    it = guards_.find(number);
    if (it == guards_.end() || !FindClient(number)) return;
    // With kRefusedLoginsPerConnection at 3, the third refusal ends the connection.
    if (++it->second.Refused >= kRefusedLoginsPerConnection) {
        // Closed after its "530 Login incorrect." has gone out.
        if (Client->AllSent())
            Client->CloseLater();
        else
            Client->ClosePending = true;
        return;
    }
    // Resumed before replay; a further refused PASS among the held lines starts a new delay and
    // holds the lines after it.
    Client->Resume();
    for (const std::string& l : lines) ClientLine(number, Client, l);
}

void TFtpHost::FtpServerAuthenticate(TFtpServer*, TFtpCtrlSocket* Client, const TFtpString& UserName,
                                     const TFtpString& Password, bool& Authenticated) {
    // The home is refreshed at login in case settings changed since the connect.
    Client->HomeDirectory = HomeDrivePath();
    // An empty FtpUser accepts any user name, and likewise an empty FtpPassword any password;
    // either mismatch refuses.
    if (!FtpUser.empty() && FtpUser != UserName) Authenticated = false;
    if (!FtpPassword.empty() && FtpPassword != Password) Authenticated = false;
    if (Authenticated) AppendFtpLog("Login: " + UserName + " [" + Client->PeerAddr() + "]");
}

void TFtpHost::FtpServerClientDisconnect(TFtpServer*, TFtpCtrlSocket* Client, TWSocketError) {
    auto it = guards_.find(Client->ClientNumber);
    if (it != guards_.end()) {
        // A pending refusal's timer is stopped so it never fires for a gone client.
        if (it->second.Timer) MessageLoop::instance().stopTimer(it->second.Timer);
        guards_.erase(it);
    }
    AppendFtpLog("Logout: " + Client->UserName + " [" + Client->PeerAddr() + "]");
}

void TFtpHost::FtpServerChangeDirectory(TFtpServer*, TFtpCtrlSocket* Client, const TFtpString& Directory,
                                        bool& Allowed) {
    // The server confines already; this check can only narrow what it allows.
    // Besides the home and below, the directories above it may be passed
    // through (nothing there can be listed or touched): clients such as lftp
    // walk back to the home from "/" one directory at a time.
    const std::string dir = Upper(Directory);
    const std::string home = Upper(Client->HomeDirectory);
    // E.g. home "C:\FTP\DIR\" lets "C:\FTP\" pass as above it; "C:\FTP\DIR\SUB\" is allowed
    // because it contains the home.
    const bool above = !dir.empty() && dir.back() == '\\' && home.size() > dir.size() &&
                       home.compare(0, dir.size(), dir) == 0;
    // The comparison is case-insensitive through Upper on both sides.
    Allowed = dir.find(home) != std::string::npos || above;
    if (Allowed) AppendFtpLog(Prefix(Client) + "ChDir: " + Shown(Directory));
}

void TFtpHost::FtpServerMakeDirectory(TFtpServer*, TFtpCtrlSocket* Client, const TFtpString& Directory,
                                      bool& Allowed) {
    // Read-only mode refuses creating directories.
    Allowed = !FtpReadOnly;
    if (Allowed) AppendFtpLog(Prefix(Client) + "MkDir: " + Shown(Directory));
}

void TFtpHost::FtpServerValidatePut(TFtpServer*, TFtpCtrlSocket* Client, TFtpString& FilePath, bool& Allowed) {
    Allowed = !FtpReadOnly;
    // Only an allowed upload is later logged as uploaded.
    Client->UserData = Allowed ? 2 : 0;
    if (Allowed) AppendFtpLog(Prefix(Client) + "Upload: " + Shown(FilePath));
}

void TFtpHost::FtpServerValidateGet(TFtpServer*, TFtpCtrlSocket* Client, TFtpString& FilePath, bool&) {
    AppendFtpLog(Prefix(Client) + "Download: " + Shown(FilePath));
    // Downloads are allowed in every mode; UserData 1 marks one for FtpServerRetrSessionClosed.
    Client->UserData = 1;
}

void TFtpHost::FtpServerValidateDele(TFtpServer*, TFtpCtrlSocket* Client, TFtpString& FilePath, bool& Allowed) {
    // Deleting, and through the shared handler removing directories, is refused in read-only mode.
    Allowed = !FtpReadOnly;
    if (Allowed) AppendFtpLog(Prefix(Client) + "Deleted: " + Shown(FilePath));
}

void TFtpHost::FtpServerValidateRnFr(TFtpServer*, TFtpCtrlSocket* Client, TFtpString& FilePath, bool& Allowed) {
    // Both halves of a rename are refused in read-only mode, each logged on its own line.
    Allowed = !FtpReadOnly;
    if (Allowed) AppendFtpLog(Prefix(Client) + "Rename: " + Shown(FilePath));
}

void TFtpHost::FtpServerValidateRnTo(TFtpServer*, TFtpCtrlSocket* Client, TFtpString& FilePath, bool& Allowed) {
    Allowed = !FtpReadOnly;
    if (Allowed) AppendFtpLog(Prefix(Client) + "Renamed: " + Shown(FilePath));
}

void TFtpHost::FtpServerRetrSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*, TWSocketError) {
    // Logged once per download: the mark is cleared here.
    if (Client->UserData == 1) {
        Client->UserData = 0;
        AppendFtpLog(Prefix(Client) + "Downloaded: " + Shown(Client->FileName));
    }
}

void TFtpHost::FtpServerStorSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*, TWSocketError) {
    // The upload's own end, not the client's next download, is when it is logged.
    if (Client->UserData == 2) {
        Client->UserData = 0;
        AppendFtpLog(Prefix(Client) + "Uploaded: " + Shown(Client->FileName));
    }
}

// No extra handling for commands; the server's own processing is left unchanged.
void TFtpHost::FtpServerClientCommand(TFtpServer*, TFtpCtrlSocket*, TFtpString&, TFtpString&, TFtpString&) {}

// Answers go to the client as the server words them.
void TFtpHost::FtpServerAnswerToClient(TFtpServer*, TFtpCtrlSocket*, TFtpString&) {}

std::string TFtpHost::StripListOptions(const std::string& parameter) { return dv::StripListOptions(parameter); }

void TFtpHost::FtpServerBuildDirectory(TFtpServer*, TFtpCtrlSocket*, TFtpString& Directory, bool) {
    // "LIST -la" from common clients asks for the current directory, not for a file "-la".
    Directory = StripListOptions(Directory);
}
