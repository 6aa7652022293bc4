// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileKind.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A FIFO is told apart without being opened for reading (which would wait
// for a writer), and a link counts as what it points to.
TEST(FileKind, RegularFilesAreToldFromDirectoriesFifosAndDevices) {
    char tmpl[] = "/tmp/dv-filekind-XXXXXX";
    const std::string dir = std::string(::mkdtemp(tmpl)) + "/";
    std::ofstream(dir + "file") << "x";
    ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir + "file", dir + "link");
    const struct {
        std::string path;
        dv::TFileKind kind;
    } cases[] = {
        {dir + "file", dv::TFileKind::Regular},
        {dir + "link", dv::TFileKind::Regular},
        {dir, dv::TFileKind::Directory},
        {dir + "fifo", dv::TFileKind::Other},
        {"/dev/null", dv::TFileKind::Other},
        {dir + "missing", dv::TFileKind::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(dv::FileKindOf(c.path), c.kind) << c.path;
    // Unknown leaves the reason in errno.
    errno = 0;
    const dv::TFileKind missing = dv::FileKindOf(dir + "missing");
    const int missingErrno = errno;
    EXPECT_EQ(missing, dv::TFileKind::Unknown);
    EXPECT_EQ(missingErrno, ENOENT);

    const int fd = ::open((dir + "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dv::FileKindOf(fd), dv::TFileKind::Other);
    ::close(fd);
    const dv::TFileKind closed = dv::FileKindOf(-1);
    const int closedErrno = errno;
    EXPECT_EQ(closed, dv::TFileKind::Unknown);
    EXPECT_EQ(closedErrno, EBADF);
    std::filesystem::remove_all(dir);
}

}  // namespace
