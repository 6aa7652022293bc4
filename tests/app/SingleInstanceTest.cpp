// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/MessageLoop.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dv-si-XXXXXX";
        // mkdtemp fills in the XXXXXX of the writable buffer in place and returns that buffer, so
        // the name is copied into path before tmpl goes out of scope.
        path = ::mkdtemp(tmpl);
    }
    // Removing the whole tree also clears lock files, sockets, symlinks and pipes that the cases
    // planted inside.
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs the loop's events in steps of at most 50 ms until done() holds. It returns false once
// limitMs has passed, so an event that never comes fails the test instead of hanging it. With the
// default of 10000 ms, that is about 200 full waits.
template <class Pred>
bool RunUntil(dv::MessageLoop& loop, Pred done, int limitMs = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        loop.waitAndProcess(50);
    }
    return true;
}

TEST(SingleInstance, DefaultLockFollowsRuntimeDir) {
    TempDir dir;
    // The old value is kept so it can be restored at the end. An unset variable is saved as empty
    // and then left unset.
    std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    EXPECT_EQ(dv::SingleInstance::DefaultLockPath(), dir.path + "/Pcmqw38");
    ::unsetenv("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR, the lock falls back to /tmp with the real uid appended; for
    // example, uid 1000 gives /tmp/Pcmqw38-1000.
    EXPECT_EQ(dv::SingleInstance::DefaultLockPath(), "/tmp/Pcmqw38-" + std::to_string(::getuid()));
    if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    std::string lock = dir.path + "/Pcmqw38";
    {
        dv::SingleInstance first(lock);
        ASSERT_TRUE(first.Acquire());
        // The refusal also holds inside one process, not only across processes.
        dv::SingleInstance second(lock);
        EXPECT_FALSE(second.Acquire());
        EXPECT_FALSE(second.Held());

        // Another process sees the lock held too.
        pid_t pid = ::fork();
        // The child exits with 1 if it did get the lock, so status 0 means the held lock was seen
        // from another process. _exit skips the atexit handlers and the gtest state copied from
        // the parent.
        if (pid == 0) {
            dv::SingleInstance other(lock);
            ::_exit(other.Acquire() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // first and second were destroyed at the end of the block, which releases the lock, so a fresh
    // holder must get it.
    dv::SingleInstance later(lock);
    EXPECT_TRUE(later.Acquire());
}

// Only a held lock means another instance; a lock file that cannot be taken
// is an error naming the path and the reason, and leaves nothing behind.
TEST(SingleInstance, LockThatCannotBeTakenIsAnErrorNotAnotherInstance) {
    // Each case plants something at the lock path that cannot serve as a lock and gives the text
    // the error must end with. Cases with needsRoot are skipped unless the effective uid is 0.
    struct Case {
        const char* what;
        std::function<void(const std::string& lock, const std::string& dir)> plant;
        const char* reason;
        bool needsRoot;
    } cases[] = {
        {"a directory", [](const std::string& lock, const std::string&) { ::mkdir(lock.c_str(), 0700); },
         "Is a directory", false},
        {"a symbolic link",
         [](const std::string& lock, const std::string& dir) {
             // The link points at a target that does not exist. The check after Acquire that the
             // target is still absent shows that nothing was created through the link.
             EXPECT_EQ(::symlink((dir + "/target").c_str(), lock.c_str()), 0);
         },
         "it is a symbolic link", false},
        {"a pipe", [](const std::string& lock, const std::string&) { ::mkfifo(lock.c_str(), 0600); },
         "it is not a regular file", false},
        // Root may open it, but another user could hold it for ever.
        {"another user's file",
         [](const std::string& lock, const std::string&) {
             ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0666));
             // Changing the owner to another uid works only with root rights, which is why this
             // case is marked needsRoot.
             EXPECT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        TempDir dir;
        const std::string lock = dir.path + "/Pcmqw38";
        c.plant(lock, dir.path);
        dv::SingleInstance instance(lock);
        // Acquire must throw std::runtime_error here. Merely returning false, as it does for a
        // lock another holder has, counts as a failure.
        try {
            instance.Acquire();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The message is matched whole; for the directory case, for example, it is "Cannot
            // take the single-instance lock <dir>/Pcmqw38: Is a directory".
            EXPECT_EQ(std::string(e.what()), "Cannot take the single-instance lock " + lock + ": " + c.reason);
        }
        EXPECT_FALSE(instance.Held());
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/target"));
    }
}

TEST(SingleInstance, MessageFromAnotherProcessReachesTheFirst) {
    TempDir dir;
    std::string lock = dir.path + "/Pcmqw38";
    dv::MessageLoop loop;
    dv::SingleInstance first(lock);
    ASSERT_TRUE(first.Acquire());
    std::vector<std::string> got;
    // The callback is only reached while the loop is run, so the parent has to pump it after the
    // fork.
    first.Listen(loop, [&](const std::string& m) { got.push_back(m); });

    pid_t pid = ::fork();
    if (pid == 0) {
        dv::SingleInstance second(lock);
        // Exit code 2 means the child wrongly got the lock and 3 means Send failed, so the
        // parent's status tells these failures apart.
        if (second.Acquire()) ::_exit(2);
        ::_exit(dv::SingleInstance::Send(lock, "show") ? 0 : 3);
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return !got.empty(); }));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, std::vector<std::string>{"show"});
    // Once the sender's connection has closed, only the listener's own watch remains on the loop.
    EXPECT_EQ(loop.watchCount(), 1u);  // the connection's watch is gone again
}

TEST(SingleInstance, StaleSocketIsReplacedAndNoListenerMeansNoDelivery) {
    TempDir dir;
    std::string lock = dir.path + "/Pcmqw38";
    // Nobody listens: the sender gives up after its wait.
    EXPECT_FALSE(dv::SingleInstance::Send(lock, "show", 100));
    dv::MessageLoop loop;
    {
        dv::SingleInstance a(lock);
        ASSERT_TRUE(a.Acquire());
        a.Listen(loop, [](const std::string&) {});
    }
    // Destroying the listener removes its socket file, so b starts with no socket left at that
    // path.
    EXPECT_FALSE(std::filesystem::exists(dv::SingleInstance::SocketPathFor(lock)));
    dv::SingleInstance b(lock);
    ASSERT_TRUE(b.Acquire());
    std::string got;
    b.Listen(loop, [&](const std::string& m) { got = m; });
    // This Send uses no explicit wait and succeeds because b listens on a newly made socket.
    ASSERT_TRUE(dv::SingleInstance::Send(lock, "show"));
    ASSERT_TRUE(RunUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got, "show");
}

}  // namespace
