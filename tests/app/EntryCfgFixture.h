// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The entry configuration dialog with its real widgets (offscreen) over a data
// file of the test's own, and helpers that drive it with real input events.

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "QtTestApp.h"
#include "dialogs/CfgListView.h"
#include "dialogs/EntryCfg.h"
#include "storage/DStorage.h"

// The tests run without a display unless one is asked for.
inline QApplication& OffscreenApp() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return TestApp();
}

inline std::string Fields(std::initializer_list<std::string> fields) {
    std::string out;
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += '\a';
        out += f;
        first = false;
    }
    return out;
}

// Driving widgets as a user does.
inline void Press(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
inline void Toggle(QCheckBox* box) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
}
// Replaces the text of an edit or spin field by typing.
inline void Retype(QWidget* field, const QString& text) {
    QWidget* target = field;
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(field)) target = spin->findChild<QLineEdit*>();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(target, Qt::Key_Delete);
    QTest::keyClicks(target, text);
}
// A click on row i of a list, in its second column (the first is edited in place).
inline void ClickRow(TCfgListView* list, int i, int column = 1) {
    const QRect r = list->visualRect(list->model()->index(i, column));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}
inline QStringList Column(TCfgListView* list, int column) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(column);
    return out;
}

// Answers the next message box with button; records its title and text.
inline void AnswerNextBox(QMessageBox::StandardButton button, QString* seen = nullptr) {
    WhenModal([button, seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return;
        if (seen) *seen = box->windowTitle() + "|" + box->text();
        box->button(button)->click();
    });
}
// Types into the two-field dialog when it comes and presses OK or Cancel.
inline void AnswerTwoField(const QString& first, const QString& second, bool ok = true, QString* caption = nullptr) {
    WhenModal([=](QWidget* dlg) {
        if (caption) *caption = dlg->windowTitle();
        auto* e1 = dlg->findChild<QLineEdit*>("Edit1");
        auto* e2 = dlg->findChild<QLineEdit*>("Edit2");
        if (!first.isNull()) Retype(e1, first);
        if (!second.isNull()) Retype(e2, second);
        Press(dlg->findChild<QPushButton*>(ok ? "BtnOk" : "BtnCancel"));
    });
}

class EntryCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        OffscreenApp();
        char tmpl[] = "/tmp/dv-entrycfg-XXXXXX";
        dir = std::string(::mkdtemp(tmpl)) + "/";
        storage = std::make_unique<dv::TDStorage>(dir + "Dvnw.dat", true);
    }
    void TearDown() override {
        storage.reset();
        std::filesystem::remove_all(dir);
    }

    // Opens the dialog for "office" on tab; body drives it and should close
    // it; one left open is cancelled so that a failed check cannot hang.
    void Run(int tab, std::function<void(TEntryCfgForm*)> body) {
        bool ran = false;
        WhenModal([&](QWidget* w) {
            auto* form = dynamic_cast<TEntryCfgForm*>(w);
            ASSERT_NE(form, nullptr);
            ran = true;
            body(form);
            if (form->isVisible()) form->reject();
        });
        ExecuteEntryCfg(nullptr, *storage, "office", tab, [this] { ++rebuilds; });
        EXPECT_TRUE(ran);
    }

    std::string Get(const char* key, bool* found = nullptr) {
        std::string v;
        const bool f = storage->ReadValue("office", key, v);
        if (found) *found = f;
        return v;
    }
    void Set(const char* key, const std::string& value) { storage->WriteValue("office", key, value); }
    std::string FileBytes() const {
        std::ifstream in(dir + "Dvnw.dat", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    template <class W>
    static W* Find(QWidget* form, const char* name) {
        W* w = form->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    std::string dir;
    std::unique_ptr<dv::TDStorage> storage;
    int rebuilds = 0;
};
