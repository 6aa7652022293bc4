// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpPath.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <vector>

#include "ftp/FtpException.h"

namespace dv {

std::string ToBackslashes(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string ToForwardSlashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

bool IsUncPath(const std::string& text) { return text.size() >= 2 && text[0] == '\\' && text[1] == '\\'; }

// Only a backslash followed by a drive letter and colon is dropped (the colon sits at index 2), so
// a lone "\x" or a UNC "\\srv" stays as it is.
std::string StripSlashBeforeDrive(const std::string& text) {
    if (text.size() > 2 && text[2] == ':' && text[0] == '\\') return text.substr(1);
    return text;
}

// A colon at index 1 makes the first two characters the drive, with their case kept ("c:\x" gives
// "c:"). "\\srv\share\dir" gives "\\srv\share", and "\\srv" with no share comes back whole.
std::string DrivePart(const std::string& text) {
    if (text.size() >= 2 && text[1] == ':') return text.substr(0, 2);
    if (IsUncPath(text)) {
        // "\\server\share": up to the backslash that follows the share name.
        std::size_t server = text.find('\\', 2);
        if (server == std::string::npos) return text;
        std::size_t share = text.find('\\', server + 1);
        return share == std::string::npos ? text : text.substr(0, share);
    }
    return {};
}

std::string Tail(const std::string& text) { return text.size() > 2 ? text.substr(2) : std::string(); }

namespace {
// Compares only the first characters, ignoring case, so drive "c:" matches a current directory
// "C:\x\". Two empty strings match, but one empty against a non-empty one never does.
bool SameLetter(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return std::toupper(static_cast<unsigned char>(a[0])) == std::toupper(static_cast<unsigned char>(b[0]));
}
}  // namespace

// Example: current "C:\srv\ftp\" and value "pub" give "C:\srv\ftp\pub\", while "..\" is not ".."
// and is refused as dot notation. Every returned value ends in a backslash, which
// ResolveClientPath relies on when it appends a name.
std::string ChangeDirectoryValue(const std::string& current, const std::string& value) {
    if (value == current) return current;
    std::string v = StripSlashBeforeDrive(value);
    std::string newDrive = DrivePart(v);
    if (newDrive.size() >= 2 && newDrive[0] == '\\' && newDrive[1] == '\\')
        throw FtpServerException("Cannot accept UNC path");
    std::string newPath;
    // Without a drive in the value, the current drive is kept and the whole value is the path.
    // With a drive, only the text after it is.
    if (newDrive.empty()) {
        newDrive = DrivePart(current);
        newPath = v;
    } else {
        newPath = Tail(v);
    }
    if (newPath.find(':') != std::string::npos) throw FtpServerException("Invalid directory name syntax");
    // Example with current "C:\srv\ftp\": the tail "\srv\ftp\" is scanned back from before its
    // trailing backslash, stops at index 5 and leaves "\srv\". At the root "\" nothing is left,
    // and the root is restored further down.
    if (newPath == "..") {
        newPath = Tail(current);
        // Cut after the backslash before the last component.
        std::size_t i = newPath.empty() ? 0 : newPath.size() - 1;
        while (i > 0 && newPath[i - 1] != '\\') --i;
        newPath = newPath.substr(0, i);
    }
    // A relative path is appended to the current directory's tail, and only on the current drive.
    // "D:pub" while in "C:\" throws, and "." alone keeps the current directory.
    if (!newPath.empty() && newPath[0] != '\\') {
        if (!SameLetter(newDrive, current))
            throw FtpServerException("Cannot accept path not relative to current directory");
        if (newPath.find(".\\") != std::string::npos)
            throw FtpServerException("Cannot accept relative path using dot notation");
        newPath = newPath == "." ? Tail(current) : Tail(current) + newPath;
    } else if (newPath.find(".\\") != std::string::npos) {
        throw FtpServerException("Cannot accept relative path using dot notation");
    }
    // The path is empty here after a bare drive such as "D:". The same drive keeps its current
    // directory, and another drive starts at its root, so "D:" from "C:\x\" gives "D:\".
    if (newPath.empty()) newPath = SameLetter(newDrive, current) ? Tail(current) : "\\";
    if (newPath.empty() || newPath.back() != '\\') newPath += '\\';
    return newDrive + newPath;
}

// The drive letter of name is upper-cased, and dir's is compared as stored. Example with dir
// "C:\srv\": "a/b" gives "C:\srv\a\b", "/x" gives "C:\x", and "d:x" throws, since only dir's drive
// has a current directory.
std::string ResolveClientPath(const std::string& dir, const std::string& name) {
    std::string n = StripSlashBeforeDrive(ToBackslashes(name));
    if (IsUncPath(n)) return n;
    std::string drive, rest;
    if (n.size() >= 2 && n[1] == ':') {
        drive = n.substr(0, 2);
        drive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
        rest = Tail(n);
    } else {
        drive = dir.substr(0, 2);
        rest = n;
    }
    if (!rest.empty() && rest[0] == '\\') return drive + rest;
    if (drive != dir.substr(0, 2)) throw FtpServerException("No current dir for '" + drive + "'");
    return dir + rest;
}

// Only drive C maps to a Linux path. "C:" gives "/" and "C:srv" gives "/srv", so the result always
// starts with '/'.
std::optional<std::string> DriveToLinuxPath(const std::string& drivePath) {
    if (drivePath.size() < 2 || drivePath[1] != ':' || (drivePath[0] != 'C' && drivePath[0] != 'c'))
        return std::nullopt;
    std::string rest = ToForwardSlashes(Tail(drivePath));
    if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
    return rest;
}

std::string LinuxToDrivePath(const std::string& linuxPath) { return "C:" + ToBackslashes(linuxPath); }

std::string DisplayPath(const std::string& drivePath) {
    if (auto localPath = DriveToLinuxPath(drivePath)) return *localPath;
    return ToForwardSlashes(drivePath);
}

// Splits on '/', drops empty and "." parts, and pops one name per ".." (none at the root).
// Example: "/a/./b/../c//" gives "/a/c". The loop runs until pos passes the size, so the part
// after the last slash is also seen.
std::string LexicalNormalize(const std::string& linuxPath) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= linuxPath.size()) {
        std::size_t next = linuxPath.find('/', pos);
        if (next == std::string::npos) next = linuxPath.size();
        std::string part = linuxPath.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = next + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

namespace {
// realpath fails when a component does not exist, and the callers use that to find where the
// existing part of a path ends.
std::optional<std::string> RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Compares on a component boundary: home "/srv/ftp" holds "/srv/ftp" and "/srv/ftp/a" but not
// "/srv/ftpx".
bool IsInside(const std::string& home, const std::string& path) {
    if (home == "/") return true;
    return path == home || (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
                            path[home.size()] == '/');
}
}  // namespace

ConfinedPath ConfinePath(const std::string& homeDrivePath, const std::string& drivePath, PathUse use) {
    auto target = DriveToLinuxPath(drivePath);
    if (!target) return {};
    return ConfineLinuxPath(homeDrivePath, *target, use);
}

namespace {
// Resolves the path (links of its existing part followed); empty when it
// cannot lie anywhere known (a dangling or looping link on the way).
ConfinedPath ResolveTarget(const std::string& norm);
}  // namespace

ConfinedPath ConfineLinuxPath(const std::string& homeDrivePath, const std::string& linuxPath, PathUse use) {
    ConfinedPath result;
    auto homeLinux = DriveToLinuxPath(homeDrivePath);
    if (!homeLinux) return result;
    // The home is resolved too when it exists, so both sides of IsInside are real paths and a home
    // reached through a link still matches.
    std::string home = LexicalNormalize(*homeLinux);
    if (auto real = RealPath(home)) home = *real;
    std::string norm = LexicalNormalize(linuxPath);
    // A name the file system cannot hold is refused, never shortened.
    for (std::size_t pos = 1; pos < norm.size();) {
        std::size_t next = norm.find('/', pos);
        if (next == std::string::npos) next = norm.size();
        if (next - pos > NAME_MAX) throw FtpServerException(std::strerror(ENAMETOOLONG));
        pos = next + 1;
    }
    if (norm.size() >= PATH_MAX) throw FtpServerException(std::strerror(ENAMETOOLONG));

    if (use == PathUse::Entry && norm != "/") {
        // The entry itself, below its resolved directory.
        std::size_t slash = norm.rfind('/');
        ConfinedPath dir = ResolveTarget(slash == 0 ? "/" : norm.substr(0, slash));
        if (dir.linuxPath.empty()) return result;
        result.linuxPath = (dir.linuxPath == "/" ? std::string() : dir.linuxPath) + norm.substr(slash);
        struct stat st {};
        // lstat, not stat, is used, so a link that dangles still counts as an existing entry.
        result.exists = ::lstat(result.linuxPath.c_str(), &st) == 0;
    } else {
        result = ResolveTarget(norm);
        if (result.linuxPath.empty()) return result;
    }
    if (IsInside(home, result.linuxPath)) result.verdict = Confinement::Inside;
    return result;
}

namespace {
// Example: "/srv/ftp/new/a.txt" with only "/srv/ftp" existing climbs twice and rest becomes
// "new/a.txt". Unless "new" is a symbolic link, the result is "/srv/ftp/new/a.txt" with exists
// false.
ConfinedPath ResolveTarget(const std::string& norm) {
    ConfinedPath result;
    if (auto real = RealPath(norm)) {
        result.linuxPath = *real;
        result.exists = true;
    } else {
        // Walk up to the longest prefix that resolves; what follows it must not
        // exist at all (a dangling or looping link there could lead anywhere).
        std::string prefix = norm;
        std::string rest;
        std::optional<std::string> parent;
        while (!parent) {
            std::size_t slash = prefix.rfind('/');
            std::string last = prefix.substr(slash + 1);
            rest = rest.empty() ? last : last + "/" + rest;
            prefix = slash == 0 ? "/" : prefix.substr(0, slash);
            parent = RealPath(prefix);
            if (!parent && prefix == "/") return result;
        }
        std::string first = rest.substr(0, rest.find('/'));
        std::string base = *parent == "/" ? std::string() : *parent;
        struct stat st {};
        if (::lstat((base + "/" + first).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return result;
        result.linuxPath = base + "/" + rest;
    }
    return result;
}
}  // namespace

}  // namespace dv
