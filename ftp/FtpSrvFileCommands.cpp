// SPDX-License-Identifier: GPL-3.0-or-later
// The commands on the client's directories and files (CWD, CDUP, PWD, MKD,
// RMD, DELE, SIZE, REST, RNFR, RNTO, MDTM) and the confinement every path of
// a command passes: resolved against the client's directory and held inside
// its HomeDirectory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ftp/FtpListing.h"
#include "ftp/FtpSrv.h"
#include "ftp/FtpSrvInternal.h"
#include "ftp/FtpSrvT.h"
#include "platform/Convert.h"
#include "platform/Trim.h"

namespace dv {

using namespace dv::ftpsrv_detail;

namespace {

// REST's offset: a whole decimal number (64 bits, files may be large); the
// usual conversion message otherwise.
long long ParseOffset(const std::string& text) {
    // A value that fits an int is returned at once; anything larger goes through the digit check
    // below.
    int small = 0;
    if (TryStrToInt(text, small)) return small;
    std::size_t i = 0;
    bool negative = false;
    // A lone sign such as "-" leaves nothing after it, so it fails the next test and goes on to
    // StrToInt.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i < text.size() && i + 19 > text.size() &&
        std::all_of(text.begin() + static_cast<long>(i), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // At most 18 digits are let through, so stoll cannot overflow. For example, "5000000000"
        // fails as an int, passes here and returns 5000000000; a 19-digit text goes on to StrToInt
        // instead.
        long long v = std::stoll(text.substr(i));
        return negative ? -v : v;
    }
    return StrToInt(text);   // throws EConvertError "'TEXT' is not a valid integer value"
}

// A directory as PWD and CWD show it: the Linux way, without the trailing
// slash (clients build paths below it by appending "/" + name).
std::string DirectoryShown(const std::string& drivePath) {
    std::string shown = DisplayPath(drivePath);
    // Root keeps its only slash. For example, "/home/u/" is shown as "/home/u", and "/" stays "/".
    if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    return shown;
}

// The directories above the home may be entered, only to walk down to it:
// some clients change to an absolute path one component at a time from "/".
// Nothing there can be listed, read or written.
bool IsAncestorOf(const std::string& dir, const std::string& home) {
    // The home itself counts as inside, not as an ancestor, so it is excluded here.
    if (dir.empty() || home.empty() || dir == home) return false;
    if (dir == "/") return true;
    // The character after the prefix must be '/'. So "/home/us" is not an ancestor of
    // "/home/user", but "/home" is.
    return home.size() > dir.size() && home.compare(0, dir.size(), dir) == 0 && home[dir.size()] == '/';
}

// lstat does not follow links, so a link to a directory is not a directory here. RMD refuses such
// a link, and DELE unlinks it.
bool IsDirectoryEntry(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::lstat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

TFtpServer::ClientPath TFtpServer::ToClientPath(const ConfinedPath& Confined, const std::string& DrivePath) {
    // A path inside the home takes its drive form from the confined Linux path. A path outside
    // keeps the drive path the caller passed, which the refusal replies then show.
    ClientPath p;
    p.inside = Confined.verdict == Confinement::Inside;
    p.exists = Confined.exists;
    p.localPath = Confined.linuxPath;
    p.drive = p.inside ? LinuxToDrivePath(Confined.linuxPath) : DrivePath;
    return p;
}

TFtpServer::ClientPath TFtpServer::ConfineDrivePath(TFtpCtrlSocket* Client, const std::string& DrivePath,
                                                    PathUse Use) {
    return ToClientPath(ConfinePath(Client->HomeDirectory, DrivePath, Use), DrivePath);
}

TFtpServer::ClientPath TFtpServer::ResolveConfined(TFtpCtrlSocket* Client, const std::string& Name, PathUse Use) {
    // A name holding "\\", ":" or pattern characters that exists as written is confined by its
    // Linux path as is. Every other name is read by the drive-path rules against the current
    // directory.
    if (std::string literal = LiteralEntry(Client->Directory(), Name); !literal.empty())
        return ToClientPath(ConfineLinuxPath(Client->HomeDirectory, literal, Use), LinuxToDrivePath(literal));
    return ConfineDrivePath(Client, ResolveClientPath(Client->Directory(), Name), Use);
}

// ---------------------------------------------------------------------------
// Directory commands

void TFtpServer::ChangeDirectory(TFtpCtrlSocket* Client, const std::string& Param, TFtpString& Answer) {
    // The current directory is kept so that a change the host's event vetoes can be put back.
    std::string old = Client->Directory();
    std::string candidate;
    // A directory whose name holds ":" is entered by that name; the rules'
    // drive forms apply to names that name nothing as written. (A "\\" in a
    // directory's name has no drive form to hold it.)
    std::string literal = LiteralEntry(old, TrimBlanks(Param));
    // stat follows links here, so a literal link to a directory may be entered.
    if (!literal.empty() && literal.find('\\') == std::string::npos && IsDirectory(literal)) {
        candidate = LinuxToDrivePath(literal);
    } else {
        try {
            // ChangeDirectoryValue may throw; its message is appended to the 501 reply.
            candidate = ChangeDirectoryValue(old, TrimBlanks(ToBackslashes(Param)));
        } catch (const std::exception& e) {
            Answer = std::string("501 CWD failed. ") + e.what();
            return;
        }
    }
    ClientPath p = ConfineDrivePath(Client, candidate);
    // Outside the home, only an ancestor of the home's local path may be entered. For example,
    // with home /srv/ftp/u, "CWD /" gives an outside path for which IsAncestorOf("/",
    // "/srv/ftp/u") holds, so the change goes on to the existence test.
    if (!p.inside && !IsAncestorOf(p.localPath, ConfineDrivePath(Client, Client->HomeDirectory).localPath)) {
        Answer = "501 CWD failed. No permission";
        return;
    }
    // stat follows links, so a link to a directory counts as one.
    if (!p.exists || !IsDirectory(p.localPath)) {
        Answer = "501 CWD failed. Directory not found";
        return;
    }
    // An ancestor outside the home has no inside drive form, so it is derived from its local path.
    // The trailing backslash keeps every stored directory ending in "\\".
    std::string canonical = p.inside ? p.drive : LinuxToDrivePath(p.localPath);
    if (canonical.empty() || canonical.back() != '\\') canonical += '\\';
    // The directory is set before the event so the handler sees the new one through
    // Client->Directory(). A veto restores the old one.
    Client->SetResolvedDirectory(canonical);
    bool allowed = true;
    if (OnChangeDirectory) OnChangeDirectory(this, Client, Client->Directory(), allowed);
    if (allowed) {
        Answer = "250 CWD command successful. \"" + DirectoryShown(Client->Directory()) + "\" is current directory.";
    } else {
        Client->SetResolvedDirectory(old);
        Answer = "501 CWD failed. No permission";
    }
}

void TFtpServer::CommandCWD(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcCWD;
    ChangeDirectory(Client, Params, Answer);
}

void TFtpServer::CommandCDUP(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcCDUP;
    ChangeDirectory(Client, "..", Answer);
}

void TFtpServer::CommandPWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    // PWD and XPWD share this body; only the recorded kind differs.
    Client->LastCommandKind = Keyword == "XPWD" ? ftpcXPWD : ftpcPWD;
    Answer = "257 \"" + DirectoryShown(Client->Directory()) + "\" is current directory.";
}

void TFtpServer::CommandXPWD(TFtpCtrlSocket* Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer) {
    CommandPWD(Client, Keyword, Params, Answer);
}

void TFtpServer::CommandMKD(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcMKD;
    try {
        // ResolveClientPath may throw; the catch below turns its message into a 550 reply.
        std::string dir = ResolveClientPath(Client->Directory(), Params);
        ClientPath p = ConfineDrivePath(Client, dir);
        // Here p.drive is the requested path, so the refusal shows what the client asked for.
        if (!p.inside) {
            Answer = "550 '" + DisplayPath(dir) + "': can't create directory.";
            return;
        }
        // The handler receives the canonical drive form, but mkdir below works on p.localPath.
        dir = p.drive;
        bool allowed = true;
        if (OnMakeDirectory) OnMakeDirectory(this, Client, dir, allowed);
        std::string shown = DisplayPath(dir);
        if (!allowed) {
            Answer = "550 '" + shown + "': can't create directory.";
        } else if (Params.empty()) {
            Answer = "501 Syntax error in parameter.";
        } else if (IsFile(p.localPath)) {
            Answer = "550 '" + shown + "': file or directory already exists.";
        } else if (::mkdir(p.localPath.c_str(), 0755) != 0) {
            Answer = "550 '" + shown + "': can't create directory.";
        } else {
            Answer = "257 '" + shown + "': directory created.";
        }
    } catch (const std::exception& e) {
        Answer = std::string("550 '") + e.what() + "': can't create directory.";
    }
}

void TFtpServer::CommandRMD(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRMD;
    // The entry named: a link to a directory is not a directory to remove.
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    // The home directory itself is not the client's to remove.
    ClientPath home = ConfineDrivePath(Client, Client->HomeDirectory);
    // Refusing the home compares local paths, so any drive spelling of the home is caught.
    if (!p.inside || p.localPath == home.localPath) {
        Answer = "500 Cannot remove directory.";
        return;
    }
    std::string dir = p.drive;
    bool allowed = true;
    if (OnValidateRmd) OnValidateRmd(this, Client, dir, allowed);
    // If the handler left the path unchanged, the confined local path is used. If it changed it,
    // LinuxOf gives the new local path, or an empty one that fails EntryExists and answers "no
    // such directory".
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, dir);
    std::string shown = DisplayPath(dir);
    if (!allowed)
        Answer = "500 Cannot remove directory.";
    else if (Params.empty())
        Answer = "501 Syntax error in parameter.";
    else if (EntryExists(localPath))
        Answer = !IsDirectoryEntry(localPath) || ::rmdir(localPath.c_str()) != 0
                     ? "550 '" + shown + "': can't remove directory."
                     : "250 '" + shown + "': directory removed.";
    else
        Answer = "550 '" + shown + "': no such directory.";
}

// ---------------------------------------------------------------------------
// File commands

void TFtpServer::CommandDELE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcDELE;
    // DELE removes the link the client named, not its target.
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    // An outside path gets the same reply as a vetoed one, so the client learns nothing about
    // entries beyond the home.
    if (!p.inside) {
        Answer = "550 Cannot delete.";
        return;
    }
    std::string path = p.drive;
    bool allowed = true;
    if (OnValidateDele) OnValidateDele(this, Client, path, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
    std::string shown = DisplayPath(path);
    if (!allowed)
        Answer = "550 Cannot delete.";
    else if (Params.empty())
        Answer = "501 Syntax error in parameter.";
    else if (EntryExists(localPath) && !IsDirectoryEntry(localPath))
        Answer = ::unlink(localPath.c_str()) == 0 ? "250 File '" + shown + "' deleted."
                                               : "450 File '" + shown + "' can't be deleted.";
    else
        Answer = "550 '" + shown + "': no such file or directory.";
}

long long TFtpServer::FileSizeOf(TFtpCtrlSocket* Client, const ClientPath& Path) {
    std::size_t slash = Path.localPath.rfind('/');
    // The last component is what may hold a pattern; slash + 1 is 0 when there is no slash.
    std::string name = Path.localPath.substr(slash + 1);
    // A name that exists as written is that file, brackets and all.
    if (!HasWildcards(name) || Path.exists) {
        struct stat st {};
        if (::stat(Path.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return static_cast<long long>(st.st_size);
        return -1;
    }
    // The first file the pattern finds, as long as it stays inside the home.
    std::string dir = slash == 0 ? "/" : Path.localPath.substr(0, slash);
    std::string names;
    // The listing holds the names matching the pattern, each followed by "\r\n".
    AppendDirectoryListing(dir, name, false, 0, names);
    std::size_t pos = 0;
    while (pos < names.size()) {
        std::size_t end = names.find("\r\n", pos);
        std::string entry = names.substr(pos, end - pos);
        pos = end + 2;
        // The "/" case avoids building "//name". Each match is confined again, and the first
        // non-directory inside the home gives the size. For example, "*.bin" returns the size of
        // the first listed .bin file that passes.
        ClientPath e = ConfineDrivePath(Client, LinuxToDrivePath((dir == "/" ? "" : dir) + "/" + entry));
        struct stat st {};
        if (e.inside && ::stat(e.localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return static_cast<long long>(st.st_size);
    }
    return -1;
}

void TFtpServer::CommandSIZE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcSIZE;
    // SIZE confines the path the link leads to, not the link itself, unlike DELE and RNFR.
    ClientPath p = ResolveConfined(Client, Params);
    if (!p.inside) {
        Answer = "550 Permission denied.";
        return;
    }
    // The empty test comes after confinement, so an outside path wins the reply.
    if (Params.empty()) {
        Answer = "501 Syntax error in parameter.";
        return;
    }
    try {
        long long size = FileSizeOf(Client, p);
        // Any negative result from FileSizeOf becomes "File not found".
        Answer = size < 0 ? std::string("550 Command failed: File not found.") : "213 " + std::to_string(size);
    } catch (const std::exception& e) {
        Answer = std::string("550 Command failed: ") + e.what() + ".";
    }
}

void TFtpServer::CommandREST(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcREST;
    try {
        // The offset is kept on the client for the next transfer to start from.
        Client->RestartOffset = ParseOffset(Params);
        // Zero and negative offsets are refused and reset. For example, "REST 0" gives 501 and
        // leaves the offset at 0.
        if (Client->RestartOffset > 0) {
            Answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(Client->RestartOffset) +
                     ".";
        } else {
            Client->RestartOffset = 0;
            Answer = "501 Required byte offset parameter bad or missing.";
        }
    } catch (const std::exception& e) {
        // A failed REST never leaves an earlier offset in place.
        Client->RestartOffset = 0;
        Answer = std::string("501 Syntax error in parameter: ") + e.what() + ".";
    }
}

void TFtpServer::CommandRNFR(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRNFR;
    // The entry named is renamed (a link stays a link); files and folders alike.
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    if (!p.inside) {
        Answer = "500 Cannot RNFR.";
        return;
    }
    std::string path = p.drive;
    bool allowed = true;
    if (OnValidateRnFr) OnValidateRnFr(this, Client, path, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
    // The home is confined here so that it cannot become a rename source.
    ClientPath home = ConfineDrivePath(Client, Client->HomeDirectory);
    if (!allowed) {
        Answer = "500 Cannot RNFR.";
    } else if (Params.empty()) {
        Answer = "501 Syntax error is parameter.";
    } else if (EntryExists(localPath) && localPath != home.localPath) {
        // Both forms are kept. RNTO renames from the local one and shows the drive one in its
        // replies.
        Client->RenameSource = path;
        Client->RenameSourceLocal = localPath;
        Answer = "350 File exists, ready for destination name.";
    } else {
        Answer = "550 '" + DisplayPath(path) + "': no such file or directory.";
    }
}

void TFtpServer::CommandRNTO(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRNTO;
    ClientPath p = ResolveConfined(Client, Params, PathUse::Entry);
    if (!p.inside) {
        Answer = "500 Cannot RNTO.";
        return;
    }
    std::string path = p.drive;
    bool allowed = true;
    if (OnValidateRnTo) OnValidateRnTo(this, Client, path, allowed);
    std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
    // This is the local path of the last accepted RNFR. Without one it is empty, EntryExists
    // fails, and the reply is 550.
    const std::string& source = Client->RenameSourceLocal;
    if (!allowed) {
        Answer = "500 Cannot RNTO.";
    } else if (Params.empty()) {
        Answer = "501 Syntax error in parameter.";
    } else if (EntryExists(localPath)) {
        Answer = "553 '" + DisplayPath(path) + "': file already exists.";
    } else if (EntryExists(source)) {
        // The target is recorded before the outcome of the rename is known.
        Client->RenameTarget = path;
        Answer = ::rename(source.c_str(), localPath.c_str()) == 0
                     ? "250 File '" + DisplayPath(Client->RenameSource) + "' renamed to '" + DisplayPath(path) + "'."
                     : "450 File '" + DisplayPath(Client->RenameSource) + "' can't be renamed.";
    } else {
        Answer = "550 '" + DisplayPath(Client->RenameSource) + "': no such file or directory.";
    }
}

void TFtpServer::CommandMDTM(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    // Which files exist, and when they changed, is the user's business only.
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcMDTM;
    // MDTM resolves with the default use, so the time of a link's target is given.
    ClientPath p = ResolveConfined(Client, Params);
    if (!p.inside) {
        Answer = "550 Permission denied.";
        return;
    }
    if (Params.empty()) {
        Answer = "501 Syntax error in MDTM parameter.";
    } else if (!IsFile(p.localPath)) {
        Answer = "550 '" + DisplayPath(p.drive) + "': no such file or directory.";
    } else {
        try {
            Answer = "213 " + FileTimeUtcText(p.localPath);
        } catch (const std::exception& e) {
            Answer = std::string("550 Command failed: ") + e.what() + ".";
        }
    }
}

}  // namespace dv
