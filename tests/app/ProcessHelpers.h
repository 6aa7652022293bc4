// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Child processes for tests: a program with its standard output on a pipe, and
// shell commands whose output is captured.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// How a child starts, beyond its arguments and added environment.
struct ChildOptions {
    bool withStderr = false;   // standard error joins standard output on the pipe
    bool cleanEnv = false;     // only PATH and the given variables, nothing inherited
    int uid = -1;              // as root: run with this user and group id (an ordinary user)
};

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 const ChildOptions& options = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (options.withStderr) ::dup2(out[1], 2);
            if (options.cleanEnv) {
                ::clearenv();
                ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
            }
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // Termination signals may be blocked by the test runner's thread.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (options.uid >= 0 && ::getuid() == 0) {
                const auto id = static_cast<uid_t>(options.uid);
                if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    pid_t Pid() const { return pid_; }

    // Reads output until a line starting with prefix appears (within 10 s).
    std::string WaitForLine(const std::string& prefix) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::size_t start = 0;
            for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string line = out_.substr(start, nl - start);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            if (std::chrono::steady_clock::now() > until) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char buf[512];
                ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n <= 0) return {};
                out_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Everything the child wrote, read up to its end (call after it has exited).
    std::string Output() {
        char buf[512];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
        }
        return out_;
    }
    // Sends the signal and waits (10 s at most) for the exit; -1 when it did not end.
    int Stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
        return Wait();
    }
    int Wait(int limitMs = 10000) {
        if (exited_) return status_;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        int st = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > until) return -1;
            ::usleep(20000);
        }
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string out_;
};

// Runs a shell command (bounded by timeout) and returns its standard output;
// status receives the exit status.
inline std::string RunShell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(("timeout 60 " + command).c_str(), "r");
    if (!p) return out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}
