// SPDX-License-Identifier: GPL-3.0-or-later
// The entry configuration dialog: loading, saving, Cancel, clearing the
// statistics, the Stats tab's refresh, placement and the formats.
#include <QComboBox>

#include <cmath>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "EntryCfgFixture.h"
#include "dialogs/HistoryChart.h"
#include "engine/OnlineHistory.h"
#include "dialogs/SpinEdit.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"

namespace {

// With nothing stored under "office", every field opens in its empty or zero form, and Cancel must
// leave the data file without even a "Ping" key.
TEST_F(EntryCfgTest, NewEntryOpensWithTheDefaults) {
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        // EntryCfgShowing is true while the dialog is up, and the check after Run shows it drops
        // back to false once the dialog closes.
        EXPECT_TRUE(EntryCfgShowing);
        EXPECT_EQ(f->windowTitle(), "office");
        EXPECT_EQ(Find<QLabel>(f, "EntryNameLabel")->text(), "office");
        EXPECT_EQ(f->PageControl()->currentIndex(), 0);
        QStringList tabs;
        for (int i = 0; i < f->PageControl()->count(); ++i) tabs << f->PageControl()->tabText(i);
        EXPECT_EQ(tabs, QStringList({"Dial", "Events", "Stats", "History"}));
        for (const char* box : {"PingCheckBox", "StatsCheckBox", "StartUpCheckBox"})
            EXPECT_FALSE(Find<QCheckBox>(f, box)->isChecked()) << box;
        for (const char* edit : {"UserNameEdit", "PasswordEdit", "SndConnectEdit", "ExeConnectEdit",
                                 "SndDisConnectEdit", "ExeDisConnectEdit"})
            EXPECT_EQ(Find<QLineEdit>(f, edit)->text(), "") << edit;
        EXPECT_EQ(Find<QLineEdit>(f, "PasswordEdit")->echoMode(), QLineEdit::Password);
        EXPECT_EQ(Find<QComboBox>(f, "LoginTypeComboBox")->currentText(), "Automatic Login");
        for (const char* spin : {"StartTimeOutEdit", "StopTimeOutEdit", "AttemptsEdit"})
            EXPECT_EQ(Find<TSpinEdit>(f, spin)->Text(), "0") << spin;
        EXPECT_EQ(Find<TCfgListView>(f, "PhoneListView")->topLevelItemCount(), 0);
        EXPECT_EQ(Find<TCfgListView>(f, "OnTimeListView")->topLevelItemCount(), 0);
        // The three stat labels show three, two and no day digits, the same widths FormatStatTime
        // is tested with at the end of the file.
        EXPECT_EQ(Find<QLabel>(f, "NowStaticText")->text(), "000.00:00:00");
        EXPECT_EQ(Find<QLabel>(f, "CurrentWeekStaticText")->text(), "00.00:00:00");
        EXPECT_EQ(Find<QLabel>(f, "PreviousDayStaticText")->text(), "00:00:00");
        // isVisibleTo is used because the dialog's own visibility would hide the label's; the
        // label stays hidden while no stored value is unreadable.
        EXPECT_FALSE(Find<QLabel>(f, "BadValuesLabel")->isVisibleTo(f));
        // With both lists empty no row can be selected, so the edit and delete buttons start
        // disabled.
        for (const char* b : {"BtnPlEdit", "BtnPlDel", "BtnOtEdit", "BtnOtDel"})
            EXPECT_FALSE(Find<QPushButton>(f, b)->isEnabled()) << b;
        Press(Find<QPushButton>(f, "BtnCancel"));
    });
    EXPECT_FALSE(EntryCfgShowing);
    // found starts true, so only a ReadValue that reports the key missing passes.
    bool found = true;
    Get("Ping", &found);
    EXPECT_FALSE(found);
}

TEST_F(EntryCfgTest, OkWritesEveryKeyInItsStoredForm) {
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        Toggle(Find<QCheckBox>(f, "PingCheckBox"));
        Toggle(Find<QCheckBox>(f, "StatsCheckBox"));
        Toggle(Find<QCheckBox>(f, "StartUpCheckBox"));
        // The spaces around the user name are kept: the stored value is " ann ", not "ann".
        Retype(Find<QLineEdit>(f, "UserNameEdit"), " ann ");
        Retype(Find<QLineEdit>(f, "PasswordEdit"), "se\"cret");
        auto* login = Find<QComboBox>(f, "LoginTypeComboBox");
        login->setFocus();
        // One step down moves the combo from index 0 to 1, and the index, not the text, is stored
        // as "1".
        QTest::keyClick(login, Qt::Key_Down);
        // Leading zeros are dropped: "007" is stored as "7".
        Retype(Find<TSpinEdit>(f, "StartTimeOutEdit"), "007");
        Retype(Find<TSpinEdit>(f, "StopTimeOutEdit"), "");   // emptied: 0
        // Seven digits are taken and the eighth keystroke is refused, so "LA" becomes "1234567".
        Retype(Find<TSpinEdit>(f, "AttemptsEdit"), "12345678");   // the eighth digit is refused
        Retype(Find<QLineEdit>(f, "SndConnectEdit"), "/snd/up.ogg");
        Retype(Find<QLineEdit>(f, "SndDisConnectEdit"), "/snd/down.wav");
        Retype(Find<QLineEdit>(f, "ExeConnectEdit"), "/bin/up");
        Retype(Find<QLineEdit>(f, "ExeDisConnectEdit"), "/bin/down");
        // The answer is queued before the press, because BtnPlAdd opens a modal dialog whose exec
        // does not return until WhenModal's handler presses OK.
        AnswerTwoField("555 1234", "");
        Press(Find<QPushButton>(f, "BtnPlAdd"));
        // The phone and name are trimmed: " 666\t" is stored as "666" and " home " as "home".
        AnswerTwoField(" 666\t", " home ");
        Press(Find<QPushButton>(f, "BtnPlAdd"));
        // Unchecking the second row by its check box.
        auto* phones = Find<TCfgListView>(f, "PhoneListView");
        // An unchecked row stores "-" as its second field; a checked one stores "" there, as in
        // the expected PhoneList.
        phones->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
        Press(Find<QPushButton>(f, "BtnOk"));
    });
    const std::pair<const char*, const char*> expected[] = {
        {"Ping", "1"}, {"Stat", "1"}, {"UserName", " ann "}, {"Password", "se\"cret"}, {"LoginType", "1"},
        {"LT", "7"}, {"AT", "0"}, {"LA", "1234567"}, {"StartUp", "1"}, {"SndConnect", "/snd/up.ogg"},
        {"SndDisConnect", "/snd/down.wav"}, {"ExeConnect", "/bin/up"}, {"ExeDisConnect", "/bin/down"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(Get(key), value) << key;
    EXPECT_EQ(storage->ReadList("office", "PhoneList"),
              (std::vector<std::string>{Fields({"555 1234", "", ""}), Fields({"666", "-", "home"})}));
    EXPECT_EQ(storage->ReadList("office", "OnTimeList"), std::vector<std::string>{});
    // The callback given to ExecuteEntryCfg, which counts rebuilds, must not run for any of these
    // changes.
    EXPECT_EQ(rebuilds, 0);

    // Everything unchecked again stores "0".
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        // The stored second fields "" and "-" come back as Checked and Unchecked.
        EXPECT_EQ(Find<TCfgListView>(f, "PhoneListView")->topLevelItem(0)->checkState(0), Qt::Checked);
        EXPECT_EQ(Find<TCfgListView>(f, "PhoneListView")->topLevelItem(1)->checkState(0), Qt::Unchecked);
        for (const char* box : {"PingCheckBox", "StatsCheckBox", "StartUpCheckBox"}) Toggle(Find<QCheckBox>(f, box));
        Press(Find<QPushButton>(f, "BtnOk"));
    });
    for (const char* key : {"Ping", "Stat", "StartUp"}) EXPECT_EQ(Get(key), "0") << key;
}

// Each of the three ways of closing discards every edit, including a phone row already deleted in
// the dialog, and the file must match byte for byte.
TEST_F(EntryCfgTest, CancelEscapeAndTheCloseBoxWriteNothing) {
    Set("UserName", "ann");
    storage->WriteList("office", "PhoneList", {Fields({"555", "", "work"})});
    const std::string before = FileBytes();
    for (const char* how : {"Cancel", "Escape", "close box"}) {
        SCOPED_TRACE(how);
        Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
            Retype(Find<QLineEdit>(f, "UserNameEdit"), "bob");
            Toggle(Find<QCheckBox>(f, "PingCheckBox"));
            auto* phones = Find<TCfgListView>(f, "PhoneListView");
            // Clicking column 1 selects row 0 without starting an in-place edit of column 0, which
            // enables BtnPlDel.
            ClickRow(phones, 0);
            // Deleting asks for confirmation in a message box; the handler is queued first so the
            // modal box is answered with Ok.
            AnswerNextBox(QMessageBox::Ok);
            Press(Find<QPushButton>(f, "BtnPlDel"));
            EXPECT_EQ(phones->topLevelItemCount(), 0);
            if (std::string(how) == "Cancel") Press(Find<QPushButton>(f, "BtnCancel"));
            else if (std::string(how) == "Escape") QTest::keyClick(f, Qt::Key_Escape);
            else f->close();
            EXPECT_FALSE(f->isVisible());
        });
        EXPECT_EQ(FileBytes(), before);
    }
}

// OK with nothing changed must leave the file byte-identical, including values at the edges such
// as "LA" at 2147483647, the largest int.
TEST_F(EntryCfgTest, OkWithoutAChangeLeavesTheDataFileAsItWas) {
    const std::pair<const char*, const char*> keys[] = {
        {"Ping", "1"}, {"Stat", "0"}, {"UserName", "ann"}, {"Password", "pw"}, {"LoginType", "1"}, {"LT", "90"},
        {"AT", "3600"}, {"LA", "2147483647"}, {"StartUp", "0"}, {"SndConnect", "/a b/up.wav"},
        {"SndDisConnect", ""}, {"ExeConnect", "/x"}, {"ExeDisConnect", ""},
    };
    for (const auto& [k, v] : keys) Set(k, v);
    storage->WriteList("office", "PhoneList",
                       {Fields({"555", "", "work"}), Fields({"", "-", "Entry default"}), Fields({"777", "", ""})});
    // The OnTimeList rows have four fields, the second again "" or "-" like the phone list.
    storage->WriteList("office", "OnTimeList",
                       {Fields({"46363.3541666667", "", "600", "15"}), Fields({"46000.5", "-", "", "0"}),
                        Fields({"0", "", "0", "127"})});
    // A key under another entry, "home", must survive the save untouched.
    storage->WriteValue("home", "UserName", "other");
    const std::string before = FileBytes();
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) { Press(Find<QPushButton>(f, "BtnOk")); });
    // Each stored text, such as the day number "46363.3541666667", has to come back in exactly its
    // stored form, or be left unwritten.
    EXPECT_EQ(FileBytes(), before);
    EXPECT_EQ(rebuilds, 0);
}

TEST_F(EntryCfgTest, ClearStatisticsThenCancelKeepsThemCleared) {
    // 1.04383101851852 days is one day plus 3787 seconds, that is 1:03:07, which the labels below
    // show at each width.
    for (const char* k : {"NS", "TS", "DS", "WS", "MS", "PDS", "PWS", "PMS"}) Set(k, "1.04383101851852");
    for (const char* k : {"RDS", "RWS", "RMS"}) Set(k, "46000");
    Set("UserName", "ann");
    storage->WriteList("office", "History", {Fields({"46000", "3600"})});
    // Cancel is tried first, because once the clear is confirmed there are no figures left for the
    // other pass.
    for (auto answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
        SCOPED_TRACE(answer == QMessageBox::Ok ? "confirmed" : "not confirmed");
        Run(TEntryCfgForm::StatsTab, [&](TEntryCfgForm* f) {
            EXPECT_EQ(Find<QLabel>(f, "TotalStaticText")->text(), "001.01:03:07");
            EXPECT_EQ(Find<QLabel>(f, "CurrentDayStaticText")->text(), "01:03:07");
            EXPECT_EQ(Find<QLabel>(f, "PreviousMonthStaticText")->text(), "01.01:03:07");
            // This edit is thrown away by the later Cancel, which the final check of "ann"
            // confirms.
            Retype(Find<QLineEdit>(f, "UserNameEdit"), "bob");
            QString seen;
            AnswerNextBox(answer, &seen);
            Press(Find<QPushButton>(f, "BtnStatClear"));
            // AnswerNextBox records the box as title, "|" and text.
            EXPECT_EQ(seen, "Confirmation|Clear Statistics?");
            const char* shown = answer == QMessageBox::Ok ? "000.00:00:00" : "001.01:03:07";
            EXPECT_EQ(Find<QLabel>(f, "TotalStaticText")->text(), shown);
            Press(Find<QPushButton>(f, "BtnCancel"));
        });
        bool found = false;
        Get("TS", &found);
        // After a confirmed clear the keys are gone even though the dialog was cancelled, so
        // clearing writes at once rather than waiting for OK.
        EXPECT_EQ(found, answer == QMessageBox::Cancel);
    }
    // A confirmed clear removes all eleven figure keys, not just the ones shown.
    for (const char* k : {"NS", "TS", "DS", "WS", "MS", "RDS", "RWS", "RMS", "PDS", "PWS", "PMS"}) {
        bool found = true;
        Get(k, &found);
        EXPECT_FALSE(found) << k;
    }
    // The History list is emptied along with the figures.
    EXPECT_TRUE(storage->ReadList("office", "History").empty());
    EXPECT_EQ(Get("UserName"), "ann");
}

TEST_F(EntryCfgTest, StatsTabRefreshesOnlyForItsEntryWhileShown) {
    Set("NS", "0.5");
    // No dialog is open, so this call has nothing to update.
    RefreshEntryStats("office");   // no dialog: nothing to do
    Run(TEntryCfgForm::StatsTab, [&](TEntryCfgForm* f) {
        EXPECT_EQ(f->PageControl()->currentIndex(), TEntryCfgForm::StatsTab);
        auto* now = Find<QLabel>(f, "NowStaticText");
        // "NS" of 0.5 days is 12 hours, shown as "000.12:00:00".
        EXPECT_EQ(now->text(), "000.12:00:00");
        Set("NS", "0.25");
        // A refresh for another entry's name leaves this dialog's labels alone.
        RefreshEntryStats("home");
        EXPECT_EQ(now->text(), "000.12:00:00");
        RefreshEntryStats("office");
        // 0.25 days is 6 hours.
        EXPECT_EQ(now->text(), "000.06:00:00");
        // Off the Stats tab a refresh does not redraw the labels, so the new 1.5 is not shown.
        f->PageControl()->setCurrentIndex(TEntryCfgForm::DialTab);
        Set("NS", "1.5");
        RefreshEntryStats("office");
        EXPECT_EQ(now->text(), "000.06:00:00");
    });
}

// Shown again every second while on line: a bad figure is said once, not once
// a second, and the History page follows the running day as the Stats page does.
TEST_F(EntryCfgTest, StatsAndHistoryFollowTheFiguresWhileOpen) {
    // "RDS" is set to today's day number so that "DS" counts as today's running figure.
    const int today = static_cast<int>(std::floor(dv::Now()));
    Set("RDS", std::to_string(today));
    Set("DS", "bad");
    Run(TEntryCfgForm::StatsTab, [&](TEntryCfgForm* f) {
        // Five refreshes still give a single "DS (bad)" entry and a single mention in the label.
        for (int i = 0; i < 5; ++i) RefreshEntryStats("office");
        // Each bad value is listed as its key followed by the stored text in brackets.
        EXPECT_EQ(f->BadValues(), QStringList{"DS (bad)"});
        auto* said = Find<QLabel>(f, "BadValuesLabel");
        EXPECT_EQ(said->text().count(QStringLiteral("DS (bad)")), 1);
        Set("DS", "0.25");
        RefreshEntryStats("office");
        EXPECT_TRUE(f->BadValues().isEmpty());
        EXPECT_FALSE(said->isVisibleTo(f));
        // A readable "DS" of 0.25 days now shows as 06:00:00 and hides the label.
        EXPECT_EQ(Find<QLabel>(f, "CurrentDayStaticText")->text(), "06:00:00");
        // To the History page with a click on its tab.
        QTabBar* tabs = f->PageControl()->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(TEntryCfgForm::HistoryTab).center());
        ASSERT_EQ(f->PageControl()->currentIndex(), TEntryCfgForm::HistoryTab);
        auto* daysChart = Find<THistoryChart>(f, "DaysChart");
        // The Days chart's last bar is today's figure in seconds: 0.25 × 86400 = 21600.
        EXPECT_EQ(daysChart->Bars().back(), 21600);
        Set("DS", "0.5");
        RefreshEntryStats("office");
        // After the refresh it follows "DS" to 0.5 × 86400 = 43200.
        EXPECT_EQ(daysChart->Bars().back(), 43200);
    });
}

// An unreadable word, a negative number, a number beyond int range and a login type past the
// combo's last index each open as zero and are named in the label.
TEST_F(EntryCfgTest, HandEditedNumbersOpenAsZeroAndAreSaid) {
    Set("LT", "abc");
    Set("AT", "-5");
    Set("LA", "99999999999");
    Set("LoginType", "7");
    Set("TS", "x1");
    storage->WriteList("office", "OnTimeList", {Fields({"soon", "", "60", "0"})});
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        for (const char* spin : {"StartTimeOutEdit", "StopTimeOutEdit", "AttemptsEdit"})
            EXPECT_EQ(Find<TSpinEdit>(f, spin)->Text(), "0") << spin;
        EXPECT_EQ(Find<QComboBox>(f, "LoginTypeComboBox")->currentIndex(), 0);
        EXPECT_EQ(Find<QLabel>(f, "TotalStaticText")->text(), "000.00:00:00");
        auto* said = Find<QLabel>(f, "BadValuesLabel");
        EXPECT_TRUE(said->isVisibleTo(f));
        for (const char* part : {"LT (abc)", "AT (-5)", "LA (99999999999)", "LoginType (7)", "TS (x1)",
                                 "OnTimeList (soon)"})
            EXPECT_TRUE(said->text().contains(part)) << part << " in " << said->text().toStdString();
        // The unreadable start is listed as its raw text.
        EXPECT_EQ(Column(Find<TCfgListView>(f, "OnTimeListView"), 0), QStringList{"soon"});
        Press(Find<QPushButton>(f, "BtnOk"));
    });
    // OK stores the zeros the fields were shown with.
    for (const char* k : {"LT", "AT", "LA", "LoginType"}) EXPECT_EQ(Get(k), "0") << k;
    // The unreadable start is kept as it was.
    EXPECT_EQ(storage->ReadList("office", "OnTimeList"), std::vector<std::string>{Fields({"soon", "", "60", "0"})});
}

TEST_F(EntryCfgTest, HistoryTabDrawsAYearOfDays) {
    const int today = static_cast<int>(std::floor(dv::Now()));
    std::vector<std::string> lines;
    std::vector<dv::THistoryDay> days;
    // Seconds cycle with the day: back = 1 gives 60 × 2 = 120, back = 7 gives 60.
    for (int back = 365; back >= 1; --back) {
        const int seconds = 60 * (back % 7 + 1);
        lines.push_back(Fields({std::to_string(today - back), std::to_string(seconds)}));
        days.push_back({today - back, seconds});
    }
    storage->WriteList("office", "History", lines);
    // Today's connection is still running: its figure is in "DS".
    Set("RDS", std::to_string(today));
    Set("DS", "0.5");
    // Today's bar comes from "DS" alone: 0.5 × 86400 = 43200.
    days.push_back({today, 43200});
    // The expected bars come from SummarizeHistory over the same days, so the test checks that the
    // dialog feeds the chart the same summary.
    const dv::THistorySummary expected = dv::SummarizeHistory(days, today);
    Run(TEntryCfgForm::HistoryTab, [&](TEntryCfgForm* f) {
        EXPECT_EQ(f->PageControl()->tabText(f->PageControl()->currentIndex()), "History");
        auto* daysChart = Find<THistoryChart>(f, "DaysChart");
        auto* monthsChart = Find<THistoryChart>(f, "MonthsChart");
        EXPECT_EQ(daysChart->Bars(), expected.Days);
        EXPECT_EQ(daysChart->Bars().back(), 43200);
        // The Days chart holds 31 bars, so index 29 is yesterday (back = 1, 120 seconds) and index
        // 30 is today.
        EXPECT_EQ(daysChart->Bars()[29], 60 * (1 % 7 + 1));
        EXPECT_EQ(monthsChart->Bars(), expected.Months);
        std::int64_t total = 0;
        for (auto v : expected.Days) total += v;
        EXPECT_EQ(Find<QLabel>(f, "DaysTotalLabel")->text(), "Total: " + THistoryChart::HoursText(total) + " h");
        // Non-null grabs show that both charts paint offscreen.
        EXPECT_FALSE(daysChart->grab().isNull());
        EXPECT_FALSE(monthsChart->grab().isNull());
        // Clearing the statistics clears the history too.
        f->PageControl()->setCurrentIndex(TEntryCfgForm::StatsTab);
        AnswerNextBox(QMessageBox::Ok);
        Press(Find<QPushButton>(f, "BtnStatClear"));
        // After the confirmed clear the chart already shows 31 zeros without reopening the dialog.
        EXPECT_EQ(daysChart->Bars(), std::vector<std::int64_t>(31, 0));
        EXPECT_EQ(Find<QLabel>(f, "MonthsTotalLabel")->text(), "Total: 0:00 h");
    });
    EXPECT_TRUE(storage->ReadList("office", "History").empty());
}

// The dialog starts 16 pixels right of and below its owner, (100, 50) giving (116, 66), and is
// then pulled inside the work area.
TEST(EntryCfgPlacement, MovedBackOntoTheWorkArea) {
    struct Case {
        const char* name;
        QPoint owner;
        QSize size;
        QPoint expected;
    } cases[] = {
        {"inside", {100, 50}, {340, 400}, {116, 66}},
        {"left and above", {-200, -100}, {340, 400}, {0, 30}},
        {"past the right and bottom", {900, 500}, {340, 400}, {1024 - 340, 30 + 700 - 400}},
        {"larger than the area", {10, 10}, {1200, 900}, {1024 - 1200, 730 - 900}},
    };
    const QRect workArea(0, 30, 1024, 700);
    for (const Case& c : cases) EXPECT_EQ(PlaceEntryCfg(c.size, c.owner, workArea), c.expected) << c.name;
}

TEST(EntryCfgFormats, StatTimeAtEachWidth) {
    // d is one day and 2:03:04.
    const double d = 1 + (2 * 3600 + 3 * 60 + 4) / 86400.0;
    struct Case {
        int width;
        double days;
        const char* text;
    } cases[] = {
        {3, d, "001.02:03:04"}, {2, d, "01.02:03:04"}, {0, d, "02:03:04"}, {0, 1.0, "00:00:00"},
        {3, 0, "000.00:00:00"}, {2, 123.5, "123.12:00:00"}, {3, 1.0 / 24, "000.01:00:00"},
        {0, 0.0416666666666667, "01:00:00"}, {2, 1e300, "00.00:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatStatTime(c.width, c.days), c.text) << c.width << " " << c.days;
}

TEST(EntryCfgFormats, OnTimeStartWithItsMask) {
    OffscreenApp();
    // The start is the day number of 7 December 2026 plus 8.5 hours, that is 08:30:00.
    const QString start = QString::fromStdString(dv::FloatToStr(dv::EncodeDate(2026, 12, 7) + 8.5 / 24));
    // A fixed locale keeps the expected text independent of the machine's own.
    const QLocale english(QLocale::English, QLocale::UnitedKingdom);
    struct Case {
        int mask;
        const char* text;
    } cases[] = {
        {0, "26/12/07 Mon 08:30:00"}, {15, "**/**/** ** 08:30:00"}, {64, "26/12/07 Mon 08:30:**"},
        {48, "26/12/07 Mon **:**:00"}, {127, "**/**/** ** **:**:**"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatOnTimeStart(c.mask, start, english), c.text) << c.mask;
    // An empty start formats without throwing, unlike the unreadable texts below.
    EXPECT_EQ(FormatOnTimeStart(0, "", english), "99/12/30 Sat 00:00:00");
    // The date part follows the locale: German separates it with dots.
    EXPECT_EQ(FormatOnTimeStart(0, start, QLocale(QLocale::German, QLocale::Germany)).left(8), "26.12.07");
    // Text that is no number, or a number as large as 1E20, throws EConvertError rather than
    // formatting.
    EXPECT_THROW(FormatOnTimeStart(0, "soon", english), dv::EConvertError);
    EXPECT_THROW(FormatOnTimeStart(0, "1E20", english), dv::EConvertError);
}

}  // namespace
