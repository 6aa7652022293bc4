// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the backend (by the key, else by asking the system bus) and the
// NetworkManager backend where NetworkManager cannot be reached.

#include <gtest/gtest.h>

#include "NmFixture.h"
#include "engine/RasBackend.h"
#include "engine/RasPppd.h"

using namespace dv;
using namespace dv::testing;

namespace {

using NmBackendTest = NmFixture;

TEST_F(NmBackendTest, TheKeyDecidesElseNetworkManagerWhenItAnswers) {
    MessageLoop& loop = MessageLoop::instance();
    EXPECT_EQ(ChooseRasBackend("pppd", loop), "pppd");
    EXPECT_EQ(ChooseRasBackend("nm", loop), "nm");
    EXPECT_EQ(ChooseRasBackend("", loop), "nm") << "the stand-in answers";
    EXPECT_EQ(ChooseRasBackend("modem", loop), "nm") << "an unknown value is as a missing one";

    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dialvane-no-bus", 1);
    EXPECT_EQ(ChooseRasBackend("", loop), "pppd");
    EXPECT_EQ(ChooseRasBackend("nm", loop), "nm");
}

TEST_F(NmBackendTest, WithoutNetworkManagerThePhonebookIsUnreadableAndDialsFail) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dialvane-no-bus", 1);
    Connect();
    std::vector<RasEntryName> names(4);
    std::uint32_t bytes = names.size() * sizeof(RasEntryName), count = 0;
    EXPECT_EQ(ras->RasEnumEntries(names.data(), bytes, count), kRasCannotOpenPhonebook);
    RasDialParams p;
    RasCopy(p.entryName, "Mobile");
    HRasConn conn = 7;
    EXPECT_EQ(ras->RasDial(p, nullptr, conn), kNmNotRunning);
    EXPECT_EQ(conn, 0u);
    std::string text;
    ras->RasGetErrorString(kNmNotRunning, text);
    EXPECT_EQ(text, "NetworkManager does not answer on the system bus.");
}

}  // namespace
