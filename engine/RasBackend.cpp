// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/RasBackend.h"

#include <chrono>

#include "engine/DBusConnection.h"

namespace dv {

// A bus that cannot be opened counts as no NetworkManager, so ChooseRasBackend falls back to pppd.
bool NetworkManagerAnswers(MessageLoop& loop, int limitMs) {
    std::unique_ptr<TDBusConnection> bus;
    try {
        bus = TDBusConnection::OpenSystem(loop);
    } catch (const EDBusError&) {
        return false;
    }
    bool answered = false, owned = false;
    try {
        auto call = bus->NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner");
        dbus::Check(sd_bus_message_append(call.get(), "s", "org.freedesktop.NetworkManager"), "NameHasOwner");
        // On an error reply, has stays 0, so a failed query ends the wait with owned false.
        bus->Call(call.get(), [&](sd_bus_message* reply, const sd_bus_error* error) {
            int has = 0;
            if (!error) dbus::Check(sd_bus_message_read(reply, "b", &has), "NameHasOwner");
            owned = has != 0;
            answered = true;
        });
    } catch (const EDBusError&) {
        // The same holds when building or sending the query fails.
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!answered && std::chrono::steady_clock::now() < end) loop.waitAndProcess(20);
    return owned;
}

std::string ChooseRasBackend(const std::string& keyValue, MessageLoop& loop, int limitMs) {
    // An explicit key value wins; anything else, the empty text included, is settled by asking the
    // bus.
    if (keyValue == kRasBackendPppd || keyValue == kRasBackendNm) return keyValue;
    return NetworkManagerAnswers(loop, limitMs) ? kRasBackendNm : kRasBackendPppd;
}

}  // namespace dv
