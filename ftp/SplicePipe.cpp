#include "ftp/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace dv {

namespace {
// A larger pipe moves more of a busy socket's queue per call.
constexpr int kPipeBytes = 1024 * 1024;
}  // namespace

TSplicePipe::~TSplicePipe() { Reset(); }

bool TSplicePipe::Ready() {
    if (FDisabled) return false;
    if (FFd[0] >= 0) return true;
    if (::pipe2(FFd, O_CLOEXEC | O_NONBLOCK) != 0) {
        FFd[0] = FFd[1] = -1;
        return false;
    }
    ::fcntl(FFd[1], F_SETPIPE_SZ, kPipeBytes);   // the default size serves too
    return true;
}

void TSplicePipe::Reset() {
    for (int& fd : FFd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TSplicePipe::Disable() {
    Reset();
    FDisabled = true;
}

}  // namespace dv
