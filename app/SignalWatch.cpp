// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SignalWatch.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace {
// The same set is used both to block the signals and to open the signalfd, so every blocked signal
// is reported through the descriptor.
sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void SignalWatch::BlockTerminationSignals() {
    sigset_t set = TerminationSet();
    // Blocked for this thread and for threads it creates later, so the signals queue for the
    // signalfd instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(dv::MessageLoop& loop, std::function<void(int)> onSignal)
    : loop_(loop), onSignal_(std::move(onSignal)) {
    BlockTerminationSignals();
    sigset_t set = TerminationSet();
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    // On failure there is no watch, and the signals stay blocked.
    if (fd_ < 0) return;
    watch_ = loop_.watch(fd_, true, false, [this](bool, bool) {
        signalfd_siginfo info;
        // Non-blocking: the loop drains every queued signal and stops once read returns less than
        // a full record.
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (onSignal_) onSignal_(static_cast<int>(info.ssi_signo));
        }
    });
}

SignalWatch::~SignalWatch() {
    if (fd_ < 0) return;
    loop_.unwatch(watch_);
    ::close(fd_);
}
