// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ftp/FtpException.h"

namespace dv {

// The request is clamped to the bytes left after the position. A position at or past the end makes
// left zero or negative, so the result is 0.
long long TFtpMemoryStream::Read(void* buf, long long n) {
    long long left = Size() - FPosition;
    if (n > left) n = left;
    if (n <= 0) return 0;
    std::memcpy(buf, FData.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

void TFtpMemoryStream::Write(const void* buf, long long n) {
    if (n <= 0) return;
    // Writing past the end first fills the gap with NUL bytes, then replace overwrites what it
    // covers and appends the rest: size 4, position 6, three bytes gives two NULs and size 9.
    if (FPosition > Size()) FData.resize(static_cast<std::size_t>(FPosition));
    FData.replace(static_cast<std::size_t>(FPosition), static_cast<std::size_t>(n), static_cast<const char*>(buf),
                  static_cast<std::size_t>(n));
    FPosition += n;
}

// Negative positions clamp to 0; a position past the end is allowed and only matters at the next
// Write.
void TFtpMemoryStream::Seek(long long position) { FPosition = position < 0 ? 0 : position; }

TFtpFileStream::TFtpFileStream(const std::string& linuxPath, Mode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::Create: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::WriteExisting: flags |= O_WRONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    }
    // The 0644 mode takes effect only in Create mode, the only one that passes O_CREAT.
    FFd = ::open(linuxPath.c_str(), flags, 0644);
    // errno is saved before fstat and close can change it, so the message shows why open failed.
    int err = errno;
    if (FFd >= 0) {
        struct stat st {};
        // Opening a directory read-only succeeds, so it is rejected here and reported as EISDIR.
        if (::fstat(FFd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(FFd);
            FFd = -1;
            err = EISDIR;
        }
    }
    if (FFd < 0) {
        const char* verb = mode == Mode::Create ? "Cannot create file \"" : "Cannot open file \"";
        throw FtpServerException(verb + linuxPath + "\". " + std::strerror(err));
    }
}

TFtpFileStream::~TFtpFileStream() {
    if (FFd >= 0) ::close(FFd);
}

long long TFtpFileStream::Read(void* buf, long long n) {
    for (;;) {
        // pread does not move the descriptor's own offset; the position lives only in FPosition.
        // EINTR is retried, and 0 means the end.
        ssize_t r = ::pread(FFd, buf, static_cast<std::size_t>(n), FPosition);
        if (r >= 0) {
            FPosition += r;
            return r;
        }
        if (errno != EINTR) throw FtpServerException(std::string("Stream read error: ") + std::strerror(errno));
    }
}

void TFtpFileStream::Write(const void* buf, long long n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = ::pwrite(FFd, p, static_cast<std::size_t>(n), FPosition);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw FtpServerException(std::string("Stream write error: ") + std::strerror(errno));
        }
        // A zero-byte write is treated as an error, since the loop would otherwise never end.
        if (r == 0) throw FtpServerException("Stream write error");
        p += r;
        n -= r;
        FPosition += r;
    }
}

void TFtpFileStream::Seek(long long position) { FPosition = position < 0 ? 0 : position; }

long long TFtpFileStream::Size() const {
    struct stat st {};
    // A failed fstat reports the size as 0.
    return ::fstat(FFd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace dv
