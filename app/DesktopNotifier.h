// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), so they land in the
// desktop's notification history. The session bus is reached through sd-bus
// on the program's message loop: a call never blocks the user interface.
// Without a session bus or a service the notifications are dropped quietly;
// the entry list and the tray still show every state.

#include <memory>
#include <string>

#include "platform/MessageLoop.h"

namespace dv {
class TDBusConnection;
}

class TDesktopNotifier {
public:
    enum class Urgency { Low = 0, Normal = 1, Critical = 2 };

    // appId names the program's desktop file and its installed icon.
    TDesktopNotifier(std::string appName, std::string appId, dv::MessageLoop& loop = dv::MessageLoop::instance());
    ~TDesktopNotifier();
    TDesktopNotifier(const TDesktopNotifier&) = delete;
    TDesktopNotifier& operator=(const TDesktopNotifier&) = delete;

    // Sends one notification; the answer is not waited for. False when no
    // session bus could be reached (nothing was sent).
    bool Notify(const std::string& summary, const std::string& body, Urgency urgency = Urgency::Normal);

    // Notifications sent since the start (tests and the screenshot script look).
    int Sent() const { return sent_; }

private:
    bool Connect();

    std::string appName_;
    std::string appId_;
    dv::MessageLoop& loop_;
    std::unique_ptr<dv::TDBusConnection> bus_;
    int sent_ = 0;
};
