// SPDX-License-Identifier: GPL-3.0-or-later
// The secret agent: NetworkManager asks it for the password of a profile that
// Dialvane activates and gets the entry's password; nobody else gets it, and
// the password is in no file and on no command line.

#include <gtest/gtest.h>

#include <dirent.h>

#include "NmFixture.h"

using namespace dv;
using namespace dv::testing;

namespace {

// Returns the whole file, read in 4096-byte chunks, or an empty string when it cannot be opened,
// so a process that ends or cannot be read simply matches nothing.
std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Walks /proc and checks every entry whose name starts with a digit 1 to 9, that is each process
// id, for the secret in its cmdline; once found stays true, the remaining files are not read. If
// /proc cannot be opened the loop never runs and the answer is false.
bool OnAnyCommandLine(const std::string& secret) {
    DIR* proc = opendir("/proc");
    bool found = false;
    while (const dirent* e = proc ? readdir(proc) : nullptr)
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            found = found || ReadAll(std::string("/proc/") + e->d_name + "/cmdline").find(secret) != std::string::npos;
    if (proc) closedir(proc);
    return found;
}

class NmAgentTest : public NmFixture {
protected:
    // The user name is fixed to "carol"; waiting for an active path means NetworkManager has an
    // activation for the handle, so the backend already holds the password before anything asks
    // for it.
    HRasConn Dial(const std::string& entry, const std::string& password) {
        RasDialParams p;
        RasCopy(p.entryName, entry);
        RasCopy(p.userName, "carol");
        RasCopy(p.password, password);
        HRasConn conn = 0;
        EXPECT_EQ(ras->RasDial(p, nullptr, conn), kRasSuccess);
        EXPECT_TRUE(LoopUntil([&] { return !ras->ActivePathOf(conn).empty(); }));
        return conn;
    }
    std::string Ask(const std::string& entry, const std::string& setting, int flags = 1) {
        return nmRaw("secrets " + ras->UniqueName() + " " + entry + " " + setting + " " + std::to_string(flags));
    }
};

TEST_F(NmAgentTest, NetworkManagerGetsTheEntrysPasswordForTheConnectionsDialled) {
    nm("add gsm Mobile");
    nm("add pppoe Line");
    nm("add vpn Office");
    nm("add gsm Other");
    Connect();
    ASSERT_TRUE(LoopUntil([&] { return nm("registered") == "1"; })) << "the agent registers itself";

    struct Case {
        const char* entry;
        const char* setting;
        const char* password;
    };
    // "Other" was added above but is never dialled, so it serves below as the profile Dialvane did
    // not activate.
    const Case cases[] = {{"Mobile", "gsm", "gsm-Pw.1"}, {"Line", "pppoe", "pppoe-Pw.2"}, {"Office", "vpn", "vpn-Pw.3"}};
    std::vector<HRasConn> conns;
    for (const Case& c : cases) conns.push_back(Dial(c.entry, c.password));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Each password goes out exactly once here, which is why the second ask for Office below
        // must fail.
        EXPECT_EQ(Ask(c.entry, c.setting), std::string("ok ") + c.password);
        EXPECT_EQ(nm(std::string("settings ") + c.entry).find(c.password), std::string::npos)
            << "the profile does not keep it";
        EXPECT_FALSE(OnAnyCommandLine(c.password));
    }

    const std::string noSecrets = "error org.freedesktop.NetworkManager.SecretAgent.NoSecrets";
    EXPECT_EQ(Ask("Office", "vpn").rfind(noSecrets, 0), 0u) << "handed over once, then wiped";
    EXPECT_EQ(Ask("Mobile", "gsm", 2).rfind(noSecrets, 0), 0u) << "a refused password is not offered again";
    EXPECT_EQ(Ask("Other", "gsm").rfind(noSecrets, 0), 0u) << "a profile Dialvane did not dial";
    EXPECT_EQ(Ask("Mobile", "802-11-wireless-security").rfind(noSecrets, 0), 0u);
    // Unlike Ask, this request reaches the agent from another sender than NetworkManager and must
    // be denied.
    EXPECT_EQ(nmRaw("rawsecrets " + ras->UniqueName() + " Mobile gsm")
                  .rfind("error org.freedesktop.NetworkManager.SecretAgent.PermissionDenied", 0),
              0u)
        << "only NetworkManager may ask";

    // Hung up: the password is forgotten.
    ras->RasHangUp(conns[0]);
    RasConnStatus st;
    // The handle turning invalid shows the hang-up has been processed before the password is asked
    // for again.
    ASSERT_TRUE(LoopUntil([&] { return ras->RasGetConnectStatus(conns[0], st) == kRasInvalidHandle; }));
    EXPECT_EQ(Ask("Mobile", "gsm").rfind(noSecrets, 0), 0u);
}

}  // namespace
