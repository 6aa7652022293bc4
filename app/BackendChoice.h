// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The remote-access backend of the program: pppd or NetworkManager, as the
// data file's key "RasBackend" says or, without it, as the system answers.

#include <memory>
#include <string>

#include "engine/Ras.h"
#include "storage/DStorage.h"

// The pppd backend with "PeersDir", "PppdPath" (and "ChatDir") of section "*".
std::unique_ptr<dv::TRasApi> MakePppdBackend(dv::TDStorage& storage);

// Makes the backend for the data file. For NetworkManager it waits (the loop
// running) until NetworkManager's profiles have been read, at most a few
// seconds, and has the manager look for new entries whenever they change.
std::unique_ptr<dv::TRasApi> MakeChosenBackend(dv::TDStorage& storage);

// True when the backend edits its entries with a program of its own, so the
// program's peer-file dialog is not shown for them.
bool BackendEditsItsEntries();

// The backend this run uses: "nm" for NetworkManager, "pppd" otherwise.
std::string BackendInUse();
