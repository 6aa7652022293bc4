// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/BackendChoice.h"

#include <sstream>

#include "engine/Events.h"
#include "engine/RasBackend.h"
#include "engine/RasNetworkManager.h"
#include "engine/RasPppd.h"

namespace {
// Upper bound in milliseconds for WaitReady below, the "few seconds" the backend may block the
// start.
constexpr int kReadyWaitMs = 3000;
}

std::unique_ptr<dv::TRasApi> MakePppdBackend(dv::TDStorage& storage) {
    // Without stored keys the peers directory defaults to /etc/ppp/peers and pppd is run by its
    // bare name.
    auto backend = std::make_unique<dv::TRasPppd>(storage.ReadValueOr("*", "PeersDir", "/etc/ppp/peers"),
                                                  storage.ReadValueOr("*", "PppdPath", "pppd"));
    // Only a non-empty "ChatDir" is passed on; a missing or empty key leaves the backend's own
    // chat directory.
    if (const std::string chat = storage.ReadValueOr("*", "ChatDir"); !chat.empty()) backend->SetChatDir(chat);
    return backend;
}

std::unique_ptr<dv::TRasApi> MakeChosenBackend(dv::TDStorage& storage) {
    // Any choice other than the NetworkManager name, including an unrecognised stored value, gives
    // the pppd backend.
    if (dv::ChooseRasBackend(storage.ReadValueOr("*", dv::kRasBackendKey)) != dv::kRasBackendNm) return MakePppdBackend(storage);
    auto nm = std::make_unique<dv::TRasNetworkManager>();
    // "NmKinds": further profile kinds to show, separated by commas.
    std::vector<std::string> extra;
    std::istringstream in(storage.ReadValueOr("*", "NmKinds"));
    // Each comma-separated piece is kept as read, blanks included: "a,,b" gives "a", "" and "b",
    // and an empty key gives no kinds.
    for (std::string k; std::getline(in, k, ',');) extra.push_back(k);
    nm->SetExtraKinds(extra);
    // The extra kinds are set before the wait; the wait's outcome is not checked, so a
    // NetworkManager that stays silent still yields this backend.
    nm->WaitReady(kReadyWaitMs);
    // Profiles added (or NetworkManager started) later become rows then.
    nm->SetOnEntriesChanged([] {
        // The manager may not exist yet when the callback fires; the change is then skipped.
        if (dv::TConnectionManager* m = dv::ConnectionManager()) m->EnumEntries();
    });
    return nm;
}

bool BackendEditsItsEntries() {
    // Decided by the installed backend's runtime type, so before any backend is installed this is
    // false.
    return dv::HasRasApi() && dynamic_cast<dv::TRasNetworkManager*>(&dv::RasApi()) != nullptr;
}

// Follows the same check, so with no backend installed it still reports "pppd".
std::string BackendInUse() { return BackendEditsItsEntries() ? dv::kRasBackendNm : dv::kRasBackendPppd; }
