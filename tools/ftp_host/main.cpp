// ftp_host: serves one directory over FTP until SIGTERM or SIGINT.
//   ftp_host --port P --dir D [--user U --password W] [--read-only] [--addr A]
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "FtpHostPolicy.h"
#include "ftp/FtpSrv.h"
#include "platform/MessageLoop.h"

namespace {
int Usage() {
    std::fprintf(stderr,
                 "usage: ftp_host --port P --dir D [--user U --password W] [--read-only] [--addr A]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    FtpHostSettings settings;
    std::string port, addr = "0.0.0.0";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--port") ok = value(port);
        else if (a == "--dir") ok = value(settings.homeDir);
        else if (a == "--user") ok = value(settings.user);
        else if (a == "--password") ok = value(settings.password);
        else if (a == "--addr") ok = value(addr);
        else if (a == "--read-only") settings.readOnly = true;
        else ok = false;
        if (!ok) return Usage();
    }
    if (port.empty() || settings.homeDir.empty()) return Usage();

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

    dv::MessageLoop& loop = dv::MessageLoop::instance();
    int status = 0;
    {
        dv::TFtpServer server;
        server.Banner = "220 DVN FTP Server ready.";
        server.Addr = addr;
        server.Port = port;
        InstallFtpHostPolicy(server, settings);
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
    }
    ::close(sigfd);
    return status;
}
