// SPDX-License-Identifier: GPL-3.0-or-later
// ftp_host --data FILE serving real clients with the policy of that file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ProcessHelpers.h"
#include "storage/DStorage.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FtpHostClients : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv-ftpclients-XXXXXX";
        char real[PATH_MAX];
        dir = std::string(::realpath(::mkdtemp(tmpl), real)) + "/";
        home = dir + "home";
        fs::create_directories(home + "/sub");
        std::ofstream(home + "/hello.txt") << "hello";
        std::ofstream(dir + "local.txt") << "from the client";
        {
            dv::TDStorage s(dir + "Dvnw.dat", true);
            s.WriteValue("*", "FSPT", "0");
            s.WriteValue("*", "FSUN", "tester");
            s.WriteValue("*", "FSPW", "pw");
            s.WriteValue("*", "FSHD", home);
            s.WriteValue("*", "FSLS", "0");
        }
        host = std::make_unique<ChildProcess>(std::vector<std::string>{FTP_HOST_PATH, "--data", dir + "Dvnw.dat"});
        std::string line = host->WaitForLine("listening on ");
        ASSERT_FALSE(line.empty());
        port = line.substr(line.rfind(':') + 1);
        url = "ftp://tester:pw@127.0.0.1:" + port + "/";
    }
    void TearDown() override {
        host.reset();
        fs::remove_all(dir);
    }
    std::string dir, home, port, url;
    std::unique_ptr<ChildProcess> host;
};

TEST_F(FtpHostClients, CurlListsDownloadsUploadsAndIsRefusedWithWrongPassword) {
    int st = 0;
    std::string listing = RunShell("curl -sS " + url, &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub"), std::string::npos) << listing;
    EXPECT_EQ(RunShell("curl -sS " + url + "hello.txt", &st), "hello");
    RunShell("curl -sS -T " + dir + "local.txt " + url + "up.txt", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ReadFile(home + "/up.txt"), "from the client");
    RunShell("curl -sS ftp://tester:wrong@127.0.0.1:" + port + "/ 2>/dev/null", &st);
    EXPECT_NE(st, 0);
    EXPECT_EQ(host->Stop(), 0);
    const std::string log = ReadFile(dir + "FtpSrv.log");
    EXPECT_NE(log.find("Login: tester [127.0.0.1]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Uploaded: up.txt\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Downloaded: hello.txt\r\n"), std::string::npos) << log;
}

TEST_F(FtpHostClients, LftpDefaultListingAndTransfers) {
    int st = 0;
    std::string out = RunShell("lftp -u tester,pw -p " + port + " -e 'set net:max-retries 1; ls; get hello.txt -o " +
                                   dir + "got.txt; put " + dir + "local.txt -o put.txt; bye' 127.0.0.1",
                               &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("hello.txt"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(dir + "got.txt"), "hello");
    EXPECT_EQ(ReadFile(home + "/put.txt"), "from the client");
}

// lftp walks back to the home from "/" one directory at a time between
// subdirectories: a tree of several directories must mirror both ways, while
// the directories above the home stay closed.
TEST_F(FtpHostClients, LftpMirrorsATreeDownAndUp) {
    fs::create_directories(home + "/sub/deep");
    fs::create_directories(home + "/other");
    std::ofstream(home + "/sub/deep/one") << "1";
    std::ofstream(home + "/other/empty");
    int st = 0;
    std::string out = RunShell("lftp -u tester,pw -p " + port +
                                   " -e 'set net:max-retries 1; set net:timeout 10; mirror . " + dir +
                                   "down; mirror -R " + dir + "down up; cd /; ls; bye' 127.0.0.1 2>&1",
                               &st);
    EXPECT_NE(out.find("550 Permission denied."), std::string::npos) << out;   // nothing above the home
    EXPECT_EQ(out.find("CWD failed"), std::string::npos) << out;
    for (const std::string rel : {"hello.txt", "sub/deep/one", "other/empty"}) {
        EXPECT_EQ(ReadFile(dir + "down/" + rel), ReadFile(home + "/" + rel)) << rel;
        EXPECT_TRUE(fs::exists(home + "/up/" + rel)) << rel;
    }
}

TEST_F(FtpHostClients, PythonFtplibCommands) {
    const std::string script = dir + "client.py";
    std::ofstream(script) << "import ftplib, io, sys\n"
                             "f = ftplib.FTP()\n"
                             "f.connect('127.0.0.1', " + port + ", timeout=20)\n"
                             "print(f.login('tester', 'pw')[:3])\n"
                             "print(sorted(n for n in f.nlst() if n not in ('.', '..')))\n"
                             "b = io.BytesIO(); f.retrbinary('RETR hello.txt', b.write); print(b.getvalue().decode())\n"
                             "print(f.storbinary('STOR py.txt', io.BytesIO(b'py'))[:3])\n"
                             "f.mkd('made'); print('made')\n"
                             "print(f.rename('py.txt', 'made/py2.txt')[:3])\n"
                             "print(f.cwd('made')[:3]); print(f.pwd().rstrip('/'))\n"
                             "print(f.delete('py2.txt')[:3]); print(f.cwd('..')[:3]); print(f.rmd('made')[:3])\n"
                             "print(f.quit()[:3])\n";
    int st = 0;
    std::string out = RunShell("python3 " + script, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "230\n['hello.txt', 'sub']\nhello\n226\nmade\n250\n250\n" + home +
                       "/made\n250\n250\n250\n221\n");
    EXPECT_FALSE(fs::exists(home + "/made"));
}

TEST(FtpHostData, OffLineSettingsServeNothing) {
    char tmpl[] = "/tmp/dv-ftpoff-XXXXXX";
    std::string dir = std::string(::mkdtemp(tmpl)) + "/";
    {
        dv::TDStorage s(dir + "Dvnw.dat", true);
        s.WriteValue("*", "FSLS", "1");
    }
    ChildProcess host({FTP_HOST_PATH, "--data", dir + "Dvnw.dat"});
    EXPECT_EQ(host.Wait(), 1);
    fs::remove_all(dir);
}

}  // namespace
