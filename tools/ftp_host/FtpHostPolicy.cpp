// SPDX-License-Identifier: GPL-3.0-or-later
#include "FtpHostPolicy.h"

#include <climits>
#include <cstdlib>

using namespace dv;

namespace {
// realpath resolves links and relative parts; when it fails, for example because the directory
// does not exist, the path is used as given. The result goes through LinuxToDrivePath and gets
// exactly one trailing backslash, so the home reads the same whether or not the result already
// ended in one.
std::string HomeDrivePath(const std::string& dir) {
    char buf[PATH_MAX];
    std::string real = ::realpath(dir.c_str(), buf) ? std::string(buf) : dir;
    std::string drive = LinuxToDrivePath(real);
    if (drive.back() != '\\') drive += '\\';
    return drive;
}
}  // namespace

void InstallFtpHostPolicy(TFtpServer& server, const FtpHostSettings& settings) {
    // The home is worked out once and copied into the lambdas. The settings are captured by
    // reference, so every event reads their values at the moment it runs.
    const std::string home = HomeDrivePath(settings.homeDir);
    // Even before login (MDTM needs none) a client lives in the home.
    server.OnClientConnect = [home, &settings](TFtpServer*, TFtpCtrlSocket* client, TWSocketError) {
        client->HomeDirectory = home;
        client->ReadOnly = settings.readOnly;
        client->SetDirectory(home);
    };
    server.OnAuthenticate = [home, &settings](TFtpServer*, TFtpCtrlSocket* client, const TFtpString& user,
                                              const TFtpString& password, bool& authenticated) {
        client->HomeDirectory = home;
        // These checks only ever clear authenticated, never set it. With both settings empty, the
        // server's own decision stands; when both are set, both must match.
        if (!settings.user.empty() && settings.user != user) authenticated = false;
        if (!settings.password.empty() && settings.password != password) authenticated = false;
    };
    // One handler serves upload, delete, remove directory and both halves of a rename, since they
    // share a signature. Make directory needs its own lambda because its path parameter is const.
    auto refuseChanges = [&settings](TFtpServer*, TFtpCtrlSocket*, TFtpString&, bool& allowed) {
        allowed = !settings.readOnly;
    };
    server.OnValidatePut = refuseChanges;
    server.OnValidateDele = refuseChanges;
    server.OnValidateRmd = refuseChanges;
    server.OnValidateRnFr = refuseChanges;
    server.OnValidateRnTo = refuseChanges;
    server.OnMakeDirectory = [&settings](TFtpServer*, TFtpCtrlSocket*, const TFtpString&, bool& allowed) {
        allowed = !settings.readOnly;
    };
}
