// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FtpHost.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FtpTestClient.h"
#include "platform/MessageLoop.h"
#include "storage/DStorage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAnyoneFull =
    "Warning: no user name is set, so anyone may log in and read, write and delete files (Full access).";
const std::string kAnyoneReadOnly = "Warning: no user name is set, so anyone may log in and read the files (Read Only).";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FtpHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dv-ftphost-XXXXXX";
        char* made = ::mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        char real[PATH_MAX];
        appDir = std::string(::realpath(made, real)) + "/";
        home = appDir + "home";
        fs::create_directories(home + "/sub");
        std::ofstream(home + "/hello.txt") << "hello";
        storage = std::make_unique<dv::TDStorage>(appDir + "Dvnw.dat", true);
        Set("FSPT", "0");
        Set("FSHD", home);
        Set("FSLS", "0");
    }
    void TearDown() override {
        host.reset();
        storage.reset();
        fs::remove_all(appDir);
    }
    void Set(const char* key, const std::string& value) { storage->WriteValue("*", key, value); }
    void Start() {
        host = std::make_unique<TFtpHost>(appDir, &view, storage.get());
        host->ApplyFtpSettings();
    }
    int Port() const { return std::atoi(host->FtpServer->ServerWSocket()->SocketLocalPort().c_str()); }
    bool Listening() const { return host->FtpServer->ServerWSocket()->State() == wsListening; }

    // Runs a client on its own thread while this thread drives the server.
    template <class Fn>
    void RunClient(Fn fn) {
        RunClientServed(fn, [this] { loop.waitAndProcess(20); });
    }
    template <class Pred>
    bool RunUntil(Pred pred) {
        auto until = Clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (Clock::now() > until) return false;
            loop.waitAndProcess(20);
        }
        return true;
    }
    bool Logged(const std::string& text) const {
        for (const auto& l : view.Lines)
            if (l.size() > 20 && l.substr(20) == text) return true;
        return false;
    }
    // The view's texts without their time stamps.
    std::vector<std::string> Texts(const std::vector<std::string>& lines) const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.size() > 20 ? l.substr(20) : l);
        return out;
    }

    dv::MessageLoop& loop = dv::MessageLoop::instance();
    std::string appDir, home;
    std::unique_ptr<dv::TDStorage> storage;
    TFtpLogLines view;
    std::unique_ptr<TFtpHost> host;
};

TEST_F(FtpHostTest, DefaultsAndTheHomeDirectoryWrittenBack) {
    storage->DeleteKey("*", "FSHD");
    Set("FSPT", "");
    Set("FSLS", "1");   // off line: only the settings are read
    Start();
    EXPECT_EQ(host->FtpServer->Port, "21");
    EXPECT_EQ(host->FtpHomeDir, appDir + "FtpDir");
    std::string stored;
    storage->ReadValue("*", "FSHD", stored);
    EXPECT_EQ(stored, appDir + "FtpDir");
    EXPECT_TRUE(fs::is_directory(appDir + "FtpDir"));
    EXPECT_EQ(host->FtpServer->Banner, "220 DVN FTP Server ready.");
    EXPECT_FALSE(host->FtpReadOnly);
    EXPECT_EQ(host->FtpLogType, 0);
    EXPECT_EQ(host->FtpShowLines, 0);
}

TEST_F(FtpHostTest, AnyLoginWithoutUserOrPasswordAndEveryLineStamped) {
    Start();
    ASSERT_TRUE(Listening());
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        EXPECT_EQ(c.Reply(), "220 DVN FTP Server ready.");
        EXPECT_TRUE(c.Login("whoever", "anything"));
        c.Command("QUIT");
    });
    ASSERT_TRUE(RunUntil([&] { return Logged("Logout: whoever [127.0.0.1]"); }));
    EXPECT_TRUE(Logged("FtpServer started! [Port 0]"));
    EXPECT_TRUE(Logged("Login: whoever [127.0.0.1]"));
    // "mm/dd/yyyy hh:nn:ss " before every text.
    for (const auto& l : view.Lines) {
        ASSERT_GT(l.size(), 20u) << l;
        for (std::size_t i = 0; i < 20; ++i) {
            const char want = std::string("00/00/0000 00:00:00 ")[i];
            if (want == '0')
                EXPECT_TRUE(l[i] >= '0' && l[i] <= '9') << l;
            else
                EXPECT_EQ(l[i], want) << l;
        }
    }
    // The file holds the same lines, each ended by CR LF.
    const std::string file = ReadFile(appDir + "FtpSrv.log");
    std::string expected;
    for (const auto& l : view.Lines) expected += l + "\r\n";
    EXPECT_EQ(file, expected);
}

TEST_F(FtpHostTest, LogTimeStampFormat) {
    dv::DateTimeFields f;
    f.year = 2026;
    f.month = 3;
    f.day = 7;
    f.hour = 9;
    f.minute = 5;
    f.second = 4;
    EXPECT_EQ(TFtpHost::LogTimeStamp(f), "03/07/2026 09:05:04");
    // Month, day, year and time keep their order; the separators are the desktop's.
    EXPECT_EQ(TFtpHost::LogTimeStamp(f, '.', ':'), "03.07.2026 09:05:04");
}

// The log's lines, in the file and on the page, carry the separators the
// window gives the host (a German desktop's "." here).
TEST_F(FtpHostTest, LogLinesUseTheGivenSeparators) {
    Set("FSLS", "1");
    Start();
    host->LogDateSeparator = '.';
    host->LogTimeSeparator = '-';
    host->AppendFtpLog("hello");
    const std::vector<std::string> lines = ReadLogLines(appDir + "FtpSrv.log");
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& line : {lines[0], view.Lines.back()}) {
        ASSERT_GE(line.size(), 20u) << line;
        EXPECT_EQ(std::string() + line[2] + line[5] + line[13] + line[16], "..--") << line;
        EXPECT_EQ(line.substr(19), " hello") << line;
    }
}

TEST_F(FtpHostTest, WrongCredentialsAreRefusedLateUnloggedAndTheThirdCloses) {
    Set("FSUN", "User");
    Set("FSPW", "Secret");
    Start();
    std::vector<std::string> replies;
    long long firstMs = 0, secondMs = 0;
    bool closed = false;
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        c.Reply();
        c.Command("USER user");   // differs only in case
        auto t0 = Clock::now();
        replies.push_back(c.Command("PASS Secret"));
        firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        c.Command("USER User");
        auto t1 = Clock::now();
        replies.push_back(c.Command("PASS secret"));
        secondMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count();
        c.Command("USER nobody");
        replies.push_back(c.Command("PASS x"));
        closed = c.ClosedByPeer();
    });
    EXPECT_EQ(replies, (std::vector<std::string>{"530 Login incorrect.", "530 Login incorrect.",
                                                  "530 Login incorrect."}));
    // The refusal comes no sooner than the delay.
    EXPECT_GE(firstMs, 900);
    EXPECT_GE(secondMs, 900);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(RunUntil([&] { return Logged("Logout: nobody [127.0.0.1]"); }));
    for (const auto& l : view.Lines) EXPECT_EQ(l.find("Login:"), std::string::npos) << l;

    // The right credentials get in at once, also after refusals elsewhere.
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        c.Reply();
        EXPECT_TRUE(c.Login("User", "Secret"));
        c.Command("QUIT");
    });
    EXPECT_TRUE(RunUntil([&] { return Logged("Login: User [127.0.0.1]"); }));
}

TEST_F(FtpHostTest, ReadOnlyRefusesEveryChangeAndLogsOnlyTheDownload) {
    Set("FSRO", "1");
    Start();
    std::vector<std::string> refused;
    std::string data, retr;
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        c.Reply();
        ASSERT_TRUE(c.Login("ann", "pw"));
        refused.push_back(c.Upload("STOR new.txt", "data"));
        refused.push_back(c.Command("MKD newdir"));
        refused.push_back(c.Command("DELE hello.txt"));
        refused.push_back(c.Command("RMD sub"));
        refused.push_back(c.Command("RNFR hello.txt"));
        refused.push_back(c.Command("RNTO other.txt"));
        retr = c.Download("RETR hello.txt", data);
        c.Command("QUIT");
    });
    for (const auto& r : refused) EXPECT_EQ(r.substr(0, 1), "5") << r;
    EXPECT_EQ(retr.substr(0, 3), "226") << retr;
    EXPECT_EQ(data, "hello");
    EXPECT_FALSE(fs::exists(home + "/new.txt"));
    EXPECT_FALSE(fs::exists(home + "/newdir"));
    EXPECT_TRUE(fs::exists(home + "/hello.txt"));
    EXPECT_TRUE(fs::exists(home + "/sub"));
    ASSERT_TRUE(RunUntil([&] { return Logged("Logout: ann [127.0.0.1]"); }));
    EXPECT_EQ(Texts(view.Lines), (std::vector<std::string>{
                                     "FtpServer started! [Port 0]",
                                     kAnyoneReadOnly,
                                     "Login: ann [127.0.0.1]",
                                     "ann [127.0.0.1] Download: " + home + "/hello.txt",
                                     "ann [127.0.0.1] Downloaded: hello.txt",
                                     "Logout: ann [127.0.0.1]",
                                 }));
}

TEST_F(FtpHostTest, SessionOfEveryKindInTheLogFile) {
    Start();
    std::vector<std::string> replies;
    std::string listing;
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        c.Reply();
        ASSERT_TRUE(c.Login("bob", "pw"));
        replies.push_back(c.Command("CWD sub"));
        replies.push_back(c.Command("CWD /usr"));   // outside the home
        replies.push_back(c.Command("CDUP"));
        replies.push_back(c.Command("MKD made"));
        replies.push_back(c.Upload("STOR up.txt", "uploaded"));
        std::string got;
        replies.push_back(c.Download("RETR up.txt", got));
        replies.push_back(c.Command("RNFR up.txt"));
        replies.push_back(c.Command("RNTO moved.txt"));
        replies.push_back(c.Command("DELE moved.txt"));
        replies.push_back(c.Command("RMD made"));
        replies.push_back(c.Download("LIST -la", listing));
        c.Command("QUIT");
    });
    ASSERT_TRUE(RunUntil([&] { return Logged("Logout: bob [127.0.0.1]"); }));
    EXPECT_EQ(replies[1].substr(0, 1), "5") << replies[1];
    // ls-style options list the directory instead of a file "-la".
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub"), std::string::npos) << listing;
    const std::string who = "bob [127.0.0.1] ";
    EXPECT_EQ(Texts(ReadLogLines(appDir + "FtpSrv.log")),
              (std::vector<std::string>{
                  "FtpServer started! [Port 0]",
                  kAnyoneFull,
                  "Login: bob [127.0.0.1]",
                  who + "ChDir: " + home + "/sub/",
                  who + "ChDir: " + home + "/",
                  who + "MkDir: " + home + "/made",
                  who + "Upload: " + home + "/up.txt",
                  who + "Uploaded: up.txt",
                  who + "Download: " + home + "/up.txt",
                  who + "Downloaded: up.txt",
                  who + "Rename: " + home + "/up.txt",
                  who + "Renamed: " + home + "/moved.txt",
                  who + "Deleted: " + home + "/moved.txt",
                  who + "Deleted: " + home + "/made",
                  "Logout: bob [127.0.0.1]",
              }));
    EXPECT_EQ(Texts(view.Lines), Texts(ReadLogLines(appDir + "FtpSrv.log")));
}

TEST_F(FtpHostTest, DirectoryCheckIgnoresCaseAndNarrowsOnly) {
    Start();
    // The rule itself, as the server hands it the new directory.
    dv::TFtpCtrlSocket client;
    client.HomeDirectory = "C:\\FTP\\";
    struct Case {
        const char* dir;
        bool allowed;
    } cases[] = {
        {"C:\\FTP\\SUB\\", true}, {"c:\\ftp\\sub\\", true},
        {"C:\\", true},   // above the home: passed through on the way down
        {"C:\\FTPX\\", false}, {"C:\\FT\\", false}, {"C:\\OTHER\\", false},
    };
    for (const auto& c : cases) {
        bool allowed = true;
        host->FtpServer->OnChangeDirectory(host->FtpServer.get(), &client, c.dir, allowed);
        EXPECT_EQ(allowed, c.allowed) << c.dir;
    }
}

TEST_F(FtpHostTest, LineLimitKeepsAtMostNPlusOneLines) {
    Set("FSSL", "3");
    Set("FSLS", "1");
    Start();
    for (int i = 0; i < 10; ++i) host->AppendFtpLog("line " + std::to_string(i));
    ASSERT_EQ(view.Lines.size(), 4u);
    EXPECT_EQ(view.Lines.front().substr(20), "line 6");
    EXPECT_EQ(view.Lines.back().substr(20), "line 9");
    // The file keeps everything.
    EXPECT_EQ(ReadLogLines(appDir + "FtpSrv.log").size(), 10u);
    // "Clear Ftp Server Log" empties both.
    host->ClearFtpLog();
    EXPECT_TRUE(view.Lines.empty());
    EXPECT_FALSE(fs::exists(appDir + "FtpSrv.log"));
}

TEST_F(FtpHostTest, StartLoadsTheWholeFileOnlyInFullLogMode) {
    {
        std::ofstream f(appDir + "FtpSrv.log", std::ios::binary);
        for (int i = 0; i < 5; ++i) f << "01/01/2026 00:00:0" << i << " old " << i << "\r\n";
    }
    Set("FSSL", "2");
    Start();
    // Loaded without the limit; each of the two start lines then removes one
    // old line only.
    ASSERT_EQ(view.Lines.size(), 5u);
    EXPECT_EQ(view.Lines.front(), "01/01/2026 00:00:02 old 2");
    EXPECT_EQ(Texts({view.Lines[3], view.Lines[4]}),
              (std::vector<std::string>{"FtpServer started! [Port 0]", kAnyoneFull}));
    host->StopFtpServer();

    Set("FSLT", "1");
    fs::remove(appDir + "FtpSrv.log");
    host->ApplyFtpSettings();
    EXPECT_EQ(Texts(view.Lines), (std::vector<std::string>{"FtpServer started! [Port 0]", kAnyoneFull}));
    EXPECT_FALSE(fs::exists(appDir + "FtpSrv.log"));
}

// A log file that cannot be written (a directory in its place, or one owned
// by root from an earlier run) stops nothing: the server starts, the failure
// is said once on the page and through OnLogFailure, the entries go on.
TEST_F(FtpHostTest, UnwritableLogFileIsSaidOnceAndTheServerRuns) {
    fs::create_directories(appDir + "FtpSrv.log");   // a directory where the file should be
    host = std::make_unique<TFtpHost>(appDir, &view, storage.get());
    std::vector<std::string> messages;
    host->OnLogFailure = [&](const std::string& m) { messages.push_back(m); };
    host->ApplyFtpSettings();
    EXPECT_TRUE(Listening());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Cannot write the log file " + appDir + "FtpSrv.log: ", 0), 0u) << messages[0];
    EXPECT_TRUE(Logged(messages[0]));
    EXPECT_TRUE(Logged("FtpServer started! [Port 0]"));
    host->AppendFtpLog("more");
    EXPECT_TRUE(Logged("more"));
    EXPECT_EQ(messages.size(), 1u);
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        EXPECT_EQ(c.Reply(), "220 DVN FTP Server ready.");
    });
    // Once the file can be written again, a later failure is said again.
    fs::remove(appDir + "FtpSrv.log");
    host->AppendFtpLog("written");
    EXPECT_NE(ReadFile(appDir + "FtpSrv.log").find("written"), std::string::npos);
    fs::remove(appDir + "FtpSrv.log");
    fs::create_directories(appDir + "FtpSrv.log");
    host->AppendFtpLog("lost again");
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(FtpHostTest, OffLineLeavesServerStoppedAndViewAlone) {
    Set("FSLS", "1");
    view.Lines = {"kept"};
    Start();
    EXPECT_FALSE(Listening());
    EXPECT_EQ(view.Lines, std::vector<std::string>{"kept"});
}

TEST_F(FtpHostTest, PortInUseIsLoggedAndStartUpGoesOn) {
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    Set("FSPT", port);
    EXPECT_NO_THROW(Start());
    EXPECT_FALSE(Listening());
    ASSERT_EQ(view.Lines.size(), 1u);
    EXPECT_EQ(view.Lines[0].substr(20, 34 + port.size() - 4), "FtpServer not started! [Port " + port + "]");
    ::close(busy);
}

TEST(FtpHostListOptions, LeadingOptionsAreStripped) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"-la", ""}, {"-a -l", ""}, {"-la sub", "sub"}, {"  -l\t*.txt", "*.txt"},
                 {"sub", "sub"}, {"-", "-"}, {"-1x.txt", "-1x.txt"}, {"--la", "--la"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(TFtpHost::StripListOptions(c.in), c.out) << c.in;
}

// A data file without "FSLS" (a first run) keeps the server off line; one
// that has the key keeps its meaning.
TEST_F(FtpHostTest, OnlyAStoredStateOtherThanOneStartsTheServer) {
    struct Case {
        bool present;
        const char* value;
        bool listening;
    } cases[] = {{false, "", false}, {true, "1", false}, {true, "0", true}, {true, "", true}};
    for (const auto& c : cases) {
        if (c.present) Set("FSLS", c.value); else storage->DeleteKey("*", "FSLS");
        view.Lines.clear();
        Start();
        EXPECT_EQ(Listening(), c.listening) << c.present << " '" << c.value << "'";
        EXPECT_EQ(view.Lines.empty(), !c.listening);
        if (c.listening) {
            // Anyone can connect and log in, so a client does.
            bool in = false;
            RunClient([&] {
                FtpTestClient cl;
                if (!cl.Connect(Port())) return;
                cl.Reply();
                in = cl.Login("anyone", "anything");
                cl.Command("QUIT");
            });
            EXPECT_TRUE(in);
        }
        host.reset();
    }
}

// Started with no user name, the log says once who may log in and what they may do.
TEST_F(FtpHostTest, OpenAccessIsWrittenToTheLogOnceAtTheStart) {
    struct Case {
        const char *user, *password, *readOnly;
        std::string warning;
    } cases[] = {
        {"", "", "0", kAnyoneFull},
        {"", "", "1", kAnyoneReadOnly},
        {"", "pw", "0",
         "Warning: no user name is set, so anyone who knows the password may log in and read, write and delete "
         "files (Full access)."},
        {"ann", "", "0", ""},
        {"ann", "pw", "1", ""},
    };
    for (const auto& c : cases) {
        Set("FSUN", c.user);
        Set("FSPW", c.password);
        Set("FSRO", c.readOnly);
        fs::remove(appDir + "FtpSrv.log");
        view.Lines.clear();
        Start();
        std::vector<std::string> expected{"FtpServer started! [Port 0]"};
        if (!c.warning.empty()) expected.push_back(c.warning);
        EXPECT_EQ(Texts(view.Lines), expected) << c.user << "/" << c.password << "/" << c.readOnly;
        EXPECT_EQ(Texts(ReadLogLines(appDir + "FtpSrv.log")), expected);
        host.reset();
    }
}

}  // namespace

namespace {

// TLS from the data file: a self-signed pair made once beside it, owner-only,
// its fingerprint logged; a certificate that cannot be used leaves a
// required-TLS server stopped rather than serving in the clear.
TEST_F(FtpHostTest, TlsSettingsMakeOneCertificateAndLogItsFingerprint) {
    Set("FSTLS", "2");
    Start();
    ASSERT_TRUE(Listening());
    ASSERT_TRUE(host->FtpServer->TlsContext);
    EXPECT_EQ(host->FtpServer->TlsMode, dv::TFtpServer::tlsRequired);
    const std::string fingerprint = host->FtpServer->TlsContext->Fingerprint();
    EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);
    EXPECT_TRUE(Logged("Made a self-signed certificate " + appDir + "FtpSrv.crt"));
    EXPECT_TRUE(Logged("TLS certificate SHA-256 fingerprint " + fingerprint));
    for (const char* file : {"FtpSrv.crt", "FtpSrv.key"}) {
        auto perms = fs::status(appDir + file).permissions();
        EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
    }
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        c.Reply();
        EXPECT_EQ(c.Command("USER someone"), "530 TLS required: send AUTH TLS before USER.");
        EXPECT_EQ(c.Command("PBSZ 0"), "503 PBSZ needs AUTH TLS first.");
    });
    // The next start uses the same certificate.
    host.reset();
    Start();
    ASSERT_TRUE(Listening());
    EXPECT_EQ(host->FtpServer->TlsContext->Fingerprint(), fingerprint);

    // Files that are not a certificate and key.
    host.reset();
    Set("FSCRT", appDir + "Dvnw.dat");
    Set("FSKEY", appDir + "Dvnw.dat");
    Start();
    EXPECT_FALSE(Listening());
    EXPECT_FALSE(host->FtpServer->TlsContext);
    host.reset();
    Set("FSTLS", "1");
    Start();
    EXPECT_TRUE(Listening());
    // Off: AUTH is not a command at all, as before.
    host.reset();
    Set("FSTLS", "0");
    Start();
    RunClient([&] {
        FtpTestClient c;
        ASSERT_TRUE(c.Connect(Port()));
        c.Reply();
        EXPECT_EQ(c.Command("AUTH TLS"), "500 'AUTH': command not understood.");
    });
}

// The certificate's lines stay on the page with a session log, which the
// start clears.
TEST_F(FtpHostTest, CertificateLinesSurviveTheClearedSessionLog) {
    Set("FSTLS", "1");
    Set("FSLT", "1");
    Start();
    ASSERT_TRUE(Listening());
    EXPECT_TRUE(Logged("Made a self-signed certificate " + appDir + "FtpSrv.crt"));
    EXPECT_TRUE(Logged("TLS certificate SHA-256 fingerprint " + host->FtpServer->TlsContext->Fingerprint()));
    host.reset();
    Set("FSCRT", appDir + "missing.crt");
    Set("FSKEY", appDir + "missing.key");
    view.Lines.clear();
    Start();
    bool said = false;
    for (const auto& l : view.Lines) said = said || l.find("TLS not available: ") != std::string::npos;
    EXPECT_TRUE(said);
}

// The self-signed pair: never written through a link planted in its place,
// and made again when the pair left there cannot be used (cut short by a
// failed write); the resumption requirement follows "FSTLR".
TEST_F(FtpHostTest, SelfSignedPairIsWrittenSafelyAndMadeAgainWhenUnusable) {
    const std::string victim = appDir + "victim.txt";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, appDir + "FtpSrv.key");
    std::ofstream(appDir + "FtpSrv.crt") << "-----BEGIN CERTIFICATE-----\ncut short";
    Set("FSTLS", "1");
    Start();
    ASSERT_TRUE(Listening());
    ASSERT_TRUE(host->FtpServer->TlsContext);
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(appDir + "FtpSrv.key")));
    bool remade = false;
    for (const auto& l : view.Lines)
        remade = remade || l.find("The self-signed certificate could not be used: ") != std::string::npos;
    EXPECT_TRUE(remade);
    EXPECT_TRUE(Logged("Made a self-signed certificate " + appDir + "FtpSrv.crt"));
    for (const auto& e : fs::directory_iterator(appDir))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_TRUE(host->FtpServer->RequireDataSessionReuse);
    host.reset();
    Set("FSTLR", "0");
    Start();
    EXPECT_FALSE(host->FtpServer->RequireDataSessionReuse);
}

}  // namespace
