// SPDX-License-Identifier: GPL-3.0-or-later
// ftp_host: serves one directory over FTP or FTPS until SIGTERM or SIGINT.
// Safe by default: it listens on 127.0.0.1 only, and without --user nobody
// may change anything unless --anonymous-write says so. ftp_host --help
// lists the options; the manual page ftp_host(1) explains them.
#include <fcntl.h>
#include <getopt.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "FtpHostPolicy.h"
#include "app/FtpHost.h"
#include "ftp/FtpSrv.h"
#include "net/TlsContext.h"
#include "platform/MessageLoop.h"
#include "storage/DStorage.h"

#ifndef DV_VERSION
// Shown by --version when the build does not define the version.
#define DV_VERSION "unknown"
#endif

namespace {

// The status for wrong options, the 2 promised at the end of kUsage.
constexpr int kExitUsage = 2;

// Printed by --help. It must be kept in step with longOptions and the checks in ParseOptions.
const char kUsage[] =
    "Usage: ftp_host --dir=DIR [OPTION]...\n"
    "       ftp_host --data=FILE [--addr=ADDR]\n"
    "Serves the directory DIR over FTP (and FTPS) until SIGTERM or SIGINT.\n"
    "\n"
    "  -d, --dir=DIR              the directory every client sees as its root (required)\n"
    "  -p, --port=PORT            port number or service name (default 21; 0: any free port)\n"
    "  -a, --addr=ADDR            address to listen on (default 127.0.0.1; 0.0.0.0 for every\n"
    "                             IPv4 interface, :: for IPv6 and IPv4)\n"
    "  -u, --user=NAME            the only user name accepted (default: any)\n"
    "      --password-file=FILE   the password: the first line of FILE (default: any)\n"
    "      --password=WORD        the same on the command line; other users can read it there\n"
    "  -r, --read-only            refuse every change (upload, delete, rename, make directory)\n"
    "      --anonymous-write      without --user, let anyone change files (default: read-only)\n"
    "      --idle-timeout=S       drop a client idle for S seconds (default 300; 0: never)\n"
    "      --data-timeout=S       give up a data connection not made within S seconds (default 60)\n"
    "      --transfer-timeout=S   drop a transfer that stalls for S seconds (default 300)\n"
    "      --max-per-address=N    clients at once from one address (default 50; 0: no limit)\n"
    "      --tls=MODE             off (default), offered (AUTH TLS) or required\n"
    "      --cert=FILE, --key=FILE  certificate and key in PEM; without them a self-signed\n"
    "                             certificate is made for the run and kept in memory only\n"
    "      --no-data-session-reuse  encrypted data connections need not resume the control\n"
    "                             connection's TLS session (for clients that cannot)\n"
    "      --log=FILE             append the log to FILE (default: standard output);\n"
    "                             SIGHUP reopens it\n"
    "      --data=FILE            take the settings and the policy from Dialvane's data file\n"
    "  -h, --help                 show this help and exit\n"
    "  -V, --version              show the version and exit\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot serve, 2 for wrong options.\n";

// Returns the usage status so a caller can hand it straight back as the exit status.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "ftp_host: %s\nTry 'ftp_host --help' for more information.\n", message.c_str());
    return kExitUsage;
}

// Where the log lines go: standard output, or a file opened for appending.
// Reopening lets a log rotation move the file away and have a new one made.
class LogSink {
public:
    explicit LogSink(std::string path) : path_(std::move(path)) {}
    ~LogSink() {
        if (file_) std::fclose(file_);
    }
    // With no path, nothing is opened and Line writes to standard output. The new file is opened
    // before the old one is closed, so a failed reopen on SIGHUP throws and leaves the old file in
    // use. The mode "ae" appends, and the 'e' sets close-on-exec.
    void Open() {
        if (path_.empty()) return;
        FILE* f = std::fopen(path_.c_str(), "ae");
        if (!f) throw std::runtime_error("Cannot open the log file " + path_ + ": " + std::strerror(errno));
        if (file_) std::fclose(file_);
        file_ = f;
    }
    // Only lines going to a file get a local timestamp, e.g. "2000-01-02 03:04:05 " (20
    // characters), which fits the 32-byte buffer. Each line is flushed so that a rotation or a
    // crash loses nothing buffered.
    void Line(const std::string& text) {
        FILE* out = file_ ? file_ : stdout;
        if (file_) {
            char stamp[32];
            std::time_t t = std::time(nullptr);
            std::tm tm{};
            ::localtime_r(&t, &tm);
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
            std::fputs(stamp, out);
        }
        std::fprintf(out, "%s\n", text.c_str());
        std::fflush(out);
    }

private:
    std::string path_;
    // Stays null until Open succeeds with a path.
    FILE* file_ = nullptr;
};

// The data file's log goes to standard output, one line per entry.
class StdoutLog : public TFtpLogLines {
public:
    // Keeps the base class's handling, with its limit, and also echoes every line to standard
    // output, flushed so it shows at once when piped.
    void AppendLine(const std::string& line, int limit) override {
        TFtpLogLines::AppendLine(line, limit);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
};

// Accepts 1 to 9 decimal digits only: no sign, no spaces, and no value above 999999999, so stoi
// can never overflow. For example "007" gives 7. On failure out is left untouched.
bool ParseCount(const char* text, int& out) {
    std::string s = text;
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(s);
    return true;
}

// The first line of the file, without its line end.
std::string ReadPasswordFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot read the password file " + path);
    std::string line;
    std::getline(in, line);
    // A file with CRLF line ends gives "secret\r" from getline; the CR is dropped to leave
    // "secret".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty first line is an error; it does not mean "any password".
    if (line.empty()) throw std::runtime_error("The password file " + path + " holds no password");
    return line;
}

// settings go to the access policy. The rest configures the server or picks the mode. The timeouts
// and the per-address limit start at the server's own defaults.
struct Options {
    FtpHostSettings settings;
    std::string port = "21", addr = "127.0.0.1", dataFile, tls = "off", certFile, keyFile, logFile,
                passwordFile;
    bool anonymousWrite = false;
    bool sessionReuse = true;
    int idle = dv::TFtpServer::kDefaultIdleTimeout, dataWait = dv::TFtpServer::kDefaultDataConnectTimeout,
        stall = dv::TFtpServer::kDefaultTransferTimeout,
        perAddress = dv::TFtpServer::kDefaultMaxClientsPerAddress;
};

// The codes start at 256 so that none can clash with a short option letter returned by
// getopt_long.
enum LongOnly {
    optPasswordFile = 256,
    optPassword,
    optAnonymousWrite,
    optIdle,
    optData,
    optTransfer,
    optPerAddress,
    optTls,
    optCert,
    optKey,
    optLog,
    optDataFile,
    optNoSessionReuse,
};

// Returns -1 when the options are good, else the exit status.
int ParseOptions(int argc, char** argv, Options& o) {
    static const option longOptions[] = {
        {"dir", required_argument, nullptr, 'd'},
        {"port", required_argument, nullptr, 'p'},
        {"addr", required_argument, nullptr, 'a'},
        {"user", required_argument, nullptr, 'u'},
        {"password-file", required_argument, nullptr, optPasswordFile},
        {"password", required_argument, nullptr, optPassword},
        {"read-only", no_argument, nullptr, 'r'},
        {"anonymous-write", no_argument, nullptr, optAnonymousWrite},
        {"idle-timeout", required_argument, nullptr, optIdle},
        {"data-timeout", required_argument, nullptr, optData},
        {"transfer-timeout", required_argument, nullptr, optTransfer},
        {"max-per-address", required_argument, nullptr, optPerAddress},
        {"tls", required_argument, nullptr, optTls},
        {"cert", required_argument, nullptr, optCert},
        {"key", required_argument, nullptr, optKey},
        {"log", required_argument, nullptr, optLog},
        {"data", required_argument, nullptr, optDataFile},
        {"no-data-session-reuse", no_argument, nullptr, optNoSessionReuse},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool passwordOnCommandLine = false;
    opterr = 0;  // the messages below say it once, in this program's words
    for (;;) {
        int index = 0;
        // The leading ':' makes getopt_long return ':' for a missing value instead of '?', so the
        // two cases below give different messages. Of the short options, only r, h and V take no
        // value.
        int c = ::getopt_long(argc, argv, ":d:p:a:u:rhV", longOptions, &index);
        if (c == -1) break;
        // Set by the four numeric options, so that one check after the switch parses them all.
        int* count = nullptr;
        switch (c) {
        case 'd': o.settings.homeDir = optarg; break;
        case 'p': o.port = optarg; break;
        case 'a': o.addr = optarg; break;
        case 'u': o.settings.user = optarg; break;
        case optPasswordFile: o.passwordFile = optarg; break;
        case optPassword:
            o.settings.password = optarg;
            passwordOnCommandLine = true;
            break;
        case 'r': o.settings.readOnly = true; break;
        case optAnonymousWrite: o.anonymousWrite = true; break;
        case optIdle: count = &o.idle; break;
        case optData: count = &o.dataWait; break;
        case optTransfer: count = &o.stall; break;
        case optPerAddress: count = &o.perAddress; break;
        case optTls:
            o.tls = optarg;
            if (o.tls != "off" && o.tls != "offered" && o.tls != "required")
                return UsageError("--tls takes off, offered or required, not '" + o.tls + "'");
            break;
        case optCert: o.certFile = optarg; break;
        case optKey: o.keyFile = optarg; break;
        case optLog: o.logFile = optarg; break;
        case optDataFile: o.dataFile = optarg; break;
        case optNoSessionReuse: o.sessionReuse = false; break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case 'V':
            std::printf("ftp_host (Dialvane) %s\n", DV_VERSION);
            return 0;
        // After getopt_long, argv[optind - 1] is the element it has just stepped past, which is
        // the option that lacked its value.
        case ':': return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
        // index is filled in only for long options. All four numeric options are long-only, so the
        // message names the right one, e.g. "--idle-timeout takes a number of 0 or more, not 'x'".
        if (count && !ParseCount(optarg, *count))
            return UsageError(std::string("--") + longOptions[index].name + " takes a number of 0 or more, not '" +
                              optarg + "'");
    }
    // ftp_host takes no positional arguments.
    if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    // These cross-option checks run after every option is read, so the order on the command line
    // does not matter. Exactly one of --data and --dir must be given.
    if (o.dataFile.empty() && o.settings.homeDir.empty()) return UsageError("--dir is required");
    if (!o.dataFile.empty() && !o.settings.homeDir.empty())
        return UsageError("--data takes the directory from the data file; leave out --dir");
    if (o.settings.readOnly && o.anonymousWrite) return UsageError("--read-only and --anonymous-write contradict");
    if (!o.passwordFile.empty() && passwordOnCommandLine)
        return UsageError("give the password either with --password-file or with --password");
    // Compares emptiness, so giving one of the two without the other is refused.
    if (o.certFile.empty() != o.keyFile.empty()) return UsageError("--cert and --key go together");
    // Only a warning; the password given on the command line is still used.
    if (passwordOnCommandLine)
        std::fprintf(stderr, "ftp_host: warning: a password on the command line can be read by every user of "
                             "this computer; use --password-file\n");
    // -1 is used because 0 (after help or version) and 2 are real exit statuses.
    return -1;
}

// Blocks the signals the loop handles and returns the descriptor they arrive on.
int WatchSignals() {
    // The signals must be blocked before signalfd so that they queue on the descriptor instead of
    // taking their default action. SFD_NONBLOCK lets the reading loop in OnSignals stop once the
    // queue is empty.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

// SIGTERM and SIGINT end the loop; SIGHUP calls onHangUp.
void OnSignals(int sigfd, const std::function<void()>& onHangUp) {
    dv::MessageLoop& loop = dv::MessageLoop::instance();
    // The callback drains every queued signal until read returns less than a full record, so
    // signals arriving together are each handled. onHangUp is copied in; the loop, a singleton, is
    // captured by reference.
    loop.watch(sigfd, true, false, [&loop, sigfd, onHangUp](bool, bool) {
        signalfd_siginfo info;
        while (::read(sigfd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGHUP) {
                if (onHangUp) onHangUp();
            } else {
                // Quitting only makes run return; the callers then stop the server themselves.
                loop.quit();
            }
        }
    });
}

void PrintListening(dv::TFtpServer* s) {
    // The port is read from the listening socket rather than from Port, so with --port=0 it shows
    // the port the system picked.
    std::printf("listening on %s:%s\n", s->Addr.c_str(), s->ServerWSocket()->SocketLocalPort().c_str());
    std::fflush(stdout);
}

// The data file's directory stands for the program's: the log file and the
// default home directory lie there. The log file is opened for every line,
// so SIGHUP has nothing to reopen and is only acknowledged.
int RunWithDataFile(const Options& o, int sigfd) {
    dv::MessageLoop& loop = dv::MessageLoop::instance();
    const std::string& dataFile = o.dataFile;
    // Keeps the trailing slash: "conf/dv.dat" gives "conf/", and a bare "dv.dat" gives "./".
    std::string dir = dataFile.find('/') == std::string::npos ? "./" : dataFile.substr(0, dataFile.rfind('/') + 1);
    dv::TDStorage storage(dataFile, true);
    StdoutLog log;
    TFtpHost host(dir, &log, &storage);
    host.OnLogFailure = [](const std::string& m) { std::fprintf(stderr, "ftp_host: %s\n", m.c_str()); };
    // Only the address comes from the command line; the other server settings come from the data
    // file.
    host.FtpServer->Addr = o.addr;
    // The host's own OnStart is saved and chained, so it still runs before the listening line is
    // printed.
    auto logStart = host.FtpServer->OnStart;
    host.FtpServer->OnStart = [logStart](dv::TFtpServer* s) {
        if (logStart) logStart(s);
        PrintListening(s);
    };
    OnSignals(sigfd, [] {
        std::printf("SIGHUP: the log file is opened for every line; nothing to reopen\n");
        std::fflush(stdout);
    });
    // The state check that follows shows this call is expected to leave the server listening.
    host.ApplyFtpSettings();
    // Off line or a port that cannot be had: nothing to serve.
    if (host.FtpServer->ServerWSocket()->State() != wsListening) throw std::runtime_error("the server is not listening");
    loop.run();
    // Runs once a signal has ended the loop.
    host.StopFtpServer();
    return 0;
}

// Makes the TLS context. A certificate made for the run is read into memory
// and its files removed at once, so no key is left on disk whatever ends the
// process.
std::shared_ptr<dv::TTlsContext> MakeTls(const Options& o) {
    // With --cert and --key given (ParseOptions demands both or neither), the context comes from
    // those files and nothing is made.
    if (!o.certFile.empty()) {
        bool made = false;
        return dv::ServerTlsContext(o.certFile, o.keyFile, "", "", made);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ftp_host-tls-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Cannot make a directory for the certificate");
    const std::string cert = tmpl + "/ftp.crt", key = tmpl + "/ftp.key";
    // Captures by reference and is called on both the success path and the failure path.
    auto removeFiles = [&] {
        ::unlink(cert.c_str());
        ::unlink(key.c_str());
        ::rmdir(tmpl.c_str());
    };
    try {
        bool made = false;
        auto context = dv::ServerTlsContext("", "", cert, key, made);
        removeFiles();
        return context;
    } catch (...) {
        removeFiles();
        throw;
    }
}

int RunDirectory(Options& o, int sigfd) {
    dv::MessageLoop& loop = dv::MessageLoop::instance();
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(o.settings.homeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("--dir " + o.settings.homeDir + " is no directory");
    // The file is read here rather than in ParseOptions, so an unreadable file ends with status 1,
    // not the usage status 2.
    if (!o.passwordFile.empty()) o.settings.password = ReadPasswordFile(o.passwordFile);
    // Without a user name anyone may log in: then nobody may change anything
    // unless that is asked for.
    if (o.settings.user.empty() && !o.anonymousWrite) o.settings.readOnly = true;

    LogSink log(o.logFile);
    // Opening before the server starts makes a bad --log path fail before anything listens.
    log.Open();
    dv::TFtpServer server;
    server.Banner = "220 DVN FTP Server ready.";
    server.Addr = o.addr;
    server.Port = o.port;
    server.IdleTimeout = o.idle;
    server.DataConnectTimeout = o.dataWait;
    server.TransferTimeout = o.stall;
    server.MaxClientsPerAddress = o.perAddress;
    server.RequireDataSessionReuse = o.sessionReuse;
    // log is declared before server, so it is destroyed after it, and the reference these
    // callbacks hold stays valid as long as the server can call them.
    server.OnClientTimeout = [&log](dv::TFtpServer*, dv::TFtpCtrlSocket* c, const std::string& what) {
        log.Line("timeout (" + what + "): client " + std::to_string(c->ClientNumber) + " " + c->PeerAddr());
    };
    server.OnClientNote = [&log](dv::TFtpServer*, dv::TFtpCtrlSocket* c, const std::string& what) {
        log.Line("note: client " + std::to_string(c->ClientNumber) + " " + c->PeerAddr() + ": " + what);
    };
    // The forced read-only mode above must be settled by now, because the OnStart line below also
    // reads it. o outlives the server, as the policy's header requires.
    InstallFtpHostPolicy(server, o.settings);
    if (o.tls != "off") {
        // Any value but "required" here can only be "offered", since ParseOptions allows three
        // values and "off" is excluded.
        server.TlsMode = o.tls == "required" ? dv::TFtpServer::tlsRequired : dv::TFtpServer::tlsOffered;
        server.TlsContext = MakeTls(o);
        // The fingerprint goes to standard error so that users can check a certificate made for
        // the run, which exists nowhere else.
        std::fprintf(stderr, "ftp_host: TLS certificate SHA-256 fingerprint %s\n",
                     server.TlsContext->Fingerprint().c_str());
    }
    server.OnStart = [&](dv::TFtpServer* s) {
        // The log file gets its own line only when --log is set; otherwise PrintListening would
        // write the same line to standard output twice.
        if (!o.logFile.empty())
            log.Line("listening on " + s->Addr + ":" + s->ServerWSocket()->SocketLocalPort() +
                     (o.settings.readOnly ? " (read-only)" : ""));
        PrintListening(s);
    };
    // SIGHUP reopens the log file, so a rotation that moved the old file away gets a new one.
    OnSignals(sigfd, [&log] {
        try {
            log.Open();
        } catch (const std::exception& e) {
            // The old file stays in use; the server goes on.
            std::fprintf(stderr, "ftp_host: %s\n", e.what());
        }
    });
    int status = 0;
    try {
        // StartListening can throw, for example when the port is taken. The catch turns that into
        // status 1, and the shutdown below still runs.
        server.StartListening();
        loop.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftp_host: %s\n", e.what());
        status = 1;
    }
    server.OnStop = nullptr;
    server.StopListening();
    // Comes after StopListening so that no new client can arrive while the existing ones are
    // dropped.
    server.DisconnectAllClients();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int parsed = ParseOptions(argc, argv, options);
    // 0 after --help or --version, 2 for wrong options; -1 means go on.
    if (parsed >= 0) return parsed;

    int status = 0;
    int sigfd = -1;
    try {
        // Signals are blocked before the server exists, so a SIGTERM during startup is queued
        // rather than killing the process, and it ends the loop as soon as the loop runs.
        sigfd = WatchSignals();
        // Descriptors are what a server with many clients runs out of first.
        WSocketRaiseDescriptorLimit();
        // RunDirectory takes the options non-const because it fills in the password and may force
        // read-only mode.
        status = options.dataFile.empty() ? RunDirectory(options, sigfd) : RunWithDataFile(options, sigfd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftp_host: %s\n", e.what());
        status = 1;
    }
    // The descriptor is closed only after the run functions have returned, when nothing watches it
    // any more.
    if (sigfd >= 0) ::close(sigfd);
    return status;
}
