// SPDX-License-Identifier: GPL-3.0-or-later
// The commands beside the server's table: what present-day clients ask
// before they rely on it (FEAT, OPTS), machine listings (MLSD, MLST), HELP,
// STAT and ALLO, and TLS on the control connection (AUTH, PBSZ, PROT, CCC).
// The extended passive and active modes (EPSV, EPRT) are in
// FtpSrvDataChannel.cpp beside PASV and PORT.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "ftp/FtpFacts.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpListingStream.h"
#include "ftp/FtpSrv.h"
#include "ftp/FtpSrvInternal.h"

namespace dv {

using namespace dv::ftpsrv_detail;

namespace {

using ExtProc = void (TFtpServer::*)(TFtpCtrlSocket*, TFtpString&, std::vector<TFtpString>&);
// One row per extension command: the keyword it answers, the handler that fills the reply lines,
// whether LoggedIn must pass first (otherwise the gate's own reply is sent and the handler is
// skipped), and whether it exists only while TLS is configured.
struct ExtCommand {
    const char* keyword;
    ExtProc proc;
    bool login;
    bool tls = false;   // offered only while TLS is on
};
// Looked up by exact keyword in order, first match wins; HELP sorts the names, so the order here
// affects nothing it shows.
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

}  // namespace

// Returns false for a keyword not in the table, or one whose TLS entry is switched off, so the
// caller can treat it as unknown; true means a reply has already been sent.
bool TFtpServer::RunExtension(TFtpCtrlSocket* Client, const TFtpString& Keyword, TFtpString& Params) {
    for (const ExtCommand& c : kExtensions) {
        if (Keyword != c.keyword || (c.tls && (TlsMode == tlsOff || !TlsContext))) continue;
        std::vector<TFtpString> reply;
        TFtpString gate;
        // On refusal LoggedIn writes its reply into gate, which then stands as the only reply
        // line.
        if (c.login && !LoggedIn(Client, gate))
            reply.push_back(gate);
        else
            (this->*c.proc)(Client, Params, reply);
        // Each line goes out as a reply of its own: names in it cannot
        // start another line.
        for (const TFtpString& line : reply) SendReply(Client, line);
        // AUTH's reply goes out in the clear; what follows is TLS.
        if (Client->TlsStartPending) {
            // The flag is cleared before StartTls so a throw cannot start TLS twice; a failed
            // start closes the connection rather than carrying on in the clear after 234 said TLS
            // would follow.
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

// The MLST line is built from the client's own fact selection, so an OPTS MLST changes what FEAT
// reports next. TLS features appear under the same condition that hides the TLS rows of the table.
void TFtpServer::CommandFEAT(TFtpCtrlSocket* Client, TFtpString&, std::vector<TFtpString>& Reply) {
    TFtpString mlst = " ";
    mlst += FactsFeature(Client->MlstFacts);
    Reply = {"211-Features:", " EPRT", " EPSV", " MDTM", mlst, " REST STREAM", " SIZE", " UTF8"};
    if (TlsMode != tlsOff && TlsContext) Reply.insert(Reply.end(), {" AUTH TLS", " PBSZ", " PROT"});
    Reply.push_back("211 End");
}

void TFtpServer::CommandOPTS(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    std::string p = UpperTrimmed(Params);
    // Parameters are trimmed and upper-cased first, so "utf8 on" matches too.
    if (p == "UTF8 ON" || p == "UTF8") {
        // Names are passed through as the bytes they are: UTF-8 on Linux.
        Reply = {"200 Always in UTF8 mode."};
    } else if (p.rfind("MLST", 0) == 0 && (p.size() == 4 || p[4] == ' ')) {
        // substr(5) drops "MLST ": "MLST SIZE;MODIFY;" selects from "SIZE;MODIFY;", and a bare
        // "MLST" gives an empty selection. The reply echoes the names of the facts actually
        // selected.
        Client->MlstFacts = ParseFactSelection(p.size() > 5 ? p.substr(5) : std::string());
        Reply = {"200 MLST OPTS " + FactNames(Client->MlstFacts)};
    } else {
        Reply = {"501 Option not understood."};
    }
}

// With a parameter, only an exact match against the sorted, upper-cased names counts as
// recognized.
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
    // Rows of eight: a row closes after every eighth name and after the last. With TLS on there
    // are 31 + 13 = 44 names, giving five full rows and one of four; with it off, 40 names give
    // exactly five rows.
    for (std::size_t i = 0; i < names.size(); ++i) {
        row += " " + names[i];
        if (i % 8 == 7 || i + 1 == names.size()) {
            Reply.push_back(row);
            row.clear();
        }
    }
    Reply.push_back("214 Help OK.");
}

// Only the bare form is answered; the status reports the cached peer address, the user, the
// transfer type and the data connection's state.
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

// An earlier stream is discarded first, so it cannot be sent in place of this listing. An empty
// parameter lists the current directory.
void TFtpServer::CommandMLSD(TFtpCtrlSocket* Client, TFtpString& Params, std::vector<TFtpString>& Reply) {
    Client->DiscardTransferStream();
    try {
        ClientPath dir = Params.empty() ? ConfineDrivePath(Client, Client->Directory()) : ResolveConfined(Client, Params);
        if (!dir.inside) {
            Reply = {"550 Permission denied."};
            return;
        }
        if (!dir.exists || !IsDirectory(dir.localPath)) {
            Reply = {"501 '" + Params + "': not a directory."};
            return;
        }
        TFtpListingStream::Options options;
        ConfineListing(Client, options);
        unsigned facts = Client->MlstFacts;
        bool mayChange = !Client->ReadOnly;
        // facts and mayChange are captured by value because the stream formats entries later,
        // while the data connection drains, after this command has returned.
        options.format = [facts, mayChange](const std::string& path, const std::string& name, bool follow) {
            std::string f = EntryFacts(path, facts, false, mayChange, follow);
            // When facts were asked for but none could be read, the result is an empty string
            // rather than a line carrying only a name; with no facts selected, the line is a space
            // and the name.
            return f.empty() && facts != 0 ? std::string() : f + " " + name + "\r\n";
        };
        Client->TransferStream = TFtpListingStream::OfDirectory(dir.localPath, "*", std::move(options));
        Client->OwnsTransferStream = true;
        Client->FilePath.clear();
        Client->FileLocalPath.clear();
        // MLSD goes through the same download path as LIST, marked as a listing with no file path.
        Client->TransferKind = ftpcLIST;
        Reply = {"150 Opening data connection for MLSD."};
        // The 150 reply sits in Reply and is sent by RunExtension only after this returns, so the
        // data connection is opened before the client sees it.
        PrepareDownload(Client);
    } catch (const std::exception& e) {
        Reply = {std::string("451 Failed: ") + e.what() + "."};
    }
}

// The answer goes on the control connection as a 250 multi-line reply; no data connection is used.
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
        // An entry that exists still gives 550 when facts were selected but none came back; with
        // no facts selected it is listed with an empty fact field.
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
    // An empty result lets the command through; refusals apply only when TLS is required and a
    // context exists.
    if (TlsMode != tlsRequired || !TlsContext) return {};
    if (!Client->TlsActive() && (Keyword == "USER" || Keyword == "PASS"))
        return "530 TLS required: send AUTH TLS before USER.";
    static const char* const kTransfers[] = {"RETR", "STOR", "APPE", "STOU", "LIST", "NLST", "MLSD"};
    // Once logged in, any command that opens a data connection is refused until PROT P is in
    // force.
    if (Client->FtpState == ftpcReady && !Client->ProtPrivate &&
        std::find(std::begin(kTransfers), std::end(kTransfers), Keyword) != std::end(kTransfers))
        return "521 Data connections must be encrypted: send PROT P.";
    return {};
}

// TLS, TLS-C and SSL are all accepted; the pending flag makes RunExtension start TLS only after
// this 234 has gone out in the clear.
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

// Any parameter is answered with 0; the flag only records that PBSZ came, which PROT requires.
void TFtpServer::CommandPBSZ(TFtpCtrlSocket* Client, TFtpString&, std::vector<TFtpString>& Reply) {
    if (!Client->TlsActive()) {
        Reply = {"503 PBSZ needs AUTH TLS first."};
        return;
    }
    Client->PbszGiven = true;
    Reply = {"200 PBSZ=0"};
}

// Checks run in order: TLS active, then PBSZ given, then the level, so an unknown level before
// PBSZ still gets 503.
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

// Refused in every case, so the control connection stays encrypted once TLS has started.
void TFtpServer::CommandCCC(TFtpCtrlSocket*, TFtpString&, std::vector<TFtpString>& Reply) {
    // Commands in the clear after a login would show everything that follows.
    Reply = {"533 CCC refused: the control connection stays encrypted."};
}

}  // namespace dv
