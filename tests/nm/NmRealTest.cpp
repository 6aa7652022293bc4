// SPDX-License-Identifier: GPL-3.0-or-later
// The NetworkManager backend against the real NetworkManager and its OpenVPN
// plugin, shut away in namespaces of their own (NmRealm.h): activation with a
// stored and with an agent-given password through the whole sequence the
// daemon sends, take-over, deactivation, the daemon restarted, the server
// down, a wrong password, and signals forged by another user.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "NmRealm.h"
#include "NmStandIn.h"
#include "engine/RasNetworkManager.h"

using namespace dv;
using namespace dv::testing;

namespace {

constexpr int kLimitMs = 30000;

class NmRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = NmRealm::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        realm = std::make_unique<NmRealm>();
        Connect();
    }
    void TearDown() override {
        ras.reset();
        realm.reset();
    }
    void Connect() {
        ras = std::make_unique<TRasNetworkManager>();
        ASSERT_TRUE(ras->WaitReady(10000));
        ras->SetOnEntriesChanged([this] { ++entriesChanged; });
    }
    std::vector<std::string> Entries() {
        std::vector<RasEntryName> names(64);
        std::uint32_t bytes = names.size() * sizeof(RasEntryName), count = 0;
        if (ras->RasEnumEntries(names.data(), bytes, count) != kRasSuccess) return {};
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(names[i].entryName);
        return out;
    }
    std::vector<std::string> Connections() {
        std::vector<RasConnection> conns(16);
        std::uint32_t bytes = conns.size() * sizeof(RasConnection), count = 0;
        if (ras->RasEnumConnections(conns.data(), bytes, count) != kRasSuccess) return {};
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(conns[i].entryName);
        return out;
    }
    HRasConn Dial(const std::string& entry, const std::string& password = "") {
        RasDialParams p;
        RasCopy(p.entryName, entry);
        RasCopy(p.password, password);
        HRasConn conn = 0;
        EXPECT_EQ(ras->RasDial(p, [this](HRasConn, std::uint32_t, std::uint32_t, std::uint32_t error,
                                         std::uint32_t) { notified.push_back(error); },
                               conn),
                  kRasSuccess);
        return conn;
    }
    RasConnStatus Status(HRasConn conn) {
        RasConnStatus st;
        lastStatusRc = ras->RasGetConnectStatus(conn, st);
        return st;
    }
    // Runs the loop until the link is connected or has ended; every state seen on the way.
    std::vector<std::uint32_t> FollowDial(HRasConn conn) {
        std::vector<std::uint32_t> states;
        LoopUntil(
            [&] {
                const RasConnStatus st = Status(conn);
                if (lastStatusRc != kRasSuccess) return true;
                if (states.empty() || states.back() != st.state) states.push_back(st.state);
                return st.state == kRasConnected || st.state == kRasDisconnected;
            },
            kLimitMs);
        return states;
    }
    // The VPN active connections NetworkManager has (by profile name).
    std::string ActiveVpns() {
        std::string out;
        for (const std::string& line : Lines(realm->Nmcli({"-g", "NAME,TYPE", "connection", "show", "--active"})))
            if (line.size() > 4 && line.compare(line.size() - 4, 4, ":vpn") == 0) out += line.substr(0, line.size() - 4) + ";";
        return out;
    }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return out;
    }
    std::string ErrorText(std::uint32_t error) {
        std::string text;
        ras->RasGetErrorString(error, text);
        return text;
    }
    void HangUpAndWait(HRasConn conn) {
        EXPECT_EQ(ras->RasHangUp(conn), kRasSuccess);
        EXPECT_TRUE(LoopUntil([&] { return Status(conn), lastStatusRc == kRasInvalidHandle; }, kLimitMs));
        EXPECT_TRUE(LoopUntil([&] { return ActiveVpns().empty(); }, kLimitMs)) << ActiveVpns();
    }

    std::unique_ptr<NmRealm> realm;
    std::unique_ptr<TRasNetworkManager> ras;
    std::vector<std::uint32_t> notified;
    std::uint32_t lastStatusRc = 0;
    int entriesChanged = 0;
};

TEST_F(NmRealTest, ActivatesStoredAndAgentPasswordsThroughTheDaemonsWholeSequence) {
    EXPECT_EQ(Entries(), (std::vector<std::string>{"dvvpn", "dvvpn-agent"})) << "the ethernet profile is no entry";

    struct Case {
        const char* entry;
        const char* password;  // the agent's answer; the stored profile needs none
    };
    for (const Case& c : {Case{"dvvpn", ""}, Case{"dvvpn-agent", "dvpass"}}) {
        SCOPED_TRACE(c.entry);
        notified.clear();
        entriesChanged = 0;
        const HRasConn conn = Dial(c.entry, c.password);
        ASSERT_NE(conn, 0u);
        const std::vector<std::uint32_t> states = FollowDial(conn);
        // The active connection is there and activating before the answer to
        // ActivateConnection; the VPN states, the temporary tun0 profile and
        // connection, the profile's Updated come meanwhile: the link only ever
        // shows activating, then connected.
        EXPECT_EQ(states, (std::vector<std::uint32_t>{kNmStateActivating, kRasConnected})) << realm->Logs();
        EXPECT_TRUE(notified.empty()) << "no error on the way";
        EXPECT_EQ(entriesChanged, 0) << "tun0 and the profile's updates change no entry";
        EXPECT_EQ(Entries(), (std::vector<std::string>{"dvvpn", "dvvpn-agent"}));
        EXPECT_EQ(Connections(), std::vector<std::string>{c.entry}) << "tun0 is no connection of ours";

        RasPppIp ip;
        std::uint32_t size = sizeof ip;
        ASSERT_EQ(ras->RasGetProjectionInfo(conn, kRasProjectionPppIp, ip, size), kRasSuccess);
        EXPECT_EQ(std::string(ip.ipAddress).rfind("10.232.0.", 0), 0u) << ip.ipAddress;
        // topology subnet: no peer, gateway 0.0.0.0; the subnet's first host is the far end.
        EXPECT_STREQ(ip.serverIpAddress, "10.232.0.1");

        const RasConnStatus st = Status(conn);
        EXPECT_STREQ(st.deviceType, "vpn");
        EXPECT_STREQ(st.deviceName, c.entry);

        // Hung up: NetworkManager deactivates it, and the handle goes.
        HangUpAndWait(conn);
        EXPECT_TRUE(notified.empty()) << "a hang-up is no error";
    }
}

TEST_F(NmRealTest, TakesOverAConnectionBroughtUpElsewhereAndEndsOnlyItsOwnAtExit) {
    realm->Nmcli({"connection", "up", "dvvpn"});
    ASSERT_EQ(realm->Last().status, 0) << realm->Last().out;
    std::vector<RasConnection> conns(8);
    ASSERT_TRUE(LoopUntil([&] { return Connections() == std::vector<std::string>{"dvvpn"}; }, kLimitMs));
    std::uint32_t bytes = conns.size() * sizeof(RasConnection), count = 0;
    ASSERT_EQ(ras->RasEnumConnections(conns.data(), bytes, count), kRasSuccess);
    ASSERT_EQ(count, 1u);
    const HRasConn taken = conns[0].handle;
    ASSERT_TRUE(LoopUntil([&] { return Status(taken).state == kRasConnected; }, kLimitMs));

    // Ours besides: both up; at exit the engine hangs up what it has.
    const HRasConn own = Dial("dvvpn-agent", "dvpass");
    EXPECT_EQ(FollowDial(own).back(), kRasConnected);
    EXPECT_EQ(ActiveVpns(), "dvvpn-agent;dvvpn;");
    for (HRasConn c : {own, taken}) ras->RasHangUp(c);
    ASSERT_TRUE(LoopUntil([&] { return ActiveVpns().empty(); }, kLimitMs)) << ActiveVpns();
    ras.reset();
}

TEST_F(NmRealTest, NetworkManagerStoppedWhileOnlineThenBackAgain) {
    const HRasConn conn = Dial("dvvpn");
    ASSERT_EQ(FollowDial(conn).back(), kRasConnected);
    ASSERT_TRUE(realm->Do("nm-stop"));
    // Gone for us with NetworkManager: no entries, no handle, no error of its own.
    EXPECT_TRUE(LoopUntil([&] { return Entries().empty(); }, kLimitMs));
    EXPECT_TRUE(LoopUntil([&] { return Status(conn).state == kRasDisconnected || lastStatusRc == kRasInvalidHandle; }));
    RasDialParams p;
    RasCopy(p.entryName, "dvvpn");
    HRasConn none = 0;
    EXPECT_EQ(ras->RasDial(p, nullptr, none), kNmNotRunning);

    ASSERT_TRUE(realm->Do("nm-start")) << realm->Logs();
    ASSERT_TRUE(LoopUntil([&] { return Entries().size() == 2; }, kLimitMs)) << "read again when it is back";
    // It dials again; the agent is registered with the new daemon.
    realm->Nmcli({"connection", "down", "dvvpn"});
    const HRasConn again = Dial("dvvpn-agent", "dvpass");
    EXPECT_EQ(FollowDial(again).back(), kRasConnected) << realm->Logs();
    HangUpAndWait(again);
}

TEST_F(NmRealTest, FailuresAtDialReachTheEntryWithTextsAUserCanActOn) {
    // A wrong password: the daemon gives reason 0 (unknown) or 4 (the VPN service
    // stopped), never "login failed".
    const HRasConn wrong = Dial("dvvpn-agent", "not-the-password");
    ASSERT_EQ(FollowDial(wrong).back(), kRasDisconnected);
    const std::uint32_t loginError = Status(wrong).error;
    EXPECT_EQ(loginError, kNmVpnFailedNoReason);
    EXPECT_EQ(ErrorText(loginError),
              "The VPN connection failed before it was up, and NetworkManager gave no reason for it. "
              "Check the user name and password.");
    EXPECT_EQ(notified, std::vector<std::uint32_t>{loginError});
    ras->RasHangUp(wrong);

    // The server down, the profile's VPN time-out short: the dial ends with the daemon's reason.
    realm->Nmcli({"connection", "modify", "dvvpn", "vpn.timeout", "3"});
    ASSERT_EQ(realm->Last().status, 0) << realm->Last().out;
    ASSERT_TRUE(realm->Do("srv-stop"));
    notified.clear();
    const HRasConn down = Dial("dvvpn");
    ASSERT_EQ(FollowDial(down).back(), kRasDisconnected);
    const std::uint32_t downError = Status(down).error;
    EXPECT_GE(downError, kNmErrorBase);
    EXPECT_FALSE(ErrorText(downError).empty());
    std::printf("server down at dial: %u %s\n", downError, ErrorText(downError).c_str());
    ras->RasHangUp(down);

    // Redialled once the server is back, it connects.
    ASSERT_TRUE(realm->Do("srv-start"));
    const HRasConn redial = Dial("dvvpn");
    EXPECT_EQ(FollowDial(redial).back(), kRasConnected) << realm->Logs();
    HangUpAndWait(redial);
}

TEST_F(NmRealTest, AVpnDialsAlsoWithoutADefaultRoute) {
    realm->Nmcli({"connection", "modify", "dvnm-eth", "ipv4.gateway", ""});
    realm->Nmcli({"connection", "up", "dvnm-eth"});
    ASSERT_EQ(realm->Last().status, 0) << realm->Last().out;
    // NetworkManager alone finds nothing to run the VPN over.
    realm->Nmcli({"connection", "up", "dvvpn"});
    ASSERT_NE(realm->Last().status, 0);
    EXPECT_NE(realm->Last().out.find("Could not find source connection"), std::string::npos) << realm->Last().out;
    // Once the backend has seen the ethernet connection up again, it names it.
    std::string eth = realm->Nmcli({"-g", "GENERAL.DBUS-PATH", "connection", "show", "--active", "dvnm-eth"});
    eth.erase(eth.find_last_not_of("\n") + 1);
    ras->SetExtraKinds({"802-3-ethernet"});
    ASSERT_TRUE(LoopUntil([&] {
        std::vector<RasConnection> conns(8);
        std::uint32_t bytes = conns.size() * sizeof(RasConnection), count = 0;
        ras->RasEnumConnections(conns.data(), bytes, count);
        return count == 1 && ras->ActivePathOf(conns[0].handle) == eth &&
               Status(conns[0].handle).state == kRasConnected;
    }, kLimitMs)) << eth;
    const HRasConn conn = Dial("dvvpn");
    EXPECT_EQ(FollowDial(conn).back(), kRasConnected) << ErrorText(Status(conn).error);
    HangUpAndWait(conn);
}

// Another local user sends NetworkManager's and the bus's signals, to all and
// to the backend alone: nothing changes, and the agent still answers the real
// daemon on the next dial.
TEST_F(NmRealTest, SignalsForgedByAnotherUserChangeNothing) {
    const HRasConn conn = Dial("dvvpn-agent", "dvpass");
    ASSERT_EQ(FollowDial(conn).back(), kRasConnected);
    const std::string active = ras->ActivePathOf(conn);
    const std::string me = ras->UniqueName();
    const std::string nm = "org.freedesktop.NetworkManager";
    auto forge = [&](const std::string& destination, std::vector<std::string> signal) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "busctl", "--address=" + realm->Bus()};
        if (!destination.empty()) argv.push_back("--destination=" + destination);
        argv.push_back("emit");
        argv.insert(argv.end(), signal.begin(), signal.end());
        const auto r = NmRealm::Run(argv);
        EXPECT_EQ(r.status, 0) << r.out;
    };
    for (const std::string& to : {me, std::string()}) {
        forge(to, {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss", nm,
                   ":1.1", ":1.999"});
        forge(to, {active, "org.freedesktop.NetworkManager.Connection.Active", "StateChanged", "uu", "4", "0"});
        forge(to, {"/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                   "sa{sv}as", "org.freedesktop.NetworkManager", "1", "ActiveConnections", "ao", "0", "0"});
        forge(to, {"/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings",
                   "ConnectionRemoved", "o", "/org/freedesktop/NetworkManager/Settings/2"});
    }
    // A real change after them: once it is seen, so has all that was forged before.
    realm->Nmcli({"connection", "modify", "dvvpn", "connection.id", "dvvpn-renamed"});
    ASSERT_TRUE(LoopUntil([&] { return Entries() == std::vector<std::string>{"dvvpn-agent", "dvvpn-renamed"}; }));
    EXPECT_EQ(Status(conn).state, kRasConnected);
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(Connections(), std::vector<std::string>{"dvvpn-agent"});

    HangUpAndWait(conn);
    const HRasConn again = Dial("dvvpn-agent", "dvpass");
    EXPECT_EQ(FollowDial(again).back(), kRasConnected) << "the agent still answers the real NetworkManager";
    HangUpAndWait(again);
}

}  // namespace
