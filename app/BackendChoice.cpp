// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/BackendChoice.h"

#include <sstream>

#include "app/MainForm.h"
#include "engine/Events.h"
#include "engine/RasBackend.h"
#include "engine/RasNetworkManager.h"

namespace {
constexpr int kReadyWaitMs = 3000;
}

std::unique_ptr<dv::TRasApi> MakeChosenBackend(dv::TDStorage& storage) {
    std::string choice;
    storage.ReadValue("*", dv::kRasBackendKey, choice);
    if (dv::ChooseRasBackend(choice) != dv::kRasBackendNm) return TMainForm::MakePppdBackend(storage);
    auto nm = std::make_unique<dv::TRasNetworkManager>();
    // "NmKinds": further profile kinds to show, separated by commas.
    std::string kinds;
    storage.ReadValue("*", "NmKinds", kinds);
    std::vector<std::string> extra;
    std::istringstream in(kinds);
    for (std::string k; std::getline(in, k, ',');) extra.push_back(k);
    nm->SetExtraKinds(extra);
    nm->WaitReady(kReadyWaitMs);
    // Profiles added (or NetworkManager started) later become rows then.
    nm->SetOnEntriesChanged([] {
        if (dv::TConnectionManager* m = dv::ConnectionManager()) m->EnumEntries();
    });
    return nm;
}

bool BackendEditsItsEntries() {
    return dv::HasRasApi() && dynamic_cast<dv::TRasNetworkManager*>(&dv::RasApi()) != nullptr;
}

std::string BackendInUse() { return BackendEditsItsEntries() ? dv::kRasBackendNm : dv::kRasBackendPppd; }
