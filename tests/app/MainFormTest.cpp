// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QSystemTrayIcon>
#include <QTreeView>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <atomic>
#include <thread>

#include "FtpTestClient.h"
#include "MainFormFixture.h"
#include "app/FtpHost.h"
#include "app/FtpLogMemo.h"
#include "app/ShutdownNotice.h"

extern char** environ;

namespace {

const char kBel = '\a';
std::string ListLine(std::initializer_list<std::string> fields) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out += kBel;
        out += f;
    }
    return out;
}

// The rendering of a row icon of the program's own (":/icons/NAME.svg").
bool SameIcon(const QIcon& icon, const char* name) {
    const QIcon want(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
    return icon.pixmap(16, 16).toImage() == want.pixmap(16, 16).toImage();
}

// Whether something listens on the local TCP port.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Delete on the list with "Are you sure?" answered OK; returns the title and
// text of the message box that follows.
QString DeleteAndReadTheAnswer(QAbstractItemView* view) {
    QString said;
    WhenModal([&](QWidget* w) {
        static_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
        AnswerBox(QMessageBox::Ok, &said);
    });
    QTest::keyClick(view, Qt::Key_Delete);
    return said;
}

TEST_F(MainFormTest, RowsFollowThePhonebook) {
    struct Case {
        std::vector<std::string> phonebook;
        std::vector<std::string> rows;
    } cases[] = {
        {{}, {"Connection Manager"}},
        {{"zeta", "Alpha", "beta", "ALPHA"}, {"Connection Manager", "Alpha", "beta", "zeta"}},
    };
    for (const auto& c : cases) {
        for (const auto& e : ras.Entries()) ras.RemoveEntry(e);
        for (const auto& e : c.phonebook) ras.AddEntry(e);
        Open();
        EXPECT_EQ(Captions(), c.rows);
        EntryRow* manager = form->RowAt(0);
        EXPECT_FALSE(manager->IsEntry);
        EXPECT_EQ(manager->Icon, IconManager);
        for (int i = 1; i < form->RowCount(); ++i) {
            EXPECT_TRUE(form->RowAt(i)->IsEntry);
            EXPECT_EQ(form->RowAt(i)->Icon, IconIdle);
            EXPECT_TRUE(form->RowAt(i)->Columns.isEmpty());
        }
        Close();
    }
}

TEST_F(MainFormTest, JobThroughWaitingDialingOnlineAndBack) {
    ras.AddEntry("office");
    ras.AddEntry("home");
    ras.ScriptDials("office", {{dv::ScriptedRas::Outcome::Connect, 0, true, 1}});
    ras.ScriptDials("home", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    WriteList("office", "PhoneList", {ListLine({"555", "", "work"}), ListLine({"666", "-", "off"})});
    Open();
    EntryRow* office = Row("office");
    EntryRow* home = Row("home");
    form->SelectRow(office);
    EXPECT_EQ(form->StatusPanels(), QStringList{"office"});

    form->ActionStartStopExecute();
    ASSERT_NE(office->Job, nullptr);
    EXPECT_EQ(office->Icon, IconWaiting);
    // Only the state is known right after Start; the bar follows the selected row.
    EXPECT_EQ(office->Columns, (QStringList{"Waiting", "", "", "", "", "", ""}));
    EXPECT_EQ(form->StatusPanels(), QStringList{"office: Waiting"});

    ASSERT_TRUE(TickUntil([&] { return office->Icon == IconDialing; }));
    ASSERT_TRUE(TickUntil([&] { return office->Columns.value(0) == "Dialing"; }));
    EXPECT_EQ(office->Columns.value(1), "555");
    EXPECT_EQ(office->Columns.value(2), "0/1");
    EXPECT_EQ(office->Columns.value(3), "0. No error.");
    // No error part while there is no error.
    EXPECT_EQ(form->StatusPanels(), (QStringList{"office: Dialing", "Phone: 555", "B/A: 0/1"}));
    EXPECT_EQ(form->StatusTip(), "");

    ASSERT_TRUE(TickUntil([&] { return office->Icon == IconOnline; }));
    ASSERT_TRUE(TickUntil([&] { return office->Columns.value(0) == "OnLine"; }));
    EXPECT_EQ(office->Columns.value(4), "10.0.0.2");
    EXPECT_EQ(office->Columns.value(5), "10.0.0.1");

    // A job of a row that is not selected leaves the status bar alone;
    // without a phone list it dials the entry's own number.
    const QStringList panels = form->StatusPanels();
    form->SelectRow(home);
    form->ActionStartStopExecute();
    form->SelectRow(office);
    EXPECT_EQ(form->StatusPanels(), panels);
    ASSERT_TRUE(TickUntil([&] { return home->Columns.value(0) == "Dialing"; }));
    EXPECT_EQ(home->Columns.value(1), "Entry default");
    EXPECT_EQ(form->StatusPanels(), panels);

    // Start/Stop is a toggle: the row waits until the engine removes the job.
    form->ActionStartStopExecute();
    EXPECT_EQ(office->Icon, IconWaiting);
    ASSERT_TRUE(TickUntil([&] { return office->Job == nullptr; }));
    EXPECT_EQ(office->Icon, IconIdle);
    EXPECT_TRUE(office->Columns.isEmpty());
    EXPECT_EQ(form->StatusPanels(), QStringList{"office"});   // back to idle with its row
    EXPECT_EQ(ras.hangUps.size(), 1u);
    EXPECT_EQ(ras.Live("office"), nullptr);
}

TEST_F(MainFormTest, StartUpEntriesStartAfterStartUpWithTheLoginQuestionFirst) {
    struct Case {
        bool ok;
        const char* typedUser;
        bool jobExpected;
    } cases[] = {{false, "", false}, {true, "typed", true}};
    for (const auto& c : cases) {
        for (const auto& e : ras.Entries()) ras.RemoveEntry(e);
        ras.dials.clear();
        ras.AddEntry("auto");
        ras.AddEntry("manual");
        ras.ScriptDials("manual", {{dv::ScriptedRas::Outcome::NeverAnswer}});
        ras.ScriptDials("auto", {{dv::ScriptedRas::Outcome::NeverAnswer}});
        Write("auto", "StartUp", "1");
        Write("manual", "StartUp", "1");
        Write("manual", "LoginType", "1");
        Write("manual", "UserName", "stored");
        Write("manual", "Password", "secret");
        QString caption, user, password;
        bool masked = false;
        WhenModal([&](QWidget* dlg) {
            caption = dlg->windowTitle();
            auto* e1 = dlg->findChild<QLineEdit*>("Edit1");
            auto* e2 = dlg->findChild<QLineEdit*>("Edit2");
            user = e1->text();
            password = e2->text();
            masked = e2->echoMode() == QLineEdit::Password && e1->echoMode() == QLineEdit::Normal;
            e1->setText(c.typedUser);
            dlg->findChild<QPushButton*>(c.ok ? "BtnOk" : "BtnCancel")->click();
        });
        Open();
        ASSERT_TRUE(RunUntil([&] { return !caption.isEmpty(); }));
        EXPECT_EQ(caption, "Login to manual");
        EXPECT_EQ(user, "stored");
        EXPECT_EQ(password, "secret");
        EXPECT_TRUE(masked);
        EXPECT_EQ(form->SelectedRow(), Row("manual"));
        EXPECT_NE(Row("auto")->Job, nullptr);
        EXPECT_EQ(Row("manual")->Job != nullptr, c.jobExpected);
        if (c.jobExpected) {
            ASSERT_TRUE(TickUntil([&] { return ras.dials.size() == 2; }));
            for (const auto& d : ras.dials)
                if (std::string(d.entryName) == "manual") {
                    EXPECT_STREQ(d.userName, "typed");
                    EXPECT_STREQ(d.password, "secret");
                }
        }
        Close();
    }
}

TEST_F(MainFormTest, ScheduledEventStartsItsEntry) {
    ras.AddEntry("night");
    ras.AddEntry("never");
    ras.ScriptDials("night", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    // Mask 63: every component ignored, so it fires at the first tick.
    WriteList("night", "OnTimeList", {ListLine({"46000.5", "", "120", "63"})});
    WriteList("never", "OnTimeList", {ListLine({"46000.5", "-", "120", "63"})});
    Open();
    EXPECT_EQ(Row("night")->Job, nullptr);
    ASSERT_TRUE(TickUntil([&] { return Row("night")->Job != nullptr; }, 3));
    EXPECT_NE(form->Manager()->Find("TElementList", Row("night")->IdText()), nullptr);
    EXPECT_EQ(form->Manager()->Find("TElementList", Row("never")->IdText()), nullptr);
    Tick();
    EXPECT_EQ(Row("never")->Job, nullptr);
    // The event's stop time-out replaces the entry's.
    EXPECT_NEAR(Row("night")->Job->StopTimeOut * 86400.0, 120.0, 1e-6);
}

TEST_F(MainFormTest, DeleteAsksAndRemovesRowSectionAndSchedule) {
    ras.AddEntry("a");
    ras.AddEntry("b");
    ras.ScriptDials("a", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Write("a", "LT", "5");
    WriteList("a", "OnTimeList", {ListLine({"46000.5", "", "0", "0"})});
    Open();
    const std::string scheduleName = Row("a")->IdText();

    // The manager's row cannot be deleted; the entry actions are off there.
    form->SelectRow(form->RowAt(0));
    form->PrepareDialingMenu();
    for (const char* name : {"ActionStartStop", "ActionDeleteEntry", "ActionRenameEntry", "ActionCommonProperties"})
        EXPECT_FALSE(form->Action(name)->isEnabled()) << name;
    EXPECT_TRUE(form->Action("ActionCreateEntry")->isEnabled());
    form->ActionDeleteEntryExecute();
    EXPECT_EQ(form->RowCount(), 3);

    form->SelectRow(Row("a"));
    form->PrepareDialingMenu();
    EXPECT_TRUE(form->Action("ActionDeleteEntry")->isEnabled());
    EXPECT_EQ(Plain(form->Action("ActionStartStop")), "Start Connection");
    form->ActionStartStopExecute();
    form->PrepareDialingMenu();
    EXPECT_EQ(Plain(form->Action("ActionStartStop")), "Stop Connection");

    QString asked;
    AnswerBox(QMessageBox::Cancel, &asked);
    form->ActionDeleteEntryExecute();
    // The question names the entry and what goes with it.
    EXPECT_TRUE(asked.startsWith("Confirmation|Delete the connection \"a\"?")) << asked.toStdString();
    EXPECT_TRUE(asked.contains("peer file /etc/ppp/peers/a")) << asked.toStdString();
    EXPECT_TRUE(asked.endsWith("Are you sure?")) << asked.toStdString();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager", "a", "b"}));

    AnswerBox(QMessageBox::Ok);
    form->ActionDeleteEntryExecute();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager", "b"}));
    EXPECT_EQ(ras.deletes, std::vector<std::string>{"a"});
    EXPECT_FALSE(Has("a", "LT"));
    EXPECT_EQ(form->Manager()->Find("TElementList", scheduleName), nullptr);
    // The job, marked done, goes at the next pass without reaching the row.
    Tick();
    Tick();
    EXPECT_EQ(form->Manager()->FindJob("a"), nullptr);
}

TEST_F(MainFormTest, RenameTakesThePhonebooksWordAndMovesTheSection) {
    ras.AddEntry("old");
    ras.AddEntry("taken");
    Write("old", "LT", "7");
    ras.rejectedNames = {"taken"};
    Open();
    EntryRow* row = Row("old");
    EXPECT_FALSE(form->EntryListViewEdited(row, "taken"));
    EXPECT_EQ(row->Caption, "old");
    EXPECT_EQ(Read("old", "LT"), "7");
    EXPECT_TRUE(ras.renames.empty());

    EXPECT_TRUE(form->EntryListViewEdited(row, "new"));
    EXPECT_EQ(row->Caption, "new");
    EXPECT_EQ(Read("new", "LT"), "7");
    EXPECT_FALSE(Has("old", "LT"));
    EXPECT_EQ(ras.renames, (std::vector<std::pair<std::string, std::string>>{{"old", "new"}}));

    // In-place editing through the view and its editor.
    form->SelectRow(row);
    form->ActionRenameEntryExecute();
    Pump();
    auto* editor = form->CurrentListView()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText("newer");
    QTest::keyClick(editor, Qt::Key_Return);
    Pump();
    EXPECT_EQ(row->Caption, "newer");
    EXPECT_EQ(Read("newer", "LT"), "7");
    EXPECT_EQ(row->Job, nullptr);   // the Enter that ended the edit started nothing
}

TEST_F(MainFormTest, KeysAndDoubleClickOnTheList) {
    // Every style, the row selected by mouse, keyboard or program alike.
    struct Case {
        int style;
        const char* view;
        Qt::Key next;   // the arrow key from the manager's row to the first entry
    } cases[] = {{0, "EntryListView", Qt::Key_Right},
                 {1, "EntryListView", Qt::Key_Right},
                 {2, "EntryListView", Qt::Key_Down},
                 {3, "EntryListViewDetails", Qt::Key_Down}};
    for (const Case& c : cases) {
        SCOPED_TRACE("style " + std::to_string(c.style));
        for (const auto& e : ras.Entries()) ras.RemoveEntry(e);
        ras.AddEntry("a");
        ras.AddEntry("b");
        ras.ScriptDials("a", {{dv::ScriptedRas::Outcome::NeverAnswer}});
        Write("b", "LT", "7");
        Write("*", "EntryListViewStyle", std::to_string(c.style));
        Write("*", "PeersDir", dir + "peers");
        Open();
        form->show();
        Pump();
        QAbstractItemView* view = View();
        ASSERT_EQ(view->objectName(), c.view);

        // A click selects; a right click selects and opens the context menu
        // with the entry actions on, or off for the manager's row.
        Click(Row("a"));
        EXPECT_EQ(form->SelectedRow(), Row("a"));
        EXPECT_EQ(form->StatusPanels(), QStringList{"a"});
        for (const auto& [row, entry] : {std::pair{Row("b"), true}, std::pair{form->RowAt(0), false}}) {
            ContextMenuAt(row);
            EXPECT_EQ(form->SelectedRow(), row);
            ASSERT_TRUE(form->DialingMenu()->isVisible());
            for (const char* name : {"ActionStartStop", "ActionDeleteEntry", "ActionRenameEntry", "ActionCommonProperties"})
                EXPECT_EQ(form->Action(name)->isEnabled(), entry) << name;
            EXPECT_TRUE(form->Action("ActionCreateEntry")->isEnabled());
            form->DialingMenu()->hide();
        }

        // The arrow key moves the selection from the manager's row to "a".
        QTest::keyClick(view, c.next);
        EXPECT_EQ(form->SelectedRow(), Row("a"));
        EXPECT_TRUE(form->Action("ActionDeleteEntry")->isEnabled());

        // Double-click starts, Enter stops; Alt+Enter shows the menu at the row.
        DoubleClick(Row("a"));
        ASSERT_NE(Row("a")->Job, nullptr);
        QTest::keyClick(view, Qt::Key_Return);
        EXPECT_TRUE(Row("a")->Job->Done);
        EXPECT_EQ(Row("a")->Icon, IconWaiting);
        QTest::keyClick(view, Qt::Key_Return, Qt::AltModifier);
        EXPECT_TRUE(form->DialingMenu()->isVisible());
        EXPECT_EQ(Plain(form->Action("ActionStartStop")), "Stop Connection");
        form->DialingMenu()->hide();

        // F4 renames in place; the section follows.
        Click(Row("b"));
        RenameInPlace("c");
        ASSERT_NE(Row("c"), nullptr);
        EXPECT_EQ(Read("c", "LT"), "7");
        EXPECT_EQ(Row("c")->Job, nullptr);   // the Enter that ended the edit started nothing

        // Delete asks first.
        QString asked;
        AnswerBox(QMessageBox::Ok, &asked);
        QTest::keyClick(view, Qt::Key_Delete);
        EXPECT_TRUE(asked.startsWith("Confirmation|Delete the connection \"c\"?")) << asked.toStdString();
        EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager", "a"}));
        EXPECT_FALSE(Has("c", "LT"));

        // On the manager's row a double-click creates an entry (Dialvane's dialog).
        QString dialog;
        WhenModal([&](QWidget* w) {
            dialog = w->objectName();
            w->findChild<QPushButton*>("BtnCancel")->click();
        });
        DoubleClick(form->RowAt(0));
        EXPECT_EQ(dialog, "PeerEntryDialog");
        Close();
    }
}

TEST_F(MainFormTest, ViewStyleAndWindowSettingsAcrossRuns) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect s = screen->geometry();
    const QRect desk = screen->virtualGeometry();

    // First run: centred (and no larger than the screen), normal, large icons.
    Open();
    Pump();
    EXPECT_TRUE(s.contains(form->frameGeometry()));
    EXPECT_LE((form->frameGeometry().center() - s.center()).manhattanLength(), 4);
    EXPECT_EQ(form->ViewStyle(), 0);
    EXPECT_EQ(form->SavedWindowState(), 0);
    EXPECT_TRUE(form->isVisible());
    form->ViewDMNUClick(3);
    EXPECT_EQ(form->CurrentListView()->objectName(), "EntryListViewDetails");
    form->move(40, 30);
    form->resize(500, 300);
    Close();
    EXPECT_EQ(Read("*", "WindowState"), "0");
    EXPECT_EQ(Read("*", "WindowLeft"), "40");
    EXPECT_EQ(Read("*", "WindowTop"), "30");
    EXPECT_EQ(Read("*", "WindowWidth"), "500");
    EXPECT_EQ(Read("*", "WindowHeight"), "300");
    EXPECT_EQ(Read("*", "EntryListViewStyle"), "3");

    // Restored; dragged partly off the right edge it is stored moved back.
    Open();
    EXPECT_EQ(form->pos(), QPoint(40, 30));
    EXPECT_EQ(form->size(), QSize(500, 300));
    EXPECT_EQ(form->ViewStyle(), 3);
    EXPECT_EQ(form->CurrentListView()->objectName(), "EntryListViewDetails");
    form->move(desk.width() - 100, 30);
    const int frameWidth = form->frameGeometry().width();
    Close();
    EXPECT_EQ(Read("*", "WindowLeft"), std::to_string(desk.width() - frameWidth));

    // Maximized: the state only.
    Write("*", "WindowLeft", "1");
    Open();
    form->showMaximized();
    Pump();
    form->ViewDMNUClick(1);
    Close();
    EXPECT_EQ(Read("*", "WindowState"), "2");
    EXPECT_EQ(Read("*", "WindowLeft"), "1");
    EXPECT_EQ(Read("*", "EntryListViewStyle"), "1");

    // Closed while hidden: nothing but the style.
    Write("*", "WindowState", "7");
    Open();
    form->ActionHideShowExecute(true);
    EXPECT_TRUE(form->Hidden());
    form->ViewDMNUClick(2);
    Close();
    EXPECT_EQ(Read("*", "WindowState"), "7");
    EXPECT_EQ(Read("*", "EntryListViewStyle"), "2");
}

TEST_F(MainFormTest, StartingHiddenTakesTheNormalStateForTheFirstShow) {
    Write("*", "WindowHide", "1");
    Write("*", "WindowState", "2");
    Open();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->Hidden());
    EXPECT_EQ(form->SavedWindowState(), 0);
    EXPECT_TRUE(form->findChild<QAction*>("WndHideMNU")->isChecked());
    EXPECT_EQ(Plain(form->Action("ActionHideShow")), "Show");
    // A later start of the program asks for the window.
    form->InstanceMessage("show");
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMaximized());
    EXPECT_EQ(Plain(form->Action("ActionHideShow")), "Hide");
    form->InstanceMessage("show");   // already visible: nothing changes
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MainFormTest, LaterStartUnminimizesOnlyWhereNoNotificationAreaExists) {
    // Without a notification area minimized is this program's hidden; with
    // one, a visible window is left as it is.
    for (int tray : {0, 1}) {
        SCOPED_TRACE(tray);
        TMainForm::ForceTray = tray;
        Open();
        form->showMinimized();
        form->InstanceMessage("show");
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->isMinimized(), tray == 1);
        Close();
    }
}

TEST_F(MainFormTest, AnUnreadableWindowSettingStillShowsTheWindowAndRunsTheEngine) {
    ras.AddEntry("auto");
    ras.ScriptDials("auto", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Write("auto", "StartUp", "1");
    Write("*", "WindowState", "abc");
    Write("*", "WindowLeft", "5");
    const std::string home = dir + "share";
    std::filesystem::create_directories(home);
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    Write("*", "FSHD", home);
    QString said;
    AnswerBox(QMessageBox::Ok, &said);
    Open();
    EXPECT_EQ(said, "Dialvane|'0abc' is not a valid integer value");
    // The steps after the window settings still ran: shown, serving, dialling.
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->Hidden());
    EXPECT_TRUE(form->EngineTimerActive());
    const int port = std::atoi(form->FtpHost()->FtpServer->ServerWSocket()->SocketLocalPort().c_str());
    EXPECT_TRUE(port > 0 && Accepts(port));
    EXPECT_TRUE(TickUntil([&] { return !ras.dials.empty(); }));
    // The exit writes readable settings over the broken one.
    Close();
    EXPECT_EQ(Read("*", "WindowState"), "0");
}

TEST_F(MainFormTest, CloseBoxHidesAndShowRestoresTheState) {
    Open();
    form->showMaximized();
    Pump();
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Plain(form->Action("ActionHideShow")), "Show");
    EXPECT_EQ(form->SavedWindowState(), TMainForm::StateMaximized);
    EXPECT_EQ(quitCalls, 0);
    form->ActionHideShowExecute(true);   // the tray's double click
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMaximized());
    Close();

    // Without a notification area the close box minimizes instead.
    TMainForm::ForceTray = 0;
    Open();
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(form->Hidden());
}

TEST_F(MainFormTest, TrayMenusWorkWhileTheWindowIsHidden) {
    ras.AddEntry("one");
    ras.AddEntry("two");
    ras.ScriptDials("two", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Write("*", "WindowHide", "1");
    Open();
    ASSERT_TRUE(form->Hidden());
    ASSERT_FALSE(form->isVisible());

    // The notification area's left click opens the entries menu, each entry
    // with the icon of its state at that moment; choosing one starts or stops it.
    QMenu* entries = form->EntriesMenu();
    const char* const iconNames[] = {"row-idle", "row-manager", "row-dialing", "row-online", "row-waiting"};
    auto leftClick = [&] {
        emit form->TrayIcon()->activated(QSystemTrayIcon::Trigger);
        // The engine may tick while events are pumped: compare with the rows at the click.
        const QList<QAction*> items = entries->actions();
        for (int i = 0; i < items.size(); ++i)
            EXPECT_TRUE(SameIcon(items[i]->icon(), iconNames[form->RowAt(i + 1)->Icon])) << i;
        Pump();
        EXPECT_TRUE(entries->isVisible());
        EXPECT_TRUE(entries->isEnabled());
        return items;
    };
    auto choose = [&](QAction* item) {
        QTest::mouseClick(entries, Qt::LeftButton, {}, entries->actionGeometry(item).center());
        Pump();
        EXPECT_FALSE(entries->isVisible());
    };
    QList<QAction*> items = leftClick();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "one");
    EXPECT_EQ(items[1]->text(), "two");
    EXPECT_TRUE(SameIcon(items[1]->icon(), "row-idle"));
    choose(items[1]);
    ASSERT_NE(Row("two")->Job, nullptr);
    EXPECT_EQ(form->SelectedRow(), Row("two"));
    entries->hide();
    ASSERT_TRUE(TickUntil([&] { return Row("two")->Icon == IconDialing; }));
    items = leftClick();
    ASSERT_EQ(items.size(), 2);
    choose(items[1]);
    ASSERT_TRUE(TickUntil([&] { return Row("two")->Job == nullptr; }));   // stopped
    EXPECT_EQ(ras.hangUps.size(), 1u);
    EXPECT_TRUE(form->Hidden());

    // The right click's menu: Show, then (hidden again) Exit after its question.
    QMenu* tray = form->TrayMenu();
    ASSERT_EQ(form->TrayIcon()->contextMenu(), tray);
    auto chooseInTray = [&](const QString& text) {
        tray->popup(QPoint(20, 20));
        Pump();
        EXPECT_TRUE(tray->isEnabled());
        const QList<QAction*> actions = tray->actions();
        EXPECT_EQ(actions.size(), 5);
        EXPECT_TRUE(actions.value(1) && actions[1]->isSeparator());
        EXPECT_EQ(Plain(actions.value(2)), "Dial-Up Server");
        EXPECT_TRUE(actions.value(3) && actions[3]->isSeparator());
        EXPECT_EQ(Plain(actions.value(0)), text == "Exit" ? "Show" : text);
        for (QAction* a : actions)
            if (Plain(a) == text) QTest::mouseClick(tray, Qt::LeftButton, {}, tray->actionGeometry(a).center());
        Pump();
    };
    chooseInTray("Show");
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->Hidden());
    chooseInTray("Hide");
    EXPECT_TRUE(form->Hidden());
    QString asked;
    AnswerBox(QMessageBox::Ok, &asked);
    chooseInTray("Exit");
    EXPECT_EQ(asked, "Confirmation|Exit Dialvane?");
    EXPECT_EQ(quitCalls, 1);
}

TEST_F(MainFormTest, TrayIconFollowsANotificationAreaThatComesAndGoes) {
    // Started before the panel: no icon, so the close box only minimizes.
    TMainForm::ForceTray = 0;
    Open();
    EXPECT_FALSE(form->TrayIcon()->isVisible());
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(form->Hidden());
    form->showNormal();

    // The panel appears: the icon shows and the close box hides.
    TMainForm::ForceTray = 1;
    form->CheckTray();
    EXPECT_TRUE(form->TrayIcon()->isVisible());
    form->close();
    EXPECT_TRUE(form->Hidden());
    EXPECT_FALSE(form->isVisible());

    // The panel goes away while the window is hidden: the window comes back.
    TMainForm::ForceTray = 0;
    form->CheckTray();
    EXPECT_FALSE(form->TrayIcon()->isVisible());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(form->Hidden());
}

TEST_F(MainFormTest, ExitAsksAndShutdownRunsInOrder) {
    ras.AddEntry("up");
    ras.ScriptDials("up", {{dv::ScriptedRas::Outcome::Connect}});
    const std::string home = dir + "share";
    std::filesystem::create_directories(home);
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    Write("*", "FSHD", home);
    Open();
    QString asked;
    AnswerBox(QMessageBox::Cancel, &asked);
    form->ActionExitExecute();
    EXPECT_EQ(asked, "Confirmation|Exit Dialvane?");
    EXPECT_EQ(quitCalls, 0);
    AnswerBox(QMessageBox::Ok);
    form->ActionExitExecute();
    EXPECT_EQ(quitCalls, 1);

    form->SelectRow(Row("up"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntil([&] { return Row("up")->Icon == IconOnline; }));
    EXPECT_TRUE(form->EngineTimerActive());
    const int port = std::atoi(form->FtpHost()->FtpServer->ServerWSocket()->SocketLocalPort().c_str());
    ASSERT_TRUE(Accepts(port));

    // By the time the job hangs up: the FTP server has stopped, the tray icon
    // is gone, the notice shows, and the settings are not saved yet.
    struct AtHangUp {
        bool ftpStopped, trayGone, noticeShown, settingsSaved;
    };
    std::vector<AtHangUp> seen;
    ras.onHangUp = [&] {
        seen.push_back({!Accepts(port), form->TrayIcon() == nullptr, form->Notice() && form->Notice()->isVisible(),
                        Has("*", "EntryListViewStyle")});
    };
    form->FormDestroy();
    ras.onHangUp = nullptr;
    ASSERT_EQ(seen.size(), 1u);   // the running job hung up
    EXPECT_TRUE(seen[0].ftpStopped);
    EXPECT_TRUE(seen[0].trayGone);
    EXPECT_TRUE(seen[0].noticeShown);
    EXPECT_FALSE(seen[0].settingsSaved);
    ASSERT_NE(form->Notice(), nullptr);
    EXPECT_EQ(form->Notice()->Text(), "Tarnwick ShutDown in Progress");
    EXPECT_FALSE(form->EngineTimerActive());
    EXPECT_EQ(form->Manager(), nullptr);
    EXPECT_EQ(ras.LiveCount(), 0u);
    EXPECT_TRUE(Has("*", "EntryListViewStyle"));   // saved after the hang-up
    form.reset();
}

TEST_F(MainFormTest, RefusedRenameAndDeleteChangeNothingAndSayWhy) {
    ras.AddEntry("office");
    ras.AddEntry("zeta");
    Write("zeta", "LT", "7");
    Write("office", "LT", "9");
    Open();
    form->show();
    Pump();
    EntryRow* zeta = Row("zeta");
    auto unchanged = [&] {
        EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager", "office", "zeta"}));
        EXPECT_EQ(zeta->Item->text(), "zeta");
        EXPECT_EQ(Read("zeta", "LT"), "7");
        EXPECT_EQ(Read("office", "LT"), "9");
        EXPECT_EQ(ras.Entries(), (std::vector<std::string>{"office", "zeta"}));
    };

    // Another entry's name in other letters is taken: refused at once, nothing said.
    Click(zeta);
    RenameInPlace("OFFICE");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(ras.renames.empty());
    unchanged();

    // The phonebook refuses the change itself: the user is told its reason.
    ras.refuseEntryChanges = 605;
    QString said;
    AnswerBox(QMessageBox::Ok, &said);
    // Without a window manager no window is active again after a message box:
    // the Enter that ends the edit is still the editor's, and starts nothing.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(nullptr);
    QT_WARNING_POP
    RenameInPlace("work");
    ASSERT_TRUE(RunUntil([&] { return !said.isEmpty(); }));
    EXPECT_EQ(said, "Dialvane|Scripted error 605.");
    EXPECT_EQ(ras.renames.size(), 1u);
    EXPECT_EQ(zeta->Job, nullptr);
    unchanged();

    EXPECT_EQ(DeleteAndReadTheAnswer(View()), "Dialvane|Scripted error 605.");
    EXPECT_EQ(ras.deletes, std::vector<std::string>{"zeta"});
    unchanged();
}

// The real pppd backend on a peers directory the user may not change (root's
// /etc/ppp/peers as an ordinary user sees it): nothing changes, the user is
// told the system's reason.
TEST_F(MainFormTest, PeersDirectoryTheUserMayNotChange) {
    std::string peers;
    if (const char* given = std::getenv("DV_TEST_FOREIGN_PEERS")) {
        peers = given;   // the run as an ordinary user, started below
    } else {
        peers = dir + "peers";
        std::filesystem::create_directories(peers);
        for (const char* name : {"office", "zeta"}) std::ofstream(peers + "/" + name) << "/dev/ttyS0\n";
        if (::geteuid() == 0) {
            // Root may change any directory: this case runs again as nobody.
            ::chmod(dir.c_str(), 0755);
            EXPECT_EQ(RunAsNobody("MainFormTest.PeersDirectoryTheUserMayNotChange", "DV_TEST_FOREIGN_PEERS=" + peers), 0);
            EXPECT_TRUE(std::filesystem::exists(peers + "/zeta"));
            return;
        }
        ::chmod(peers.c_str(), 0555);
    }
    dv::SetRasApi(nullptr);   // the backend of the settings: pppd's
    Write("*", "PeersDir", peers);
    Write("zeta", "LT", "7");
    Open();
    form->show();
    Pump();
    auto unchanged = [&] {
        EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager", "office", "zeta"}));
        EXPECT_EQ(Read("zeta", "LT"), "7");
        EXPECT_TRUE(std::filesystem::exists(peers + "/zeta"));
        EXPECT_FALSE(std::filesystem::exists(peers + "/work"));
        EXPECT_FALSE(std::filesystem::exists(peers + "/OFFICE"));
    };
    Click(Row("zeta"));

    // Another entry's name in other letters: refused before the directory is asked.
    RenameInPlace("OFFICE");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    unchanged();

    QString said;
    AnswerBox(QMessageBox::Ok, &said);
    RenameInPlace("work");
    ASSERT_TRUE(RunUntil([&] { return !said.isEmpty(); }));
    EXPECT_TRUE(said.contains("Permission denied")) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromStdString(peers))) << said.toStdString();
    unchanged();

    said = DeleteAndReadTheAnswer(View());
    EXPECT_TRUE(said.contains("Permission denied")) << said.toStdString();
    unchanged();
    Close();
    ::chmod(peers.c_str(), 0755);
}

TEST_F(MainFormTest, RunOnBackgroundAndAutoRunOptions) {
    Open();
    QAction* hide = form->findChild<QAction*>("WndHideMNU");
    QAction* autorun = form->findChild<QAction*>("StartUpMNU");
    EXPECT_FALSE(hide->isChecked());
    EXPECT_FALSE(autorun->isChecked());
    hide->trigger();
    EXPECT_EQ(Read("*", "WindowHide"), "1");
    EXPECT_TRUE(form->isVisible());   // only the next start is hidden
    hide->trigger();
    EXPECT_EQ(Read("*", "WindowHide"), "0");

    const std::string desktop = dir + "config/autostart/Dialvane.desktop";
    autorun->trigger();
    EXPECT_TRUE(std::filesystem::exists(desktop));
    std::ofstream(dir + "config/autostart/Other.desktop") << "[Desktop Entry]\nExec=other\n";
    Close();
    Open();
    EXPECT_TRUE(form->findChild<QAction*>("StartUpMNU")->isChecked());
    form->findChild<QAction*>("StartUpMNU")->trigger();
    EXPECT_FALSE(std::filesystem::exists(desktop));
    EXPECT_TRUE(std::filesystem::exists(dir + "config/autostart/Other.desktop"));
}

TEST_F(MainFormTest, EngineRunsWhileALoginQuestionFromTheLoopIsOpen) {
    // The question is opened from a posted start request, i.e. from inside the
    // message loop's own dispatch; the loop must still run under it.
    ras.AddEntry("auto");
    ras.AddEntry("manual");
    ras.ScriptDials("auto", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Write("auto", "StartUp", "1");
    Write("manual", "StartUp", "1");
    Write("manual", "LoginType", "1");
    bool dialledMeanwhile = false;
    WhenModal([&](QWidget* dlg) {
        QTimer* poll = new QTimer(dlg);
        QObject::connect(poll, &QTimer::timeout, dlg, [&, dlg] {
            if (!ras.dials.empty()) {
                dialledMeanwhile = true;
                dlg->findChild<QPushButton*>("BtnCancel")->click();
            }
        });
        poll->start(50);
        QTimer::singleShot(10000, dlg, [dlg] { dlg->findChild<QPushButton*>("BtnCancel")->click(); });
    });
    // Only Qt's loop runs here, as in the program: the loop is reached through
    // its socket notifier alone.
    form = std::make_unique<TMainForm>(dir);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(dialledMeanwhile && QApplication::activeModalWidget() == nullptr) &&
           std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(dialledMeanwhile);
}

TEST_F(MainFormTest, TimerKeepsTickingInsideAModalDialog) {
    ras.AddEntry("e");
    ras.ScriptDials("e", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Open();
    form->SelectRow(Row("e"));
    form->ActionStartStopExecute();
    // While a confirmation is open, the engine's own 1 s timer dials.
    bool dialledMeanwhile = false;
    WhenModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QTimer* poll = new QTimer(box);
        QObject::connect(poll, &QTimer::timeout, box, [&, box] {
            if (!ras.dials.empty()) {
                dialledMeanwhile = true;
                box->button(QMessageBox::Cancel)->click();
            }
        });
        poll->start(50);
        QTimer::singleShot(10000, box, [box] { box->button(QMessageBox::Cancel)->click(); });
    });
    form->ActionExitExecute();
    EXPECT_TRUE(dialledMeanwhile);
}

TEST_F(MainFormTest, FtpServerRunsInTheWindowAndLogsToItsPage) {
    const std::string home = dir + "share";
    std::filesystem::create_directories(home);
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    Write("*", "FSHD", home);
    Open();
    FtpLogMemo* memo = form->FtpSrvLogMemo();
    ASSERT_NE(memo, nullptr);
    const int port = std::atoi(form->FtpHost()->FtpServer->ServerWSocket()->SocketLocalPort().c_str());
    std::atomic<bool> done{false};
    bool loggedIn = false;
    std::thread client([&] {
        FtpTestClient c;
        if (c.Connect(port)) {
            c.Reply();
            loggedIn = c.Login("guest", "x");
            c.Command("QUIT");
        }
        done = true;
    });
    RunUntil([&] { return done.load(); });
    client.join();
    EXPECT_TRUE(loggedIn);
    ASSERT_TRUE(RunUntil([&] { return memo->Lines().size() >= 4; }));
    QStringList texts;
    for (const QString& l : memo->Lines()) texts << l.mid(20);
    EXPECT_EQ(texts, (QStringList{"FtpServer started! [Port 0]",
                                  "Warning: no user name is set, so anyone may log in and read, write and delete "
                                  "files (Full access).",
                                  "Login: guest [127.0.0.1]", "Logout: guest [127.0.0.1]"}));
    Close();   // stops the server with the window
}

TEST_F(MainFormTest, LogPageLineLimit) {
    TestApp();
    FtpLogMemo memo;
    struct Case {
        int limit, lines;
        int kept;
    } cases[] = {{0, 10, 10}, {3, 3, 3}, {3, 4, 4}, {3, 10, 4}, {1, 5, 2}};
    for (const auto& c : cases) {
        memo.Clear();
        for (int i = 0; i < c.lines; ++i) memo.AppendLine("line " + std::to_string(i), c.limit);
        EXPECT_EQ(memo.LineCount(), c.kept) << c.limit << "/" << c.lines;
        EXPECT_EQ(memo.Lines().back().toStdString(), "line " + std::to_string(c.lines - 1));
        EXPECT_EQ(memo.Lines().front().toStdString(), "line " + std::to_string(c.lines - c.kept));
    }
}

}  // namespace
