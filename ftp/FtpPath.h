// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Path rules of the FTP server. Directories are drive-letter paths with
// backslashes ("C:\srv\ftp\pub\"), as clients of the protocol expect them;
// drive "C:" is the root of the Linux file system. The text rules below need
// no file-system access; the confinement check at the end does.

#include <optional>
#include <string>

namespace dv {

std::string ToBackslashes(std::string text);
std::string ToForwardSlashes(std::string text);
bool IsUncPath(const std::string& text);
// "\C:\x" (a client's "/C:/x") becomes "C:\x".
std::string StripSlashBeforeDrive(const std::string& text);
// "C:" for "C:\x"; "\\srv\share" for a UNC path; empty otherwise.
std::string DrivePart(const std::string& text);
// The text from its third character on.
std::string Tail(const std::string& text);

// The canonical directory value that results from changing the directory
// `current` to `value`; throws FtpServerException with the rule's message.
std::string ChangeDirectoryValue(const std::string& current, const std::string& value);

// Full local path of `name` relative to the directory `dir`; throws
// FtpServerException "No current dir for 'X:'" for a relative name on
// another drive.
std::string ResolveClientPath(const std::string& dir, const std::string& name);

// Drive path -> Linux path: "C:\srv\ftp\" -> "/srv/ftp/". Other drives and
// UNC paths name nothing: nullopt.
std::optional<std::string> DriveToLinuxPath(const std::string& drivePath);
// Linux path -> drive path: "/srv/ftp" -> "C:\srv\ftp".
std::string LinuxToDrivePath(const std::string& linuxPath);
// How a drive path is shown to a client: the Linux way for drive C:, with
// forward slashes otherwise.
std::string DisplayPath(const std::string& drivePath);

// Removes "." and ".." components and doubled slashes of an absolute Linux
// path, without touching the file system; ".." at the root stays at the root.
// A trailing slash is dropped (except for "/").
std::string LexicalNormalize(const std::string& linuxPath);

// Outcome of confining a drive path to a home directory.
enum class Confinement { Inside, Outside };
// What a command does with the path: reads or writes what it leads to
// (links followed to the end), or acts on the entry it names (a link itself:
// DELE, RMD, RNFR, RNTO).
enum class PathUse { Target, Entry };
struct ConfinedPath {
    Confinement verdict = Confinement::Outside;
    // Target: resolved, no "." or "..", links of the existing part followed.
    // Entry: its directory resolved, its last component as named.
    std::string linuxPath;
    bool exists = false;     // the path names an existing entry (for Entry, the link itself counts)
};

// Resolves drivePath ("." and ".." removed, symbolic links of the existing
// part followed) and tells whether it lies inside (or is) homeDrivePath.
// Paths on other drives, UNC paths and dangling links count as outside.
// For PathUse::Entry only the entry's directory must resolve inside: a link
// in the home is the client's to delete or rename wherever it points.
// Throws FtpServerException "File name too long" for a component longer than
// the file system takes.
ConfinedPath ConfinePath(const std::string& homeDrivePath, const std::string& drivePath,
                         PathUse use = PathUse::Target);
// The same for a Linux path (a name taken as written, which the drive form
// cannot always hold).
ConfinedPath ConfineLinuxPath(const std::string& homeDrivePath, const std::string& linuxPath,
                              PathUse use = PathUse::Target);

}  // namespace dv
