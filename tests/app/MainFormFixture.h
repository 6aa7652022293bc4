// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window with its real widgets (offscreen), a data file of the test's
// own and the scripted remote-access backend.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QAbstractItemView>
#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QMessageBox>
#include <QStandardItem>
#include <QStandardPaths>
#include <QTest>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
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

// An action's caption as shown, without the "&" of its access key.
inline QString Plain(const QAction* a) { return a ? QString(a->text()).remove(QLatin1Char('&')) : QString(); }

extern char** environ;

// Runs one case of this test program as the user nobody, with one more
// environment variable; returns its exit status.
inline int RunAsNobody(const std::string& filter, const std::string& variable) {
    std::vector<std::string> env{variable, "HOME=/tmp"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filterArg = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), filterArg.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
            ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Answers the next modal message box (or dialog) with the given button.
inline void AnswerBox(QMessageBox::StandardButton button, QString* text = nullptr) {
    WhenModal([button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return;
        if (text) *text = box->windowTitle() + "|" + box->text();
        box->button(button)->click();
    });
}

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
        // No notification reaches the desktop of whoever runs the tests: a
        // test that looks at them starts a bus of its own.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "no-session-bus").c_str(), 1);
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
    // The tray menu on Wayland, with the entries "a&b" and "one" on top: opened
    // twice (refilled, not added to, each time), then "one" chosen there dials it.
    void CheckTrayMenuHoldsTheEntries() {
        QMenu* tray = form->TrayMenu();
        for (int round = 0; round < 2; ++round) {
            tray->popup(QPoint(20, 20));
            Pump();
            QStringList items;
            for (QAction* a : tray->actions()) items << (a->isSeparator() ? "-" : Plain(a));
            EXPECT_EQ(items.join('|').toStdString(), "ab|one|-|Hide|-|Dial-Up Server|-|Exit");
            EXPECT_EQ(tray->actions().value(0)->text(), "a&&b");   // the "&" of a name is no access key
            if (round == 0) {
                tray->hide();
                Pump();
            }
        }
        QTest::mouseClick(tray, Qt::LeftButton, {}, tray->actionGeometry(tray->actions().value(1)).center());
        Pump();
        EXPECT_NE(Row("one")->Job, nullptr);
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
