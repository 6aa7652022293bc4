// ftp_host: serves one directory over FTP until SIGTERM or SIGINT.
//   ftp_host --port P --dir D [--user U --password W] [--read-only] [--addr A]
//            [--idle-timeout S] [--data-timeout S] [--transfer-timeout S] [--max-per-address N]
//            [--tls off|offered|required [--cert FILE --key FILE] [--no-data-session-reuse]]
//   ftp_host --data FILE   (the program's FTP settings and policy from a data file)
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "FtpHostPolicy.h"
#include "app/FtpHost.h"
#include "storage/DStorage.h"
#include "ftp/FtpSrv.h"
#include "net/TlsContext.h"
#include "platform/MessageLoop.h"

namespace {
int Usage() {
    std::fprintf(stderr,
                 "usage: ftp_host --port P --dir D [--user U --password W] [--read-only] [--addr A]\n"
                 "                [--idle-timeout S] [--data-timeout S] [--transfer-timeout S]\n"
                 "                (A: default 0.0.0.0; :: for IPv6 and IPv4; or one IPv4 or IPv6 address)\n"
                 "                [--max-per-address N]   (0 for none; defaults 300, 60, 300 and 50)\n"
                 "                [--tls off|offered|required [--cert FILE --key FILE]]\n"
                 "                (without --cert: a self-signed certificate made for this run)\n"
                 "                [--no-data-session-reuse]   (encrypted data connections need not\n"
                 "                resume the control connection's TLS session)\n"
                 "       ftp_host --data FILE\n");
    return 2;
}
}  // namespace

namespace {
// The log goes to standard output, one line per entry.
class StdoutLog : public TFtpLogLines {
public:
    void AppendLine(const std::string& line, int limit) override {
        TFtpLogLines::AppendLine(line, limit);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
};

// The data file's directory stands for the program's: the log file and the
// default home directory lie there.
int RunWithDataFile(const std::string& dataFile, int sigfd) {
    dv::MessageLoop& loop = dv::MessageLoop::instance();
    std::string dir = dataFile.find('/') == std::string::npos ? "./" : dataFile.substr(0, dataFile.rfind('/') + 1);
    int status = 0;
    try {
        dv::TDStorage storage(dataFile, true);
        StdoutLog log;
        TFtpHost host(dir, &log, &storage);
        host.OnLogFailure = [](const std::string& m) { std::fprintf(stderr, "ftp_host: %s\n", m.c_str()); };
        auto logStart = host.FtpServer->OnStart;
        host.FtpServer->OnStart = [logStart](dv::TFtpServer* s) {
            if (logStart) logStart(s);
            std::printf("listening on %s:%s\n", s->Addr.c_str(), s->ServerWSocket()->SocketLocalPort().c_str());
            std::fflush(stdout);
        };
        loop.watch(sigfd, true, false, [&](bool, bool) {
            signalfd_siginfo info;
            while (::read(sigfd, &info, sizeof info) == sizeof info) {
            }
            loop.quit();
        });
        host.ApplyFtpSettings();
        // Off line or a port that cannot be had: nothing to serve.
        if (host.FtpServer->ServerWSocket()->State() != wsListening) {
            std::fprintf(stderr, "ftp_host: the server is not listening\n");
            ::close(sigfd);
            return 1;
        }
        loop.run();
        host.StopFtpServer();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftp_host: %s\n", e.what());
        status = 1;
    }
    ::close(sigfd);
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    FtpHostSettings settings;
    std::string port, addr = "0.0.0.0", dataFile, tls = "off", certFile, keyFile;
    bool sessionReuse = true;
    int idle = dv::TFtpServer::kDefaultIdleTimeout, dataWait = dv::TFtpServer::kDefaultDataConnectTimeout,
        stall = dv::TFtpServer::kDefaultTransferTimeout, perAddress = dv::TFtpServer::kDefaultMaxClientsPerAddress;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto number = [&](int& out) {
            std::string text;
            if (!value(text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                text.size() > 9)
                return false;
            out = std::stoi(text);
            return true;
        };
        bool ok = true;
        if (a == "--port") ok = value(port);
        else if (a == "--dir") ok = value(settings.homeDir);
        else if (a == "--user") ok = value(settings.user);
        else if (a == "--password") ok = value(settings.password);
        else if (a == "--addr") ok = value(addr);
        else if (a == "--read-only") settings.readOnly = true;
        else if (a == "--data") ok = value(dataFile);
        else if (a == "--idle-timeout") ok = number(idle);
        else if (a == "--data-timeout") ok = number(dataWait);
        else if (a == "--transfer-timeout") ok = number(stall);
        else if (a == "--max-per-address") ok = number(perAddress);
        else if (a == "--tls") ok = value(tls) && (tls == "off" || tls == "offered" || tls == "required");
        else if (a == "--cert") ok = value(certFile);
        else if (a == "--key") ok = value(keyFile);
        else if (a == "--no-data-session-reuse") sessionReuse = false;
        else ok = false;
        if (!ok) return Usage();
    }
    if (dataFile.empty() && (port.empty() || settings.homeDir.empty())) return Usage();

    // The signals arrive as a readable descriptor on the loop.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("signalfd");
        return 1;
    }

    // Descriptors are what a server with many clients runs out of first.
    WSocketRaiseDescriptorLimit();
    dv::MessageLoop& loop = dv::MessageLoop::instance();
    int status = 0;
    if (!dataFile.empty()) return RunWithDataFile(dataFile, sigfd);
    {
        dv::TFtpServer server;
        server.Banner = "220 DVN FTP Server ready.";
        server.Addr = addr;
        server.Port = port;
        server.IdleTimeout = idle;
        server.DataConnectTimeout = dataWait;
        server.TransferTimeout = stall;
        server.MaxClientsPerAddress = perAddress;
        server.RequireDataSessionReuse = sessionReuse;
        server.OnClientTimeout = [](dv::TFtpServer*, dv::TFtpCtrlSocket* c, const std::string& what) {
            std::printf("timeout (%s): client %d %s\n", what.c_str(), c->ClientNumber, c->PeerAddr().c_str());
            std::fflush(stdout);
        };
        server.OnClientNote = [](dv::TFtpServer*, dv::TFtpCtrlSocket* c, const std::string& what) {
            std::printf("note: client %d %s: %s\n", c->ClientNumber, c->PeerAddr().c_str(), what.c_str());
            std::fflush(stdout);
        };
        InstallFtpHostPolicy(server, settings);
        std::string tlsDir;
        if (tls != "off") {
            server.TlsMode = tls == "required" ? dv::TFtpServer::tlsRequired : dv::TFtpServer::tlsOffered;
            try {
                if (certFile.empty() && keyFile.empty()) {
                    char tmpl[] = "/tmp/ftp_host-tls-XXXXXX";
                    if (!::mkdtemp(tmpl)) throw std::runtime_error("Cannot make a directory for the certificate");
                    tlsDir = tmpl;
                }
                bool made = false;
                server.TlsContext = dv::ServerTlsContext(certFile, keyFile, tlsDir + "/ftp.crt", tlsDir + "/ftp.key", made);
                std::fprintf(stderr, "ftp_host: TLS certificate SHA-256 fingerprint %s\n",
                             server.TlsContext->Fingerprint().c_str());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "ftp_host: %s\n", e.what());
                return 1;
            }
        }
        server.OnStart = [&](dv::TFtpServer* s) {
            std::printf("listening on %s:%s\n", s->Addr.c_str(), s->ServerWSocket()->SocketLocalPort().c_str());
            std::fflush(stdout);
        };
        loop.watch(sigfd, true, false, [&](bool, bool) {
            signalfd_siginfo info;
            while (::read(sigfd, &info, sizeof info) == sizeof info) {
            }
            loop.quit();
        });
        try {
            server.StartListening();
            loop.run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ftp_host: %s\n", e.what());
            status = 1;
        }
        server.OnStop = nullptr;
        server.StopListening();
        server.DisconnectAllClients();
        if (!tlsDir.empty()) {
            ::unlink((tlsDir + "/ftp.crt").c_str());
            ::unlink((tlsDir + "/ftp.key").c_str());
            ::rmdir(tlsDir.c_str());
        }
    }
    ::close(sigfd);
    return status;
}
