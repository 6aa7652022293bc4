// SPDX-License-Identifier: GPL-3.0-or-later
#include "ftp/FtpPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ftp/FtpException.h"

using namespace dv;

namespace {

// Runs a rule and returns its result, or "fails: " + message.
template <typename F>
std::string Outcome(F&& rule) {
    try {
        return rule();
    } catch (const FtpServerException& e) {
        return std::string("fails: ") + e.what();
    }
}

// A UNC path: ChangeDirectoryValue refuses it, ResolveClientPath returns it unchanged and
// DriveToLinuxPath maps it to nothing.
const std::string kUnc = "\\\\srv\\share";

TEST(FtpPathRules, TableOfCasesFromFtpDirectory) {
    struct Case {
        std::string input, changeDir, resolve;
    };
    const Case cases[] = {
        {"pub", "C:\\FTP\\pub\\", "C:\\FTP\\pub"},
        {"\\pub", "C:\\pub\\", "C:\\pub"},
        {".", "C:\\FTP\\", "C:\\FTP\\."},
        {"..", "C:\\", "C:\\FTP\\.."},
        {"..\\x", "fails: Cannot accept relative path using dot notation", "C:\\FTP\\..\\x"},
        {"a\\..", "C:\\FTP\\a\\..\\", "C:\\FTP\\a\\.."},
        {"D:", "D:\\", "fails: No current dir for 'D:'"},
        {"D:\\data", "D:\\data\\", "D:\\data"},
        {"D:x", "fails: Cannot accept path not relative to current directory", "fails: No current dir for 'D:'"},
        {"c:x", "c:\\FTP\\x\\", "C:\\FTP\\x"},
        {"\\C:\\x", "C:\\x\\", "C:\\x"},
        {"a:b:c", "fails: Invalid directory name syntax", "fails: No current dir for 'A:'"},
        {kUnc, "fails: Cannot accept UNC path", kUnc},
        {"", "C:\\FTP\\", "C:\\FTP\\"},
    };
    const std::string dir = "C:\\FTP\\";
    for (const auto& c : cases) {
        SCOPED_TRACE("input '" + c.input + "'");
        EXPECT_EQ(Outcome([&] { return ChangeDirectoryValue(dir, c.input); }), c.changeDir);
        EXPECT_EQ(Outcome([&] { return ResolveClientPath(dir, c.input); }), c.resolve);
    }
    EXPECT_EQ(ChangeDirectoryValue("C:\\", ".."), "C:\\");
    EXPECT_EQ(ChangeDirectoryValue("C:\\A\\B\\", ".."), "C:\\A\\");
    // Clients send slashes; the server turns them into backslashes first.
    EXPECT_EQ(ResolveClientPath(dir, "/C:/x/y"), "C:\\x\\y");
}

TEST(FtpPathRules, LinuxMapping) {
    struct Case {
        std::string drive;
        std::string localPath;   // empty: names nothing
        std::string shown;
    };
    const Case cases[] = {
        {"C:\\srv\\ftp\\pub\\", "/srv/ftp/pub/", "/srv/ftp/pub/"},
        {"c:\\", "/", "/"},
        {"C:", "/", "/"},
        {"D:\\data", "", "D:/data"},
        {kUnc, "", "//srv/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        auto localPath = DriveToLinuxPath(c.drive);
        EXPECT_EQ(localPath.value_or(""), c.localPath);
        EXPECT_EQ(DisplayPath(c.drive), c.shown);
    }
    // A Linux path sent back by a client lands on drive C: and goes round trip.
    EXPECT_EQ(ChangeDirectoryValue("C:\\FTP\\", ToBackslashes("/srv/ftp/pub")), "C:\\srv\\ftp\\pub\\");
    EXPECT_EQ(LinuxToDrivePath("/srv/ftp"), "C:\\srv\\ftp");
    // LexicalNormalize drops "." and empty segments and the trailing slash, and lets ".." remove
    // the segment before it; ".." above the root stays at the root.
    EXPECT_EQ(LexicalNormalize("/a/./b//../c/"), "/a/c");
    EXPECT_EQ(LexicalNormalize("/../../x"), "/x");
    EXPECT_EQ(LexicalNormalize("/"), "/");
}

// Each test gets a fresh temporary tree: home with sub and file.txt, outside with secret, and
// three links in home: out-link to outside, in-link to home/sub, and dangling to an outside file
// that does not exist.
class FtpConfinement : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl then names the created directory.
        char tmpl[] = "/tmp/dv-ftp-path-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/home/sub");
        std::filesystem::create_directories(root_ + "/outside");
        std::ofstream(root_ + "/home/file.txt") << "x";
        std::ofstream(root_ + "/outside/secret") << "s";
        ::symlink((root_ + "/outside").c_str(), (root_ + "/home/out-link").c_str());
        ::symlink((root_ + "/home/sub").c_str(), (root_ + "/home/in-link").c_str());
        ::symlink((root_ + "/outside/new-file").c_str(), (root_ + "/home/dangling").c_str());
        // home_ is in drive form and ends in a backslash, the form ConfinePath is given below.
        home_ = LinuxToDrivePath(root_ + "/home/");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string D(const std::string& rel) { return LinuxToDrivePath(root_ + rel); }
    std::string root_, home_;
};

// ConfinePath gives Inside only when the path, after ".." and symbolic links are followed, lies
// under home_; exists is checked only for inside cases. "/home-sibling" shares the home's text
// prefix yet is outside, so the check goes by whole path components. The dangling link counts as
// outside though its target does not exist, while a new path under missing folders in the home is
// still inside.
TEST_F(FtpConfinement, InsideAndOutside) {
    struct Case {
        std::string drivePath;
        bool inside;
        bool exists;
    };
    const Case cases[] = {
        {D("/home"), true, true},
        {D("/home/"), true, true},
        {D("/home/file.txt"), true, true},
        {D("/home/new.txt"), true, false},
        {D("/home/sub/../file.txt"), true, true},
        {D("/home/in-link/x"), true, false},
        {D("/home/new-dir/deeper/x"), true, false},
        {D("/home/.."), false, true},
        {D("/home/../outside/secret"), false, true},
        {D("/home/sub/../../outside"), false, true},
        {D("/home/out-link/secret"), false, true},
        {D("/home/out-link/new"), false, false},
        {D("/home/dangling"), false, false},
        {D("/outside"), false, true},
        {D("/home-sibling"), false, false},
        {"C:\\etc\\passwd", false, true},
        {"D:\\home", false, false},
        {kUnc + "\\x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drivePath);
        ConfinedPath r = ConfinePath(home_, c.drivePath);
        EXPECT_EQ(r.verdict == Confinement::Inside, c.inside);
        if (c.inside) {
            EXPECT_EQ(r.exists, c.exists);
        }
    }
    // For an inside link, linuxPath holds the Linux path of its target, not of the link.
    EXPECT_EQ(ConfinePath(home_, D("/home/in-link")).linuxPath, root_ + "/home/sub");
}

}  // namespace
