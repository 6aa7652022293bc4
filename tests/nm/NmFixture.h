// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Tests against the NetworkManager stand-in: a fresh one for every test, and
// the backend under test on its bus.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NmStandIn.h"
#include "engine/RasNetworkManager.h"

namespace dv::testing {

class NmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        standIn = std::make_unique<NmStandIn>();
    }
    void TearDown() override {
        ras.reset();
        standIn.reset();
    }
    // A command to the stand-in: its answer, or the whole line with "error".
    std::string nm(const std::string& command) {
        const std::string answer = standIn->Raw(command);
        EXPECT_EQ(answer.rfind("ok", 0), 0u) << command << " -> " << answer;
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }
    std::string nmRaw(const std::string& command) { return standIn->Raw(command); }
    // A backend on the stand-in's bus that has read NetworkManager's state.
    void Connect() {
        ras = std::make_unique<TRasNetworkManager>();
        ASSERT_TRUE(ras->WaitReady(10000));
    }
    // The entries; empty (and a failure unless mayBeUnreadable) while the phonebook cannot be read.
    std::vector<std::string> EntryNames(bool mayBeUnreadable = false) {
        std::vector<RasEntryName> names(2048);
        std::uint32_t bytes = names.size() * sizeof(RasEntryName), count = 0;
        const std::uint32_t rc = ras->RasEnumEntries(names.data(), bytes, count);
        if (!mayBeUnreadable) {
            EXPECT_EQ(rc, kRasSuccess);
        }
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(names[i].entryName);
        return out;
    }

    std::unique_ptr<NmStandIn> standIn;
    std::unique_ptr<TRasNetworkManager> ras;
};

}  // namespace dv::testing
