// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Sound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "QtTestApp.h"

namespace fs = std::filesystem;

namespace {

// A stand-in player first on PATH: it notes what it was asked to play and
// plays until a file says stop.
TEST(Sound, PlaysDetachedAndSkipsWhileOnePlays) {
    TestApp();
    char tmpl[] = "/tmp/dv-sound-XXXXXX";
    const std::string dir = std::string(::mkdtemp(tmpl)) + "/";
    const std::string player = dir + "pw-play";
    std::ofstream(player) << "#!/bin/sh\necho \"$1\" >> '" << dir << "played'\n"
                          << "while [ ! -e '" << dir << "stop' ]; do sleep 0.05; done\n";
    fs::permissions(player, fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir + ":" + path).c_str(), 1);

    auto played = [&] {
        std::ifstream in(dir + "played");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto waitFor = [&](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pred();
    };

    EXPECT_FALSE(PlaySoundFile(""));   // an empty path plays nothing
    EXPECT_TRUE(PlaySoundFile("first.wav"));
    ASSERT_TRUE(waitFor([&] { return played() == "first.wav\n"; }));
    // The first still plays: the second is skipped, not queued or cut in.
    EXPECT_FALSE(PlaySoundFile("second.wav"));
    std::ofstream(dir + "stop") << "";
    // Once it has ended, the next one plays.
    bool started = false;
    ASSERT_TRUE(waitFor([&] { return started || (started = PlaySoundFile("third.wav")); }));
    ASSERT_TRUE(waitFor([&] { return played() == "first.wav\nthird.wav\n"; }));
    EXPECT_FALSE(OpenFile(""));
    ::setenv("PATH", path.c_str(), 1);
    fs::remove_all(dir);
}

}  // namespace
