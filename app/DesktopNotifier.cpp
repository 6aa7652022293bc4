// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DesktopNotifier.h"

#include <systemd/sd-bus.h>

#include "engine/DBusConnection.h"

namespace {
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
// Sent as the expire_timeout argument; -1 leaves the display time to the service.
constexpr int kExpireDefault = -1;  // the service's own time-out
}  // namespace

TDesktopNotifier::TDesktopNotifier(std::string appName, std::string appId, dv::MessageLoop& loop)
    : appName_(std::move(appName)), appId_(std::move(appId)), loop_(loop) {}

TDesktopNotifier::~TDesktopNotifier() = default;

bool TDesktopNotifier::Connect() {
    // An open connection is reused; a closed one is dropped here and a new one opened.
    if (bus_ && !bus_->Closed()) return true;
    bus_.reset();
    sd_bus* bus = nullptr;
    // DBUS_SESSION_BUS_ADDRESS, else the user's bus in XDG_RUNTIME_DIR.
    if (sd_bus_open_user(&bus) < 0) return false;
    try {
        // When wrapping throws, bus_ stays empty and the next Notify tries again from the start.
        bus_ = std::make_unique<dv::TDBusConnection>(bus, loop_);
    } catch (const dv::EDBusError&) {
        return false;
    }
    return true;
}

bool TDesktopNotifier::Notify(const std::string& summary, const std::string& body, Urgency urgency) {
    if (!Connect()) return false;
    try {
        auto call = bus_->NewCall(kService, kPath, kService, "Notify");
        sd_bus_message* m = call.get();
        // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
        dv::dbus::Check(sd_bus_message_append(m, "susss", appName_.c_str(), 0u, appId_.c_str(), summary.c_str(),
                                              body.c_str()),
                        "Notify");
        // The actions array is sent empty (count 0).
        dv::dbus::Check(sd_bus_message_append(m, "as", 0), "Notify");
        // Two hints: urgency as a byte taken straight from the enum (0, 1 or 2), and desktop-entry
        // naming appId.
        dv::dbus::Check(sd_bus_message_append(m, "a{sv}", 2, "urgency", "y", static_cast<std::uint8_t>(urgency),
                                              "desktop-entry", "s", appId_.c_str()),
                        "Notify");
        dv::dbus::Check(sd_bus_message_append(m, "i", kExpireDefault), "Notify");
        // No service on the bus is no error for the program: the reply is dropped.
        bus_->Call(m, [](sd_bus_message*, const sd_bus_error*) {});
    } catch (const dv::EDBusError&) {
        // Any failure while building or sending drops the connection, so the next Notify
        // reconnects.
        bus_.reset();
        return false;
    }
    // Counts calls handed to the bus, not notifications the service actually showed.
    ++sent_;
    return true;
}
