// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/MixDlg.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "QtTestApp.h"

namespace {

// One row of the table. acceptUnchanged is passed through as the dialog's accept-unchanged flag.
// type1 and type2 are appended to the starting text "joe" and "pw". ok picks which button closes
// the dialog.
struct Case {
    const char* name;
    bool acceptUnchanged;
    const char* type1;   // typed at the end of edit 1, "" for nothing
    const char* type2;
    bool ok;             // OK or Cancel
    // The value TwoFieldInputQuery must return. out1 and out2 are the values it must leave behind.
    // On every Cancel row these stay "joe" and "pw", whatever was typed.
    bool expected;
    const char* out1;
    const char* out2;
};

TEST(TwoFieldInputQuery, ResultAndValues) {
    TestApp();
    const Case cases[] = {
        {"unchanged OK accepted", true, "", "", true, true, "joe", "pw"},
        {"unchanged OK refused", false, "", "", true, false, "joe", "pw"},
        {"typing in the first", false, "x", "", true, true, "joex", "pw"},
        {"typing in the second", false, "", "y", true, true, "joe", "pwy"},
        {"cancel after typing", false, "x", "y", false, false, "joe", "pw"},
        {"cancel with accept-unchanged", true, "x", "", false, false, "joe", "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString v1 = "joe", v2 = "pw";
        // The callback is set up before TwoFieldInputQuery is called, because that call returns
        // only after the callback has pressed a button in the open dialog.
        WhenModal([&c](QWidget* dlg) {
            auto* e1 = dlg->findChild<QLineEdit*>("Edit1");
            auto* e2 = dlg->findChild<QLineEdit*>("Edit2");
            // Edit1 opens with its text selected, as the layout test checks. end(false) moves the
            // cursor to the end without selecting, so "x" makes "joex" instead of replacing "joe"
            // with "x".
            e1->end(false);
            QTest::keyClicks(e1, c.type1);
            e2->end(false);
            QTest::keyClicks(e2, c.type2);
            // In the "unchanged OK refused" row, OK with nothing typed still returns false, and
            // the values stay as they were.
            dlg->findChild<QPushButton*>(c.ok ? "BtnOk" : "BtnCancel")->click();
        });
        bool result = TwoFieldInputQuery("Login to x", "User Name:", "Password:", true, false, c.acceptUnchanged, v1, v2);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(v1.toStdString(), c.out1);
        EXPECT_EQ(v2.toStdString(), c.out2);
    }
}

TEST(TwoFieldInputQuery, LayoutMaskingAndEnter) {
    TestApp();
    QString v1 = "first", v2 = "secret";
    bool checked = false;
    WhenModal([&](QWidget* dlg) {
        EXPECT_EQ(dlg->windowTitle(), "Caption");
        QFontMetrics fm(dlg->font());
        // The average character width is the advance of the 52 letters divided by 52, in integer
        // arithmetic. Sizes are then quarters of that width and eighths of the font height. With
        // avg 7 the dialog is 180*7/4 = 315 wide.
        int avg = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52;
        EXPECT_EQ(dlg->width(), 180 * avg / 4);
        EXPECT_EQ(dlg->height(), 93 * fm.height() / 8);
        auto* e1 = dlg->findChild<QLineEdit*>("Edit1");
        auto* e2 = dlg->findChild<QLineEdit*>("Edit2");
        EXPECT_EQ(e1->echoMode(), QLineEdit::Password);   // mask-first set
        EXPECT_EQ(e2->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(e1->maxLength(), 255);
        // The edit is four average characters narrower than the dialog.
        EXPECT_EQ(e1->width(), dlg->width() - 4 * avg);
        EXPECT_EQ(e1->selectedText(), "first");
        EXPECT_LT(e1->y(), e2->y());
        auto* ok = dlg->findChild<QPushButton*>("BtnOk");
        EXPECT_TRUE(ok->isDefault());
        EXPECT_EQ(ok->width(), 50 * avg / 4);
        EXPECT_EQ(ok->height(), 15 * fm.height() / 8);
        checked = true;
        // Edit2 is not moved to its end first, yet "secret!" is expected, so the typed text lands
        // after the existing value.
        QTest::keyClicks(e2, "!");
        QTest::keyClick(e2, Qt::Key_Return);   // Enter takes the default button
    });
    // Enter presses the default OK button. The result is true even with accept-unchanged off,
    // because Edit2 was changed.
    EXPECT_TRUE(TwoFieldInputQuery("Caption", "A", "B", false, true, false, v1, v2));
    EXPECT_TRUE(checked);
    EXPECT_EQ(v2, "secret!");
}

}  // namespace
