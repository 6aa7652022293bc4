// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as a desktop user meets it: access keys in every menu, the
// entry points for new connections and the settings, what the list and the
// status bar show, the Wayland tray path and the activation token.
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTreeView>

#include <fstream>

#include "MainFormFixture.h"
#include "dialogs/AccessKeys.h"
#include "platform/SingleInstance.h"

namespace {


// Every item of the menu with words has a key, none twice.
void CheckMenu(QMenu* menu) {
    SCOPED_TRACE(menu->objectName().toStdString() + " " + menu->title().toStdString());
    QMap<QChar, QString> seen;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible() || a->property("dvEntry").toBool()) continue;
        const QChar key = AccessKeyOf(a->text());
        EXPECT_FALSE(key.isNull()) << "no access key: " << a->text().toStdString();
        if (key.isNull()) continue;
        EXPECT_FALSE(seen.contains(key)) << a->text().toStdString() << " and " << seen.value(key).toStdString();
        seen.insert(key, a->text());
        if (a->menu()) CheckMenu(a->menu());
    }
}

void WritePeer(const std::string& dir, const std::string& name, const std::string& number,
               const std::string& chatDir = "/etc/chatscripts") {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name) << "/dev/ttyS0\n115200\nconnect \"/usr/sbin/chat -v -f " << chatDir << "/" << name
                                    << " -T " << number << "\"\n";
}

TEST_F(MainFormTest, EveryMenuHasUniqueAccessKeys) {
    ras.AddEntry("one");
    Open();
    form->show();
    QStringList bar;
    for (QAction* m : form->menuBar()->actions()) {
        bar << m->text();
        ASSERT_NE(m->menu(), nullptr);
        CheckMenu(m->menu());
    }
    QSet<QChar> barKeys;
    for (const QString& t : bar) barKeys.insert(AccessKeyOf(t));
    EXPECT_EQ(barKeys.size(), bar.size()) << bar.join(' ').toStdString();
    form->SelectRow(Row("one"));
    form->PrepareDialingMenu();
    CheckMenu(form->DialingMenu());
    form->ActionStartStopExecute();
    form->PrepareDialingMenu();   // now "Stop Connection"
    CheckMenu(form->DialingMenu());
    CheckMenu(form->TrayMenu());
}

TEST_F(MainFormTest, NewConnectionAndSettingsFromTheMenus) {
    ras.AddEntry("old");
    Open();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));

    // Ctrl+N opens the new-connection dialog; the entry made there is selected.
    ras.onCreateEntry = [this] { ras.AddEntry("made"); };
    QString opened;
    WhenModal([&](QWidget* w) {
        opened = w->objectName();
        w->findChild<QPushButton*>("BtnCancel")->click();
    });
    QTest::keyClick(form.get(), Qt::Key_N, Qt::ControlModifier);
    Pump();
    EXPECT_EQ(opened, "PeerEntryDialog");
    ASSERT_NE(Row("made"), nullptr);
    EXPECT_EQ(form->SelectedRow(), Row("made"));

    // Options > Settings... by its access key opens the Options dialog, whose
    // "Clear Ftp Server Log" is on the Ftp Server page only.
    QMenu* options = form->findChild<QMenu*>("OptionsMNU");
    ASSERT_NE(options, nullptr);
    bool clearOnFtpPageOnly = false;
    opened.clear();
    WhenModal([&](QWidget* w) {
        opened = w->objectName();
        auto* pages = w->findChild<QTabWidget*>("PageControl");
        auto* clear = w->findChild<QPushButton*>("BtnClearLog");
        clearOnFtpPageOnly = pages->widget(0)->isAncestorOf(clear) && clear->isVisible();
        pages->setCurrentIndex(1);
        clearOnFtpPageOnly = clearOnFtpPageOnly && !clear->isVisible();
        w->findChild<QPushButton*>("BtnCancel")->click();
    });
    options->popup(form->mapToGlobal(QPoint(20, 20)));
    Pump();
    QTest::keyClick(options, Qt::Key_S);
    Pump();
    EXPECT_EQ(opened, "OptionsForm");
    EXPECT_TRUE(clearOnFtpPageOnly);
}

TEST_F(MainFormTest, PhoneColumnShowsThePeerFilesNumberAndTheBarShowsErrorsOnly) {
    ras.AddEntry("office");
    Write("*", "PeersDir", dir + "peers");
    WritePeer(dir + "peers", "office", "5550199", dir + "chats");
    std::filesystem::create_directories(dir + "chats");
    std::ofstream(dir + "chats/office") << "ABORT BUSY\n";
    ras.ScriptDials("office", {{dv::ScriptedRas::Outcome::Fail, 678}, {dv::ScriptedRas::Outcome::NeverAnswer}});
    Open();
    EntryRow* office = Row("office");
    form->SelectRow(office);
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntil([&] { return office->Columns.value(0) == "Dialing"; }));
    EXPECT_EQ(office->Columns.value(1), "5550199");
    EXPECT_EQ(form->StatusPanels().value(1), "Phone: 5550199");
    // A failed dial: the error joins the bar, as its tip too.
    ASSERT_TRUE(TickUntil([&] { return office->Columns.value(3).startsWith("678."); }, 30));
    EXPECT_TRUE(form->StatusPanels().last().startsWith("Error: 678.")) << form->StatusPanels().join('|').toStdString();
    EXPECT_EQ(form->StatusTip(), form->StatusPanels().last());

    // The delete question names the peer file and the chat script that go
    // with the entry; a script another peer runs too stays and is not named.
    const auto ask = [&] {
        QString asked;
        WhenModal([&](QWidget* w) {
            asked = static_cast<QMessageBox*>(w)->text();
            static_cast<QMessageBox*>(w)->button(QMessageBox::Cancel)->click();
        });
        form->ActionDeleteEntryExecute();
        return asked;
    };
    QString asked = ask();
    EXPECT_TRUE(asked.contains(QString::fromStdString("peer file " + dir + "peers/office"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QString::fromStdString("chat script " + dir + "chats/office"))) << asked.toStdString();
    std::ofstream(dir + "peers/copy") << "connect \"chat -f " << dir << "chats/office\"\n";
    asked = ask();
    EXPECT_TRUE(asked.contains(QString::fromStdString("peer file " + dir + "peers/office"))) << asked.toStdString();
    EXPECT_FALSE(asked.contains("chat script")) << asked.toStdString();
}

TEST_F(MainFormTest, DefaultWindowShowsEveryColumnCaption) {
    Write("*", "EntryListViewStyle", "3");
    Open();
    form->show();
    Pump();
    auto* view = qobject_cast<QTreeView*>(View());
    ASSERT_NE(view, nullptr);
    QHeaderView* header = view->header();
    for (int c = 0; c < header->count(); ++c) {
        const QString caption = view->model()->headerData(c, Qt::Horizontal).toString();
        SCOPED_TRACE(caption.toStdString());
        EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(caption) + 8);
        EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c), view->viewport()->width());
    }
}

// On Wayland a menu without a parent opens anywhere: the entries are in the
// tray icon's own menu, and a left click shows or hides the window.
TEST_F(MainFormTest, WaylandTrayKeepsTheEntriesInItsOwnMenu) {
    TMainForm::ForceWayland = 1;
    ras.AddEntry("one");
    ras.AddEntry("a&b");
    ras.ScriptDials("one", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Open();
    form->show();
    Pump();
    emit form->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    Pump();
    EXPECT_TRUE(form->Hidden());
    EXPECT_FALSE(form->EntriesMenu()->isVisible());
    emit form->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    Pump();
    EXPECT_FALSE(form->Hidden());

    CheckTrayMenuHoldsTheEntries();
    TMainForm::ForceWayland = -1;
}

TEST_F(MainFormTest, ALaterStartHandsOnItsActivationToken) {
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    EXPECT_EQ(dv::SingleInstance::ShowMessage(), "show");
    ::setenv("XDG_ACTIVATION_TOKEN", "bad token", 1);
    EXPECT_EQ(dv::SingleInstance::ShowMessage(), "show");
    ::setenv("XDG_ACTIVATION_TOKEN", "kwin-42_x", 1);
    const std::string message = dv::SingleInstance::ShowMessage();
    EXPECT_EQ(message, "show kwin-42_x");
    ::unsetenv("XDG_ACTIVATION_TOKEN");

    Write("*", "WindowHide", "1");
    Open();
    ASSERT_TRUE(form->Hidden());
    // Through the real socket, as a second start sends it.
    dv::SingleInstance first(dir + "lock");
    ASSERT_TRUE(first.Acquire());
    first.Listen(dv::MessageLoop::instance(), [this](const std::string& m) { form->InstanceMessage(m); });
    ASSERT_TRUE(dv::SingleInstance::Send(dir + "lock", message));
    ASSERT_TRUE(RunUntil([&] { return !form->Hidden(); }));
    // The window asks to be activated with it (Wayland reads it there).
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), "kwin-42_x");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
}

}  // namespace
