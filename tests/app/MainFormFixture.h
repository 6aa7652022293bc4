// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window with its real widgets (offscreen), a data file of the test's
// own and the scripted remote-access backend.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QStandardItem>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "QtTestApp.h"
#include "app/LoopBridge.h"
#include "app/MainForm.h"
#include "engine/Ras.h"
#include "platform/MessageLoop.h"
#include "storage/DStorage.h"
#include "tests/engine/ScriptedRas.h"

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        static LoopBridge bridge(dv::MessageLoop::instance());
        char tmpl[] = "/tmp/dv-mainform-XXXXXX";
        char real[PATH_MAX];
        dir = std::string(::realpath(::mkdtemp(tmpl), real)) + "/";
        // The autostart store of this test only.
        ::setenv("XDG_CONFIG_HOME", (dir + "config").c_str(), 1);
        // The FTP server stays off line unless a test says otherwise.
        Write("*", "FSLS", "1");
        dv::SetRasApi(&ras);
        TMainForm::ForceTray = 1;
    }
    void TearDown() override {
        Close();
        dv::SetRasApi(nullptr);
        std::filesystem::remove_all(dir);
    }

    void Write(const std::string& section, const std::string& key, const std::string& value) {
        dv::TDStorage(dir + "Dvnw.dat", true).WriteValue(section, key, value);
    }
    void WriteList(const std::string& section, const std::string& key, const std::vector<std::string>& lines) {
        dv::TDStorage(dir + "Dvnw.dat", true).WriteList(section, key, lines);
    }
    std::string Read(const std::string& section, const std::string& key, bool* found = nullptr) {
        std::string v;
        bool f = dv::TDStorage(dir + "Dvnw.dat", true).ReadValue(section, key, v);
        if (found) *found = f;
        return v;
    }
    bool Has(const std::string& section, const std::string& key) {
        bool found = false;
        Read(section, key, &found);
        return found;
    }

    void Open() {
        form = std::make_unique<TMainForm>(dir);
        form->OnQuit = [this] { ++quitCalls; };
        Pump();
    }
    // FormDestroy, as at the end of the program.
    void Close() {
        if (!form) return;
        form->FormDestroy();
        form.reset();
        Pump();
    }

    // Lets Qt and the message loop handle what is ready.
    void Pump() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            dv::MessageLoop::instance().processReady();
        }
    }
    template <class Pred>
    bool RunUntil(Pred pred, int limitMs = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            Pump();
        }
        return true;
    }
    // One engine tick now, its notifications delivered.
    void Tick() {
        form->EngineTick();
        ras.WaitNotifierIdle();
        Pump();
    }
    template <class Pred>
    bool TickUntil(Pred pred, int ticks = 10) {
        for (int i = 0; i < ticks && !pred(); ++i) Tick();
        return pred();
    }

    EntryRow* Row(const char* caption) { return form->FindRow(QString::fromLatin1(caption)); }

    // The entry list as the user meets it: the view of the current style, a
    // row's place in it, and real mouse events there.
    QAbstractItemView* View() { return qobject_cast<QAbstractItemView*>(form->CurrentListView()); }
    QPoint At(EntryRow* row) { return View()->visualRect(row->Item->index()).center(); }
    void Click(EntryRow* row) { QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, At(row)); }
    // As the window system delivers a double click: press, release, double click, release.
    void DoubleClick(EntryRow* row) {
        Click(row);
        QTest::mouseDClick(View()->viewport(), Qt::LeftButton, {}, At(row));
        QTest::mouseRelease(View()->viewport(), Qt::LeftButton, {}, At(row));
    }
    // A right click as the window system delivers it: press, release, then the context menu event.
    void ContextMenuAt(EntryRow* row) {
        QWidget* port = View()->viewport();
        QTest::mouseClick(port, Qt::RightButton, {}, At(row));
        QContextMenuEvent menu(QContextMenuEvent::Mouse, At(row), port->mapToGlobal(At(row)));
        QApplication::sendEvent(port, &menu);
        Pump();
    }
    // F4 on the list, the new caption typed over the old, Enter.
    void RenameInPlace(const QString& text) {
        QTest::keyClick(View(), Qt::Key_F4);
        QLineEdit* editor = Editor();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        Pump();
    }
    // The in-place editor of a caption, while one is open.
    QLineEdit* Editor() {
        for (QLineEdit* e : View()->findChildren<QLineEdit*>())
            if (e->isVisible()) return e;
        return nullptr;
    }
    std::vector<std::string> Captions() {
        std::vector<std::string> out;
        for (int i = 0; i < form->RowCount(); ++i) out.push_back(form->RowAt(i)->Caption.toStdString());
        return out;
    }

    std::string dir;
    dv::ScriptedRas ras;
    std::unique_ptr<TMainForm> form;
    int quitCalls = 0;
};
