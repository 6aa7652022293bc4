// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// SIGTERM, SIGHUP and SIGINT delivered on the message loop through a
// signalfd, so the program can shut down as on Exit from its own thread.

#include <functional>

#include "platform/MessageLoop.h"

class SignalWatch {
public:
    // Blocks the three signals in the calling thread; call before any thread is
    // started so every later thread inherits the mask.
    static void BlockTerminationSignals();

    SignalWatch(dv::MessageLoop& loop, std::function<void(int signal)> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    dv::MessageLoop& loop_;
    int fd_ = -1;
    dv::MessageLoop::WatchId watch_ = 0;
    std::function<void(int)> onSignal_;
};
