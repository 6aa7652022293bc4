// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs a test's body with an ordinary user's rights. As root, the test
// program runs itself again (only this test) as the user nobody and the
// test passes when that run passes; otherwise the body runs here.
//
//   TEST_F(Suite, Case) {
//       if (!RunsHereAsUser()) return;
//       ... body ...
//   }

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dv::testing {

inline bool RunsHereAsUser() {
    if (::getuid() != 0) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find this test program";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(77);
        ::execl(self, self, filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    EXPECT_TRUE(WIFEXITED(status)) << "the run as nobody ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run as nobody failed (its output is above)";
    return false;
}

}  // namespace dv::testing
