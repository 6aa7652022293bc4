// SPDX-License-Identifier: GPL-3.0-or-later
// The phone list and on-time editors of the entry dialog, and the on-time
// input dialog, driven by clicks, keys and drops.
#include <QCheckBox>
#include <QDateEdit>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QTimeEdit>

#include "EntryCfgFixture.h"
#include "dialogs/OnTimeInput.h"
#include "dialogs/SpinEdit.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"

namespace {

// Sets the on-time dialog's pickers, unchecks the named mask boxes, types the
// time-out (unless null) and presses OK or Cancel.
void AnswerOnTime(QDate date, QTime time, QStringList uncheck, const QString& timeOut, bool ok = true,
                  QStringList* seen = nullptr, QString* error = nullptr) {
    // The handler captures by value because it runs only when the dialog next opens, after
    // AnswerOnTime has returned; seen and error are pointers, so what they point to must still
    // exist when the dialog appears.
    WhenModal([=](QWidget* dlg) {
        if (seen) {
            *seen << dlg->windowTitle();
            // The captions as shown, without their access keys' "&".
            for (auto* l : dlg->findChildren<QLabel*>()) *seen << QString(l->text()).remove(QLatin1Char('&'));
        }
        // An invalid date or time, as passed with {}, leaves that picker at the value the dialog
        // opened with, so an edit can be confirmed unchanged.
        if (date.isValid()) dlg->findChild<QDateEdit*>("DatePicker")->setDate(date);
        if (time.isValid()) dlg->findChild<QTimeEdit*>("TimePicker")->setTime(time);
        // Each name is appended to "Mask" to find its box, so "Secs" finds "MaskSecs".
        for (const QString& box : uncheck) Toggle(dlg->findChild<QCheckBox*>("Mask" + box));
        // A null time-out leaves the field as the dialog showed it; any other string is retyped
        // into the spin edit.
        if (!timeOut.isNull()) Retype(dlg->findChild<TSpinEdit*>("TimeOutEdit"), timeOut);
        // The answer to the error box is set up before OK is pressed, because that press is what
        // brings the box up; its text is stored in *error.
        if (error) AnswerNextBox(QMessageBox::Ok, error);
        Press(dlg->findChild<QPushButton*>(ok ? "BtnOk" : "BtnCancel"));
    });
}

// A row dragged within its list and dropped onto row `onto` (or below the
// last row when onto is -1), as the list receives it.
bool Drop(TCfgListView* list, int dragged, int onto) {
    // The dragged row is clicked first so it is the selected row, as in a real drag; the mime data
    // is then built from its column 0.
    ClickRow(list, dragged);
    std::unique_ptr<QMimeData> data(list->model()->mimeData({list->model()->index(dragged, 0)}));
    // The target point is the centre of the target row's column 1; for onto == -1 it is 3 pixels
    // above the viewport's bottom edge, meant to fall below the last row.
    const QPoint at = onto >= 0 ? list->visualRect(list->model()->index(onto, 1)).center()
                                : QPoint(10, list->viewport()->height() - 3);
    // Enter, move and drop are sent in the order a real drag delivers them; a refused move returns
    // false before any drop is sent.
    QDragEnterEvent enter(at, Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(list->viewport(), &enter);
    QDragMoveEvent move(at, Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(list->viewport(), &move);
    if (!move.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(list->viewport(), &drop);
    return drop.isAccepted();
}

// The "-" in the middle field marks an unchecked row: the "222" row reads back as Qt::Unchecked
// after its edit.
TEST_F(EntryCfgTest, PhoneRowsAddedEditedAndDeleted) {
    storage->WriteList("office", "PhoneList", {Fields({"111", "", "a"}), Fields({"222", "-", "b"})});
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        auto* list = Find<TCfgListView>(f, "PhoneListView");
        auto* add = Find<QPushButton>(f, "BtnPlAdd");
        auto* edit = Find<QPushButton>(f, "BtnPlEdit");
        auto* del = Find<QPushButton>(f, "BtnPlDel");
        // No selection: appended. A blank number stands for the entry's own.
        QString caption;
        // A number made only of blanks and a tab counts as blank, so the new row shows "Entry
        // default" and is stored with an empty number.
        AnswerTwoField("  \t ", "", true, &caption);
        Press(add);
        EXPECT_EQ(caption, "Add");
        EXPECT_EQ(Column(list, 0), QStringList({"111", "222", ""}));
        EXPECT_EQ(list->topLevelItem(2)->text(1), "Entry default");
        EXPECT_EQ(list->topLevelItem(2)->checkState(0), Qt::Checked);
        EXPECT_TRUE(list->topLevelItem(2)->isSelected());
        EXPECT_TRUE(edit->isEnabled());
        // With a row selected: inserted just below it.
        ClickRow(list, 0);
        // With row 0 selected, "333" goes in at index 1, which pushes "222" to index 2.
        AnswerTwoField("333", "c");
        Press(add);
        EXPECT_EQ(Column(list, 0), QStringList({"111", "333", "222", ""}));
        // OK without typing counts as Cancel: nothing added.
        AnswerTwoField(QString(), QString());
        // Two null strings stand for pressing OK without typing anything, so the count stays at 4.
        Press(add);
        EXPECT_EQ(list->topLevelItemCount(), 4);
        // Editing keeps the check mark; an unchanged edit changes nothing.
        ClickRow(list, 2);
        // The dialog trims " 444 " to "444", unlike the in-place edit in the next test, which
        // keeps " 9 9 " as typed; the null description leaves "b" unchanged.
        AnswerTwoField(" 444 ", QString(), true, &caption);
        Press(edit);
        EXPECT_EQ(caption, "Edit");
        EXPECT_EQ(list->topLevelItem(2)->text(0), "444");
        EXPECT_EQ(list->topLevelItem(2)->text(1), "b");
        EXPECT_EQ(list->topLevelItem(2)->checkState(0), Qt::Unchecked);
        AnswerTwoField(QString(), QString());
        Press(edit);
        EXPECT_EQ(list->topLevelItem(2)->text(0), "444");
        // Delete asks first, with the number and description on lines of their own.
        QString asked;
        AnswerNextBox(QMessageBox::Cancel, &asked);
        Press(del);
        // The reported text is the box's title and message joined by "|".
        EXPECT_EQ(asked, "Confirmation|Delete phone number?\nPh: 444\nDs: b");
        EXPECT_EQ(list->topLevelItemCount(), 4);
        AnswerNextBox(QMessageBox::Ok);
        Press(del);
        EXPECT_EQ(Column(list, 0), QStringList({"111", "333", ""}));
        list->clearSelection();
        EXPECT_FALSE(edit->isEnabled());
        EXPECT_FALSE(del->isEnabled());
        // The other list's buttons are not touched.
        EXPECT_FALSE(Find<QPushButton>(f, "BtnOtEdit")->isEnabled());
        Press(Find<QPushButton>(f, "BtnOk"));
    });
    // Only rows that survive are stored: the edited "444" row was deleted along with its "-", and
    // both rows added here store "" in the middle field.
    EXPECT_EQ(storage->ReadList("office", "PhoneList"),
              (std::vector<std::string>{Fields({"111", "", "a"}), Fields({"333", "", "c"}),
                                        Fields({"", "", "Entry default"})}));
}

TEST_F(EntryCfgTest, PhoneNumberEditedInPlaceIsStoredAsTyped) {
    storage->WriteList("office", "PhoneList", {Fields({"111", "", "a"})});
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        auto* list = Find<TCfgListView>(f, "PhoneListView");
        // Column 0, the number column, is made current so that F2 opens an editor on it.
        ClickRow(list, 0, 0);
        QTest::keyClick(list, Qt::Key_F2);
        auto* editor = list->viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        // Ctrl+A selects the old text so the typed " 9 9 " replaces it; the blanks are kept, as
        // the stored row shows.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(editor, " 9 9 ");
        QTest::keyClick(editor, Qt::Key_Return);
        EXPECT_TRUE(f->isVisible());   // Enter ended the edit, not the dialog
        // The description column is not edited in place.
        list->setCurrentItem(list->topLevelItem(0), 1);
        QTest::keyClick(list, Qt::Key_F2);
        // F2 on column 1 must leave every line edit in the viewport hidden.
        for (auto* e : list->viewport()->findChildren<QLineEdit*>()) EXPECT_FALSE(e->isVisible());
        Press(Find<QPushButton>(f, "BtnOk"));
    });
    EXPECT_EQ(storage->ReadList("office", "PhoneList"), std::vector<std::string>{Fields({" 9 9 ", "", "a"})});
}

// Each case writes the same rows a to d, with "-" on b and d, drags one row, and checks both the
// new order and that the dragged row stays selected.
TEST_F(EntryCfgTest, DraggedRowsLandBelowTheRowTheyAreDroppedOn) {
    struct Case {
        int dragged, onto;
        QStringList order;
    } cases[] = {
        {3, 0, {"a", "d", "b", "c"}},    // the last onto the first becomes the second
        {0, 2, {"b", "c", "a", "d"}},
        {1, 1, {"a", "b", "c", "d"}},    // onto itself: stays
        {1, -1, {"a", "b", "c", "d"}},   // below the rows: refused
    };
    for (const Case& c : cases) {
        // The trace value is dragged * 10 + onto, so the first case shows 30 and the refused case
        // (1 onto -1) shows 9.
        SCOPED_TRACE(c.dragged * 10 + c.onto);
        storage->WriteList("office", "PhoneList",
                           {Fields({"a", "", "1"}), Fields({"b", "-", "2"}), Fields({"c", "", "3"}),
                            Fields({"d", "-", "4"})});
        Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
            auto* list = Find<TCfgListView>(f, "PhoneListView");
            // Any drop onto a row is accepted, including a row dropped onto itself; only -1 is
            // refused.
            EXPECT_EQ(Drop(list, c.dragged, c.onto), c.onto >= 0);
            EXPECT_EQ(Column(list, 0), c.order);
            // 'a' + dragged gives the dragged row's letter: in the first case that is "d",
            // expected at index 1.
            const int at = static_cast<int>(c.order.indexOf(QString(QChar('a' + c.dragged))));
            EXPECT_TRUE(list->topLevelItem(at)->isSelected());
            // A row of the other list is no drop for this one.
            auto* other = Find<TCfgListView>(f, "OnTimeListView");
            // Data made by the on-time list's model, even for no rows, must be refused by the
            // phone list.
            std::unique_ptr<QMimeData> foreign(other->model()->mimeData({}));
            const QPoint p = list->visualRect(list->model()->index(0, 1)).center();
            QDragMoveEvent move(p, Qt::MoveAction, foreign.get(), Qt::LeftButton, {});
            QApplication::sendEvent(list->viewport(), &move);
            EXPECT_FALSE(move.isAccepted());
            Press(Find<QPushButton>(f, "BtnOk"));
        });
        std::vector<std::string> stored;
        // The expected rows are rebuilt from the order. A letter n gives index i, a "-" when i is
        // odd, and the description i + 1: "c" gives i = 2, "" and "3". This shows each row keeps
        // its own fields when it moves.
        for (const QString& n : c.order) {
            const int i = n[0].unicode() - 'a';
            stored.push_back(Fields({n.toStdString(), i % 2 ? "-" : "", std::to_string(i + 1)}));
        }
        EXPECT_EQ(storage->ReadList("office", "PhoneList"), stored);
    }
}

// rebuilds is counted by the fixture. An add or edit confirmed with OK counts once, even when
// nothing changed; a cancel, reorder, uncheck or delete counts zero.
TEST_F(EntryCfgTest, OnlyAddingOrEditingScheduledStartsRebuildsTheSchedule) {
    // 8.5 / 24 of a day added to the encoded date gives 08:30 on it, turned into text with
    // FloatToStr as the list stores starts.
    const std::string start = dv::FloatToStr(dv::EncodeDate(2026, 12, 7) + 8.5 / 24);
    struct Case {
        const char* name;
        std::function<void(TEntryCfgForm*, TCfgListView*)> act;
        int rebuilds;
    } cases[] = {
        {"add", [](TEntryCfgForm* f, TCfgListView*) {
             AnswerOnTime(QDate(2027, 1, 2), QTime(6, 0), {}, "60");
             Press(Find<QPushButton>(f, "BtnOtAdd"));
         }, 1},
        {"edit without a change", [](TEntryCfgForm* f, TCfgListView* l) {
             ClickRow(l, 0);
             AnswerOnTime({}, {}, {}, QString());
             Press(Find<QPushButton>(f, "BtnOtEdit"));
         }, 1},
        {"add cancelled", [](TEntryCfgForm* f, TCfgListView*) {
             AnswerOnTime({}, {}, {}, QString(), false);
             Press(Find<QPushButton>(f, "BtnOtAdd"));
         }, 0},
        {"reorder", [](TEntryCfgForm*, TCfgListView* l) { Drop(l, 1, 0); }, 0},
        {"uncheck", [](TEntryCfgForm*, TCfgListView* l) { l->topLevelItem(0)->setCheckState(0, Qt::Unchecked); }, 0},
        {"delete", [](TEntryCfgForm* f, TCfgListView* l) {
             ClickRow(l, 0);
             AnswerNextBox(QMessageBox::Ok);
             Press(Find<QPushButton>(f, "BtnOtDel"));
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter and the stored list are reset for each case, so counts do not carry over
        // from one case to the next.
        rebuilds = 0;
        storage->WriteList("office", "OnTimeList", {Fields({start, "", "600", "15"}), Fields({"46000.5", "", "0", "0"})});
        Run(TEntryCfgForm::EventsTab, [&](TEntryCfgForm* f) {
            c.act(f, Find<TCfgListView>(f, "OnTimeListView"));
            Press(Find<QPushButton>(f, "BtnOk"));
        });
        EXPECT_EQ(rebuilds, c.rebuilds);
    }
    // Cancel after an addition rebuilds nothing.
    rebuilds = 0;
    // An addition followed by Cancel is discarded, so it must not count as a rebuild either.
    Run(TEntryCfgForm::EventsTab, [&](TEntryCfgForm* f) {
        AnswerOnTime({}, {}, {}, "1");
        Press(Find<QPushButton>(f, "BtnOtAdd"));
        Press(Find<QPushButton>(f, "BtnCancel"));
    });
    EXPECT_EQ(rebuilds, 0);
}

TEST_F(EntryCfgTest, OnTimeRowsFromTheInputDialog) {
    const QLocale locale;
    struct Case {
        const char* name;
        QStringList uncheck;
        const char* timeOut;
        // The stored mask adds one bit per unchecked box. From these cases, Secs gives 64 and the
        // four date parts together give 15, so Hours and Mins must make up the remaining 48 of the
        // 127.
        const char* storedMask;
    } cases[] = {
        {"all boxes checked", {}, "600", "0"},
        {"seconds unchecked", {"Secs"}, "007", "64"},
        {"date parts unchecked", {"Year", "Month", "Day", "DayOfWeek"}, "", "15"},
        {"all unchecked", {"Year", "Month", "Day", "DayOfWeek", "Hours", "Mins", "Secs"}, "1", "127"},
    };
    const double expectedStart = dv::EncodeDate(2026, 12, 7) + 8.5 / 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage->WriteList("office", "OnTimeList", {});
        Run(TEntryCfgForm::EventsTab, [&](TEntryCfgForm* f) {
            auto* list = Find<TCfgListView>(f, "OnTimeListView");
            QStringList seen;
            QString error;
            // Only the empty time-out case expects an error box, so only that case passes &error.
            const bool empty = std::string(c.timeOut).empty();
            AnswerOnTime(QDate(2026, 12, 7), QTime(8, 30, 0), c.uncheck, c.timeOut, true, &seen,
                         empty ? &error : nullptr);
            Press(Find<QPushButton>(f, "BtnOtAdd"));
            if (empty) {
                // An emptied time-out is no integer: the error is shown, no row added.
                EXPECT_EQ(error, "office|'' is not a valid integer value");
                EXPECT_EQ(list->topLevelItemCount(), 0);
                EXPECT_FALSE(f->OnTimeChanged);
                return;
            }
            for (const char* s : {"Add", "Enter Start Date:", "Enter Start Time:", "Stop TimeOut, secs:",
                                  "Select Date and Time Inclusion Mask:"})
                EXPECT_TRUE(seen.contains(s)) << s;
            ASSERT_EQ(list->topLevelItemCount(), 1);
            // The row's caption must match what FormatOnTimeStart makes of the same mask and
            // stored start text.
            EXPECT_EQ(list->topLevelItem(0)->text(0),
                      FormatOnTimeStart(std::stoi(c.storedMask), QString::fromStdString(dv::FloatToStr(expectedStart))));
            Press(Find<QPushButton>(f, "BtnOk"));
        });
        if (std::string(c.timeOut).empty()) continue;
        const auto lines = storage->ReadList("office", "OnTimeList");
        ASSERT_EQ(lines.size(), 1u);
        // The time-out is stored as an integer, so "007" is stored as "7"; the second field stays
        // empty.
        EXPECT_EQ(lines[0], Fields({dv::FloatToStr(expectedStart), "", std::to_string(std::stoi(c.timeOut)), c.storedMask}));
    }
}

// OnTimeInputQuery reads and writes its values through its reference arguments; Cancel returns
// false and leaves them as they were.
TEST(OnTimeInputQuery, ValuesInAndOut) {
    OffscreenApp();
    // Given values show in the fields; Cancel hands back nothing.
    QString timeOut = "90", start = QString::fromStdString(dv::FloatToStr(dv::EncodeDate(2026, 3, 4) + 0.75));
    // 72 = 64 + 8: the 64 bit shows Secs unchecked, the 8 bit shows DayOfWeek unchecked, and Hours
    // stays checked.
    int mask = 64 + 8;
    WhenModal([](QWidget* dlg) {
        EXPECT_EQ(dlg->findChild<QDateEdit*>("DatePicker")->date(), QDate(2026, 3, 4));
        EXPECT_EQ(dlg->findChild<QTimeEdit*>("TimePicker")->time(), QTime(18, 0));
        EXPECT_EQ(dlg->findChild<TSpinEdit*>("TimeOutEdit")->Text(), "90");
        EXPECT_FALSE(dlg->findChild<QCheckBox*>("MaskSecs")->isChecked());
        EXPECT_FALSE(dlg->findChild<QCheckBox*>("MaskDayOfWeek")->isChecked());
        EXPECT_TRUE(dlg->findChild<QCheckBox*>("MaskHours")->isChecked());
        // The retyped "5" is discarded by Cancel, so timeOut keeps "90".
        Retype(dlg->findChild<TSpinEdit*>("TimeOutEdit"), "5");
        Press(dlg->findChild<QPushButton*>("BtnCancel"));
    });
    const QString before = start;
    EXPECT_FALSE(OnTimeInputQuery("Edit", "Change Start", "Stop TimeOut, secs:", timeOut, start, mask));
    EXPECT_EQ(timeOut, "90");
    EXPECT_EQ(start, before);
    EXPECT_EQ(mask, 72);
    // An empty start shows now; OK unchanged still hands the values back.
    QString empty;
    QString noTimeOut;
    int zero = 0;
    WhenModal([](QWidget* dlg) {
        // The date may be at most one day from today, which allows for a run that crosses
        // midnight.
        EXPECT_LE(std::abs(dlg->findChild<QDateEdit*>("DatePicker")->date().daysTo(QDate::currentDate())), 1);
        EXPECT_EQ(dlg->findChild<TSpinEdit*>("TimeOutEdit")->Text(), "0");
        // Enter in the date picker confirms the dialog just as OK does.
        QTest::keyClick(dlg->findChild<QDateEdit*>("DatePicker"), Qt::Key_Return);
    });
    EXPECT_TRUE(OnTimeInputQuery("Add", "Enter Start", "Stop TimeOut, secs:", noTimeOut, empty, zero));
    // An empty time-out is shown as "0" and handed back as "0".
    EXPECT_EQ(noTimeOut, "0");
    EXPECT_FALSE(empty.isEmpty());
    // An emptied time-out confirmed with Enter is a conversion error.
    WhenModal([](QWidget* dlg) {
        auto* spin = dlg->findChild<TSpinEdit*>("TimeOutEdit");
        Retype(spin, "");
        // Enter in the spin edit's inner line edit confirms the empty text; the query throws
        // EConvertError instead of returning, and timeOut keeps "90".
        QTest::keyClick(spin->findChild<QLineEdit*>(), Qt::Key_Return);
    });
    EXPECT_THROW(OnTimeInputQuery("Add", "Enter Start", "Stop TimeOut, secs:", timeOut, start, mask), dv::EConvertError);
    EXPECT_EQ(timeOut, "90");
}

// Each Browse button must open a file dialog whose title and filters depend on its field: sound
// types for the sound field, any file for the program field.
TEST_F(EntryCfgTest, BrowseOffersSoundFilesAndEveryProgram) {
    const std::string sound = dir + "ring.ogg";
    std::ofstream(sound) << "x";
    struct Case {
        const char* field;
        const char* title;
        QStringList filters;
    } cases[] = {
        {"SndConnectEdit", "Select Sound", {"Sound files (*.wav *.ogg *.oga *.flac)", "Wave files (*.wav)", "All files (*)"}},
        {"ExeDisConnectEdit", "Select Executable", {"Executable files (*)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Run(TEntryCfgForm::EventsTab, [&](TEntryCfgForm* f) {
            WhenModal([&](QWidget* w) {
                auto* dlg = qobject_cast<QFileDialog*>(w);
                if (!dlg) {
                    ADD_FAILURE() << "not a file dialog: " << w->objectName().toStdString();
                    if (auto* other = qobject_cast<QDialog*>(w)) other->reject();
                    return;
                }
                // Whatever happens below, the dialog does not stay open.
                struct Close {
                    QFileDialog* d;
                    ~Close() {
                        if (d->isVisible()) static_cast<QDialog*>(d)->reject();
                    }
                } close{dlg};
                EXPECT_EQ(dlg->windowTitle(), c.title);
                EXPECT_EQ(dlg->nameFilters(), c.filters);
                // The file chosen in its directory (the name field takes the
                // name only while it has no focus); closed as its Open button
                // closes it, without waiting for its directory listing.
                if (auto* name = dlg->findChild<QLineEdit*>("fileNameEdit")) name->clearFocus();
                // With the directory set first, the bare name "ring.ogg" resolves to the file
                // written at the start of the test.
                dlg->setDirectory(QString::fromStdString(dir));
                dlg->selectFile("ring.ogg");
                EXPECT_EQ(dlg->selectedFiles(), QStringList{QString::fromStdString(sound)});
                // done(Accepted) closes the dialog as its Open button would, with the selection
                // already set.
                static_cast<QDialog*>(dlg)->done(QDialog::Accepted);
            });
            Press(Find<QWidget>(f, (std::string(c.field) + "Browse").c_str()));
            EXPECT_EQ(Find<QLineEdit>(f, c.field)->text().toStdString(), sound);
            Press(Find<QPushButton>(f, "BtnOk"));
        });
        // The stored key is the field's name without its last four characters, so "SndConnectEdit"
        // is read back as "SndConnect".
        EXPECT_EQ(Get(std::string(c.field).substr(0, std::string(c.field).size() - 4).c_str()), sound);
    }
}

}  // namespace
