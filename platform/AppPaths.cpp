// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/AppPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace dv {

namespace {
std::string WithSlash(std::string dir) {
    // An empty string becomes "/", so the result always ends in exactly one added slash and a file
    // name can be appended directly.
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

bool IsDir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink does not add a terminating NUL, so its byte count sets the string length; a failure
    // gives an empty string, which AppDir treats as having no slash.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    if (IsDir(path)) return true;
    std::string::size_type pos = 0;
    // Creates each prefix ending before a "/" after the first character, so a leading root "/" is
    // never passed to mkdir: "/a/b/c" tries "/a", then "/a/b", then the whole path. EEXIST is
    // accepted in case another process creates the same folder in between.
    while ((pos = path.find('/', pos + 1)) != std::string::npos) {
        std::string part = path.substr(0, pos);
        if (!part.empty() && !IsDir(part) && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (!IsDir(path) && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // The result comes from this final check, so a plain file already at the path gives false.
    return IsDir(path);
}

std::string AppDir() {
    if (const char* forced = std::getenv("DIALVANE_APPDIR"); forced && *forced) {
        MakeDirs(forced);
        return WithSlash(forced);
    }
    std::string exe = ProgramPath();
    auto slash = exe.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = exe.substr(0, slash + 1);
        // An installed program (bin/ beside share/dialvane/) never writes into
        // its own folder, not even as root.
        const bool installed = dir.size() >= 5 && dir.compare(dir.size() - 5, 5, "/bin/") == 0 &&
                               IsDir(dir + "../share/dialvane");
        // Only a writable folder that is not an installed bin/ is used; otherwise the per-user
        // data folder below is taken.
        if (!installed && ::access(dir.c_str(), W_OK) == 0) return dir;
    }
    std::string data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data = std::string(home) + "/.local/share";
    } else {
        data = "/tmp";
    }
    std::string dir = WithSlash(data) + "dialvane/";
    MakeDirs(dir);
    return dir;
}

}  // namespace dv
