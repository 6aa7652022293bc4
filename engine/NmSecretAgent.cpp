// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/NmSecretAgent.h"

#include <unistd.h>

#include <cstring>

#include "engine/RasNetworkManager.h"

namespace dv {

namespace {

constexpr const char* kNoSecrets = "org.freedesktop.NetworkManager.SecretAgent.NoSecrets";
constexpr const char* kNotAllowed = "org.freedesktop.NetworkManager.SecretAgent.PermissionDenied";
constexpr std::uint32_t kRequestNew = 0x2;  // the secrets given before were wrong

}  // namespace

TNmSecretAgent::TNmSecretAgent(TDBusConnection& bus, TRasNetworkManager& backend) : bus_(bus), backend_(backend) {
    bus_.AddObject(kNmAgentPath, "org.freedesktop.NetworkManager.SecretAgent", Vtable(), this);
}

void TNmSecretAgent::Register() {
    auto call = bus_.NewCall("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/AgentManager",
                             "org.freedesktop.NetworkManager.AgentManager", "Register");
    dbus::Check(sd_bus_message_append(call.get(), "s", kNmAgentIdentifier), "Register");
    // Without the agent, profiles that keep their own secrets still work.
    bus_.Call(call.get(), [](sd_bus_message*, const sd_bus_error*) {});
}

int TNmSecretAgent::AppendSecrets(sd_bus_message* reply, const std::string& setting, const std::string& password) {
    int r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "s", setting.c_str());
    if (r < 0) return r;
    // VPN plugins keep their secrets as a text map under "secrets".
    if (setting == "vpn") r = sd_bus_message_append(reply, "a{sv}", 1, "secrets", "a{ss}", 1, "password", password.c_str());
    else r = sd_bus_message_append(reply, "a{sv}", 1, "password", "s", password.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int TNmSecretAgent::GetSecrets(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& self = *static_cast<TNmSecretAgent*>(userdata);
    // Only NetworkManager itself: the current owner of its name, running as root
    // (or as this program's own user, which could read the password here anyway).
    const auto& uid = self.backend_.nmOwnerUid_;
    if (!dbus::SentBy(m, self.backend_.nmOwner_) || !uid || (*uid != 0 && *uid != ::geteuid()))
        return sd_bus_error_set(error, kNotAllowed, "Only NetworkManager may ask for secrets.");
    int r = sd_bus_message_skip(m, "a{sa{sv}}");
    const char* path = nullptr;
    const char* setting = nullptr;
    if (r >= 0) r = sd_bus_message_read(m, "os", &path, &setting);
    if (r >= 0) r = sd_bus_message_skip(m, "as");
    std::uint32_t flags = 0;
    if (r >= 0) r = sd_bus_message_read(m, "u", &flags);
    if (r < 0) return r;

    static const char* const kinds[] = {"gsm", "cdma", "pppoe", "vpn", "802-1x"};
    bool known = false;
    for (const char* k : kinds) known = known || std::strcmp(k, setting) == 0;
    TRasNetworkManager::Link* link = nullptr;
    for (auto& [handle, l] : self.backend_.links_)
        if (l.ours && !l.gone && !l.ended && l.profile == path) link = &l;
    // A password that was refused once is not offered again: the dial fails
    // with NetworkManager's reason and the engine redials later.
    if (!known || !link || link->password.empty() || (flags & kRequestNew))
        return sd_bus_error_set(error, kNoSecrets, "Dialvane has no password for this connection.");

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // sd-bus wipes the reply's memory when it frees it.
    if (r >= 0) r = sd_bus_message_sensitive(reply);
    if (r >= 0) r = AppendSecrets(reply, setting, link->password);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // Handed over: NetworkManager keeps it for the connection's life; here it
    // would only wait to be read from memory.
    if (r >= 0) WipePassword(link->password);
    return r < 0 ? r : 1;
}

int TNmSecretAgent::Ignore(sd_bus_message* m, void*, sd_bus_error*) {
    // Nothing is kept, so there is nothing to cancel, save or delete.
    return sd_bus_reply_method_return(m, nullptr);
}

const sd_bus_vtable* TNmSecretAgent::Vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSecrets", "a{sa{sv}}osasu", "a{sa{sv}}", GetSecrets, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CancelGetSecrets", "os", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SaveSecrets", "a{sa{sv}}o", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("DeleteSecrets", "a{sa{sv}}o", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    return vtable;
}

}  // namespace dv
