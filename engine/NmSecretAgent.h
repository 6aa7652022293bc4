// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The secret agent Dialvane registers with NetworkManager: when NetworkManager
// needs the password of a profile that Dialvane is activating, it asks here
// and gets the entry's password (stored, or typed at the login question). The
// password thus never passes through a file or a command line. Requests from
// anyone but NetworkManager, and for profiles Dialvane did not dial, are
// refused.

#include <string>

#include "engine/DBusConnection.h"

namespace dv {

class TRasNetworkManager;

inline constexpr const char* kNmAgentPath = "/org/freedesktop/NetworkManager/SecretAgent";
inline constexpr const char* kNmAgentIdentifier = "org.dialvane.Dialvane";

class TNmSecretAgent {
public:
    // Serves the agent object on bus; Register() announces it.
    TNmSecretAgent(TDBusConnection& bus, TRasNetworkManager& backend);

    // Registers with NetworkManager's agent manager (again after it restarted).
    void Register();

    // The secrets of one setting for a password: a{sa{sv}} appended to reply.
    static int AppendSecrets(sd_bus_message* reply, const std::string& setting, const std::string& password);

private:
    static const sd_bus_vtable* Vtable();
    static int GetSecrets(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int Ignore(sd_bus_message* m, void* userdata, sd_bus_error* error);

    TDBusConnection& bus_;
    TRasNetworkManager& backend_;
};

}  // namespace dv
