// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A directory listing produced as it is sent: each read takes the next
// entries from the directory, so a directory of any size costs one block of
// memory and never holds the loop for long.

#include <dirent.h>

#include <functional>
#include <string>

#include "ftp/FtpStream.h"

namespace dv {

class TFtpListingStream : public TFtpStream {
public:
    struct Options {
        bool detailed = true;
        int currentYear = 0;
        // Shown when nothing matched (LIST's "... not found" line); empty for none.
        std::string notFoundLine;
        // When set, an entry's line in place of the two forms above ("." and
        // ".." and hidden names are left out).
        // With Follow false the entry is a link whose target is not to be
        // read (it lies outside the client's home).
        std::function<std::string(const std::string& linuxPath, const std::string& name, bool follow)> format;
        // Whether a link's target may be read; unset: every one.
        std::function<bool(const std::string& linuxPath)> mayFollow;
        // Told once per listing of the first name left out because no
        // line can carry it.
        std::function<void(const std::string& linuxDir)> onUnlistable;
    };
    // The entries of linuxDir whose names match pattern.
    static TFtpListingStream* OfDirectory(const std::string& linuxDir, const std::string& pattern, Options options);
    // The one entry linuxPath, shown under name (none if it is gone).
    static TFtpListingStream* OfEntry(const std::string& linuxPath, const std::string& name, Options options);
    ~TFtpListingStream() override;
    TFtpListingStream(const TFtpListingStream&) = delete;
    TFtpListingStream& operator=(const TFtpListingStream&) = delete;

    long long Read(void* buf, long long n) override;
    void Write(const void* buf, long long n) override;
    // Only the start: a listing is read once, front to back.
    void Seek(long long position) override;
    long long Position() const override { return FPosition; }
    long long Size() const override { return -1; }

private:
    explicit TFtpListingStream(Options options) : FOptions(std::move(options)) {}
    // Appends the next entry's text to FPending; false when there is none.
    bool NextEntry();

    Options FOptions;
    DIR* FDir = nullptr;
    std::string FDirPath, FPattern;
    std::string FEntryPath, FEntryName;   // the one-entry form
    bool FEntryDone = false;
    bool FAnyShown = false;
    bool FEnded = false;
    bool FUnlistableTold = false;
    std::string FPending;
    std::size_t FPendingPos = 0;
    long long FPosition = 0;
};

}  // namespace dv
