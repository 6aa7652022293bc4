// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Ras.h"

#include <atomic>
#include <thread>

namespace dv {

namespace {
// An atomic pointer, so a load on any thread sees either the old backend or the new one, never a
// torn value; nullptr means no backend is installed.
std::atomic<TRasApi*> currentApi{nullptr};
}

void SetRasApi(TRasApi* api) { currentApi.store(api); }

TRasApi& RasApi() {
    TRasApi* api = currentApi.load();
    if (!api) throw ERasError("Remote access service not available");
    return *api;
}

bool HasRasApi() { return currentApi.load() != nullptr; }

TRasApi& RasLoader(const std::string& name) {
    TRasApi& api = RasApi();
    // The check comes before handing out the backend, so a caller never reaches a looked-up
    // function that this backend lacks.
    if (!api.HasFunction(name)) throw ERasError("Function " + name + " not found!");
    return api;
}

void RasYield() { std::this_thread::yield(); }

}  // namespace dv
