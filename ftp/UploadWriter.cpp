// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/UploadWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/MessageLoop.h"

namespace dv {

namespace {
// A pipe of this size keeps a busy upload's socket drained between turns.
// Past the user's pipe allowance (fs.pipe-user-pages-soft) the system hands
// out smaller pipes; the channel works with whatever capacity it gets.
constexpr int kPipeBytes = 256 * 1024;
// Writer threads: page-cache copies gain little beyond a few at once.
constexpr unsigned kMaxLanes = 4;

// The descriptor is set to -1 after closing, so a second call does nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

TUploadChannel::~TUploadChannel() {
    CloseFd(FPipe[0]);
    CloseFd(FPipe[1]);
    CloseFd(FFile);
}

// FQueued counts bytes handed to the lane and not yet reported back; the loop subtracts them in
// the task Run posts. The job holds a shared_ptr, so the channel lives until its job has run.
void TUploadChannel::Queue(long long Offset, int Count) {
    FQueued += Count;
    TUploadLane& lane = *FLane;
    std::lock_guard<std::mutex> lock(lane.Mutex);
    lane.Jobs.push_back({shared_from_this(), Offset, Count});
    lane.Wake.notify_one();
}

// This channel's queued jobs are taken off the lane. Once the lane thread is no longer writing for
// it, they run on this thread in queue order, or are dropped when Discard is set. FFinished then
// makes any completion still posted for the channel do nothing. The first write error is returned.
int TUploadChannel::Finish(bool Discard) {
    std::deque<TUploadLane::Job> mine;
    {
        TUploadLane& lane = *FLane;
        std::unique_lock<std::mutex> lock(lane.Mutex);
        auto& jobs = lane.Jobs;
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->Channel.get() == this) {
                mine.push_back(std::move(*it));
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
        // Without this wait, a job the lane thread has already taken could drain the pipe at the
        // same time as the jobs run here, and the pipe's bytes would reach the file out of order.
        lane.Idle.wait(lock, [&] { return lane.Running != this; });
    }
    if (!Discard)
        for (const auto& job : mine) Execute(job.Offset, job.Count);
    FQueued = 0;
    FFinished = true;
    return FError.load();
}

void TUploadChannel::Execute(long long Offset, int Count) {
    if (FError.load() != 0) return;   // the upload fails anyway: its bytes are not wanted
    auto fail = [this](int e) {
        int none = 0;
        // Only the first error is kept: the exchange succeeds only while FError is still 0.
        FError.compare_exchange_strong(none, e);
    };
    long long offset = Offset;
    int left = Count;
    while (left > 0) {
        ssize_t r;
        if (!FCopy) {
            loff_t at = offset;
            // The explicit offset in `at` places each block at its own position without using or
            // moving the file's offset.
            r = ::splice(FPipe[0], nullptr, FFile, &at, static_cast<std::size_t>(left), SPLICE_F_MOVE);
            if (r < 0 && errno == EINTR) continue;
            // The switch to copying happens only before this job has moved any bytes, so the copy
            // restarts at the same offset with nothing lost.
            if (r < 0 && (errno == EINVAL || errno == ENOSYS) && left == Count && offset == Offset) {
                FCopy = true;   // e.g. a file system without splice
                continue;
            }
        } else {
            // The buffer is per thread: one for each lane thread, and one for a thread that runs
            // jobs in Finish.
            thread_local std::vector<char> buffer(64 * 1024);
            r = ::read(FPipe[0], buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left)));
            if (r < 0 && errno == EINTR) continue;
            // pwrite may write less than it was given, so the loop continues until every byte read
            // from the pipe is in the file.
            for (ssize_t done = 0; r > 0 && done < r;) {
                ssize_t w = ::pwrite(FFile, buffer.data() + done, static_cast<std::size_t>(r - done), offset + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    fail(w < 0 ? errno : EIO);
                    return;
                }
                done += w;
            }
        }
        // A pipe that runs dry before Count bytes have moved reports EIO, and the job stops.
        if (r <= 0) {
            fail(r < 0 ? errno : EIO);
            return;
        }
        offset += r;
        left -= static_cast<int>(r);
    }
}

TUploadWriter::~TUploadWriter() {
    for (TUploadLane& lane : FLanes) {
        std::lock_guard<std::mutex> lock(lane.Mutex);
        lane.Stop = true;
        lane.Jobs.clear();
        lane.Wake.notify_all();
    }
    for (TUploadLane& lane : FLanes)
        if (lane.Thread.joinable()) lane.Thread.join();
}

std::shared_ptr<TUploadChannel> TUploadWriter::Open(int FileFd) {
    // The channel is built inside a shared_ptr because Queue needs shared_from_this. Each failed
    // step below returns null, and the channel's destructor then closes whatever it had already
    // opened.
    std::shared_ptr<TUploadChannel> channel(new TUploadChannel());
    if (::pipe2(channel->FPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        channel->FPipe[0] = channel->FPipe[1] = -1;
        return nullptr;
    }
    // The channel writes through its own copy of the file descriptor, which it closes itself.
    channel->FFile = ::fcntl(FileFd, F_DUPFD_CLOEXEC, 0);
    if (channel->FFile < 0) return nullptr;
    ::fcntl(channel->FPipe[1], F_SETPIPE_SZ, kPipeBytes);   // the default size serves too
    // The capacity actually granted is read back, and it may be smaller than kPipeBytes.
    channel->FCapacity = ::fcntl(channel->FPipe[1], F_GETPIPE_SZ);
    if (channel->FCapacity <= 0) return nullptr;
    if (FLanes.empty()) {
        // Lane threads start on the first Open. A hardware_concurrency of 0 still gives one lane,
        // and a thread that cannot be created stops the count, keeping any lanes already started.
        unsigned lanes = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLanes);
        for (unsigned i = 0; i < lanes; ++i) {
            TUploadLane& lane = FLanes.emplace_back();
            try {
                lane.Thread = std::thread(&TUploadWriter::Run, this, std::ref(lane));
            } catch (const std::system_error&) {
                FLanes.pop_back();
                break;
            }
        }
        if (FLanes.empty()) return nullptr;
    }
    // Lanes are dealt in turn, so with four lanes the fifth channel shares lane 0. A channel stays
    // on one lane, so its jobs run in order.
    channel->FLane = &FLanes[FNextLane++ % FLanes.size()];
    return channel;
}

void TUploadWriter::Run(TUploadLane& lane) {
    std::unique_lock<std::mutex> lock(lane.Mutex);
    for (;;) {
        lane.Wake.wait(lock, [&] { return lane.Stop || !lane.Jobs.empty(); });
        if (lane.Stop) return;
        TUploadLane::Job job = std::move(lane.Jobs.front());
        lane.Jobs.pop_front();
        lane.Running = job.Channel.get();
        // The lock is released during the write, so Queue and Finish can reach the lane meanwhile.
        // Running tells Finish which channel is being written.
        lock.unlock();
        job.Channel->Execute(job.Offset, job.Count);
        int error = job.Channel->Error();
        std::weak_ptr<TUploadChannel> weak = job.Channel;
        int count = job.Count;
        // The job's strong reference is dropped before the task is posted, so only a weak one
        // reaches the loop. If the channel is gone by the time the task runs, it does nothing.
        job.Channel.reset();
        MessageLoop::instance().post([weak, count, error] {
            std::shared_ptr<TUploadChannel> channel = weak.lock();
            if (!channel || channel->FFinished) return;
            channel->FQueued -= count;
            if (channel->OnWritten) channel->OnWritten(count, error);
        });
        lock.lock();
        // Running is cleared and Idle is notified only after the completion is posted, so a
        // waiting Finish runs only after this job has ended.
        lane.Running = nullptr;
        lane.Idle.notify_all();
    }
}

}  // namespace dv
