// SPDX-License-Identifier: GPL-3.0-or-later
// Dialvane's program entry: one instance per user; a later start wakes the
// running one and ends. No command-line arguments are read.

#include <QApplication>
#include <QDialog>
#include <QLocale>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/BackendChoice.h"
#include "app/LoopBridge.h"
#include "app/MainForm.h"
#include "app/ProductInfo.h"
#include "app/SignalWatch.h"
#include "app/Translations.h"
#include "engine/RasPppd.h"
#include "platform/AppPaths.h"
#include "platform/MessageLoop.h"
#include "platform/SingleInstance.h"

// The system's font library keeps a cache it never frees; the leak checker of
// sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {
bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The package only recommends the two backends; a missing one is said once
// at start, so that a user who finds no entries knows why.
void SayMissingBackends() {
    const std::string pppd = dv::PppdProgramProblem("pppd");
    const bool nm = Executable("/usr/sbin/NetworkManager") || Executable("/usr/bin/NetworkManager");
    if (!pppd.empty()) std::fprintf(stderr, "Dialvane: %s pppd peers cannot be dialled.\n", pppd.c_str());
    if (!nm)
        std::fprintf(stderr, "Dialvane: NetworkManager is not installed (package network-manager): "
                             "only pppd peers can be dialled.\n");
}

// Whether windows reach a person: not with the offscreen or minimal platforms.
bool HasRealDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// A termination signal before the Qt loop runs, i.e. while a message box of
// the start-up is open: the window under construction stops its start-up and
// every open box closes, so the program ends as on shutdown instead of
// waiting for someone to press OK.
void EndStartUp() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* starting = qobject_cast<TMainForm*>(w)) starting->Shutdown();
    for (int i = 0; i < 16; ++i) {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box) break;
        box->reject();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and the
    // signals reach the loop's signalfd only.
    SignalWatch::BlockTerminationSignals();

    // Only a lock that is held means another instance; a lock that cannot be
    // taken at all is an error, said on stderr always and in a box where a
    // display shows one.
    dv::SingleInstance instance;
    std::string lockError;
    try {
        if (!instance.Acquire()) {
            dv::SingleInstance::Send(dv::SingleInstance::DefaultLockPath(), dv::SingleInstance::ShowMessage());
            return 0;
        }
    } catch (const std::exception& e) {
        lockError = e.what();
        std::fprintf(stderr, "%s\n", lockError.c_str());
    }

    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        if (!lockError.empty()) return 1;
        std::fprintf(stderr, "No display found: running Dialvane without a window (QT_QPA_PLATFORM=offscreen).\n");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dialvane"));
    // The language of the environment (LC_ALL, LC_MESSAGES, LANG).
    InstallTranslators(app, QLocale::system(), ProgramTranslationDirs());
    SayMissingBackends();
    // Desktops match the windows to the installed menu entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(DV_APP_ID));
    // The window is hidden, never closed, while the program runs.
    QApplication::setQuitOnLastWindowClosed(false);

    dv::MessageLoop& loop = dv::MessageLoop::instance();
    LoopBridge bridge(loop);
    TMainForm* form = nullptr;
    bool quitEarly = false;
    SignalWatch signalWatch(loop, [&form, &quitEarly](int) {
        if (form) {
            form->Shutdown();
        } else {
            quitEarly = true;
            EndStartUp();
        }
    });

    if (!lockError.empty()) {
        if (HasRealDisplay()) {
            QMessageBox box(QMessageBox::Critical, QString::fromLatin1(TMainForm::AppTitle),
                            QString::fromStdString(lockError), QMessageBox::Ok);
            box.exec();
        }
        return 1;
    }

    // The instance socket is up before the window exists; a request that comes
    // earlier than the window has nothing to show and is dropped.
    try {
        instance.Listen(loop, [&form](const std::string& message) {
            if (form) form->InstanceMessage(message);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    // pppd or NetworkManager, as the data file says or the system answers.
    TMainForm::BackendFactory = MakeChosenBackend;
    form = new TMainForm(dv::AppDir());
    // A shutdown asked for before the Qt loop runs (a signal during a message
    // box of the start-up) must not be lost: exec() would forget it.
    form->OnQuit = [&quitEarly] {
        quitEarly = true;
        QCoreApplication::quit();
    };
    QObject::connect(&app, &QGuiApplication::commitDataRequest, form, [form] { form->Shutdown(); });

    int rc = quitEarly ? 0 : app.exec();
    delete form;   // FormDestroy
    return rc;
}
