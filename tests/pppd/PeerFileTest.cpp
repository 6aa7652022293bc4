// SPDX-License-Identifier: GPL-3.0-or-later
// Peer files: what the entry dialogs read and write, and the option-file
// and shell word rules the parsing rests on.

#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>

#include <sys/stat.h>

#include "PppdFixture.h"
#include "engine/PeerFile.h"

using namespace dv;
using namespace dv::testing;

// In the option-file rules, double quotes group a word, a backslash escapes the next character, #
// starts a comment to the end of the line, and blanks and newlines split words. "\"\"" yields one
// empty word.
TEST(PeerFileWords, OptionFileAndShellQuoting) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case optionCases[] = {
        {"user \"my user\"  # comment", {"user", "my user"}},
        {"connect \"/usr/sbin/chat -v -f /x -T \\\"${P:-1}\\\"\"", {"connect", "/usr/sbin/chat -v -f /x -T \"${P:-1}\""}},
        {"a\\ b\tc\n# only comment\nd", {"a b", "c", "d"}},
        {"\"\"", {""}},
    };
    for (const Case& c : optionCases) EXPECT_EQ(PppdOptionWords(c.text), c.words) << c.text;
    // PppdQuote must round-trip any text, including quotes, backslashes and the empty string,
    // through PppdOptionWords as exactly one word.
    for (const std::string w : {"plain", "with space", "quote\"inside", "back\\slash", ""})
        EXPECT_EQ(PppdOptionWords(PppdQuote(w)), std::vector<std::string>{w}) << w;

    // In the shell rules, single and double quotes and backslashes group words, and ${...} stays
    // unexpanded text.
    const Case shellCases[] = {
        {"/usr/sbin/chat -v -f /etc/chatscripts/pap -T 0123", {"/usr/sbin/chat", "-v", "-f", "/etc/chatscripts/pap", "-T", "0123"}},
        {"chat -T \"${DIALVANE_PHONE:-5 55}\" 'a b' c\\ d", {"chat", "-T", "${DIALVANE_PHONE:-5 55}", "a b", "c d"}},
    };
    for (const Case& c : shellCases) EXPECT_EQ(ShellWords(c.text), c.words) << c.text;
}

// Parse takes the user, the number after -T, the script after -f, the bare device line and the
// bare speed line. Every other line, comments included, is kept in ExtraOptions in file order.
TEST(PeerFileParse, DebianLayoutAndWrittenLayout) {
    // The layout Debian ships: user, chat script with the number after -T.
    TPeerFile debian;
    debian.Parse("# comment kept\nuser \"myusername@realm\"\n"
                 "connect \"/usr/sbin/chat -v -f /etc/chatscripts/pap -T 0800123\"\n"
                 "/dev/modem\n115200\nnoipdefault\nnoauth defaultroute\n");
    EXPECT_EQ(debian.UserName, "myusername@realm");
    EXPECT_EQ(debian.PhoneNumber, "0800123");
    EXPECT_FALSE(debian.PhoneFromVariable);
    EXPECT_EQ(debian.ChatScript, "/etc/chatscripts/pap");
    EXPECT_EQ(debian.Device, "/dev/modem");
    EXPECT_EQ(debian.Speed, 115200);
    EXPECT_FALSE(debian.UsesPasswordPlugin);
    EXPECT_EQ(debian.ExtraOptions, (std::vector<std::string>{"# comment kept", "noipdefault", "noauth defaultroute"}));

    // Written and read back: every field survives, the number comes from the variable.
    TPeerFile edited = debian;
    // The quotes and backslash in the user, and the blanks, parentheses and comma in the number,
    // check that Format quotes them so that Parse gives the same text back.
    edited.UserName = "we \"quote\" \\ here";
    edited.PhoneNumber = "+49 (30) 555-01,W2";
    edited.Device = "/dev/ttyUSB0";
    edited.Speed = 57600;
    edited.UsesPasswordPlugin = true;
    TPeerFile back;
    back.Parse(edited.Format("isp"));
    EXPECT_EQ(back.UserName, edited.UserName);
    EXPECT_EQ(back.PhoneNumber, edited.PhoneNumber);
    // Format writes the number as the default of a ${DIALVANE_PHONE:-...} expansion, so the file
    // read back reports it as coming from the variable.
    EXPECT_TRUE(back.PhoneFromVariable);
    EXPECT_EQ(back.ChatScript, "/etc/chatscripts/pap");
    EXPECT_EQ(back.Device, "/dev/ttyUSB0");
    EXPECT_EQ(back.Speed, 57600);
    EXPECT_TRUE(back.UsesPasswordPlugin);
    EXPECT_EQ(back.ExtraOptions, debian.ExtraOptions);
    // Writing again gives the same text (no header or lines pile up).
    EXPECT_EQ(back.Format("isp"), edited.Format("isp"));

    // Options sharing a line: the edited ones are taken out, the rest stays.
    TPeerFile shared;
    // One line holds device, speed and an option. Parse pulls the known words out and keeps the
    // rest, the quoted lcp-echo-interval becoming the plain line "lcp-echo-interval 30".
    shared.Parse("/dev/ttyS3 57600 crtscts\nuser old \"lcp-echo-interval\" 30\nmru 1500\n");
    EXPECT_EQ(shared.Device, "/dev/ttyS3");
    EXPECT_EQ(shared.Speed, 57600);
    EXPECT_EQ(shared.UserName, "old");
    EXPECT_EQ(shared.ExtraOptions, (std::vector<std::string>{"crtscts", "lcp-echo-interval 30", "mru 1500"}));
    shared.UserName = "new";
    const std::string sharedText = shared.Format("isp");
    // The old user name must be gone entirely, not left on a shared line beside the new one.
    EXPECT_EQ(sharedText.find("old"), std::string::npos) << sharedText;
    TPeerFile sharedBack;
    sharedBack.Parse(sharedText);
    EXPECT_EQ(sharedBack.UserName, "new");
    EXPECT_EQ(sharedBack.ExtraOptions, shared.ExtraOptions);

    // A connect command of its own is kept as written.
    TPeerFile custom;
    // A connect command that is not chat -f has no script path, and Format keeps the command
    // unchanged.
    custom.Parse("connect \"/etc/ppp/my-dialer --fast\"\n");
    EXPECT_EQ(custom.ChatScriptPath("isp", "/etc/chatscripts"), "");
    TPeerFile customBack;
    customBack.Parse(custom.Format("isp"));
    EXPECT_EQ(customBack.ConnectCommand, "/etc/ppp/my-dialer --fast");
}

TEST(PeerFileParse, PhoneVariableForms) {
    struct Case {
        const char* arg;
        bool fromVariable;
        const char* number;
    };
    // Quoted ${VAR:-n} and ${VAR-n} give n as the number; bare $DIALVANE_PHONE gives an empty one.
    // Another variable's name is not recognized and is kept as the literal number.
    const Case cases[] = {
        {"\\\"${DIALVANE_PHONE:-0123}\\\"", true, "0123"},
        {"${DIALVANE_PHONE-77}", true, "77"},
        {"$DIALVANE_PHONE", true, ""},
        {"${OTHER:-1}", false, "${OTHER:-1}"},
        {"5551234", false, "5551234"},
    };
    for (const Case& c : cases) {
        TPeerFile f;
        // The argument sits inside the double-quoted connect string, which is why the first case
        // escapes its quotes.
        f.Parse(std::string("connect \"chat -f /c/x -T ") + c.arg + "\"\n");
        EXPECT_EQ(f.PhoneFromVariable, c.fromVariable) << c.arg;
        EXPECT_EQ(f.PhoneNumber, c.number) << c.arg;
    }
}

class PeerFileSave : public PppdFixture {};

// A first Save writes the peer file with mode 0640 and a default chat script named after the
// entry.
TEST_F(PeerFileSave, CreatesPeerAndChatScriptAndKeepsAnExistingFilesMode) {
    TPeerFile f;
    f.Device = "/dev/ttyS1";
    f.Speed = 38400;
    f.PhoneNumber = "0123";
    f.UserName = "bob";
    f.ExtraOptions = {"noauth"};
    f.Save(peers, "home", chats);
    const TPeerFile back = TPeerFile::Load(peers, "home");
    EXPECT_EQ(back.ChatScript, chats + "/home");
    EXPECT_EQ(back.PhoneNumber, "0123");
    EXPECT_EQ(back.UserName, "bob");
    EXPECT_EQ(back.ExtraOptions, std::vector<std::string>{"noauth"});
    EXPECT_EQ(ReadFile(chats + "/home"), TPeerFile::DefaultChatScript());
    struct stat st{};
    ASSERT_EQ(stat((peers + "/home").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Properties: an edited chat script is not replaced, the file's mode stays.
    WriteFile(chats + "/home", "my own script\n");
    chmod((peers + "/home").c_str(), 0600);
    TPeerFile edit = back;
    edit.PhoneNumber = "0456";
    edit.Save(peers, "home", chats);
    EXPECT_EQ(ReadFile(chats + "/home"), "my own script\n");
    EXPECT_EQ(TPeerFile::Load(peers, "home").PhoneNumber, "0456");
    ASSERT_EQ(stat((peers + "/home").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(peers), std::filesystem::directory_iterator()), 1);
}

// What "Create Connection" writes works with a real ISP under Debian's
// /etc/ppp/options (which says "auth"): the peer does not ask the ISP to
// authenticate itself, takes its route, name servers and address from the
// link, lets Dialvane do the redialing, and hides the password in logs; the
// chat script gives up on the modem's failure answers and sets the modem up.
TEST_F(PeerFileSave, NewPeerHasWhatADialUpLinkNeedsAndAFailedCreateLeavesNothing) {
    TPeerFile::TEntryFields fields;
    fields.Device = "/dev/ttyS1";
    fields.Speed = 115200;
    fields.PhoneNumber = "0123";
    fields.UserName = "bob";
    fields.ExtraOptions = {"persist", "lcp-echo-interval 30", "remotename isp"};
    // true marks a new entry, which gets the dial-up defaults. Each line checked below must appear
    // exactly once, so defaults must not be doubled.
    TPeerFile::SaveEntry(peers, "home", chats, true, fields);
    const std::string text = ReadFile(peers + "/home");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto has = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    for (const char* line : {"noauth", "defaultroute", "usepeerdns", "noipdefault", "ipparam home", "hide-password",
                             "plugin passwordfd.so", "/dev/ttyS1", "115200", "user \"bob\""})
        EXPECT_EQ(has(line), 1) << line << " in\n" << text;
    // The dialog's own lines win over the ones a new peer gets.
    EXPECT_EQ(has("persist"), 1);
    // The dialog's persist replaces the default nopersist, and its remotename is kept with no
    // second remotename naming the entry.
    EXPECT_EQ(has("nopersist"), 0);
    EXPECT_EQ(has("remotename isp"), 1);
    EXPECT_EQ(has("remotename home"), 0);
    EXPECT_EQ(has("lcp-echo-interval 30"), 1);
    // The number is the default of the variable, with its quotes escaped for the double-quoted
    // option word.
    EXPECT_EQ(has("connect \"/usr/sbin/chat -v -f " + chats + "/home -T \\\"${DIALVANE_PHONE:-0123}\\\"\""), 1) << text;
    // Without extra lines: persist is off, Dialvane redials by itself.
    TPeerFile::SaveEntry(peers, "work", chats, true, {"/dev/ttyS0", 0, "", "", {}});
    const TPeerFile work = TPeerFile::Load(peers, "work");
    EXPECT_EQ(work.ExtraOptions, TPeerFile::DialUpOptions("work"));
    EXPECT_NE(std::find(work.ExtraOptions.begin(), work.ExtraOptions.end(), "nopersist"), work.ExtraOptions.end());
    // Properties keep a hand-written peer's lines as they are.
    WriteFile(peers + "/hand", "/dev/ttyS2\n57600\ncrtscts\nauth\nmy-option 1\n");
    // false marks an existing entry, whose own option lines are kept as given, with no defaults
    // added.
    TPeerFile::SaveEntry(peers, "hand", chats, false, {"/dev/ttyS2", 57600, "7", "", {"crtscts", "auth", "my-option 1"}});
    EXPECT_EQ(TPeerFile::Load(peers, "hand").ExtraOptions, (std::vector<std::string>{"crtscts", "auth", "my-option 1"}));

    const std::string script = ReadFile(chats + "/home");
    // Chat gives up on each ABORT answer, so a busy or silent line fails the dial instead of
    // waiting. In chat, \T stands for the number passed with -T.
    for (const char* line : {"ABORT\t\tBUSY", "ABORT\t\t\"NO CARRIER\"", "ABORT\t\t\"NO DIALTONE\"",
                             "ABORT\t\t\"NO ANSWER\"", "ABORT\t\tERROR", "\"\"\t\tATZ", "OK\t\tATDT\\T"})
        EXPECT_NE(script.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_NE(script.find("OK\t\tAT&F"), std::string::npos) << "a modem init";

    // A chat script that cannot be written: no peer file either.
    const std::string notADir = root + "/file";
    // A regular file used as a directory makes every write into it fail.
    WriteFile(notADir, "");
    // Failing to write the chat script must leave no peer file, and failing to write the peer file
    // must remove the chat script already made.
    EXPECT_THROW(TPeerFile::SaveEntry(peers, "lost", notADir, true, fields), EPeerFileError);
    EXPECT_NE(access((peers + "/lost").c_str(), F_OK), 0) << "a peer file without its chat script";
    // A peer file that cannot be written: the chat script made for it goes again.
    EXPECT_THROW(TPeerFile::SaveEntry(notADir, "lost", chats, true, fields), EPeerFileError);
    EXPECT_NE(access((chats + "/lost").c_str(), F_OK), 0) << "a chat script without its peer";
}

TEST_F(PeerFileSave, RefusesWhatCannotBeWrittenSafely) {
    TPeerFile f;
    struct Case {
        const char* what;
        std::string dir, name, phone, user;
        const char* message;
    };
    // Names with a path part or a leading dot, numbers with shell characters or a variable, and a
    // user with a line break must all be refused. The number ends up in a shell command, and a
    // line break in the user would add an option line.
    const Case cases[] = {
        {"missing directory", root + "/nowhere", "x", "1", "u", "Cannot write the peer file"},
        {"bad name", peers, "../x", "1", "u", "Invalid entry name"},
        {"hidden name", peers, ".x", "1", "u", "Invalid entry name"},
        {"shell characters in the number", peers, "x", "1\"; rm -rf /", "u", "Invalid phone number"},
        {"variable in the number", peers, "x", "${HOME}", "u", "Invalid phone number"},
        {"line break in the user", peers, "x", "1", "a\nconnect evil", "Invalid character in the user name"},
    };
    // The same f is reused; only the number and user change, and each save must throw with the
    // listed message.
    for (const Case& c : cases) {
        f.PhoneNumber = c.phone;
        f.UserName = c.user;
        try {
            f.Save(c.dir, c.name, chats);
            ADD_FAILURE() << c.what << ": saved";
        } catch (const EPeerFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Loading an entry that does not exist must throw, not give an empty peer.
    EXPECT_THROW(TPeerFile::Load(peers, "absent"), EPeerFileError);
    // The message names the path and the system's reason.
    try {
        f.PhoneNumber = "1";
        f.UserName = "";
        // The message must carry both the full path and the system's error text.
        f.Save(root + "/nowhere", "x", chats);
    } catch (const EPeerFileError& e) {
        EXPECT_NE(std::string(e.what()).find(root + "/nowhere/x: No such file or directory"), std::string::npos) << e.what();
    }
}

TEST_F(PeerFileSave, UnwritablePeersDirectoryIsToldClearly) {
    // Only root can drop to the unprivileged uid and gid 65534, and does so in a child so that the
    // test process keeps its rights.
    if (getuid() != 0) GTEST_SKIP() << "needs root to become a user without rights here";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out = "saved";
        // A failed setgid or setuid is reported as SKIP, so the parent skips instead of failing.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            out = "SKIP";
        } else {
            try {
                TPeerFile f;
                f.Save(peers, "home", chats);
            } catch (const EPeerFileError& e) {
                out = e.what();
            }
        }
        (void)!write(p[1], out.data(), out.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    if (out == "SKIP") GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(out, "Cannot write the peer file " + peers + "/home: Permission denied");
}

namespace {
// The arguments the shell gives the connect command's program: the command
// run by /bin/sh with its program replaced by printf.
std::vector<std::string> ShellArguments(const std::string& command) {
    // ShellWordSpans gives each word's span. Everything after the first word is appended to printf
    // '%s\n', so /bin/sh prints each expanded argument on its own line. With DIALVANE_PHONE unset,
    // "${DIALVANE_PHONE:-0456}" prints 0456.
    const auto words = ShellWordSpans(command);
    if (words.empty()) return {};
    const std::string line = "printf '%s\\n'" + command.substr(words[0].End);
    std::FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[256];
    std::size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    std::vector<std::string> args;
    std::istringstream in(out);
    for (std::string a; std::getline(in, a);) args.push_back(a);
    return args;
}
}  // namespace

// Any name a peer file may have, through the entry dialog's saves, a dial,
// a rename and a delete.
TEST_F(PeerFileSave, NamesWithBlanksAndQuotesWorkEndToEnd) {
    // Blanks, quotes, $, &, a backslash, backticks and # must survive the peer file's quoting, the
    // shell and the chat script's file name.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"new isp", "other isp"},
        {"it's \"$HOME\" & co\\", "back `tick` #1"},
    };
    const auto chatFiles = [&] {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(chats)) files.push_back(e.path().filename());
        return files;
    };
    for (const auto& [name, renamed] : names) {
        SCOPED_TRACE(name);
        TPeerFile::TEntryFields fields;
        fields.PhoneNumber = "0123";
        TPeerFile::SaveEntry(peers, name, chats, true, fields);
        fields.PhoneNumber = "0456";
        // false makes this second save a Properties edit, which replaces the number 0123 with
        // 0456.
        TPeerFile::SaveEntry(peers, name, chats, false, fields);  // Properties
        const TPeerFile peer = TPeerFile::Load(peers, name);
        EXPECT_EQ(peer.ChatScript, chats + "/" + name);
        EXPECT_TRUE(peer.UsesPasswordPlugin);
        EXPECT_TRUE(peer.PhoneFromVariable);
        // The shell must see exactly these five arguments, with the script path as one word
        // however odd the name.
        EXPECT_EQ(ShellArguments(peer.ConnectCommand),
                  (std::vector<std::string>{"-v", "-f", chats + "/" + name, "-T", "0456"}));
        EXPECT_EQ(chatFiles(), std::vector<std::string>{name});

        HRasConn conn = 0;
        // Removing the record first makes WaitRecord return this dial's record and not an earlier
        // one.
        unlink(record.c_str());
        ASSERT_EQ(ras->RasDial(Params(name), nullptr, conn), 0u);
        EXPECT_EQ(WaitRecord().values.at("name"), name);
        ras->RasHangUp(conn);
        ASSERT_TRUE(WaitInvalid(conn));

        // A rename moves both files and rewrites the -f path in the connect command; the delete
        // then removes both.
        ASSERT_EQ(ras->RasRenameEntry(name, renamed), 0u);
        const TPeerFile moved = TPeerFile::Load(peers, renamed);
        EXPECT_EQ(ShellArguments(moved.ConnectCommand),
                  (std::vector<std::string>{"-v", "-f", chats + "/" + renamed, "-T", "0456"}));
        EXPECT_EQ(chatFiles(), std::vector<std::string>{renamed});
        ASSERT_EQ(ras->RasDeleteEntry(renamed), 0u);
        EXPECT_TRUE(chatFiles().empty());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(peers), std::filesystem::directory_iterator()), 0);
    }
}

TEST(PeerFileConnect, ReplacingAWordKeepsTheRestAsTheShellSeesIt) {
    // The line holds a quoted path, an unexpanded variable and a redirection, all of which must
    // come through byte for byte.
    const std::string line = "/usr/sbin/chat -v -f \"$D/my chat\" -T $NUM 2>>/var/log/chat.log";
    EXPECT_EQ(ReplaceOptionValue(line, "-T", ShellQuote("555 0100")),
              "/usr/sbin/chat -v -f \"$D/my chat\" -T '555 0100' 2>>/var/log/chat.log");
    EXPECT_EQ(ReplaceOptionValue(line, "-f", ShellQuoteIfNeeded("/c/x")),
              "/usr/sbin/chat -v -f /c/x -T $NUM 2>>/var/log/chat.log");
    // An absent option, or one with no word after it, gives an empty result.
    EXPECT_EQ(ReplaceOptionValue("chat -v", "-T", "1"), "");
    EXPECT_EQ(ReplaceOptionValue("chat -T", "-T", "1"), "");
    // ShellQuoteIfNeeded leaves plain words bare (as /c/x above) and quotes the rest so that
    // ShellWords returns exactly w, even for an empty word or a lone backslash.
    for (const std::string w : {"plain", "a b", "it's", "$HOME", "", "\\"})
        EXPECT_EQ(ShellWords("x " + ShellQuoteIfNeeded(w)), (std::vector<std::string>{"x", w})) << w;

    // A Debian-style file saved by the entry dialog keeps its chat line but
    // for the number; a rename points it at the moved script.
    TPeerFile debian;
    debian.Parse("connect \"/usr/sbin/chat -v -f /etc/chatscripts/pap -T 0800123 2>>/var/log/chat.log\"\n");
    debian.PhoneNumber = "0800 9";
    // Format adds its header line and replaces only the -T value with the variable form; the
    // redirection stays.
    EXPECT_EQ(debian.Format("pap"),
              "# Dialvane dial-up entry pap\n"
              "connect \"/usr/sbin/chat -v -f /etc/chatscripts/pap -T \\\"${DIALVANE_PHONE:-0800 9}\\\" "
              "2>>/var/log/chat.log\"\n");
    // WithChatScript swaps the -f path, quoting it for its blank, and the trailing # comment is
    // not kept.
    EXPECT_EQ(WithChatScript("noauth\nconnect \"chat -f /c/pap -T 1 2>>/l\" # dial\n", "/c/new name"),
              "noauth\nconnect \"chat -f '/c/new name' -T 1 2>>/l\"\n");
}
