// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A real NetworkManager with an OpenVPN server, in network namespaces of its
// own on a private system bus (nm_realm.sh), for one test. Its bus becomes this
// process's system bus while it lives; it is torn down (processes, namespaces,
// mounts) when the object goes, and realms left by a crashed test process are
// swept before a new one starts.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace dv::testing {

class NmRealm {
public:
    // Why no realm can be made here (no root, no namespace rights), or empty.
    static std::string Unavailable() {
        if (::geteuid() != 0) return "network namespaces need root";
        if (Run({"unshare", "--net", "--mount", "true"}).status != 0) return "no rights to make namespaces";
        return {};
    }

    NmRealm() {
        char pattern[] = "/tmp/dv-nmrealm-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        id_ = std::to_string(::getpid());
        Run({"bash", NM_REALM, "sweep"});
        const Result r = Script({"start"});
        if (r.status != 0 || r.out.rfind("bus ", 0) != 0) {
            Script({"stop"});
            throw std::runtime_error("the NetworkManager realm did not start: " + r.out + Logs());
        }
        bus_ = r.out.substr(4);
        while (!bus_.empty() && (bus_.back() == '\n' || bus_.back() == ' ')) bus_.pop_back();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.c_str(), 1);
    }
    ~NmRealm() {
        Script({"stop"});
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    NmRealm(const NmRealm&) = delete;
    NmRealm& operator=(const NmRealm&) = delete;

    struct Result {
        int status = -1;
        std::string out;
    };
    // nm-stop, nm-start, srv-stop, srv-start.
    bool Do(const std::string& command) { return Script({command}).status == 0; }
    // nmcli on the realm's bus: its output, status in Last().
    std::string Nmcli(std::vector<std::string> args) {
        args.insert(args.begin(), "nmcli");
        last_ = Script(args);
        return last_.out;
    }
    const Result& Last() const { return last_; }
    const std::string& Bus() const { return bus_; }
    // The bus socket's path (the address without "unix:path=").
    std::string BusPath() const { return bus_.substr(bus_.find('=') + 1); }
    std::string Logs() const { return "\n(logs in " + dir_ + "/logs)"; }

    // Runs argv, its standard output (and error) read to the end.
    static Result Run(const std::vector<std::string>& argv) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> args = argv;
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(pipeFds[1]);
        Result result;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        if (rc != 0) return result;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return result;
    }

private:
    Result Script(std::vector<std::string> args) {
        args.insert(args.begin(), {"bash", NM_REALM, dir_, id_});
        return Run(args);
    }

    std::string dir_, id_, bus_;
    Result last_;
};

}  // namespace dv::testing
