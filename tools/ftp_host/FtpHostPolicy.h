// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The small access policy of ftp_host: one home directory for everyone, an
// optional single user, and an optional read-only mode. It only binds the
// server's events; the program's own host policy replaces it later.

#include <string>

#include "ftp/FtpSrv.h"

struct FtpHostSettings {
    std::string homeDir;    // Linux path
    std::string user;       // empty: any user name
    std::string password;   // empty: any password
    bool readOnly = false;
};

// Binds the policy to the server's events. The settings must outlive it.
void InstallFtpHostPolicy(dv::TFtpServer& server, const FtpHostSettings& settings);
