// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/FileAccess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/DStorage.h"

namespace dv {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
    throw EInOutError(what + " " + path + ": " + std::strerror(err), err);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports close's error (data may be lost there).
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
private:
    int fd_;
};

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

void ReadWholeFile(const std::string& path, std::string& buffer) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) Fail("Cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) Fail("Cannot read", path, errno);
    // One read for the expected size, then keep going in case the file grew.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    buffer.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot read", path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buffer.resize(used);
}

void CreateFileIfMissing(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno == EEXIST) return;
    Fail("Cannot create", path, errno);
}

mode_t ReplaceFileAtomically(const std::string& target, const std::string& tempPath,
                             std::string_view data, mode_t newFileMode) {
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) Fail("Cannot read", target, errno);
    const mode_t mode = exists ? (st.st_mode & 07777) : newFileMode;

    // The temporary file is always a new file of ours: a link or a file
    // planted at its name (the folder may be writable by others) is never
    // opened. A name left behind (a crash, a plant) is unlinked, which
    // removes the link and not its target, and creation is tried once more.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::open(tempPath.c_str(), flags, 0600);
    if (raw < 0 && errno == EEXIST && ::unlink(tempPath.c_str()) == 0) raw = ::open(tempPath.c_str(), flags, 0600);
    if (raw < 0) Fail("Cannot create", tempPath, errno);
    Fd fd(raw);

    auto failAndRemove = [&](const std::string& what, const std::string& path, int err) {
        if (fd.get() >= 0) fd.close();
        ::unlink(tempPath.c_str());
        Fail(what, path, err);
    };

    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failAndRemove("Cannot write", tempPath, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (exists) {
        // Keep the owner when we may (root editing a user's file); not being
        // allowed to is no error.
        if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) { /* keep ours */ }
    }
    if (::fchmod(fd.get(), mode) != 0) failAndRemove("Cannot write", tempPath, errno);
    if (::fsync(fd.get()) != 0) failAndRemove("Cannot write", tempPath, errno);
    if (int err = fd.close(); err != 0) failAndRemove("Cannot write", tempPath, err);
    if (::rename(tempPath.c_str(), target.c_str()) != 0) failAndRemove("Cannot replace", target, errno);

    // Make the rename itself durable; the data is already in place, so a
    // directory that cannot be flushed is no reason to report failure.
    int dfd = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return mode;
}

void MakeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Fail("Cannot create directory", part, errno);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) Fail("Cannot create directory", path, errno);
    if (!S_ISDIR(st.st_mode)) Fail("Cannot create directory", path, ENOTDIR);
}

}  // namespace dv
