// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpListing.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "ftp/FtpSrvT.h"

namespace dv {

// Builds listings in the ls -l shape or as bare names. ReadListingEntry stats a path,
// FormatListingLine renders it, and AppendDirectoryListing walks a directory, filtering by
// pattern. StripListOptions drops leading dash options. The size test keeps "." out of the hidden
// names, and ".." is excluded by name.
bool IsHiddenName(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

std::string FormatListingLine(const ListingEntry& entry, int currentYear) {
    if (IsHiddenName(entry.name)) return {};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Everyone may read and write by default. readOnly clears the w bits, and the owner's execute
    // bit marks files x.
    std::string perms = "-rw-rw-rw-";
    if (entry.directory) perms[0] = 'd';
    if (entry.readOnly) perms[2] = perms[5] = perms[8] = '-';
    if (entry.executable && !entry.directory) perms[3] = perms[6] = perms[9] = 'x';
    LocalStamp s = LocalStampOf(entry.modified);
    char buf[96];
    std::string line = perms + "   1 ftp      ftp  ";
    // The size is right-aligned in 11 columns; directories show 0.
    std::snprintf(buf, sizeof buf, "%11lld ", entry.directory ? 0LL : entry.size);
    line += buf;
    // The month is 1-based, so month 1 picks "Jan".
    std::snprintf(buf, sizeof buf, "%s %2.2d ", kMonths[(s.month - 1) % 12], s.day);
    line += buf;
    // An entry from the current year shows hour:minute; any other year shows the year in five
    // columns.
    if (s.year == currentYear)
        std::snprintf(buf, sizeof buf, "%2.2d:%2.2d ", s.hour, s.minute);
    else
        std::snprintf(buf, sizeof buf, "%5d ", s.year);
    line += buf;
    line += entry.name;
    line += "\r\n";
    return line;
}

bool IsUnlistableName(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

bool ReadListingEntry(const std::string& linuxPath, const std::string& name, ListingEntry& entry, bool follow) {
    struct stat st {};
    // Same fallback: a link whose target cannot be stat'ed is described by lstat.
    if ((!follow || ::stat(linuxPath.c_str(), &st) != 0) && ::lstat(linuxPath.c_str(), &st) != 0) return false;
    entry.name = name;
    entry.directory = S_ISDIR(st.st_mode);
    // access tests writability for this process, not just the mode bits.
    entry.readOnly = ::access(linuxPath.c_str(), W_OK) != 0;
    entry.executable = (st.st_mode & S_IXUSR) != 0;
    entry.size = static_cast<long long>(st.st_size);
    entry.modified = st.st_mtime;
    return true;
}

bool MatchesPattern(const std::string& pattern, const std::string& name) {
    // Both spellings mean everything; fnmatch would make "*.*" demand a dot.
    if (pattern == "*.*" || pattern == "*") return true;
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::string StripListOptions(const std::string& parameter) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t p = pos;
        while (p < parameter.size() && (parameter[p] == ' ' || parameter[p] == '\t')) ++p;
        // A lone "-" or nothing left ends the scan. An option word must be all letters followed by
        // a blank or the end. Example: "-la /pub" gives "/pub", "-la" gives "", and "-1" stays
        // whole.
        if (p + 1 >= parameter.size() || parameter[p] != '-') break;
        std::size_t q = p + 1;
        while (q < parameter.size() && std::isalpha(static_cast<unsigned char>(parameter[q]))) ++q;
        if (q == p + 1 || (q < parameter.size() && parameter[q] != ' ' && parameter[q] != '\t')) break;
        pos = q;
    }
    // Without options the parameter comes back unchanged, leading blanks included.
    if (pos == 0) return parameter;
    std::size_t p = pos;
    while (p < parameter.size() && (parameter[p] == ' ' || parameter[p] == '\t')) ++p;
    return parameter.substr(p);
}

namespace {
void AppendOne(const ListingEntry& entry, bool detailed, int currentYear, std::string& out) {
    if (detailed)
        out += FormatListingLine(entry, currentYear);
    else
        out += entry.name + "\r\n";
}
}  // namespace

void AppendDirectoryListing(const std::string& linuxDir, const std::string& pattern, bool detailed,
                            int currentYear, std::string& out) {
    DIR* dir = ::opendir(linuxDir.c_str());
    if (!dir) return;
    std::string base = linuxDir;
    if (base.empty() || base.back() != '/') base += '/';
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        // "." and ".." are listed here. Hidden names are dropped only in detailed form, by
        // FormatListingLine.
        if (IsUnlistableName(name) || !MatchesPattern(pattern, name)) continue;
        ListingEntry entry;
        // An entry that vanishes between readdir and stat is skipped.
        if (ReadListingEntry(base + name, name, entry)) AppendOne(entry, detailed, currentYear, out);
    }
    ::closedir(dir);
}

void AppendEntryListing(const std::string& linuxPath, const std::string& name, bool detailed, int currentYear,
                        std::string& out) {
    ListingEntry entry;
    if (ReadListingEntry(linuxPath, name, entry)) AppendOne(entry, detailed, currentYear, out);
}

}  // namespace dv
