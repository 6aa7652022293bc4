// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whole-file reads and atomic whole-file replacement for the storage layer.
// Failures raise EInOutError naming the file and the system's error text.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace dv {

// Reads the whole file into buffer (its old content is dropped).
void ReadWholeFile(const std::string& path, std::string& buffer);

// Creates the file empty with the given mode if it does not exist yet.
void CreateFileIfMissing(const std::string& path, mode_t mode);

// Replaces target by data without a moment where the file is incomplete:
// data goes to tempPath, is flushed to disk, renamed over target, and the
// directory is flushed. The new file gets target's mode bits (and owner,
// where allowed); they are returned. When target does not exist the new file
// gets newFileMode. On failure target is left as it was, tempPath is
// removed, and EInOutError is raised.
mode_t ReplaceFileAtomically(const std::string& target, const std::string& tempPath,
                             std::string_view data, mode_t newFileMode = 0600);

// Creates the directory and its missing parents.
void MakeDirectories(const std::string& path, mode_t mode);

}  // namespace dv
