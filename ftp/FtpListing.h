// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Directory listings as the server sends them: detailed lines in the
// familiar "ls -l" shape, or bare names.

#include <ctime>
#include <string>

namespace dv {

struct ListingEntry {
    std::string name;
    bool directory = false;
    bool readOnly = false;
    bool executable = false;
    long long size = 0;
    std::time_t modified = 0;
};

// A name starting with "." is hidden, except "." and "..".
bool IsHiddenName(const std::string& name);

// One detailed line with CR LF, or empty for a hidden entry.
std::string FormatListingLine(const ListingEntry& entry, int currentYear);

// Reads the attributes of linuxPath (following links, unless not Follow:
// then the link itself); false if it is gone.
bool ReadListingEntry(const std::string& linuxPath, const std::string& name, ListingEntry& entry,
                      bool follow = true);

// A name no listing line can carry (CR or LF in it would start a line of its own).
bool IsUnlistableName(const std::string& name);

// "*.*" matches every name; other patterns match as the shell does.
bool MatchesPattern(const std::string& pattern, const std::string& name);

// A LIST or NLST parameter without the ls-style options common clients put
// before it ("-a", "-la"): "LIST -la" asks for the current directory.
std::string StripListOptions(const std::string& parameter);

// Appends to `out` the entries of directory `linuxDir` whose names match
// `pattern`, in the order the file system returns them: detailed lines, or
// names with CR LF.
void AppendDirectoryListing(const std::string& linuxDir, const std::string& pattern, bool detailed,
                            int currentYear, std::string& out);

// Appends the one entry `linuxPath`, shown under `name`.
void AppendEntryListing(const std::string& linuxPath, const std::string& name, bool detailed, int currentYear,
                        std::string& out);

}  // namespace dv
