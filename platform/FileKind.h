// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a path names, for readers that take regular files only: a library
// reading a FIFO waits without end, and one reading a device never stops.
// The kind comes from the file's status; nothing is read.

#include <string>

namespace dv {

enum class TFileKind {
    Unknown,     // the status could not be had; errno says why
    Regular,
    Directory,
    Other,       // a FIFO, a socket or a device
};

// The kind of what path names, links followed.
TFileKind FileKindOf(const std::string& path);
// The kind of an open file.
TFileKind FileKindOf(int fd);

}  // namespace dv
