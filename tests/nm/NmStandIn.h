// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The NetworkManager stand-in (python-dbusmock's networkmanager template on a
// private dbus-daemon, see nm_standin.py) as a child process; its bus becomes
// this process's system bus. Commands to it are answered while the message
// loop keeps running, so NetworkManager may call back into the code under
// test meanwhile. Used by the tests and the benchmark.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"

extern char** environ;

namespace dv::testing {

// Runs the loop until pred holds or limitMs has passed.
inline bool LoopUntil(const std::function<bool()>& pred, int limitMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MessageLoop::instance().waitAndProcess(10);
    }
    return true;
}

class NmStandIn {
public:
    NmStandIn() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {"/usr/bin/python3", NM_STANDIN};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start the NetworkManager stand-in");
        fcntl(fromChild_, F_SETFL, O_NONBLOCK);
        const std::string ready = ReadLine(20000);
        if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("NetworkManager stand-in did not start: " + ready);
        address_ = ready.substr(6);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~NmStandIn() {
        close(toChild_);  // the stand-in ends when its input closes
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        close(fromChild_);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The whole answer line, "ok ..." or "error NAME message".
    std::string Raw(const std::string& command) {
        const std::string line = command + "\n";
        if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "error write";
        return ReadLine(20000);
    }
    const std::string& Address() const { return address_; }

private:
    std::string ReadLine(int limitMs) {
        std::string line;
        LoopUntil(
            [&] {
                const auto nl = buffer_.find('\n');
                if (nl != std::string::npos) {
                    line = buffer_.substr(0, nl);
                    buffer_.erase(0, nl + 1);
                    return true;
                }
                char chunk[4096];
                const ssize_t n = read(fromChild_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
                if (n == 0) {
                    line = "error the stand-in ended";
                    return true;
                }
                return false;
            },
            limitMs);
        return line;
    }

    pid_t pid_ = 0;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffer_, address_;
};

}  // namespace dv::testing
