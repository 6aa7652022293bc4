#pragma once
// A kernel pipe that carries uploaded bytes from a data socket to a file
// without copying them through user space. One pipe serves every upload of
// a server: each block is moved in and out again before the loop goes on,
// so the pipe is empty between blocks.

namespace dv {

class TSplicePipe {
public:
    TSplicePipe() = default;
    ~TSplicePipe();
    TSplicePipe(const TSplicePipe&) = delete;
    TSplicePipe& operator=(const TSplicePipe&) = delete;

    // Opens the pipe on first use. False when the system gives none or
    // cannot splice here; callers then copy the bytes themselves.
    bool Ready();
    int ReadEnd() const { return FFd[0]; }
    int WriteEnd() const { return FFd[1]; }
    // Drops the pipe after a block could not be moved out in full, so no
    // stale bytes reach the next upload. The next Ready opens a new one.
    void Reset();
    // Never try again, for a file system or sandbox without splice.
    void Disable();

private:
    int FFd[2] = {-1, -1};
    bool FDisabled = false;
};

}  // namespace dv
