// SPDX-License-Identifier: GPL-3.0-or-later
// Names as clients send them: symbolic links, long names, names with the
// characters the path rules and patterns read otherwise, bare-name lists and
// renamed folders.
#include <filesystem>

#include "FtpTestSupport.h"

using namespace ftptest;
namespace fs = std::filesystem;

namespace {

class FtpNames : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        StartServer();
        c_ = std::make_unique<Client>(port_);
        c_->Line();
        c_->Login();
    }
    std::string Download(const std::string& command) {
        std::string r1, r2;
        std::string data = PassiveDownload(*c_, command, false, r1, r2);
        EXPECT_EQ(r2, "226 File sent ok") << command;
        return data;
    }
    std::unique_ptr<Client> c_;
};

bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

TEST_F(FtpNames, CommandsOnALinkActOnTheLink) {
    WriteFile(H("/target.txt"), "release");
    fs::create_directories(H("/realdir"));
    WriteFile(H("/realdir/keep"), "k");
    fs::create_symlink(H("/target.txt"), H("/link.txt"));
    fs::create_symlink(H("/target.txt"), H("/l2.txt"));
    fs::create_symlink(H("/realdir"), H("/linkdir"));
    fs::create_symlink(root_ + "/outside/secret", H("/out-file"));
    Client& c = *c_;

    EXPECT_EQ(c.Cmd("DELE link.txt"), "250 File '" + H("/link.txt") + "' deleted.");
    EXPECT_FALSE(IsLink(H("/link.txt")));
    EXPECT_EQ(ReadFile(H("/target.txt")), "release");

    EXPECT_EQ(c.Cmd("RNFR l2.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(c.Cmd("RNTO renamed.txt"),
              "250 File '" + H("/l2.txt") + "' renamed to '" + H("/renamed.txt") + "'.");
    EXPECT_TRUE(IsLink(H("/renamed.txt")));
    EXPECT_EQ(ReadFile(H("/target.txt")), "release");

    // A link is not a directory to remove; the one it points to stays whole.
    EXPECT_EQ(c.Cmd("RMD linkdir"), "550 '" + H("/linkdir") + "': can't remove directory.");
    EXPECT_TRUE(IsLink(H("/linkdir")));
    EXPECT_EQ(ReadFile(H("/realdir/keep")), "k");

    // A link leading out of the home is still the client's to rename and delete.
    EXPECT_EQ(c.Cmd("RNFR out-file"), "350 File exists, ready for destination name.");
    EXPECT_EQ(c.Cmd("RNTO moved"), "250 File '" + H("/out-file") + "' renamed to '" + H("/moved") + "'.");
    EXPECT_EQ(c.Cmd("DELE moved"), "250 File '" + H("/moved") + "' deleted.");
    EXPECT_FALSE(IsLink(H("/moved")));
    EXPECT_EQ(ReadFile(root_ + "/outside/secret"), "secret");
    // Reading through it stays refused.
    EXPECT_EQ(c.Cmd("SIZE renamed.txt"), "213 7");
    fs::create_symlink(root_ + "/outside/secret", H("/out-again"));
    EXPECT_EQ(c.Cmd("RETR out-again"), "500 Cannot RETR.");
}

TEST_F(FtpNames, LongNamesAreStoredWholeOrRefused) {
    std::string e = "\xc3\xa9";   // "é", two bytes
    std::string tooLong;
    while (tooLong.size() < 274) tooLong += e;
    std::string r1, r2;
    // Refused before any data: the file system cannot hold the name.
    EXPECT_EQ(c_->Cmd("STOR " + tooLong), "501 Cannot STOR. File name too long");
    EXPECT_EQ(c_->Cmd("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_TRUE(fs::is_empty(home_));

    // Two names of 253 bytes that share their first 250 stay two files.
    std::string common(250, 'n');
    const std::string first = common + "one", second = common + "two";
    PassiveUpload(*c_, "STOR " + first, "first", false, r1, r2);
    EXPECT_EQ(r2, "226 File received ok");
    PassiveUpload(*c_, "STOR " + second, "second", false, r1, r2);
    EXPECT_EQ(r2, "226 File received ok");
    EXPECT_EQ(ReadFile(H("/" + first)), "first");
    EXPECT_EQ(ReadFile(H("/" + second)), "second");
    EXPECT_EQ(c_->Cmd("SIZE " + second), "213 6");
}

TEST_F(FtpNames, BracketsInANameThatExists) {
    WriteFile(H("/photo [1].jpg"), "jpeg-bytes");
    WriteFile(H("/photo 1.jpg"), "other");
    EXPECT_EQ(c_->Cmd("SIZE photo [1].jpg"), "213 10");
    std::string list = Download("LIST photo [1].jpg");
    EXPECT_EQ(list.find("not found"), std::string::npos) << list;
    EXPECT_NE(list.find(" photo [1].jpg\r\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("photo 1.jpg"), std::string::npos) << list;
    EXPECT_EQ(Download("RETR photo [1].jpg"), "jpeg-bytes");
    // What exists under no such name is still a pattern.
    std::string matched = Download("NLST photo [0-9].jpg");
    EXPECT_EQ(matched, "photo 1.jpg\r\n");
}

TEST_F(FtpNames, BareNameListsHoldOnlyNames) {
    WriteFile(H("/a.txt"), "a");
    fs::create_directories(H("/dir"));
    std::string all = Download("NLST");
    EXPECT_EQ(all.find(".\r\n"), std::string::npos) << all;   // neither "." nor ".."
    EXPECT_NE(all.find("a.txt\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("dir\r\n"), std::string::npos) << all;
    // Nothing matches: an empty list, not a line that reads as a name.
    for (const char* none : {"NLST missing", "NLST *.none", "NLST dir/missing"}) EXPECT_EQ(Download(none), "") << none;
    // LIST keeps its "not found" line.
    EXPECT_EQ(Download("LIST missing"), H("/missing") + " not found\r\n");
}

TEST_F(FtpNames, EveryListedNameIsAddressable) {
    fs::create_directories(H("/a:b"));
    WriteFile(H("/a:b/in.txt"), "inside");
    WriteFile(H("/a\\b.txt"), "backslash");
    EXPECT_NE(Download("NLST").find("a\\b.txt\r\n"), std::string::npos);
    EXPECT_EQ(Download("RETR a\\b.txt"), "backslash");
    EXPECT_EQ(c_->Cmd("SIZE a\\b.txt"), "213 9");
    EXPECT_NE(Download("LIST a\\b.txt").find(" a\\b.txt\r\n"), std::string::npos);

    EXPECT_EQ(c_->Cmd("CWD a:b"), "250 CWD command successful. \"" + H("/a:b") + "\" is current directory.");
    EXPECT_EQ(c_->Cmd("PWD"), "257 \"" + H("/a:b") + "\" is current directory.");
    EXPECT_EQ(Download("RETR in.txt"), "inside");
    EXPECT_EQ(c_->Cmd("CDUP"), "250 CWD command successful. \"" + home_ + "\" is current directory.");
    EXPECT_EQ(c_->Cmd("DELE a\\b.txt"), "250 File '" + H("/a/b.txt") + "' deleted.");
    EXPECT_FALSE(fs::exists(H("/a\\b.txt")));
    // The drive forms keep their rules where nothing has the name.
    EXPECT_EQ(c_->Cmd("CWD no:such"), "501 CWD failed. Invalid directory name syntax");
}

TEST_F(FtpNames, AFolderIsRenamed) {
    fs::create_directories(H("/folder/deep"));
    WriteFile(H("/folder/deep/f.txt"), "f");
    EXPECT_EQ(c_->Cmd("RNFR folder"), "350 File exists, ready for destination name.");
    EXPECT_EQ(c_->Cmd("RNTO renamed"), "250 File '" + H("/folder") + "' renamed to '" + H("/renamed") + "'.");
    EXPECT_EQ(ReadFile(H("/renamed/deep/f.txt")), "f");
    EXPECT_FALSE(fs::exists(H("/folder")));
    // Onto an existing name, or the home itself: refused.
    fs::create_directories(H("/taken"));
    EXPECT_EQ(c_->Cmd("RNFR renamed"), "350 File exists, ready for destination name.");
    EXPECT_EQ(c_->Cmd("RNTO taken"), "553 '" + H("/taken") + "': file already exists.");
    EXPECT_EQ(c_->Cmd("RNFR " + home_), "550 '" + home_ + "': no such file or directory.");
}

// A link that leads out of the home is listed as the link: its target's
// size and time are no more the client's through LIST or MLSD than through
// SIZE and MDTM. A link inside the home still lists its target.
TEST_F(FtpNames, ListingsDoNotReadThroughALinkOutOfTheHome) {
    WriteFile(root_ + "/outside/big", std::string(123457, 'x'));
    WriteFile(H("/inner.txt"), std::string(4321, 'i'));
    fs::create_symlink(root_ + "/outside/big", H("/link-out"));
    fs::create_symlink(H("/inner.txt"), H("/link-in"));
    Client& c = *c_;
    EXPECT_EQ(c.Cmd("SIZE link-out"), "550 Permission denied.");

    const std::string list = Download("LIST");
    EXPECT_EQ(list.find("123457"), std::string::npos) << list;
    EXPECT_NE(list.find(" link-out\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("4321 "), std::string::npos) << list;

    const std::string mlsd = Download("MLSD");
    EXPECT_EQ(mlsd.find("size=123457"), std::string::npos) << mlsd;
    EXPECT_NE(mlsd.find(" link-out\r\n"), std::string::npos) << mlsd;
    EXPECT_NE(mlsd.find("size=4321;"), std::string::npos) << mlsd;
}

// A name holding CR or LF (made on disk by someone else) cannot be carried
// by any listing line: it would forge a line of its own. It is left out of
// LIST, NLST and MLSD, and said once per listing.
TEST_F(FtpNames, NamesWithLineEndsAreLeftOutOfListings) {
    StopServer();
    StartServer([this](dv::TFtpServer& s) {
        s.OnClientNote = [this](dv::TFtpServer*, dv::TFtpCtrlSocket*, const std::string& what) {
            Record("note " + what);
        };
    });
    c_ = std::make_unique<Client>(port_);
    c_->Line();
    c_->Login();
    WriteFile(H("/plain.txt"), "p");
    WriteFile(H("/evil\r\n-rw-r--r--   1 ftp ftp 1 Jan 01 00:00 forged"), "e");
    WriteFile(H("/two\nlines"), "e");
    for (const char* command : {"LIST", "NLST", "MLSD"}) {
        const std::string listing = Download(command);
        EXPECT_NE(listing.find("plain.txt"), std::string::npos) << command;
        EXPECT_EQ(listing.find("forged"), std::string::npos) << command << ": " << listing;
        EXPECT_EQ(listing.find("evil"), std::string::npos) << command << ": " << listing;
        EXPECT_EQ(listing.find("lines"), std::string::npos) << command << ": " << listing;
    }
    int notes = 0;
    for (const auto& e : Events()) notes += e.rfind("note Left out of a listing of ", 0) == 0;
    EXPECT_EQ(notes, 3);   // once for each of the three listings
}

}  // namespace
