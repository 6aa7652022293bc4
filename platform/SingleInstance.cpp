// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace dv {

namespace {
// A later start sends one short line; anything longer is not ours.
constexpr std::size_t kMaxMessage = 256;

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path; a longer path is refused rather than
    // cut.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}
}  // namespace

std::string SingleInstance::DefaultLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        struct stat st{};
        // The /tmp fallback carries the real user id, so different users get different lock files.
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(runtime) + "/Pcmqw38";
    }
    return "/tmp/Pcmqw38-" + std::to_string(::getuid());
}

// The socket has a fixed suffix on the lock path, so a sender knowing only the lock path can find
// it.
std::string SingleInstance::SocketPathFor(const std::string& lockPath) { return lockPath + ".Twkms01"; }

SingleInstance::SingleInstance(std::string lockPath)
    : lockPath_(std::move(lockPath)), socketPath_(SocketPathFor(lockPath_)) {}

SingleInstance::~SingleInstance() {
    for (auto& p : pending_) {
        if (loop_) loop_->unwatch(p.watch);
        ::close(p.fd);
    }
    if (listenFd_ >= 0) {
        if (loop_) loop_->unwatch(listenWatch_);
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    // The lock file stays; only the flock goes with the descriptor.
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::Acquire() {
    // A repeated call after success returns true without reopening.
    if (lockFd_ >= 0) return true;
    auto failure = [this](const std::string& why) {
        return std::runtime_error("Cannot take the single-instance lock " + lockPath_ + ": " + why);
    };
    // O_NOFOLLOW: in /tmp a planted symbolic link must not redirect us.
    int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int err = errno;
        struct stat st{};
        if (err == ELOOP && ::lstat(lockPath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw failure("it is a symbolic link");
        throw failure(std::strerror(err));
    }
    // Another user's file in /tmp could be held by them for ever, making every
    // start of ours hand over to a program that is not there.
    struct stat st{};
    std::string wrong;
    // Checked on the opened descriptor, not the path, so the checks describe the file actually
    // locked.
    if (::fstat(fd, &st) != 0)
        wrong = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = "it is not a regular file";
    else if (st.st_uid != ::geteuid())
        wrong = "it belongs to another user";
    if (!wrong.empty()) {
        ::close(fd);
        throw failure(wrong);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        // EWOULDBLOCK means another process holds the lock; it is reported as false so the caller
        // can hand over through Send.
        if (err == EWOULDBLOCK) return false;
        throw failure(std::strerror(err));
    }
    // Closing this descriptor releases the flock, so it stays open for the object's life.
    lockFd_ = fd;
    return true;
}

void SingleInstance::Listen(MessageLoop& loop, std::function<void(const std::string&)> onMessage) {
    if (lockFd_ < 0) throw std::runtime_error("The instance lock is not held");
    sockaddr_un addr;
    if (!FillAddress(socketPath_, addr)) throw std::runtime_error("Instance socket path too long: " + socketPath_);
    // We hold the lock, so a socket file left here belongs to a process that has ended.
    struct stat st{};
    // Only a socket file is removed; any other file there makes bind fail.
    if (::lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("Instance socket: ") + std::strerror(errno));
    // The umask makes the socket file that bind creates accessible to the owner only; it is
    // process-wide, so it is restored at once.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 8) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Instance socket " + socketPath_ + ": " + why);
    }
    listenFd_ = fd;
    loop_ = &loop;
    onMessage_ = std::move(onMessage);
    listenWatch_ = loop.watch(fd, true, false, [this](bool, bool) { Accept(); });
}

void SingleInstance::Accept() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Runs until accept4 fails, normally with EAGAIN once no connection waits.
        if (fd < 0) return;
        // Each connection gets its own read watch; its state is looked up by descriptor in
        // pending_, so a call after Drop finds nothing and returns.
        auto watch = loop_->watch(fd, true, false, [this, fd](bool, bool) {
            auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const Pending& p) { return p.fd == fd; });
            if (it == pending_.end()) return;
            char buf[128];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    it->data.append(buf, static_cast<std::size_t>(n));
                    // A sender that goes past kMaxMessage bytes is dropped without a message.
                    if (it->data.size() > kMaxMessage) return Drop(fd);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    // With no newline yet, the watch waits for more data; a newline already read
                    // ends reading even while the connection stays open.
                    if (it->data.find('\n') == std::string::npos) return;  // wait for the rest
                }
                break;  // end of stream, error, or a complete line
            }
            // Copied before Drop erases the entry it points to; text after the first newline is
            // discarded, and at end of stream without a newline the whole text is taken.
            std::string line = it->data.substr(0, it->data.find('\n'));
            Drop(fd);
            if (onMessage_ && !line.empty()) onMessage_(line);
        });
        pending_.push_back({fd, watch, {}});
    }
}

void SingleInstance::Drop(int fd) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const Pending& p) { return p.fd == fd; });
    if (it == pending_.end()) return;
    loop_->unwatch(it->watch);
    ::close(it->fd);
    pending_.erase(it);
}

bool SingleInstance::Send(const std::string& lockPath, const std::string& message, int waitMs) {
    sockaddr_un addr;
    if (!FillAddress(SocketPathFor(lockPath), addr)) return false;
    // Connecting repeats every 50 ms until waitMs has passed; with waitMs 0 there is one attempt.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string line = message + "\n";
            // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE; a partial send
            // counts as failure.
            bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
            ::close(fd);
            return ok;
        }
        ::close(fd);
        // The first instance may hold the lock but not have its socket yet.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string SingleInstance::ShowMessage() {
    // The token is appended after one space only when it has no blanks, control characters or DEL,
    // so it stays one word on the single line; otherwise the bare "show" is sent.
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (!token || !*token) return "show";
    for (const char* c = token; *c; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) return "show";
    return std::string("show ") + token;
}

std::string SingleInstance::ShowToken(const std::string& message) {
    // rfind at position 0 tests the prefix only; "show" alone or any other message gives an empty
    // token.
    if (message.rfind("show ", 0) != 0) return {};
    return message.substr(5);
}

}  // namespace dv
