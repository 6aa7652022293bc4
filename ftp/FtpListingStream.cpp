// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpListingStream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "ftp/FtpException.h"
#include "ftp/FtpListing.h"

namespace dv {

// Produces a listing lazily. Read calls NextEntry until FPending holds enough bytes, copies them
// out, and empties the buffer once it is drained. Both factories return a new object the caller
// owns. OfDirectory marks the one-entry form done; OfEntry has no directory, so it yields at most
// one entry. If opendir fails, only notFoundLine is shown. Write always throws, and Seek accepts
// only the current position.
TFtpListingStream* TFtpListingStream::OfDirectory(const std::string& linuxDir, const std::string& pattern,
                                                  Options options) {
    auto* s = new TFtpListingStream(std::move(options));
    s->FDirPath = linuxDir.empty() || linuxDir.back() != '/' ? linuxDir + "/" : linuxDir;
    s->FPattern = pattern;
    s->FDir = ::opendir(linuxDir.c_str());
    s->FEntryDone = true;
    return s;
}

TFtpListingStream* TFtpListingStream::OfEntry(const std::string& linuxPath, const std::string& name,
                                              Options options) {
    auto* s = new TFtpListingStream(std::move(options));
    s->FEntryPath = linuxPath;
    s->FEntryName = name;
    return s;
}

TFtpListingStream::~TFtpListingStream() {
    if (FDir) ::closedir(FDir);
}

bool TFtpListingStream::NextEntry() {
    ListingEntry entry;
    bool found = false;
    bool follow = true;
    // The one-entry form is read once, before any directory entries.
    if (!FEntryDone) {
        FEntryDone = true;
        found = ReadListingEntry(FEntryPath, FEntryName, entry);
    }
    while (!found && FDir) {
        dirent* d = ::readdir(FDir);
        if (!d) {
            ::closedir(FDir);
            // The directory is closed once exhausted, not only in the destructor.
            FDir = nullptr;
            break;
        }
        std::string name = d->d_name;
        // Bare names are names of things to fetch: not "." and "..".
        if ((!FOptions.detailed || FOptions.format) && (name == "." || name == "..")) continue;
        if (FOptions.format && IsHiddenName(name)) continue;
        if (!MatchesPattern(FPattern, name)) continue;
        if (IsUnlistableName(name)) {
            // The callback fires only for the first such name, for the whole stream.
            if (!FUnlistableTold && FOptions.onUnlistable) FOptions.onUnlistable(FDirPath);
            FUnlistableTold = true;
            continue;
        }
        std::string path = FDirPath + name;
        struct stat st {};
        // Follow stays true with no mayFollow, or when d_type or lstat shows a non-link; mayFollow
        // is asked only about links. Example: a link it refuses is read with lstat.
        follow = !FOptions.mayFollow ||
                 ((d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) ||
                  (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))) ||
                 FOptions.mayFollow(path);
        found = ReadListingEntry(path, name, entry, follow);
    }
    if (!found) return false;
    std::string text = FOptions.format   ? FOptions.format(FEntryPath.empty() ? FDirPath + entry.name : FEntryPath,
                                                         entry.name, follow)
                       : FOptions.detailed ? FormatListingLine(entry, FOptions.currentYear)
                                           : entry.name + "\r\n";
    // Only non-empty text counts, so a detailed listing of hidden names alone still gets
    // notFoundLine.
    FAnyShown = FAnyShown || !text.empty();
    FPending += text;
    return true;
}

long long TFtpListingStream::Read(void* buf, long long n) {
    if (n <= 0) return 0;
    auto want = static_cast<std::size_t>(n);
    // Entries are read only until n bytes are pending. Example: n = 4096 with 60-byte lines reads
    // about 69 entries.
    while (FPending.size() - FPendingPos < want && !FEnded) {
        if (!NextEntry()) {
            FEnded = true;
            if (!FAnyShown) FPending += FOptions.notFoundLine;
        }
    }
    std::size_t take = std::min(want, FPending.size() - FPendingPos);
    std::memcpy(buf, FPending.data() + FPendingPos, take);
    FPendingPos += take;
    // Resetting once drained keeps FPending from growing across reads.
    if (FPendingPos == FPending.size()) {
        FPending.clear();
        FPendingPos = 0;
    }
    FPosition += static_cast<long long>(take);
    return static_cast<long long>(take);
}

void TFtpListingStream::Write(const void*, long long) { throw FtpServerException("A listing cannot be written"); }

void TFtpListingStream::Seek(long long position) {
    // Seek(0) at the start passes; any other position than the current one throws.
    if (position != FPosition) throw FtpServerException("A listing is read from its start only");
}

}  // namespace dv
