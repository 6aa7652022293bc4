// SPDX-License-Identifier: GPL-3.0-or-later
// The data file survives a writer killed at any moment and a disk that fills
// up during a change: it is always the old or the new file, never a mix.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "StorageFiles.h"
#include "TempDir.h"
#include "storage/DStorage.h"

using dv::EInOutError;
using dv::TDStorage;

namespace {

// The exit code a child returns when the system will not allow its setup; the parent reports the
// case as skipped.
constexpr int kSkip = 77;

// Runs fn in a child process and returns its exit code (128 + signal when
// killed).
int RunInChild(const std::function<int()>& fn) {
    // Flushed before fork so that output still buffered in the parent is not written a second time
    // by the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // An exception in the child is printed and gives 99. _exit ends the child without running
        // the parent's exit handlers or test teardown.
        int rc = 99;
        try {
            rc = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A killed child reports 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The counter's value changes the record's length, so a torn or mixed file
// cannot pass for a whole one.
std::string CounterValue(long n) { return std::to_string(n) + std::string(static_cast<std::size_t>(n % 97), '#'); }

// A realistic file: the program's section with the counter, then entries.
std::vector<std::string> FileRecords(long counter) {
    // Four program records, then 60 entries of 12 records each, making a file large enough that a
    // write takes measurable time.
    std::vector<std::string> r = {"[*]", "Counter=" + CounterValue(counter), "WindowHide=0", "FSPT=21"};
    for (int e = 0; e < 60; ++e) {
        const std::string n = std::to_string(e);
        r.insert(r.end(), {"[Entry " + n + "]", "PhoneList=\x03", "555-010" + n + "\x07+", "555-020" + n + "\x07-",
                           "\x04", "UserName=user" + n, "Password=secret" + n, "LT=5",
                           "AT=3600", "LA=3", "Ping=1", "StartUp=0"});
    }
    return r;
}

// The exact bytes of a whole file holding a given counter; the kill test compares the file with
// these byte for byte.
std::string FileBytesFor(long counter) { return EncodeRecords(FileRecords(counter), true); }

// Kept in shared memory so the parent still sees the child's progress after killing it. attempting
// is set before a write and completed after it.
struct Progress {
    std::atomic<long> attempting;
    std::atomic<long> completed;
};

TEST(CrashSafety, KilledWriterLeavesTheOldOrTheNewFile) {
    TempDir dir;
    const std::string path = dir.file("Dvnw.dat");
    WriteBytes(path, FileBytesFor(0));

    void* mem = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // The structure is built in place in the shared mapping.
    auto* progress = new (mem) Progress{};

    // A fixed seed makes the sequence of kill delays repeatable.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> delayUs(0, 15000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long state = 0;          // the counter the file holds
    int kills = 0, torn = 0;
    // Stops after 200 kills or 60 seconds, whichever comes first.
    for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
        progress->attempting = state;
        progress->completed = state;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                TDStorage s(path, true);
                // The child writes increasing counters until it is killed. It only exits by
                // itself, with code 3, if the storage throws.
                for (long i = state + 1;; ++i) {
                    progress->attempting = i;
                    s.WriteValue("*", "Counter", CounterValue(i));
                    progress->completed = i;
                }
            } catch (...) {
            }
            ::_exit(3);
        }
        ::usleep(static_cast<useconds_t>(delayUs(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself";

        // If the child was killed while writing counter 7, completed is 6 and attempting is 7. The
        // file must then be exactly counter 6 (counted as torn) or counter 7, and anything else
        // fails.
        const long before = progress->completed, after = progress->attempting;
        const std::string bytes = FileBytes(path);
        if (bytes == FileBytesFor(after)) {
            state = after;
        } else if (bytes == FileBytesFor(before)) {
            state = before;
            if (after != before) ++torn;   // killed inside the change
        } else {
            FAIL() << "after kill " << kills << " the file is neither counter " << before << " nor " << after;
        }
    }
    ::munmap(mem, sizeof(Progress));
    // At least 20 kills must fit into the deadline for the test to mean anything.
    EXPECT_GE(kills, 20);
    RecordProperty("kills", kills);
    RecordProperty("killed_inside_a_change", torn);
    std::printf("%d kills, %d inside a change, counter at %ld\n", kills, torn, state);

    // The storage reads the survivor whole.
    TDStorage s(path, true);
    std::string v;
    ASSERT_TRUE(s.ReadValue("*", "Counter", v));
    EXPECT_EQ(v, CounterValue(state));
    ASSERT_TRUE(s.ReadValue("Entry 59", "StartUp", v));
    EXPECT_EQ(v, "0");
}

// Each way of running out of space runs in a child process; kSkip where the
// system does not allow it.
struct FullDisk {
    const char* what;
    std::function<int(const std::string& dir)> prepare;   // before the data file exists
    std::function<int(const std::string& dir)> fill;       // after it holds the old data
};

int MountSmallTmpfs(const std::string& dir) {
    // A private mount namespace keeps the 64 KiB tmpfs visible only to the child, and the mount
    // goes away with it. Without the privilege to do this the case is skipped.
    if (::unshare(CLONE_NEWNS) != 0) return kSkip;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return kSkip;
    return 0;
}

int FillFileSystem(const std::string& dir) {
    FILE* f = std::fopen((dir + "/filler").c_str(), "wb");
    if (!f) return 10;
    // Unbuffered 4096-byte writes continue until one comes up short, that is, until the file
    // system has no room left.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    return 0;
}

int LimitFileSize(const std::string&) {
    // SIGXFSZ is ignored so that a write beyond the 8192-byte limit fails with an error instead of
    // killing the child. The 16000-byte password is larger than this limit.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8192, 8192};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : kSkip;
}

TEST(CrashSafety, FullDiskKeepsTheOldDataAndRaises) {
    const std::vector<FullDisk> cases = {
        {"a full file system", MountSmallTmpfs, FillFileSystem},
        {"a file size limit", [](const std::string&) { return 0; }, LimitFileSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The child's return codes 20 to 24 each name the check that failed, and 0 means every
        // check passed.
        const int rc = RunInChild([&] {
            if (int rc = c.prepare(dir.path())) return rc;
            const std::string path = dir.path() + "/Dvnw.dat";
            TDStorage s(path, true);
            s.WriteValue("Entry", "Username", "old");
            s.WriteList("Entry", "PhoneList", {"555-0100\x07+"});
            const std::string before = FileBytes(path);
            if (int rc = c.fill(dir.path())) return rc;
            try {
                // This write must raise EInOutError. Returning normally gives 20.
                s.WriteValue("Entry", "Password", std::string(16000, 'x'));
                return 20;   // no error raised
            } catch (const EInOutError& e) {
                std::fprintf(stderr, "raised: %s\n", e.what());
            }
            // After the failure the file still holds the old bytes, no temporary file is left
            // behind, and the storage still reads the old values.
            if (FileBytes(path) != before) return 21;
            if (::access(s.TempFileName().c_str(), F_OK) == 0) return 22;
            std::string v;
            if (!s.ReadValue("Entry", "Username", v) || v != "old") return 23;
            if (s.ReadList("Entry", "PhoneList").size() != 1) return 24;
            return 0;
        });
        // A case the system does not allow is reported and skipped, not failed.
        if (rc == kSkip) {
            std::printf("%s: not possible here, skipped\n", c.what);
            continue;
        }
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
