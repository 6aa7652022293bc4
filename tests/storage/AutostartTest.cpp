// SPDX-License-Identifier: GPL-3.0-or-later
// The autorun value over the desktop's autostart folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "StorageFiles.h"
#include "TempDir.h"
#include "platform/Convert.h"
#include "storage/Autostart.h"

using namespace dv;

namespace {

class AutostartTest : public ::testing::Test {
protected:
    // Each test points XDG_CONFIG_HOME at its own temporary directory, so every value written
    // under kRunKeyPath lands in that directory's autostart folder and no test sees another's
    // entries.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
    // The value name becomes the file name, so the value "Dialvane" is the file
    // <config>/autostart/Dialvane.desktop.
    std::string entry(const std::string& name) const { return dir_.path() + "/autostart/" + name + ".desktop"; }
    std::string ExecLine(const std::string& name) const {
        const std::string text = FileBytes(entry(name));
        const auto at = text.find("\nExec=");
        if (at == std::string::npos) return "<none>";
        return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    }

    TempDir dir_;
};

TEST_F(AutostartTest, ValueRoundTripsThroughAQuotedExecLine) {
    struct Case { std::string path, exec; };
    // The expected Exec lines show when a path is quoted: a plain path stays bare, while a space,
    // double quote, apostrophe or tab brings quotes. A percent sign is doubled even without
    // quotes.
    const std::vector<Case> cases = {
        {"/usr/bin/dialvane", "/usr/bin/dialvane"},
        {"/opt/Dial vane/dialvane", "\"/opt/Dial vane/dialvane\""},
        // Inside quotes ", `, $ and \ are escaped, and each backslash is
        // doubled once more by the file's own escaping.
        {"/home/a \"b\"/x", "\"/home/a \\\\\"b\\\\\"/x\""},
        {"/a b/$x`y\\z", "\"/a b/\\\\$x\\\\`y\\\\\\\\z\""},
        {"/opt/100%/dv", "/opt/100%%/dv"},
        {"/opt/it's/dv", "\"/opt/it's/dv\""},
        {"/opt/tab\there", "\"/opt/tab\\there\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Every case overwrites the same entry, then reads it back, so the round trip must undo
        // the quoting and the file escaping exactly.
        WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane", kRegString, c.path);
        EXPECT_EQ(ExecLine("Dialvane"), c.exec);
        EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"), c.path);
    }
    // After the last case the file must begin with the group header and carry Type and a Name
    // taken from the value name.
    const std::string text = FileBytes(entry("Dialvane"));
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Dialvane\n"), std::string::npos);
}

TEST_F(AutostartTest, MissingDeletedAndHiddenValuesReadEmpty) {
    // A value that was never written reads empty, and deleting it does not throw.
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"), "");
    EXPECT_NO_THROW(DeleteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"));

    // A CurrentUser root and a lower-case key with backslashes at both ends reach the same entry
    // as LocalMachine with kRunKeyPath, as the read through LocalMachine shows.
    WriteRegValue(TRegRoot::CurrentUser, "\\software\\microsoft\\windows\\currentversion\\run\\", "Dialvane",
                  kRegString, "/usr/bin/dialvane");
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"), "/usr/bin/dialvane");
    DeleteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane");
    // Deleting the value removes the .desktop file itself.
    EXPECT_NE(::access(entry("Dialvane").c_str(), F_OK), 0);
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"), "");

    // An entry the desktop has switched off is no autorun.
    WriteBytes(entry("Off"), "[Desktop Entry]\nType=Application\nExec=/usr/bin/off\nHidden=true\n");
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Off"), "");
    // Only the Exec key of the entry's own group counts.
    WriteBytes(entry("Other"), "# c\n[Desktop Action x]\nExec=/wrong\n[Desktop Entry]\nExec = /right %U\n");
    // The Exec in the action group before the main group is ignored, spaces around "=" are
    // accepted, and the "%U" field code is dropped from the value.
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Other"), "/right");
}

TEST_F(AutostartTest, SessionToolsSwitchAndTheWrittenEntryDescribesItself) {
    // What session tools write to switch an entry off, and what they leave on.
    const struct {
        const char* keys;
        bool on;
    } cases[] = {
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"X-GNOME-Autostart-enabled = false\n", false},
        {"X-GNOME-Autostart-enabled=true\n", true},
        {"Hidden=true\n", false},
        {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"", true},
    };
    // The folder is made first because these cases write the file directly, without going through
    // WriteRegValue.
    std::filesystem::create_directories(dir_.path() + "/autostart");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each case replaces the whole file, adding its keys after the Exec line.
        WriteBytes(entry("Dialvane"), std::string("[Desktop Entry]\nType=Application\nExec=/usr/bin/dialvane\n") + c.keys);
        EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"), c.on ? "/usr/bin/dialvane" : "");
    }
    // Switching it on again through the program writes an entry that is on.
    WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane", kRegString, "/opt/dial vane/dialvane");
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Dialvane"), "/opt/dial vane/dialvane");
    const std::string text = FileBytes(entry("Dialvane"));
    // DV_APP_ID is a string literal joined to the search text, so the Icon line must name it
    // exactly.
    EXPECT_NE(text.find("\nIcon=" DV_APP_ID "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nComment="), std::string::npos) << text;
    // TryExec holds the bare path without the quotes that the Exec line needs for the space.
    EXPECT_NE(text.find("\nTryExec=/opt/dial vane/dialvane\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
}

TEST_F(AutostartTest, TypesAndRefusals) {
    // An integer value is stored as text, and a value that does not convert raises EConvertError.
    // Type 7 is no known type and is refused.
    WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Num", kRegInteger, "42");
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Num"), "42");
    EXPECT_THROW(WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Num", kRegInteger, "x"), EConvertError);
    WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Exp", kRegExpandString, "$HOME/bin/dv");
    // An expand string is kept as written: "$HOME" is not expanded on read.
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, "Exp"), "$HOME/bin/dv");
    EXPECT_THROW(WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, "T", 7, "x"), ERegistryError);

    // Any key other than the run key reads empty, but writing to it or deleting from it raises.
    const std::string otherKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
    EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, otherKey, "Num"), "");
    EXPECT_THROW(WriteRegValue(TRegRoot::LocalMachine, otherKey, "Num", kRegString, "x"), ERegistryError);
    EXPECT_THROW(DeleteRegValue(TRegRoot::LocalMachine, otherKey, "Num"), ERegistryError);
    // Empty names, dot names and names with a slash are refused on write and read empty.
    for (const std::string bad : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_THROW(WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, bad, kRegString, "x"), ERegistryError) << bad;
        EXPECT_EQ(ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, bad), "") << bad;
    }
    // "../escape" must not have created a file one level above the autostart folder.
    EXPECT_NE(::access((dir_.path() + "/escape.desktop").c_str(), F_OK), 0);
}

// An absolute XDG_CONFIG_HOME is used as the config home. A relative one is ignored, just as an
// unset one is, and HOME/.config is used instead. Both variables are restored at the end if they
// were set before.
TEST(AutostartDir, FollowsTheEnvironment) {
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = oldConfig ? oldConfig : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(AutostartDir(), "/cfg/autostart");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);   // not absolute: ignored
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(AutostartDir(), "/home/u/.config/autostart");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AutostartDir(), "/home/u/.config/autostart");
    if (oldConfig) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
