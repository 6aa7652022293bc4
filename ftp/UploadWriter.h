// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writes uploaded bytes into their files on a thread of its own, so the copy
// into the page cache runs beside the message loop instead of on it. Each
// upload gets a channel: a kernel pipe the loop splices received bytes into,
// and a descriptor of the file they belong to. The loop queues "n bytes at
// offset" jobs; the thread splices them from the pipe into the file in order
// and reports each job back through the loop. A channel holds at most a
// pipe's capacity of bytes, so memory per upload stays bounded, and every
// event and reply of the server stays on the loop's thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace dv {

class TUploadChannel;

// One writer thread and its queue. A channel always uses the same lane, so
// its jobs run in order; uploads on different lanes are written side by side.
struct TUploadLane {
    struct Job {
        std::shared_ptr<TUploadChannel> Channel;
        long long Offset;
        int Count;
    };
    std::mutex Mutex;
    std::condition_variable Wake;   // jobs queued, or stopping
    std::condition_variable Idle;   // a job finished
    std::deque<Job> Jobs;
    const TUploadChannel* Running = nullptr;   // the channel whose job runs now
    bool Stop = false;
    std::thread Thread;
};

class TUploadChannel : public std::enable_shared_from_this<TUploadChannel> {
public:
    ~TUploadChannel();
    TUploadChannel(const TUploadChannel&) = delete;
    TUploadChannel& operator=(const TUploadChannel&) = delete;

    int PipeWriteEnd() const { return FPipe[1]; }
    // Bytes the loop may still splice into the pipe.
    int Room() const { return FCapacity - static_cast<int>(FQueued); }
    // Queues Count bytes that are in the pipe now, for the file at Offset.
    void Queue(long long Offset, int Count);
    // Writes what is queued and waits for it, on the calling thread, so the
    // file is complete before the transfer's reply. Returns the first write
    // error (an errno value), 0 if none. With Discard the queued bytes are
    // dropped instead, for an upload that ends without its reply.
    int Finish(bool Discard = false);
    // The first write error so far, 0 if none.
    int Error() const { return FError.load(); }

    // Called on the loop after the thread has written a job: bytes taken
    // out of the pipe, and the error if the write failed.
    std::function<void(int Bytes, int Error)> OnWritten;

private:
    friend class TUploadWriter;
    TUploadChannel() = default;
    void Execute(long long Offset, int Count);   // on whichever thread runs the job

    TUploadLane* FLane = nullptr;
    int FPipe[2] = {-1, -1};
    int FFile = -1;   // a duplicate: the channel outlives no descriptor it writes to
    int FCapacity = 0;
    long long FQueued = 0;   // loop side: spliced into the pipe, not yet reported written
    bool FFinished = false;
    bool FCopy = false;   // the file takes no splice: bytes go through a buffer
    std::atomic<int> FError{0};
};

class TUploadWriter {
public:
    TUploadWriter() = default;
    ~TUploadWriter();   // drops what is queued and joins the threads
    TUploadWriter(const TUploadWriter&) = delete;
    TUploadWriter& operator=(const TUploadWriter&) = delete;

    // A channel for the file behind FileFd; nullptr when no pipe or
    // descriptor can be had (the caller then writes the bytes itself).
    std::shared_ptr<TUploadChannel> Open(int FileFd);

private:
    void Run(TUploadLane& lane);

    std::deque<TUploadLane> FLanes;   // started on first use, one per processor up to a few
    unsigned FNextLane = 0;
};

}  // namespace dv
