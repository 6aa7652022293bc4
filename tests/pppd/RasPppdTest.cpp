// SPDX-License-Identifier: GPL-3.0-or-later
// The pppd backend driven directly: phonebook, dialing the stand-in pppd,
// status from its output, errors from its exit status, hang-up, connections
// started elsewhere, and the real pppd of this machine.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "PppdFixture.h"
#include "engine/PeerFile.h"

extern char** environ;

using namespace dv;
using namespace dv::testing;

namespace {

// Keeps only the nonzero errors a dial notifier reports, each with its handle; tests wait for
// errors to become non-empty to know a dial failed. The lambda captures this, so the log must
// outlive every dial that was given its notifier.
struct NotifierLog {
    std::vector<std::pair<HRasConn, std::uint32_t>> errors;
    RasDialNotifier Notifier() {
        // The other three notifier arguments are ignored; a call with error zero leaves no trace.
        return [this](HRasConn h, std::uint32_t, std::uint32_t, std::uint32_t error, std::uint32_t) {
            if (error) errors.push_back({h, error});
        };
    }
};

// Enumerates the phonebook the two-call way: it starts with room for one record, and when
// RasEnumEntries answers kRasBufferTooSmall it has set count to the records needed, so the next
// pass allocates that many. Each buffer size tried is appended to tries when given; five entries
// give {1, 5}.
std::vector<std::string> Names(TRasPppd& ras, std::vector<std::uint32_t>* tries = nullptr) {
    std::uint32_t count = 1;
    for (;;) {
        // std::max keeps at least one record even when count came back zero, so buf.data() always
        // points at a real record.
        std::vector<RasEntryName> buf(std::max<std::uint32_t>(count, 1));
        std::uint32_t bytes = static_cast<std::uint32_t>(buf.size() * sizeof(RasEntryName));
        if (tries) tries->push_back(static_cast<std::uint32_t>(buf.size()));
        const std::uint32_t rc = ras.RasEnumEntries(buf.data(), bytes, count);
        // count now holds the number of records needed, and the loop retries with that size.
        if (rc == kRasBufferTooSmall) continue;
        EXPECT_EQ(rc, 0u);
        std::vector<std::string> names;
        // Only the first count records were filled, so the copy stops there and not at buf.size().
        for (std::uint32_t i = 0; i < count; ++i) names.push_back(buf[i].entryName);
        return names;
    }
}

// Open connections whose entry name starts with prefix (other test processes
// running in parallel have pppds of their own).
std::vector<RasConnection> Connections(TRasPppd& ras, const std::string& prefix) {
    // Same two-call enumeration as Names, for connections, then filtered so the pppds of parallel
    // test processes do not count.
    std::uint32_t count = 1;
    for (;;) {
        std::vector<RasConnection> buf(std::max<std::uint32_t>(count, 1));
        std::uint32_t bytes = static_cast<std::uint32_t>(buf.size() * sizeof(RasConnection));
        const std::uint32_t rc = ras.RasEnumConnections(buf.data(), bytes, count);
        if (rc == kRasBufferTooSmall) continue;
        EXPECT_EQ(rc, 0u);
        // When the call failed count is not used: the buffer is emptied and the result is no
        // connections.
        buf.resize(rc == 0 ? count : 0);
        std::vector<RasConnection> mine;
        for (const RasConnection& r : buf)
            if (std::string(r.entryName).rfind(prefix, 0) == 0) mine.push_back(r);
        return mine;
    }
}

// Kills and reaps a child of the test that a failed check left running.
struct ChildGuard {
    // Zero means nothing to clean up; a test sets it to 0 after reaping the child itself, so the
    // destructor does not touch that pid again.
    pid_t pid = 0;
    ~ChildGuard() {
        // waitpid with WNOHANG returns 0 only while the child still runs; an ended child is reaped
        // by that call, a running one is killed and then reaped with a blocking wait, so no zombie
        // reaches the fixture's TearDown check.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the stand-in as someone else would (not through the backend).
pid_t SpawnOutside(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv points into copy, which must outlive posix_spawn; copying the const strings also gives
    // the writable char* that argv needs.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // pid stays 0 when spawning fails; callers assert that it is positive.
    EXPECT_EQ(posix_spawn(&pid, STAND_IN_PPPD, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// True when seq occurs as consecutive elements of args, e.g. "plugin" directly followed by
// "passwordfd.so".
bool HasArgs(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
}

}  // namespace

class RasPppdTest : public PppdFixture {};

TEST_F(RasPppdTest, PhonebookIsTheReadableRegularFilesInNameOrder) {
    // The directory, the dot file and the dangling link are expected to be left out, while a link
    // to a readable regular file counts.
    for (const char* n : {"zeta", "Alpha", "beta", "with space"}) AddPeer(n);
    mkdir((peers + "/a-directory").c_str(), 0755);
    AddPeer(".hidden");
    symlink((peers + "/zeta").c_str(), (peers + "/link-to-zeta").c_str());
    symlink((peers + "/absent").c_str(), (peers + "/dangling").c_str());
    std::vector<std::uint32_t> tries;
    EXPECT_EQ(Names(*ras, &tries), (std::vector<std::string>{"Alpha", "beta", "link-to-zeta", "with space", "zeta"}));
    // One record first, refused with the count needed, then all of them.
    EXPECT_EQ(tries, (std::vector<std::uint32_t>{1, 5}));

    // A buffer of one record for five entries: the call is refused and reports both the count and
    // the byte size it needs.
    RasEntryName one;
    std::uint32_t bytes = sizeof one, count = 0;
    EXPECT_EQ(ras->RasEnumEntries(&one, bytes, count), kRasBufferTooSmall);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(bytes, 5 * sizeof(RasEntryName));
    // A record whose size field is wrong is refused with kRasInvalidSize, so the size field is
    // checked, not only the byte count.
    one.size = 7;
    EXPECT_EQ(ras->RasEnumEntries(&one, bytes, count), kRasInvalidSize);

    // With a peers directory that does not exist, enumeration fails with some nonzero result.
    ras->SetPeersDir(root + "/missing");
    one.size = sizeof one;
    bytes = sizeof one;
    EXPECT_NE(ras->RasEnumEntries(&one, bytes, count), 0u);
}

TEST_F(RasPppdTest, ValidateRenameAndDeleteActOnThePeerFiles) {
    AddPeer("home");
    struct Case {
        std::string name;
        std::uint32_t result;
    };
    // Names are refused when empty, with a slash, with a leading dot or longer than 255
    // characters; a clash with an existing name ignores case, so "HOME" and "Home" collide with
    // "home".
    const Case cases[] = {
        {"", kRasInvalidName},           {"a/b", kRasInvalidName},   {".dot", kRasInvalidName},
        {std::string(256, 'n'), kRasInvalidName}, {std::string(255, 'n'), 0}, {"home", kRasAlreadyExists},
        {"HOME", kRasAlreadyExists},     {"Home", kRasAlreadyExists}, {"new entry", 0},
    };
    // The message prints only the size and the first ten characters so the 255- and 256-character
    // names stay readable.
    for (const Case& c : cases) EXPECT_EQ(ras->RasValidateEntryName(c.name), c.result) << c.name.size() << " " << c.name.substr(0, 10);

    // An entry with a chat script of its own name: both move, the connect line follows.
    TPeerFile f;
    // Saving writes the peer file and a chat script named after the entry into chats, which the
    // rename below must move.
    f.PhoneNumber = "0123";
    f.Save(peers, "work", chats);
    // A script under a name of no entry, used below as a script shared by a peer that must not
    // touch it.
    WriteFile(chats + "/other", "x");
    // Renaming onto an existing entry and renaming a missing one both fail and leave the files as
    // they were.
    EXPECT_EQ(ras->RasRenameEntry("work", "home"), kRasAlreadyExists);
    EXPECT_EQ(ras->RasRenameEntry("absent", "x"), kRasCannotFindEntry);
    EXPECT_EQ(ras->RasRenameEntry("work", "office"), 0u);
    EXPECT_EQ(Names(*ras), (std::vector<std::string>{"home", "office"}));
    EXPECT_EQ(access((chats + "/work").c_str(), F_OK), -1);
    EXPECT_EQ(ReadFile(chats + "/office"), TPeerFile::DefaultChatScript());
    // After the rename the peer file's connect line points at the moved script and the number is
    // kept.
    const TPeerFile moved = TPeerFile::Load(peers, "office");
    EXPECT_EQ(moved.ChatScript, chats + "/office");
    EXPECT_EQ(moved.PhoneNumber, "0123");

    // A chat script shared under another name is left alone.
    WriteFile(peers + "/shared", "connect \"chat -f " + chats + "/other -T 1\"\n");
    // The peer "shared" runs chats/other, which is not named after it, so neither rename nor
    // delete touches that script.
    EXPECT_EQ(ras->RasRenameEntry("shared", "shared2"), 0u);
    EXPECT_EQ(ras->RasDeleteEntry("shared2"), 0u);
    EXPECT_EQ(ReadFile(chats + "/other"), "x");

    // A script of the entry's own name that another peer runs too neither moves nor goes.
    TPeerFile mine;
    mine.PhoneNumber = "1";
    mine.Save(peers, "mine", chats);
    // "copy" also runs chats/mine, so renaming "mine" keeps the script where it is and the renamed
    // peer still points at it; deleting "mine" leaves it in place.
    WriteFile(peers + "/copy", "connect \"chat -f " + chats + "/mine -T 1\"\n");
    EXPECT_EQ(ras->RasRenameEntry("mine", "mine2"), 0u);
    EXPECT_EQ(TPeerFile::Load(peers, "mine2").ChatScript, chats + "/mine");
    EXPECT_EQ(ras->RasRenameEntry("mine2", "mine"), 0u);
    EXPECT_EQ(ras->RasDeleteEntry("mine"), 0u);
    EXPECT_EQ(ReadFile(chats + "/mine"), TPeerFile::DefaultChatScript());
    EXPECT_EQ(ras->RasDeleteEntry("copy"), 0u);

    // Deleting an entry that owns its own-named script removes the script too; a second delete
    // finds no entry.
    EXPECT_EQ(ras->RasDeleteEntry("office"), 0u);
    EXPECT_EQ(access((chats + "/office").c_str(), F_OK), -1);
    EXPECT_EQ(ras->RasDeleteEntry("office"), kRasCannotFindEntry);
    EXPECT_EQ(Names(*ras), std::vector<std::string>{"home"});
}

TEST_F(RasPppdTest, ARenameThatCannotRewriteThePeerFileMovesNothing) {
    // Changing ownership and dropping to another uid in the child need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directories to another user";
    TPeerFile f;
    f.PhoneNumber = "0123";
    f.Save(peers, "work", chats);
    // The directories are the user's, the files root's: moving them is allowed, rewriting not.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // The directories go to another uid so that user may rename entries in them.
    for (const std::string& d : {peers, chats}) ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    // The files stay root's and read-only for others: the child may move them but not rewrite
    // them.
    for (const std::string& file : {peers + "/work", chats + "/work"}) ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // The child drops to that uid and tries the rename with a fresh backend; exit 0 means
    // kRasAccessDenied, 1 any other result, 2 that the identity change failed.
    const pid_t pid = fork();
    if (pid == 0) {
        // setgroups and setgid come before setuid, since after setuid the process may no longer
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        TRasPppd user(peers, STAND_IN_PPPD);
        user.SetChatDir(chats);
        // _exit keeps the child from running the test framework's exit handlers and the parent's
        // destructors.
        _exit(user.RasRenameEntry("work", "office") == kRasAccessDenied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // After the refused rename everything is still under the old name: the rename moves nothing
    // unless the peer file can be rewritten.
    EXPECT_EQ(Names(*ras), std::vector<std::string>{"work"});
    EXPECT_EQ(TPeerFile::Load(peers, "work").ChatScript, chats + "/work");
    EXPECT_EQ(access((chats + "/work").c_str(), F_OK), 0);
    EXPECT_EQ(access((chats + "/office").c_str(), F_OK), -1);
}

TEST_F(RasPppdTest, SavedDialParametersComeFromThePeerFile) {
    // A peer in the Debian layout, with a user line and a connect line carrying a fixed number,
    // next to one written by TPeerFile.
    AddPeer("debian", "user \"myusername@realm\"\nconnect \"/usr/sbin/chat -v -f /etc/chatscripts/pap -T 0800123\"\n");
    TPeerFile written;
    written.UserName = "bob";
    written.PhoneNumber = "555 0100";
    written.Save(peers, "written", chats);
    struct Case {
        const char* entry;
        const char* user;
    };
    for (const Case c : {Case{"debian", "myusername@realm"}, Case{"written", "bob"}}) {
        RasDialParams p = Params(c.entry);
        // A stale password is put in first to show that the call clears it rather than leaving it
        // as it was.
        RasCopy(p.password, "stale");
        bool saved = true;
        // saved starts true and must come back false: no password is stored for the entry.
        EXPECT_EQ(ras->RasGetEntryDialParams(p, saved), 0u);
        EXPECT_STREQ(p.userName, c.user);
        // The peer's own number is the peer file's business, not a dial parameter.
        EXPECT_STREQ(p.phoneNumber, "");
        EXPECT_STREQ(p.password, "");
        EXPECT_FALSE(saved);
    }
    RasDialParams missing = Params("absent");
    bool saved = false;
    EXPECT_EQ(ras->RasGetEntryDialParams(missing, saved), kRasCannotFindEntry);
}

TEST_F(RasPppdTest, DialConnectsReportsAddressesAndHangsUp) {
    AddPeer(entry);
    // The delay keeps the connection dialing long enough to observe the state before connected.
    Scenario("connect delay=300 local=10.1.2.3 remote=127.0.0.2 device=/dev/ttyUSB3 iface=ppp7");
    NotifierLog log;
    HRasConn conn = 0;
    ASSERT_EQ(ras->RasDial(Params(entry), log.Notifier(), conn), 0u);
    ASSERT_NE(conn, 0u);
    const pid_t pid = ras->ProcessOf(conn);
    ASSERT_GT(pid, 0);
    // Dialing until both addresses are reported.
    auto [rc, state, error] = Status(conn);
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(state, kRasConnected);
    RasPppIp ip;
    std::uint32_t size = sizeof ip;
    EXPECT_EQ(ras->RasGetProjectionInfo(conn, kRasProjectionPppIp, ip, size), kRasProjectionNotComplete);

    ASSERT_TRUE(WaitState(conn, kRasConnected));
    EXPECT_EQ(lastStatus.error, 0u);
    EXPECT_STREQ(lastStatus.deviceName, "/dev/ttyUSB3");
    ASSERT_EQ(ras->RasGetProjectionInfo(conn, kRasProjectionPppIp, ip, size), 0u);
    EXPECT_STREQ(ip.ipAddress, "10.1.2.3");
    EXPECT_STREQ(ip.serverIpAddress, "127.0.0.2");
    // A projection code other than kRasProjectionPppIp is answered with kRasProtocolNotConfigured.
    EXPECT_EQ(ras->RasGetProjectionInfo(conn, 0x8023, ip, size), kRasProtocolNotConfigured);

    const auto open = Connections(*ras, entry);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].handle, conn);
    EXPECT_EQ(open[0].entryName, entry);

    // The handle turns invalid only once the child is gone, so the wait for an invalid handle is
    // followed by the process check.
    EXPECT_EQ(ras->RasHangUp(conn), 0u);
    ASSERT_TRUE(WaitInvalid(conn));
    EXPECT_TRUE(ProcessGone(pid));
    // Our own hang-up is no error.
    EXPECT_TRUE(log.errors.empty());
    EXPECT_TRUE(Connections(*ras, entry).empty());
    // A second hang-up of the same handle and a status for handle 0 both give kRasInvalidHandle.
    EXPECT_EQ(ras->RasHangUp(conn), kRasInvalidHandle);
    EXPECT_EQ(std::get<0>(Status(0)), kRasInvalidHandle);

    // Handles are not reused.
    HRasConn next = 0;
    // A new dial for the same entry gets a handle larger than the one just released.
    ASSERT_EQ(ras->RasDial(Params(entry), log.Notifier(), next), 0u);
    EXPECT_GT(next, conn);
    EXPECT_EQ(ras->RasHangUp(next), 0u);
    EXPECT_TRUE(WaitInvalid(next));
}

TEST_F(RasPppdTest, CredentialsArriveAsPppdReceivesThemAndThePasswordOnlyThroughItsDescriptor) {
    struct Case {
        const char* what;
        std::string peerText;
        bool pluginOnCommandLine;   // as root: the file does not load the plugin
        bool connectOnCommandLine;  // as root: the file's connect line does not read the variable
    };
    // Privileged options only come from the command line when pppd is run by root.
    const bool root = getuid() == 0;
    // The Debian peer neither loads the plugin nor reads the number from a variable; the written
    // peer loads the plugin itself and takes the number from DIALVANE_PHONE.
    const Case cases[] = {
        {"Debian layout", "/dev/ttyS0\nconnect \"/usr/sbin/chat -v -f /etc/chatscripts/pap -T 0800123\"\n", true, true},
        {"written layout", "/dev/ttyS0\nconnect \"chat -f /x -T \\\"${DIALVANE_PHONE:-1}\\\"\"\nplugin passwordfd.so\n",
         false, false},
    };
    // Space, both quote kinds and a dollar sign: the password must arrive unchanged, without any
    // shell reading it.
    const std::string password = "s3cret pass'word\"$";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddPeer(entry, c.peerText);
        unlink(record.c_str());
        HRasConn conn = 0;
        ASSERT_EQ(ras->RasDial(Params(entry, "555 0100", "alice", password), nullptr, conn), 0u);
        // As an ordinary user, a peer that lacks the plugin line cannot receive the password, so
        // the dial gets a handle but no process and no record.
        if (!root && c.pluginOnCommandLine) {
            // The password cannot reach pppd: the dial ends at once with an error of its own.
            EXPECT_EQ(Status(conn), std::make_tuple(0u, kRasDisconnected, kPppdPasswordNeedsPlugin));
            EXPECT_EQ(ras->ProcessOf(conn), 0);
            // The hang-up is still needed to release the handle of the failed dial.
            ras->RasHangUp(conn);
            EXPECT_TRUE(WaitInvalid(conn));
            EXPECT_NE(access(record.c_str(), F_OK), 0);
            continue;
        }
        const pid_t pid = ras->ProcessOf(conn);
        const Record r = WaitRecord();
        EXPECT_EQ(r.values.at("password"), password);
        EXPECT_EQ(r.values.at("passwordelsewhere"), "0");
        EXPECT_EQ(r.values.at("user"), "alice");
        EXPECT_EQ(r.values.at("phone"), "555 0100");
        // The dialed number arrives both as the phone and as the remote number.
        EXPECT_EQ(r.values.at("remotenumber"), "555 0100");
        ASSERT_GE(r.args.size(), 4u);
        // args[0] is the program path; the three arguments after it are always the same.
        EXPECT_EQ(std::vector<std::string>(r.args.begin() + 1, r.args.begin() + 4),
                  (std::vector<std::string>{"call", entry, "nodetach"}));
        // Only root gets the plugin added on the command line, and only for the peer that does not
        // load it.
        EXPECT_EQ(HasArgs(r.args, {"plugin", "passwordfd.so"}), c.pluginOnCommandLine && root);
        // In every case that runs pppd the password is handed over on descriptor 3.
        EXPECT_TRUE(HasArgs(r.args, {"passwordfd", "3"}));
        const auto connect = std::find(r.args.begin(), r.args.end(), "connect");
        EXPECT_EQ(connect != r.args.end(), c.connectOnCommandLine && root);
        // ShellWords splits the added connect command as a shell would; it is the peer's chat line
        // with the number after -T replaced by the dialed one.
        if (connect != r.args.end() && connect + 1 != r.args.end()) {
            EXPECT_EQ(ShellWords(*(connect + 1)),
                      (std::vector<std::string>{"/usr/sbin/chat", "-v", "-f", "/etc/chatscripts/pap", "-T", "555 0100"}));
        }
        // Neither the command line nor the environment of the running pppd holds it.
        ASSERT_TRUE(WaitState(conn, kRasConnected));
        // Read from /proc while pppd runs; the user name is expected in the command line, and a
        // non-empty environ shows the read worked, so the absence of the password means something.
        const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
        EXPECT_NE(cmdline.find("alice"), std::string::npos);
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
        EXPECT_FALSE(environ.empty());
        EXPECT_EQ(environ.find("s3cret"), std::string::npos);
        ras->RasHangUp(conn);
        ASSERT_TRUE(WaitInvalid(conn));
    }
    // Without a password nothing about it is passed; without a number nothing either.
    unlink(record.c_str());
    HRasConn conn = 0;
    ASSERT_EQ(ras->RasDial(Params(entry), nullptr, conn), 0u);
    const Record r = WaitRecord();
    EXPECT_EQ(r.args, (std::vector<std::string>{STAND_IN_PPPD, "call", entry, "nodetach"}));
    ras->RasHangUp(conn);
    ASSERT_TRUE(WaitInvalid(conn));
}

TEST_F(RasPppdTest, ExitStatusBecomesErrorBeforeTheHandleTurnsInvalid) {
    AddPeer(entry);
    struct Case {
        int status;
        const char* scenario;
        const char* textPart;
    };
    const Case cases[] = {
        {7, "fail status=7", "serial port could not be opened"},
        {8, "fail status=8", "connect script failed"},
        {16, "connect hold=200 status=16", "modem hanging up"},
        {19, "fail status=19", "failed to authenticate ourselves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Scenario(c.scenario);
        NotifierLog log;
        HRasConn conn = 0;
        ASSERT_EQ(ras->RasDial(Params(entry), log.Notifier(), conn), 0u);
        // The notifier reports exactly one error for the dial: 700 plus pppd's exit status, with
        // the dial's handle.
        ASSERT_TRUE(WaitUntil([&] { return !log.errors.empty(); }));
        EXPECT_EQ(log.errors, (std::vector<std::pair<HRasConn, std::uint32_t>>{{conn, 700u + c.status}}));
        // The error stays in the status until the hang-up, then the handle is gone.
        for (int i = 0; i < 3; ++i) {
            // The message loop runs between checks so that any later change of state would have
            // been processed.
            MessageLoop::instance().waitAndProcess(10);
            EXPECT_EQ(Status(conn), std::make_tuple(0u, kRasDisconnected, 700u + c.status));
        }
        // The failed connection is no longer enumerated although its handle still answers status
        // queries.
        EXPECT_TRUE(Connections(*ras, entry).empty());
        std::string text;
        EXPECT_EQ(ras->RasGetErrorString(700 + c.status, text), 0u);
        std::string lower = text;
        // Both sides are lowercased so the expected fragment matches whatever capitalisation the
        // text has.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(lower.find(c.textPart), std::string::npos) << text;
        // Hanging up a failed connection succeeds, and only then is its handle invalid.
        EXPECT_EQ(ras->RasHangUp(conn), 0u);
        EXPECT_EQ(std::get<0>(Status(conn)), kRasInvalidHandle);
    }
}

TEST_F(RasPppdTest, ErrorTextsForEveryExitStatus) {
    std::set<std::string> texts;
    // Exit statuses 0 to 19 map to errors 700 to 719; each text equals ExitStatusText, is over 20
    // characters and differs from the others, so the set ends with 20 texts.
    for (int s = 0; s <= 19; ++s) {
        std::string text;
        EXPECT_EQ(ras->RasGetErrorString(700 + s, text), 0u);
        EXPECT_EQ(text, TRasPppd::ExitStatusText(s));
        EXPECT_GT(text.size(), 20u);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 20u);
    std::string text;
    EXPECT_EQ(ras->RasGetErrorString(704, text), 0u);
    EXPECT_NE(text.find("kernel does not support PPP"), std::string::npos);
    // An error in the 700 range beyond the known statuses still gets a text naming the status, 42
    // for 742; a number outside the range fails but its text still names the number.
    EXPECT_EQ(ras->RasGetErrorString(742, text), 0u);
    EXPECT_NE(text.find("42"), std::string::npos);
    EXPECT_NE(ras->RasGetErrorString(12345, text), 0u);
    EXPECT_NE(text.find("12345"), std::string::npos);

    // The backend's other results each have a text of their own.
    texts.clear();
    // kRasSuccess is in the list too, so even the success result must have a text distinct from
    // every error's.
    const std::uint32_t results[] = {kRasSuccess, kRasInvalidHandle, kRasInvalidName, kRasAlreadyExists,
                                     kRasBufferTooSmall, kRasCannotOpenPhonebook, kRasCannotFindEntry,
                                     kRasInvalidSize, kPppdNotStarted, kPppdPasswordNeedsPlugin};
    for (std::uint32_t r : results) {
        EXPECT_EQ(ras->RasGetErrorString(r, text), 0u) << r;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(results));
}

TEST_F(RasPppdTest, ChildIgnoringSigtermIsKilled) {
    AddPeer(entry);
    Scenario("connect ignoreterm");
    // The process must still exist 100 ms after the hang-up and be gone once the handle turns
    // invalid, which this delay of 300 allows.
    ras->SetKillDelay(300);
    NotifierLog log;
    HRasConn conn = 0;
    ASSERT_EQ(ras->RasDial(Params(entry), log.Notifier(), conn), 0u);
    const pid_t pid = ras->ProcessOf(conn);
    ASSERT_TRUE(WaitState(conn, kRasConnected));
    EXPECT_EQ(ras->RasHangUp(conn), 0u);
    // SIGTERM changed nothing: still there a moment later.
    WaitUntil([] { return false; }, 100);
    EXPECT_EQ(std::get<0>(Status(conn)), 0u);
    EXPECT_FALSE(ProcessGone(pid));
    ASSERT_TRUE(WaitInvalid(conn));
    EXPECT_TRUE(ProcessGone(pid));
    // A hang-up that needed more than SIGTERM still reports no error to the notifier.
    EXPECT_TRUE(log.errors.empty());
}

// A program named without a slash is looked for on the PATH and then where
// Debian installs pppd; one that exists but may not be run (Debian's pppd for a
// user outside group dip) is still named, so the message can say why.
TEST(FindProgram, ExecutableFirstThenOneThatExistsThenTheBareName) {
    char tmpl[] = "/tmp/dv-find-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string runnable = dir + "/runnable", locked = dir + "/locked";
    ::mkdir(runnable.c_str(), 0700);
    ::mkdir(locked.c_str(), 0700);
    // The process id makes the name unique, so no program already on the PATH matches it.
    const std::string name = "dv-find-program-" + std::to_string(::getpid());
    const auto make = [&](const std::string& path, mode_t mode) {
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
        ::chmod(path.c_str(), mode);
    };
    // The file in locked exists but is not executable.
    make(locked + "/" + name, 0644);
    // PATH is saved and restored at the end, since setenv changes it for the whole process.
    const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {locked + ":" + runnable, locked + "/" + name},  // only a non-executable one so far
        {"/nonexistent:" + dir, name},                    // none at all
    };
    // With only the non-executable file present it is still returned by its path; with no file at
    // all the bare name comes back.
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(FindProgram(name), c.expected) << c.path;
    }
    // Once an executable one exists it wins, although the non-executable one comes earlier on the
    // PATH.
    make(runnable + "/" + name, 0755);
    ::setenv("PATH", (locked + ":" + runnable).c_str(), 1);
    EXPECT_EQ(FindProgram(name), runnable + "/" + name);
    // A name with a slash is returned as given, without any search.
    EXPECT_EQ(FindProgram("/some/where/pppd"), "/some/where/pppd");
    ::setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
}

TEST_F(RasPppdTest, ProgramThatCannotRunIsReportedAsAFailedDial) {
    AddPeer(entry);
    ras->SetPppdPath(root + "/no-such-pppd");
    NotifierLog log;
    HRasConn conn = 0;
    // The dial itself succeeds and gives a handle; the failure to start arrives through the
    // notifier as kPppdNotStarted.
    ASSERT_EQ(ras->RasDial(Params(entry), log.Notifier(), conn), 0u);
    ASSERT_NE(conn, 0u);
    ASSERT_TRUE(WaitUntil([&] { return !log.errors.empty(); }));
    EXPECT_EQ(log.errors[0].second, kPppdNotStarted);
    EXPECT_EQ(Status(conn), std::make_tuple(0u, kRasDisconnected, kPppdNotStarted));
    std::string text;
    ras->RasGetErrorString(kPppdNotStarted, text);
    // The text names the cause, not a setting.
    EXPECT_EQ(text, "The pppd program (" + root + "/no-such-pppd) was not found: install the package ppp.");
    ras->RasHangUp(conn);
    EXPECT_EQ(std::get<0>(Status(conn)), kRasInvalidHandle);
    // A missing entry gives no handle at all.
    EXPECT_EQ(ras->RasDial(Params("absent"), nullptr, conn), kRasCannotFindEntry);
    EXPECT_EQ(conn, 0u);
}

TEST_F(RasPppdTest, ConnectionStartedElsewhereIsReportedAndHungUp) {
    AddPeer(entry);
    AddPeer(entry + "-linked");
    struct Case {
        const char* what;
        std::string expectEntry;
        std::vector<std::string> args;
        bool pidFile;
    };
    // A running pppd is recognised either by "call <entry>" on its command line or, for a
    // linkname, by a pid file in the run directory named after the entry.
    const Case cases[] = {
        {"by its command line", entry, {STAND_IN_PPPD, "call", entry, "nodetach"}, false},
        {"by its pid file", entry + "-linked", {STAND_IN_PPPD, "nodetach", "linkname", entry + "-linked"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record.c_str());
        const pid_t pid = SpawnOutside(c.args);
        ChildGuard guard{pid};
        ASSERT_GT(pid, 0);
        // The pid file can only be written after the spawn, when the pid is known; its second line
        // names an interface.
        if (c.pidFile) WriteFile(runDir + "/ppp-" + c.expectEntry + ".pid", std::to_string(pid) + "\nppp3\n");
        // Running, with its signal handling set up, once it has written its record.
        ASSERT_EQ(WaitRecord().values["pid"], std::to_string(pid));
        HRasConn conn = 0;
        // The enumeration is filtered by the entry prefix, which covers both names; the handle is
        // picked by exact entry name.
        for (const RasConnection& r : Connections(*ras, entry))
            if (r.entryName == c.expectEntry) conn = r.handle;
        ASSERT_NE(conn, 0u);
        // Enumerating again gives the same handle, not a second connection.
        const auto again = Connections(*ras, entry);
        // A second enumeration must find the same handle exactly once.
        EXPECT_EQ(std::count_if(again.begin(), again.end(), [&](const RasConnection& r) { return r.handle == conn; }), 1);
        EXPECT_EQ(ras->ProcessOf(conn), pid);
        // A connection started elsewhere is reported as already connected.
        EXPECT_EQ(std::get<1>(Status(conn)), kRasConnected);
        EXPECT_EQ(ras->RasHangUp(conn), 0u);
        ASSERT_TRUE(WaitInvalid(conn));
        // It was SIGTERM that ended it; reaping it is its parent's business (here the test's).
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Cleared after reaping so the guard does not wait on or kill a pid that may be reused.
        guard.pid = 0;
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 5);
        // The pid file goes, so the next case does not find a connection through it.
        unlink((runDir + "/ppp-" + c.expectEntry + ".pid").c_str());
    }
    // One that ends by itself turns the handle invalid too.
    unlink(record.c_str());
    const pid_t pid = SpawnOutside({STAND_IN_PPPD, "call", entry, "nodetach"});
    ChildGuard guard{pid};
    ASSERT_EQ(WaitRecord().values["pid"], std::to_string(pid));
    const auto open = Connections(*ras, entry);
    ASSERT_EQ(open.size(), 1u);
    // The test ends the process itself; the backend notices and releases the handle, and the guard
    // reaps the child.
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitInvalid(open[0].handle));
}

TEST_F(RasPppdTest, DestroyingTheBackendEndsItsChildren) {
    AddPeer(entry);
    Scenario("connect ignoreterm");
    HRasConn conn = 0;
    ASSERT_EQ(ras->RasDial(Params(entry), nullptr, conn), 0u);
    const pid_t pid = ras->ProcessOf(conn);
    ASSERT_TRUE(WaitState(conn, kRasConnected));
    // Right after reset returns the process is expected gone, so destruction waits until its child
    // has ended.
    ras.reset();
    EXPECT_TRUE(ProcessGone(pid));
}

// The real pppd of this machine: without kernel PPP support it fails the way
// its manual documents.
class RealPppdTest : public PppdFixture {
protected:
    void SetUp() override {
        PppdFixture::SetUp();
        if (const std::string why = UseRealPppd(); !why.empty()) GTEST_SKIP() << why;
    }
    // Dials with number, user and password, waits for the first error the notifier reports, checks
    // the status holds the same error, hangs up and expects the handle invalid at once; returns
    // the error, or 0 when none came.
    std::uint32_t DialAndWaitError(const std::string& name) {
        NotifierLog log;
        HRasConn conn = 0;
        EXPECT_EQ(ras->RasDial(Params(name, "0123", "user", "pw"), log.Notifier(), conn), 0u);
        EXPECT_TRUE(WaitUntil([&] { return !log.errors.empty(); }));
        const std::uint32_t error = log.errors.empty() ? 0 : log.errors[0].second;
        EXPECT_EQ(std::get<2>(Status(conn)), error);
        ras->RasHangUp(conn);
        EXPECT_EQ(std::get<0>(Status(conn)), kRasInvalidHandle);
        return error;
    }
};

TEST_F(RealPppdTest, PeerOnAnExistingDeviceEndsWithNoKernelSupport) {
    int master = -1, slave = -1;
    char name[256] = {};
    // The pseudo-terminal gives the peer an existing tty device, so pppd gets past opening the
    // device and fails on the missing kernel support.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::uint32_t error = DialAndWaitError(AddRealPeer("dialvane-test-", name));
    EXPECT_EQ(error, 704u);
    std::string text;
    ras->RasGetErrorString(error, text);
    EXPECT_EQ(text, "The kernel does not support PPP: the PPP driver is missing or cannot be loaded.");
    // Both ends of the pseudo-terminal stay open until the dial has ended.
    close(master);
    close(slave);
}

TEST_F(RealPppdTest, DebiansProviderPeerEndsWithAnOptionsError) {
    // Only meaningful where the provider peer exists and no modem device does, so that pppd fails
    // on its options with error 702.
    if (access("/etc/ppp/peers/provider", R_OK) != 0) GTEST_SKIP() << "no provider peer";
    if (access("/dev/modem", F_OK) == 0) GTEST_SKIP() << "this machine has a modem";
    EXPECT_EQ(DialAndWaitError("provider"), 702u);
}
