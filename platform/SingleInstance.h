// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One running Dialvane per user: an exclusive flock on the lock file "Pcmqw38"
// and, beside it, a Unix-domain socket on which the running instance hears the
// instance message "Twkms01" from later starts.

#include <functional>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"

namespace dv {

class SingleInstance {
public:
    // Lock file: $XDG_RUNTIME_DIR/Pcmqw38, else /tmp/Pcmqw38-UID.
    static std::string DefaultLockPath();
    // The socket lies beside the lock: lock path + ".Twkms01".
    static std::string SocketPathFor(const std::string& lockPath);

    explicit SingleInstance(std::string lockPath = DefaultLockPath());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock. True: this is the first instance; the lock is held for
    // the object's life. False: another process holds it. Any other failure
    // (the lock file cannot be opened, is a link, a directory or another
    // user's file) is no sign of a running instance: it throws
    // std::runtime_error naming the path and the reason.
    bool Acquire();
    bool Held() const { return lockFd_ >= 0; }

    // First instance: listen on the socket; every line a later start sends is
    // handed to onMessage on the loop's thread. Throws std::runtime_error when
    // the socket cannot be made.
    void Listen(MessageLoop& loop, std::function<void(const std::string&)> onMessage);

    // Later start: sends one line to the running instance. Retries for up to
    // waitMs while the first instance is still setting up its socket.
    static bool Send(const std::string& lockPath, const std::string& message, int waitMs = 2000);

    // The "show" request of a later start. It carries the activation token the
    // desktop gave that start (XDG_ACTIVATION_TOKEN) as "show TOKEN", so the
    // running instance may take the focus with it; a token with blanks or
    // control characters is left out.
    static std::string ShowMessage();
    // The token of a "show" request; empty for a plain "show".
    static std::string ShowToken(const std::string& message);

private:
    void Accept();
    void Drop(int fd);

    std::string lockPath_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    MessageLoop* loop_ = nullptr;
    MessageLoop::WatchId listenWatch_ = 0;
    std::function<void(const std::string&)> onMessage_;
    struct Pending {
        int fd;
        MessageLoop::WatchId watch;
        std::string data;
    };
    std::vector<Pending> pending_;
};

}  // namespace dv
