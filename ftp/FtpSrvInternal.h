// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small helpers the files of TFtpServer share (FtpSrv*.cpp only): path and
// file tests, upper case without blanks, and a reply that several paths
// give. (Blanks are trimmed with platform/Trim.h.)

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "ftp/FtpPath.h"
#include "net/WSocket.h"

namespace dv::ftpsrv_detail {

// The Linux path of a drive path; empty when it names nothing.
inline std::string LinuxOf(const std::string& drivePath) {
    return DriveToLinuxPath(drivePath).value_or(std::string());
}

inline bool IsFile(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

inline bool IsDirectory(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool EntryExists(const std::string& linuxPath) {
    struct stat st {};
    return !linuxPath.empty() && ::lstat(linuxPath.c_str(), &st) == 0;
}

inline bool HasWildcards(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

// The Linux path of Name taken as written (only "/" separates), when Name
// holds characters the path rules read otherwise ("\\", ":", pattern
// characters) and names an existing entry; empty otherwise.
inline std::string LiteralEntry(const std::string& directory, const std::string& name) {
    if (name.empty() || name.find_first_of("\\:*?[") == std::string::npos) return {};
    std::string dir = LinuxOf(directory);
    if (dir.empty()) return {};
    std::string path = LexicalNormalize(name[0] == '/' ? name : dir + "/" + name);
    return EntryExists(path) ? path : std::string();
}

// The local path a command works on: the resolved one, unless the host's
// event named another.
inline std::string LocalAfterEvent(const std::string& resolvedLocal, const std::string& resolvedDrive,
                                   const std::string& eventPath) {
    return eventPath == resolvedDrive ? resolvedLocal : LinuxOf(eventPath);
}

// A client that gave up before being accepted, or a shortage of
// descriptors, must not stop the server: Accept reports through OnError.
inline TSocket AcceptQuietly(TWSocket* s, sockaddr_storage& Peer) {
    TNotifyEvent savedOnError = s->OnError;
    s->OnError = [](TCustomWSocket*) {};
    TSocket h = s->Accept(Peer);
    s->OnError = savedOnError;
    return h;
}

inline std::string UpperTrimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    std::string t = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return t;
}

// The failure reply of a transfer whose protected data connection never
// finished its handshake.
inline const char* const kNoTlsOnData = "425 Can't open data connection: its TLS handshake did not complete.";

}  // namespace dv::ftpsrv_detail
