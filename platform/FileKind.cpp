// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileKind.h"

#include <sys/stat.h>

namespace dv {

namespace {
TFileKind KindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return TFileKind::Regular;
    if (S_ISDIR(st.st_mode)) return TFileKind::Directory;
    return TFileKind::Other;
}
}  // namespace

TFileKind FileKindOf(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a FIFO reports Other; a failure gives Unknown with
    // errno left set.
    return ::stat(path.c_str(), &st) == 0 ? KindOf(st) : TFileKind::Unknown;
}

TFileKind FileKindOf(int fd) {
    struct stat st{};
    // fstat reports on the open file itself, with no path lookup.
    return ::fstat(fd, &st) == 0 ? KindOf(st) : TFileKind::Unknown;
}

}  // namespace dv
