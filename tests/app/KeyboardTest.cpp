// SPDX-License-Identifier: GPL-3.0-or-later
// Keyboard use of the dialogs: Tab walks each page in reading order, every
// labelled field and button has an access key, no two alike on one page, and
// Alt with a label's key gives its field the focus. Also the phone numbers
// the entry dialog takes, and the on-time dialog's fields.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>

#include <functional>

#include "EntryCfgFixture.h"
#include "dialogs/AccessKeys.h"
#include "dialogs/EntryDialog.h"
#include "dialogs/MixDlg.h"
#include "dialogs/OnTimeInput.h"
#include "dialogs/Options.h"
#include "dialogs/SpinEdit.h"

namespace {

// The widget that has the focus, by the name of the control it belongs to
// (a spin field's inner editor stands for the spin field).
QString FocusName(QWidget* f) {
    for (QWidget* w = f; w; w = w->parentWidget()) {
        if (qobject_cast<QTabBar*>(w)) return QStringLiteral("TabBar");
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) return w->objectName();
    }
    return QStringLiteral("?");
}

// Presses Tab from the focused control until the focus comes back to one it
// has left (a date or time field takes Tab for its own sections first).
QStringList WalkTab(QWidget* dialog) {
    QStringList walked;
    for (int i = 0; i < 80; ++i) {
        QWidget* f = QApplication::focusWidget();
        if (!f || f->window() != dialog) {
            walked << QStringLiteral("<focus left the dialog>");
            break;
        }
        const QString name = FocusName(f);
        if (walked.isEmpty() || walked.last() != name) {
            if (walked.contains(name)) break;
            walked << name;
        }
        QTest::keyClick(f, Qt::Key_Tab);
    }
    return walked;
}


// Checks the captions of what is visible now: every label of a field and
// every button with words has a key, none twice; then Alt+key on each label
// moves the focus to its field.
void CheckAccessKeys(QWidget* dialog, const std::string& where) {
    SCOPED_TRACE(where);
    QMap<QChar, QString> seen;
    QList<QLabel*> labels;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(dialog)) continue;
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            // A label beside a figure (the statistics) names no field.
            if (!l->buddy() || l->buddy()->focusPolicy() == Qt::NoFocus) continue;
            text = l->text();
            labels << l;
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            // Browse buttons ("...") and the tab bar's scrollers have no words.
            if (qobject_cast<QToolButton*>(w)) continue;
            text = b->text();
        } else {
            continue;
        }
        const QChar key = AccessKeyOf(text);
        EXPECT_FALSE(key.isNull()) << "no access key: " << text.toStdString();
        if (key.isNull()) continue;
        EXPECT_FALSE(seen.contains(key)) << "'" << QString(key).toStdString() << "' in " << text.toStdString()
                                         << " and " << seen.value(key).toStdString();
        seen.insert(key, text);
    }
    for (QLabel* l : labels) {
        if (!l->buddy()->isEnabled()) continue;
        const QChar key = AccessKeyOf(l->text());
        QTest::keyClick(QApplication::focusWidget(), key.toLatin1(), Qt::AltModifier);
        QWidget* f = QApplication::focusWidget();
        EXPECT_TRUE(f == l->buddy() || (f && l->buddy()->isAncestorOf(f)) || (f && l->buddy()->focusProxy() == f))
            << l->text().toStdString() << " gave the focus to " << (f ? FocusName(f).toStdString() : "nothing");
    }
}

void Activate(QWidget* dialog) {
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
}

// One dialog page: how to reach it and the order Tab must take there.
struct TabCase {
    const char* dialog;
    std::function<void(std::function<void(QWidget*)>)> open;   // runs the check on the shown page
    QStringList order;
};

class KeyboardTest : public EntryCfgTest {};

TEST_F(KeyboardTest, TabFollowsTheReadingOrderAndAccessKeysAreUniqueOnEveryPage) {
    auto entryPage = [this](int tab) {
        return [this, tab](std::function<void(QWidget*)> check) {
            Run(tab, [&](TEntryCfgForm* f) {
                Activate(f);
                f->PageControl()->tabBar()->setFocus();
                check(f);
            });
        };
    };
    auto optionsPage = [this](int tab) {
        return [this, tab](std::function<void(QWidget*)> check) {
            TOptionsHost host;
            host.Storage = storage.get();
            WhenModal([&](QWidget* w) {
                Activate(w);
                w->findChild<QTabWidget*>("PageControl")->tabBar()->setFocus();
                check(w);
                if (w->isVisible()) static_cast<QDialog*>(w)->reject();
            });
            ExecuteOptions(nullptr, tab, host);
        };
    };
    auto modal = [](std::function<void()> run, const char* first) {
        return [run, first](std::function<void(QWidget*)> check) {
            WhenModal([&](QWidget* w) {
                Activate(w);
                w->findChild<QWidget*>(QString::fromLatin1(first))->setFocus();
                check(w);
                if (w->isVisible()) static_cast<QDialog*>(w)->reject();
            });
            run();
        };
    };
    const QString peers = QString::fromStdString(dir);
    const TabCase cases[] = {
        {"entry Dial", entryPage(TEntryCfgForm::DialTab),
         {"TabBar", "PingCheckBox", "UserNameEdit", "PasswordEdit", "LoginTypeComboBox", "StartTimeOutEdit",
          "StopTimeOutEdit", "AttemptsEdit", "PhoneListView", "BtnPlAdd", "StartUpCheckBox", "BtnOk", "BtnCancel"}},
        {"entry Events", entryPage(TEntryCfgForm::EventsTab),
         {"TabBar", "SndConnectEdit", "SndConnectEditBrowse", "ExeConnectEdit", "ExeConnectEditBrowse",
          "SndDisConnectEdit", "SndDisConnectEditBrowse", "ExeDisConnectEdit", "ExeDisConnectEditBrowse",
          "OnTimeListView", "BtnOtAdd", "StartUpCheckBox", "BtnOk", "BtnCancel"}},
        {"entry Stats", entryPage(TEntryCfgForm::StatsTab),
         {"TabBar", "StatsCheckBox", "BtnStatClear", "StartUpCheckBox", "BtnOk", "BtnCancel"}},
        {"Options Ftp Server", optionsPage(0),
         {"TabBar", "UserNameEdit", "PasswordEdit", "FtpPortEdit", "FtpSrvStateComboBox", "TlsComboBox",
          "DirectoryEdit", "DirectoryBrowseButton", "AccessComboBox", "LogTypeComboBox", "ShowLinesEdit",
          "BtnClearLog", "BtnOk", "BtnCancel"}},
        {"Options Connections", optionsPage(1), {"TabBar", "RasBackendComboBox", "NotifyCheckBox", "BtnOk", "BtnCancel"}},
        {"two-field input", modal([] {
             QString a, b;
             TwoFieldInputQuery("Add", "Enter phone number:", "Enter Description:", false, false, false, a, b);
         }, "Edit1"),
         {"Edit1", "Edit2", "BtnOk", "BtnCancel"}},
        {"on-time input", modal([] {
             QString timeOut, start;
             int mask = 0;
             OnTimeInputQuery("Add", "Enter Start", "Stop TimeOut, secs:", timeOut, start, mask);
         }, "DatePicker"),
         {"DatePicker", "TimePicker", "MaskYear", "MaskMonth", "MaskDay", "MaskDayOfWeek", "MaskHours", "MaskMins",
          "MaskSecs", "TimeOutEdit", "BtnOk", "BtnCancel"}},
        {"new connection", modal([peers] { ExecuteEntryDialog(nullptr, peers, peers); }, "EntryName"),
         {"EntryName", "Device", "Speed", "PhoneNumber", "UserName", "ExtraOptions", "BtnOk", "BtnCancel"}},
    };
    for (const TabCase& c : cases) {
        SCOPED_TRACE(c.dialog);
        QStringList walked;
        c.open([&](QWidget* dialog) {
            walked = WalkTab(dialog);
            CheckAccessKeys(dialog, c.dialog);
        });
        EXPECT_EQ(walked.join(' ').toStdString(), c.order.join(' ').toStdString());
    }
}

// Numbers a modem dials are taken; anything else, and a description without
// a number, is refused with the reason, and the dialog stays open for a fix.
TEST_F(KeyboardTest, PhoneNumbersAreThoseAModemDials) {
    const struct {
        const char* number;
        const char* description;
        const char* refusedFor;   // part of the reason; null: taken
    } cases[] = {
        {"+49 (30) 123-456", "office", nullptr},
        {"*99#", "", nullptr},
        {"0W123,456;", "", nullptr},
        {"P9T0123", "", nullptr},
        {"555abc", "", "\"a\""},
        {"555; rm -rf ~", "", "\"r\""},
        {"$(reboot)", "", "\"$\""},
        {"123|x", "", "\"|\""},
        {"", "my description", "needs a phone number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(PhoneNumberProblem(c.number, c.description).isEmpty(), c.refusedFor == nullptr);
    }
    Run(TEntryCfgForm::DialTab, [&](TEntryCfgForm* f) {
        auto* list = Find<TCfgListView>(f, "PhoneListView");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.number);
            const int before = list->topLevelItemCount();
            QString said;
            bool stayedOpen = false;
            WhenModal([&](QWidget* dlg) {
                Retype(dlg->findChild<QLineEdit*>("Edit1"), c.number);
                Retype(dlg->findChild<QLineEdit*>("Edit2"), c.description);
                if (c.refusedFor) {
                    // The reason comes over the dialog, which then stays open.
                    WhenModal([&, dlg](QWidget* box) {
                        said = box->findChild<QLabel*>("qt_msgbox_label")->text();
                        static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
                        WhenModal([&, dlg](QWidget* again) {
                            stayedOpen = again == dlg;
                            Press(again->findChild<QPushButton*>("BtnCancel"));
                        });
                    });
                }
                Press(dlg->findChild<QPushButton*>("BtnOk"));
            });
            Press(Find<QPushButton>(f, "BtnPlAdd"));
            if (c.refusedFor) {
                EXPECT_TRUE(said.contains(c.refusedFor)) << said.toStdString();
                EXPECT_TRUE(stayedOpen);
                EXPECT_EQ(list->topLevelItemCount(), before);
            } else {
                EXPECT_EQ(list->topLevelItemCount(), before + 1);
                EXPECT_EQ(list->SelectedRow()->text(0).toStdString(), c.number);
            }
        }
        // Typed in place, a number is held to the same rule.
        ClickRow(list, 0, 0);
        QTest::keyClick(list, Qt::Key_F2);
        auto* editor = list->viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        QString said;
        AnswerNextBox(QMessageBox::Ok, &said);
        editor->selectAll();
        QTest::keyClicks(editor, "12`x`");
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(!said.isEmpty());
        EXPECT_EQ(list->topLevelItem(0)->text(0), "+49 (30) 123-456");
    });
}

// "DayOfWeek" shows whole, and a click into the time field then typing
// replaces the hour.
TEST_F(KeyboardTest, OnTimeDialogShowsItsCaptionsWholeAndTypingReplacesTheClickedPart) {
    QString start = "46363.5";   // 2026-12-07 12:00:00
    QString timeOut = "0";
    int mask = 0;
    WhenModal([&](QWidget* dlg) {
        Activate(dlg);
        for (auto* box : dlg->findChildren<QCheckBox*>())
            EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
        auto* time = dlg->findChild<QTimeEdit*>("TimePicker");
        QLineEdit* field = time->findChild<QLineEdit*>();
        // A click on the hour, as a user makes it.
        const QPoint hour(field->fontMetrics().horizontalAdvance("0") + 2, field->height() / 2);
        QTest::mouseClick(field, Qt::LeftButton, {}, hour);
        QTest::qWait(20);
        QTest::keyClicks(field, "08");
        EXPECT_EQ(time->time().hour(), 8);
        EXPECT_EQ(time->time().minute(), 0);
        Press(dlg->findChild<QPushButton*>("BtnOk"));
    });
    ASSERT_TRUE(OnTimeInputQuery("Add", "Enter Start", "Stop TimeOut, secs:", timeOut, start, mask));
    EXPECT_EQ(start.toStdString(), "46363.3333333333");
}

}  // namespace
