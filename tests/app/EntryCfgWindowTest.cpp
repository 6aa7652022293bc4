// SPDX-License-Identifier: GPL-3.0-or-later
// The entry dialog opened from the main window's list: the actions
// "Additional Properties" and "Statistics", the one dialog flag, the history
// at a connection's end, and the whole road to the stand-in pppd dialling the
// numbers entered in the dialog at the scheduled minute.
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItem>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>

#include <cmath>

#include "MainFormFixture.h"
#include "dialogs/CfgListView.h"
#include "dialogs/EntryCfg.h"
#include "engine/OnlineHistory.h"
#include "engine/ConnectionManager.h"
#include "engine/EngineTicker.h"
#include "engine/RasPppd.h"
#include "tests/engine/AsUser.h"
#include "platform/Convert.h"
#include "tests/pppd/PppdFixture.h"

namespace {

void Press(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

void Retype(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
}

class EntryCfgWindowTest : public MainFormTest {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        MainFormTest::SetUp();
    }
    void TearDown() override {
        // The window goes before the backend it uses, also when a check failed.
        Close();
        dv::SetRasApi(nullptr);
        pppd.reset();
        for (const char* v : {"DV_STANDIN_PEERS", "DV_STANDIN_RECORD", "DV_STANDIN_SCENARIO"}) ::unsetenv(v);
        MainFormTest::TearDown();
    }

    // The stand-in pppd as the window's backend, its one peer `entry` (with
    // peerText) in the test's directory; it records what arrived in `record`.
    void UseStandInPppd(const std::string& entry, const std::string& peerText, const char* scenario) {
        peers = dir + "peers";
        record = dir + "record";
        std::filesystem::create_directories(peers);
        dv::testing::WriteFile(peers + "/" + entry, peerText);
        ::setenv("DV_STANDIN_PEERS", peers.c_str(), 1);
        ::setenv("DV_STANDIN_RECORD", record.c_str(), 1);
        ::setenv("DV_STANDIN_SCENARIO", scenario, 1);
        pppd = std::make_unique<dv::TRasPppd>(peers, STAND_IN_PPPD);
        pppd->SetChatDir(dir);
        dv::SetRasApi(pppd.get());
    }
    dv::testing::Record Recorded() { return dv::testing::ParseRecord(dv::testing::ReadFile(record)); }

    // Clicks the row in the current view and chooses the action from the
    // context menu the list opens there.
    void ChooseFromList(EntryRow* row, const char* action) {
        auto* view = qobject_cast<QAbstractItemView*>(form->CurrentListView());
        const QRect r = view->visualRect(view->model()->index(row->Item->row(), 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
        ASSERT_EQ(form->SelectedRow(), row);
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, r.center(), view->viewport()->mapToGlobal(r.center()));
        QApplication::sendEvent(view->viewport(), &menuEvent);
        QMenu* menu = form->DialingMenu();
        ASSERT_TRUE(menu->isVisible());
        QAction* a = form->Action(action);
        ASSERT_TRUE(a->isEnabled());
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
    }

    std::string peers, record;
    std::unique_ptr<dv::TRasPppd> pppd;
};

TEST_F(EntryCfgWindowTest, ActionsOpenTheDialogOnTheirTabUnderTheOneFlag) {
    ras.AddEntry("office");
    ras.AddEntry("home");
    Open();
    struct Case {
        int style;   // Large Icons, Small Icons, List, Details
        const char* action;
        int tab;
    } cases[] = {{0, "ActionAdditionalProperties", TEntryCfgForm::DialTab},
                 {0, "ActionStatisticsEntry", TEntryCfgForm::StatsTab},
                 {1, "ActionStatisticsEntry", TEntryCfgForm::StatsTab},
                 {2, "ActionAdditionalProperties", TEntryCfgForm::DialTab},
                 {3, "ActionAdditionalProperties", TEntryCfgForm::DialTab},
                 {3, "ActionStatisticsEntry", TEntryCfgForm::StatsTab}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.style) + " " + c.action);
        form->ViewDMNUClick(c.style);
        form->SelectRow(Row("home"));
        int shown = -1;
        QString name;
        WhenModal([&](QWidget* w) {
            auto* dlg = dynamic_cast<TEntryCfgForm*>(w);
            if (!dlg) return;
            shown = dlg->PageControl()->currentIndex();
            name = dlg->EntryName();
            // Placed 16 pixels right of and below the window.
            EXPECT_EQ(dlg->pos(), form->frameGeometry().topLeft() + QPoint(16, 16));
            // While it is open the three dialog actions do nothing.
            form->ActionStatisticsEntryExecute();
            form->ActionAdditionalPropertiesExecute();
            form->ActionCommonPropertiesExecute();
            EXPECT_EQ(QApplication::activeModalWidget(), dlg);
            dlg->reject();
        });
        ChooseFromList(Row("office"), c.action);
        EXPECT_EQ(shown, c.tab);
        EXPECT_EQ(name, "office");
        EXPECT_FALSE(EntryCfgShowing);
    }
    // The manager's row offers neither.
    form->SelectRow(form->RowAt(0));
    form->PrepareDialingMenu();
    EXPECT_FALSE(form->Action("ActionAdditionalProperties")->isEnabled());
    EXPECT_FALSE(form->Action("ActionStatisticsEntry")->isEnabled());
}

TEST_F(EntryCfgWindowTest, DialTabSaysWhenTheConnectionIgnoresThePhoneList) {
    ras.AddEntry("office");
    ras.AddEntry("line");
    ras.numberless = {"line"};
    Open();
    for (const auto& [entry, noteShown] : std::vector<std::pair<const char*, bool>>{{"office", false}, {"line", true}}) {
        SCOPED_TRACE(entry);
        bool opened = false, shown = !noteShown;
        QString text;
        WhenModal([&](QWidget* w) {
            auto* dlg = dynamic_cast<TEntryCfgForm*>(w);
            if (!dlg) return;
            opened = true;
            auto* note = dlg->findChild<QLabel*>(QStringLiteral("PhoneListUnusedLabel"));
            auto* list = dlg->findChild<QWidget*>(QStringLiteral("PhoneListView"));
            if (note && list) {
                shown = note->isVisible();
                text = note->text();
                EXPECT_TRUE(list->isVisible()) << "the list stays, as it is kept";
                EXPECT_EQ(note->parentWidget(), list->parentWidget()) << "the note is by the phone list";
            }
            dlg->reject();
        });
        ChooseFromList(Row(entry), "ActionAdditionalProperties");
        ASSERT_TRUE(opened);
        EXPECT_EQ(shown, noteShown);
        if (noteShown) {
            EXPECT_EQ(text, "This connection has no phone number: the list is not used.");
        }
    }
}

TEST_F(EntryCfgWindowTest, ConnectionEndWritesTheDayIntoTheHistory) {
    ras.AddEntry("office");
    ras.ScriptDials("office", {{dv::ScriptedRas::Outcome::Connect}});
    const int today = static_cast<int>(std::floor(dv::Now()));
    Write("office", "Stat", "1");
    Write("office", "RDS", std::to_string(today));
    Write("office", "RWS", std::to_string(today));
    Write("office", "RMS", std::to_string(today));
    Write("office", "DS", "0.25");   // six hours online earlier today
    Open();
    form->SelectRow(Row("office"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntil([&] { return Row("office")->Icon == IconOnline; }));
    Tick();
    EXPECT_TRUE(dv::ReadHistory(*form->Storage(), "office").empty());
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntil([&] { return Row("office")->Job == nullptr; }));
    const auto history = dv::ReadHistory(*form->Storage(), "office");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].Day, today);
    EXPECT_GE(history[0].Seconds, 6 * 3600);
    EXPECT_LT(history[0].Seconds, 6 * 3600 + 60);
}

// The road a user takes: the dialog from the list, two numbers and a start a
// minute ahead, OK; at that minute the stand-in pppd dials the first number,
// and after it fails the second.
TEST_F(EntryCfgWindowTest, ScheduledStartDialsTheNumbersEnteredInTheDialog) {
    const std::string entry = "office-" + std::to_string(::getpid());
    UseStandInPppd(entry, "/dev/ttyS0\n115200\n", "fail status=8");
    Open();
    ASSERT_EQ(form->ViewStyle(), 0);   // the default: Large Icons
    EntryRow* row = Row(entry.c_str());
    ASSERT_NE(row, nullptr);

    // A minute ahead, at least a quarter of a minute away.
    const QDateTime at = QDateTime::currentDateTime().addSecs(75);
    const QDateTime minute(at.date(), QTime(at.time().hour(), at.time().minute()));
    bool filled = false;
    WhenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<TEntryCfgForm*>(w);
        if (!dlg) return;
        for (const char* number : {"5550001", "5550002"}) {
            WhenModal([number](QWidget* input) {
                Retype(input->findChild<QLineEdit*>("Edit1"), number);
                Press(input->findChild<QPushButton*>("BtnOk"));
            });
            Press(dlg->findChild<QPushButton*>("BtnPlAdd"));
        }
        QTabBar* tabs = dlg->PageControl()->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(TEntryCfgForm::EventsTab).center());
        WhenModal([&](QWidget* input) {
            input->findChild<QDateEdit*>("DatePicker")->setDate(minute.date());
            input->findChild<QTimeEdit*>("TimePicker")->setTime(minute.time());
            Press(input->findChild<QPushButton*>("BtnOk"));
        });
        Press(dlg->findChild<QPushButton*>("BtnOtAdd"));
        filled = dlg->findChild<TCfgListView*>("OnTimeListView")->topLevelItemCount() == 1;
        Press(dlg->findChild<QPushButton*>("BtnOk"));
    });
    ChooseFromList(row, "ActionAdditionalProperties");
    ASSERT_TRUE(filled);
    ASSERT_NE(form->Manager()->Find("TElementList", row->IdText()), nullptr);

    // Before that minute nothing is dialled.
    Pump();
    EXPECT_FALSE(std::filesystem::exists(record));

    // The engine's ticks from that minute on (the clock is the only thing not
    // waited for).
    const double start = dv::EncodeDateTime({minute.date().year(), minute.date().month(), 0, minute.date().day(),
                                             minute.time().hour(), minute.time().minute(), 0, 0});
    auto tickAt = [&](int second) {
        dv::EngineTick(*form->Manager(), dv::DecodeDateTime(start + second / 86400.0));
        Pump();
    };
    auto phone = [&] { return Recorded().values["phone"]; };
    tickAt(-1);
    EXPECT_EQ(row->Job, nullptr);
    tickAt(0);   // the minute's first tick: the event starts the entry
    ASSERT_TRUE(RunUntil([&] { return row->Job != nullptr; }));
    int second = 0;
    for (; second < 20 && phone().empty(); ++second) {
        tickAt(second);
        RunUntil([&] { return !phone().empty(); }, 500);
    }
    EXPECT_EQ(phone(), "5550001");
    for (; second < 60 && phone() != "5550002"; ++second) {
        tickAt(second);
        RunUntil([&] { return phone() == "5550002"; }, 500);
    }
    EXPECT_EQ(phone(), "5550002");
}

// An ordinary user's entry that asks for its login: the name and password
// are typed into the question, and the password reaches pppd through its
// descriptor only, never its command line or environment.
TEST_F(EntryCfgWindowTest, LoginTypedAtTheQuestionReachesPppdThroughTheDescriptorOnly) {
    if (!dv::testing::RunsHereAsUser()) return;
    const std::string entry = "login-" + std::to_string(::getpid());
    UseStandInPppd(entry, "/dev/ttyS0\n115200\nplugin passwordfd.so\n", "connect");
    Write(entry, "LoginType", "1");
    Write(entry, "UserName", "stored");
    Open();
    EntryRow* row = Row(entry.c_str());
    ASSERT_NE(row, nullptr);

    const QString password = QStringLiteral("typed 'at the \"question\"'");
    QString caption, offeredUser;
    WhenModal([&](QWidget* w) {
        caption = w->windowTitle();
        auto* user = w->findChild<QLineEdit*>("Edit1");
        auto* secret = w->findChild<QLineEdit*>("Edit2");
        if (!user || !secret) {
            // Another window than the question: fail, and close it rather
            // than leave the test waiting on it.
            ADD_FAILURE() << "unexpected window: " << caption.toStdString();
            if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
            return;
        }
        offeredUser = user->text();
        // Tab moves the focus only in the active window.
        w->activateWindow();
        QTRY_VERIFY(QApplication::activeWindow() == w);
        user->setFocus();
        QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(user, "carol");
        // Into the question's own fields: on a loaded machine the dialog may
        // not be the active window yet, and the application's focus widget
        // would then be the entry list, where Return starts the entry again.
        QTest::keyClick(user, Qt::Key_Tab);
        QTest::keyClicks(secret, password);
        QTest::keyClick(secret, Qt::Key_Return);
    }, 6000);   // a loaded machine (sanitizers, parallel tests) may take long to dial
    ChooseFromList(row, "ActionStartStop");
    EXPECT_EQ(caption, QString::fromStdString("Login to " + entry));
    EXPECT_EQ(offeredUser, "stored") << "the question offers the stored name";
    ASSERT_TRUE(RunUntil([&] {
        form->EngineTick();
        return std::filesystem::exists(record) && !Recorded().values["password"].empty();
    }, 60000));
    const dv::testing::Record r = Recorded();
    EXPECT_EQ(r.values.at("user"), "carol");
    EXPECT_EQ(r.values.at("password"), password.toStdString());
    EXPECT_EQ(r.values.at("passwordelsewhere"), "0");
    EXPECT_EQ(Read(entry, "Password"), "") << "the typed password is not stored";
}

}  // namespace
