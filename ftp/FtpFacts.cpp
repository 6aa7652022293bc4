// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpFacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace dv {

namespace {
// Builds MLST and MLSD fact text from a bit selection. The kFacts table drives FactsFeature,
// ParseFactSelection and FactNames, so all three use its order. EntryFacts stats one path and
// writes only the selected facts, each as "name=value;".
struct FactName {
    FtpFact bit;
    const char* name;
};
constexpr FactName kFacts[] = {
    {kFactType, "type"}, {kFactSize, "size"}, {kFactModify, "modify"}, {kFactPerm, "perm"}, {kFactUnique, "unique"},
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// Example: type and size selected gives "MLST type*;size*;modify;perm;unique;".
std::string FactsFeature(unsigned selected) {
    std::string out = "MLST ";
    for (const auto& f : kFacts) {
        out += f.name;
        if (selected & f.bit) out += '*';
        out += ';';
    }
    return out;
}

unsigned ParseFactSelection(const std::string& list) {
    unsigned selected = 0;
    std::size_t start = 0;
    // The <= reads a last name with no ';' after it; names match in any case, and a repeated name
    // only sets its bit again. Example: "Size;TYPE" selects size and type.
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string name = Lower(list.substr(start, end - start));
        for (const auto& f : kFacts)
            if (name == f.name) selected |= f.bit;
        start = end + 1;
    }
    return selected;
}

std::string FactNames(unsigned selected) {
    std::string out;
    for (const auto& f : kFacts)
        if (selected & f.bit) out += std::string(f.name) + ';';
    return out;
}

std::string EntryFacts(const std::string& linuxPath, unsigned selected, bool cdir, bool mayChange, bool follow) {
    struct stat st {};
    // When stat fails, as it does for a dangling link, lstat describes the link itself; the result
    // is empty only when both fail.
    if ((!follow || ::stat(linuxPath.c_str(), &st) != 0) && ::lstat(linuxPath.c_str(), &st) != 0) return {};
    const bool dir = S_ISDIR(st.st_mode);
    const bool writable = mayChange && ::access(linuxPath.c_str(), W_OK) == 0;
    std::string out;
    char buf[64];
    if (selected & kFactType) out += cdir ? "type=cdir;" : dir ? "type=dir;" : "type=file;";
    // Directories get no size fact.
    if ((selected & kFactSize) && !dir) out += "size=" + std::to_string(static_cast<long long>(st.st_size)) + ";";
    if (selected & kFactModify) {
        std::tm utc {};
        std::time_t t = st.st_mtime;
        // Example: an mtime of 0 gives "modify=19700101000000;". If gmtime_r fails, the fact is
        // left out.
        if (::gmtime_r(&t, &utc)) {
            std::snprintf(buf, sizeof buf, "modify=%04d%02d%02d%02d%02d%02d;", utc.tm_year + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
            out += buf;
        }
    }
    if (selected & kFactPerm) {
        // What the file system lets this process do, less what the host
        // refuses the session (a read-only share). A link not followed
        // offers nothing to read through it.
        std::string perm;
        // For a link whose target is not read, only delete and rename are offered.
        if (!follow) {
            if (writable) perm += "df";
        } else if (dir) {
            if (::access(linuxPath.c_str(), X_OK) == 0) perm += "el";
            if (writable) perm += "cdfmp";
        } else {
            if (writable) perm += "adfw";
            if (::access(linuxPath.c_str(), R_OK) == 0) perm += 'r';
        }
        out += "perm=" + perm + ";";
    }
    if (selected & kFactUnique) {
        // Device and inode in hex, joined by U. Example: device 0x803 and inode 12 give
        // "unique=803Uc;".
        std::snprintf(buf, sizeof buf, "unique=%llxU%llx;", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        out += buf;
    }
    return out;
}

}  // namespace dv
