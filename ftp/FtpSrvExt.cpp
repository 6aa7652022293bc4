// SPDX-License-Identifier: GPL-3.0-or-later
// The commands beside the server's table: what present-day clients ask
// before they rely on it (FEAT, OPTS), extended passive and active modes
// (EPSV, EPRT), machine listings (MLSD, MLST), and HELP, STAT and ALLO.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "ftp/FtpEprt.h"
#include "ftp/FtpFacts.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpListingStream.h"
#include "ftp/FtpSrv.h"

namespace dv {

namespace {

using ExtProc = void (TFtpServer::*)(TFtpCtrlSocket*, TFtpString&, std::vector<TFtpString>&);
struct ExtCommand {
    const char* keyword;
    ExtProc proc;
    bool login;
    bool tls = false;   // offered only while TLS is on
};
const ExtCommand kExtensions[] = {
    {"FEAT", &TFtpServer::CommandFEAT, false}, {"OPTS", &TFtpServer::CommandOPTS, false},
    {"HELP", &TFtpServer::CommandHELP, false}, {"STAT", &TFtpServer::CommandSTAT, true},
    {"ALLO", &TFtpServer::CommandALLO, true},  {"EPSV", &TFtpServer::CommandEPSV, true},
    {"EPRT", &TFtpServer::CommandEPRT, true},  {"MLSD", &TFtpServer::CommandMLSD, true},
    {"MLST", &TFtpServer::CommandMLST, true},
    {"AUTH", &TFtpServer::CommandAUTH, false, true}, {"PBSZ", &TFtpServer::CommandPBSZ, false, true},
    {"PROT", &TFtpServer::CommandPROT, false, true}, {"CCC", &TFtpServer::CommandCCC, false, true},
};

// The keywords of the table, for HELP.
const char* const kTableKeywords[] = {"ABOR", "APPE", "CDUP", "CWD",  "DELE", "LIST", "MDTM", "MKD",
                                      "MODE", "NLST", "NOOP", "PASS", "PASV", "PORT", "PWD",  "QUIT",
                                      "REST", "RETR", "RMD",  "RNFR", "RNTO", "SIZE", "STOR", "STOU",
                                      "STRU", "SYST", "TYPE", "USER", "XMKD", "XPWD", "XRMD"};

std::string UpperTrimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    std::string t = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return t;
}

bool IsDir(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool TFtpServer::RunExtension(TFtpCtrlSocket* Client, const TFtpString& Keyword, TFtpString& Params) {
    for (const ExtCommand& c : kExtensions) {
        if (Keyword != c.keyword || (c.tls && (TlsMode == tlsOff || !TlsContext))) continue;
        std::vector<TFtpString> reply;
        TFtpString gate;
        if (c.login && !LoggedIn(Client, gate))
            reply.push_back(gate);
        else
            (this->*c.proc)(Client, Params, reply);
        // Each line goes out as a reply of its own: names in it cannot
        // start another line.
        for (const TFtpString& line : reply) SendReply(Client, line);
        // AUTH's reply goes out in the clear; what follows is TLS.
        if (Client->TlsStartPending) {
            Client->TlsStartPending = false;
            try {
                Client->StartTls(TlsContext);
            } catch (const std::exception&) {
                Client->CloseLater();
            }
        }
        return true;
    }
    return false;
}

void TFtpServer::CommandFEAT(TFtpCtrlSocket* Client, TFtpString&, std::vector<TFtpString>& Reply) {
    TFtpString mlst = " ";
    mlst += FactsFeature(Client->MlstFacts);
    Reply = {"211-Features:", " EPRT", " EPSV", " MDTM", mlst, " REST STREAM", " SIZE", " UTF8"};
    if (TlsMode != tlsOff && TlsContext) Reply.insert(Reply.end(), {" AUTH TLS", " PBSZ", " PROT"});
    Reply.push_back("211 End");
}

void TFtpServer::CommandOPTS(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::string p = UpperTrimmed(Params);
    if (p == "UTF8 ON" || p == "UTF8") {
        // Names are passed through as the bytes they are: UTF-8 on Linux.
        Reply = {"200 Always in UTF8 mode."};
    } else if (p.rfind("MLST", 0) == 0 && (p.size() == 4 || p[4] == ' ')) {
        Client->MlstFacts = ParseFactSelection(p.size() > 5 ? p.substr(5) : std::string());
        Reply = {"200 MLST OPTS " + FactNames(Client->MlstFacts)};
    } else {
        Reply = {"501 Option not understood."};
    }
}

void TFtpServer::CommandHELP(TFtpCtrlSocket*, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::vector<std::string> names(std::begin(kTableKeywords), std::end(kTableKeywords));
    for (const ExtCommand& c : kExtensions)
        if (!c.tls || (TlsMode != tlsOff && TlsContext)) names.emplace_back(c.keyword);
    std::sort(names.begin(), names.end());
    std::string asked = UpperTrimmed(Params);
    if (!asked.empty()) {
        bool known = std::find(names.begin(), names.end(), asked) != names.end();
        Reply = {known ? "214 Command " + asked + " is recognized." : "502 Unknown command " + asked + "."};
        return;
    }
    Reply = {"214-The following commands are recognized:"};
    std::string row;
    for (std::size_t i = 0; i < names.size(); ++i) {
        row += " " + names[i];
        if (i % 8 == 7 || i + 1 == names.size()) {
            Reply.push_back(row);
            row.clear();
        }
    }
    Reply.push_back("214 Help OK.");
}

void TFtpServer::CommandSTAT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    if (!UpperTrimmed(Params).empty()) {
        Reply = {"504 STAT with a parameter is not supported; use LIST."};
        return;
    }
    Reply = {"211-FTP server status:",
             " Connected from " + Client->CachedPeerAddress,
             " Logged in as " + Client->UserName,
             std::string(" TYPE: ") + (Client->BinaryType ? "BINARY" : "ASCII"),
             Client->DataConnected ? " Data connection open; transfer in progress"
                                   : (Client->PassiveArmed ? " Passive port open" : " No data connection"),
             "211 End of status"};
}

void TFtpServer::CommandALLO(TFtpCtrlSocket*, TFtpString&, std::vector<TFtpString>& Reply) {
    Reply = {"202 No storage allocation necessary."};
}

void TFtpServer::CommandEPSV(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::string p = UpperTrimmed(Params);
    if (p == "ALL") {
        Client->EpsvAll = true;
        Reply = {"200 EPSV ALL ok."};
        return;
    }
    // The data connection is of the control connection's family.
    const char* own = WSocketIsIPv6(Client->CachedPeerAddress) ? "2" : "1";
    if (!p.empty() && p != own) {
        Reply = {p == "1" || p == "2" ? std::string("522 Network protocol not supported, use (") + own + ")"
                                      : "501 Syntax error in parameter."};
        return;
    }
    try {
        std::string local;
        unsigned port = ListenPassive(Client, local);
        Reply = {"229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)"};
    } catch (const std::exception& e) {
        Reply = {std::string("500 EPSV exception: '") + e.what() + "'."};
        try {
            Client->Data()->Close();
        } catch (...) {
        }
    }
}

void TFtpServer::CommandEPRT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    if (Client->EpsvAll) {
        Reply = {"501 EPRT not allowed after EPSV ALL."};
        return;
    }
    std::optional<EprtTarget> target = ParseEprt(Params);
    if (!target) {
        Reply = {"501 Invalid EPRT command."};
        return;
    }
    // An IPv4-mapped address is the IPv4 address it carries.
    if (target->proto == 2 && target->address.rfind("::ffff:", 0) == 0 && WSocketIsDottedIP(target->address.substr(7))) {
        target->proto = 1;
        target->address = target->address.substr(7);
    }
    const int own = WSocketIsIPv6(Client->CachedPeerAddress) ? 2 : 1;
    if (target->proto != own) {
        Reply = {"522 Network protocol not supported, use (" + std::to_string(own) + ")"};
        return;
    }
    // As for PORT: back to the client itself, never to a privileged port.
    if (target->address != Client->CachedPeerAddress || target->port < 1024) {
        Reply = {"501 EPRT target refused."};
        return;
    }
    SetActiveTarget(Client, target->address, target->port);
    Reply = {"200 EPRT command successful."};
}

void TFtpServer::CommandMLSD(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    Client->DiscardTransferStream();
    try {
        ClientPath dir = Params.empty() ? ConfineDrivePath(Client, Client->Directory()) : ResolveConfined(Client, Params);
        if (!dir.inside) {
            Reply = {"550 Permission denied."};
            return;
        }
        if (!dir.exists || !IsDir(dir.localPath)) {
            Reply = {"501 '" + Params + "': not a directory."};
            return;
        }
        TFtpListingStream::Options options;
        ConfineListing(Client, options);
        unsigned facts = Client->MlstFacts;
        bool mayChange = !Client->ReadOnly;
        options.format = [facts, mayChange](const std::string& path, const std::string& name, bool follow) {
            std::string f = EntryFacts(path, facts, false, mayChange, follow);
            return f.empty() && facts != 0 ? std::string() : f + " " + name + "\r\n";
        };
        Client->TransferStream = TFtpListingStream::OfDirectory(dir.localPath, "*", std::move(options));
        Client->OwnsTransferStream = true;
        Client->FilePath.clear();
        Client->FileLocalPath.clear();
        Client->TransferKind = ftpcLIST;
        Reply = {"150 Opening data connection for MLSD."};
        PrepareDownload(Client);
    } catch (const std::exception& e) {
        Reply = {std::string("451 Failed: ") + e.what() + "."};
    }
}

void TFtpServer::CommandMLST(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    try {
        ClientPath p = Params.empty() ? ConfineDrivePath(Client, Client->Directory()) : ResolveConfined(Client, Params);
        if (!p.inside) {
            Reply = {"550 Permission denied."};
            return;
        }
        std::string shown = DisplayPath(p.drive);
        // A hidden entry is not shown, as in LIST.
        if (IsHiddenName(p.localPath.substr(p.localPath.rfind('/') + 1))) p.exists = false;
        std::string facts =
            p.exists ? EntryFacts(p.localPath, Client->MlstFacts, false, !Client->ReadOnly) : std::string();
        if (facts.empty() && (!p.exists || Client->MlstFacts != 0)) {
            Reply = {"550 '" + shown + "': no such file or directory."};
            return;
        }
        Reply = {"250-Listing " + shown, " " + facts + " " + shown, "250 End"};
    } catch (const std::exception& e) {
        Reply = {std::string("501 ") + e.what()};
    }
}

// ---------------------------------------------------------------------------
// TLS

TFtpString TFtpServer::TlsRefusal(TFtpCtrlSocket* Client, const TFtpString& Keyword) {
    if (TlsMode != tlsRequired || !TlsContext) return {};
    if (!Client->TlsActive() && (Keyword == "USER" || Keyword == "PASS"))
        return "530 TLS required: send AUTH TLS before USER.";
    static const char* const kTransfers[] = {"RETR", "STOR", "APPE", "STOU", "LIST", "NLST", "MLSD"};
    if (Client->FtpState == ftpcReady && !Client->ProtPrivate &&
        std::find(std::begin(kTransfers), std::end(kTransfers), Keyword) != std::end(kTransfers))
        return "521 Data connections must be encrypted: send PROT P.";
    return {};
}

void TFtpServer::SecureData(TFtpCtrlSocket* Client) {
    TTlsWSocket* d = Client->Data();
    if (Client->ProtPrivate && TlsContext && !d->TlsActive()) d->StartTls(TlsContext, false);
}

void TFtpServer::CommandAUTH(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::string p = UpperTrimmed(Params);
    if (p != "TLS" && p != "TLS-C" && p != "SSL") {
        Reply = {"504 AUTH " + Params + " not supported; use AUTH TLS."};
    } else if (Client->TlsActive()) {
        Reply = {"503 TLS is already in use."};
    } else {
        Client->TlsStartPending = true;
        Reply = {"234 AUTH TLS successful."};
    }
}

void TFtpServer::CommandPBSZ(TFtpCtrlSocket* Client, TFtpString&, std::vector<TFtpString>& Reply) {
    if (!Client->TlsActive()) {
        Reply = {"503 PBSZ needs AUTH TLS first."};
        return;
    }
    Client->PbszGiven = true;
    Reply = {"200 PBSZ=0"};
}

void TFtpServer::CommandPROT(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::string p = UpperTrimmed(Params);
    if (!Client->TlsActive()) {
        Reply = {"503 PROT needs AUTH TLS first."};
    } else if (!Client->PbszGiven) {
        Reply = {"503 PROT needs PBSZ first."};
    } else if (p == "P") {
        Client->ProtPrivate = true;
        Reply = {"200 PROT now Private."};
    } else if (p == "C") {
        if (TlsMode == tlsRequired) {
            Reply = {"534 PROT C refused: data connections must be encrypted."};
        } else {
            Client->ProtPrivate = false;
            Reply = {"200 PROT now Clear."};
        }
    } else if (p == "S" || p == "E") {
        Reply = {"536 PROT " + p + " not supported."};
    } else {
        Reply = {"504 PROT " + Params + " not understood."};
    }
}

void TFtpServer::CommandCCC(TFtpCtrlSocket*, TFtpString&, std::vector<TFtpString>& Reply) {
    // Commands in the clear after a login would show everything that follows.
    Reply = {"533 CCC refused: the control connection stays encrypted."};
}

}  // namespace dv
