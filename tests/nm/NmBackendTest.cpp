// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the backend (by the key, else by asking the system bus) and the
// NetworkManager backend where NetworkManager cannot be reached.

#include <gtest/gtest.h>

#include <poll.h>

#include "NmFixture.h"
#include "engine/DBusConnection.h"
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

// Replies NetworkManager should never send, and a bus that goes while a call
// waits: every call ends, in an error where it must, and nothing stays stuck.
TEST_F(NmBackendTest, OddRepliesAndALostBusEndInErrorsAndTheBackendRecovers) {
    nm("add gsm Mobile");
    nm("add gsm Broken");
    nm("garble settings Broken");
    Connect();  // ready, though one profile could not be read
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"Mobile"});

    std::vector<std::uint32_t> errors;
    auto dial = [&] {
        RasDialParams p;
        RasCopy(p.entryName, "Mobile");
        HRasConn conn = 0;
        EXPECT_EQ(ras->RasDial(p, [&](HRasConn, std::uint32_t, std::uint32_t, std::uint32_t e, std::uint32_t) {
            errors.push_back(e);
        }, conn), kRasSuccess);
        return conn;
    };
    // Activation answered with something that is no object path: the dial fails, it does not hang.
    nm("garble activate");
    const HRasConn odd = dial();
    ASSERT_TRUE(LoopUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::uint32_t>{kNmActivationRefused});
    RasConnStatus st;
    EXPECT_EQ(ras->RasGetConnectStatus(odd, st), kRasSuccess);
    EXPECT_EQ(st.state, kRasDisconnected);
    std::string text;
    ras->RasGetErrorString(kNmActivationRefused, text);
    EXPECT_EQ(text.rfind("NetworkManager refused to activate the connection: Unreadable reply", 0), 0u) << text;
    ras->RasHangUp(odd);

    // The bus goes while the activation waits for its answer: the dial ends in an error.
    nm("garble slow");
    errors.clear();
    const HRasConn waiting = dial();
    nm("killbus");
    ASSERT_TRUE(LoopUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::uint32_t>{kNmActivationRefused});
    EXPECT_EQ(ras->RasGetConnectStatus(waiting, st), kRasSuccess);
    EXPECT_EQ(st.state, kRasDisconnected);
    ras->RasHangUp(waiting);

    // Back again: the backend connects to it by itself.
    nm("revive");
    nm("add gsm Again");
    ASSERT_TRUE(LoopUntil([&] { return EntryNames(true) == std::vector<std::string>{"Again"}; }, 20000));
}

// A reply that is already waiting in the socket when the next call is sent
// reaches its handler from the loop, never from inside that call: the caller
// notes what it sent after Call returns, and a handler run before that would
// find nothing noted (a rename once stayed "in progress" for good that way).
TEST_F(NmBackendTest, RepliesReachTheirHandlersFromTheLoopNeverFromInsideACall) {
    auto bus = TDBusConnection::OpenSystem();
    auto ask = [&](bool& answered) {
        auto call = bus->NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
        bus->Call(call.get(), [&answered](sd_bus_message*, const sd_bus_error* error) {
            EXPECT_EQ(error, nullptr);
            answered = true;
        });
    };
    bool first = false, second = false;
    ask(first);
    ASSERT_TRUE(LoopUntil([&] { return first; }));  // the connection is up

    first = false;
    ask(first);
    EXPECT_FALSE(first);
    // Let the answer arrive without the loop reading it.
    pollfd p{sd_bus_get_fd(bus->Bus()), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ask(second);
    EXPECT_FALSE(first) << "the waiting reply was handled inside the next Call";
    ASSERT_TRUE(LoopUntil([&] { return first && second; }));
}

}  // namespace
