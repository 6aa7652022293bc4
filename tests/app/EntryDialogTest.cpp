// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/EntryDialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QtTestApp.h"
#include "engine/PeerFile.h"

namespace fs = std::filesystem;

namespace {

class EntryDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        char tmpl[] = "/tmp/dv-entrydlg-XXXXXX";
        char real[PATH_MAX];
        dir = std::string(::realpath(::mkdtemp(tmpl), real)) + "/";
        fs::create_directories(dir + "peers");
        fs::create_directories(dir + "chat");
    }
    void TearDown() override { fs::remove_all(dir); }
    QString Peers() const { return QString::fromStdString(dir + "peers"); }
    QString Chat() const { return QString::fromStdString(dir + "chat"); }
    std::string dir;
};

void Fill(QWidget* dlg, const char* field, const QString& text) { dlg->findChild<QLineEdit*>(field)->setText(text); }

TEST_F(EntryDialogTest, NewEntryWritesAPeerFileThatReadsBack) {
    WhenModal([](QWidget* dlg) {
        Fill(dlg, "EntryName", "office");
        Fill(dlg, "Device", "/dev/ttyUSB0");
        Fill(dlg, "Speed", "57600");
        Fill(dlg, "PhoneNumber", "5551234");
        Fill(dlg, "UserName", "ann");
        dlg->findChild<QPlainTextEdit*>("ExtraOptions")->setPlainText("noauth\ndefaultroute");
        dlg->findChild<QPushButton*>("BtnOk")->click();
    });
    EXPECT_EQ(ExecuteEntryDialog(nullptr, Peers(), Chat()), "office");
    dv::TPeerFile peer = dv::TPeerFile::Load(dir + "peers", "office");
    EXPECT_EQ(peer.Device, "/dev/ttyUSB0");
    EXPECT_EQ(peer.Speed, 57600);
    EXPECT_EQ(peer.PhoneNumber, "5551234");
    EXPECT_EQ(peer.UserName, "ann");
    // The dialog's lines, then what a dial-up peer needs besides.
    EXPECT_EQ(peer.ExtraOptions, (std::vector<std::string>{"noauth", "defaultroute", "usepeerdns", "noipdefault",
                                                            "remotename office", "ipparam office", "nopersist",
                                                            "hide-password"}));

    // Properties show the file and keep the name.
    bool nameLocked = false;
    QString phone;
    WhenModal([&](QWidget* dlg) {
        nameLocked = dlg->findChild<QLineEdit*>("EntryName")->isReadOnly();
        phone = dlg->findChild<QLineEdit*>("PhoneNumber")->text();
        Fill(dlg, "PhoneNumber", "999");
        dlg->findChild<QPushButton*>("BtnOk")->click();
    });
    EXPECT_EQ(ExecuteEntryDialog(nullptr, Peers(), Chat(), "office"), "office");
    EXPECT_TRUE(nameLocked);
    EXPECT_EQ(phone, "5551234");
    EXPECT_EQ(dv::TPeerFile::Load(dir + "peers", "office").PhoneNumber, "999");
}

TEST_F(EntryDialogTest, BadInputIsRefusedAndTheDialogStaysOpen) {
    std::ofstream(dir + "peers/taken") << "# exists\n";
    struct Case {
        const char* name;
        const char* phone;
        const char* speed;
    } cases[] = {{"", "1", "1"}, {"../evil", "1", "1"}, {".hidden", "1", "1"}, {"taken", "1", "1"},
                 {"TaKen", "1", "1"}, {"ok", "12\"$(reboot)", "1"}, {"ok", "1", "fast"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString warned;
        WhenModal([&](QWidget* dlg) {
            Fill(dlg, "EntryName", c.name);
            Fill(dlg, "PhoneNumber", c.phone);
            Fill(dlg, "Speed", c.speed);
            WhenModal([&warned, dlg](QWidget* box) {
                warned = qobject_cast<QMessageBox*>(box) ? static_cast<QMessageBox*>(box)->text() : "?";
                static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
                // Still open after the refusal: cancel it.
                QTimer::singleShot(0, dlg, [dlg] { dlg->findChild<QPushButton*>("BtnCancel")->click(); });
            });
            dlg->findChild<QPushButton*>("BtnOk")->click();
        });
        EXPECT_EQ(ExecuteEntryDialog(nullptr, Peers(), Chat()), "");
        EXPECT_FALSE(warned.isEmpty());
    }
    EXPECT_FALSE(fs::exists(dir + "evil"));
    EXPECT_FALSE(fs::exists(dir + "peers/ok"));
    EXPECT_FALSE(fs::exists(dir + "peers/TaKen"));
    EXPECT_EQ(fs::file_size(dir + "peers/taken"), 9u);
}

TEST_F(EntryDialogTest, UnwritablePeersDirectoryIsSaidPlainly) {
    QString warning;
    QString failure;
    WhenModal([&](QWidget* dlg) {
        warning = dlg->findChild<QLabel*>("Warning")->text();
        Fill(dlg, "EntryName", "x");
        WhenModal([&failure, dlg](QWidget* box) {
            failure = static_cast<QMessageBox*>(box)->text();
            static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
            QTimer::singleShot(0, dlg, [dlg] { dlg->findChild<QPushButton*>("BtnCancel")->click(); });
        });
        dlg->findChild<QPushButton*>("BtnOk")->click();
    });
    const QString missing = QString::fromStdString(dir + "no-such-dir");
    EXPECT_EQ(ExecuteEntryDialog(nullptr, missing, Chat()), "");
    EXPECT_TRUE(warning.contains("not writable")) << warning.toStdString();
    EXPECT_TRUE(warning.contains(missing));
    EXPECT_TRUE(failure.startsWith("The connection could not be saved")) << failure.toStdString();
}

}  // namespace

// A create whose chat script cannot be written says so and leaves nothing:
// no peer file, so no entry in the list either.
TEST_F(EntryDialogTest, FailedCreateLeavesNoPeerFileBehind) {
    const std::string notADir = dir + "chat-is-a-file";
    std::ofstream(notADir) << "";
    QString warned;
    WhenModal([&](QWidget* dlg) {
        Fill(dlg, "EntryName", "office");
        Fill(dlg, "Device", "/dev/ttyUSB0");
        Fill(dlg, "PhoneNumber", "5551234");
        WhenModal([&warned, dlg](QWidget* box) {
            warned = qobject_cast<QMessageBox*>(box) ? static_cast<QMessageBox*>(box)->text() : "?";
            static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
            QTimer::singleShot(0, dlg, [dlg] { dlg->findChild<QPushButton*>("BtnCancel")->click(); });
        });
        dlg->findChild<QPushButton*>("BtnOk")->click();
    });
    EXPECT_EQ(ExecuteEntryDialog(nullptr, Peers(), QString::fromStdString(notADir)), "");
    EXPECT_TRUE(warned.startsWith("The connection could not be saved: Cannot write the chat script")) << warned.toStdString();
    EXPECT_FALSE(std::filesystem::exists(dir + "peers/office"));
}
