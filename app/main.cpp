// Dialvane's program entry: one instance per user; a later start wakes the
// running one and ends. No command-line arguments are read.

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/BackendChoice.h"
#include "app/LoopBridge.h"
#include "app/MainForm.h"
#include "app/ProductInfo.h"
#include "app/SignalWatch.h"
#include "platform/AppPaths.h"
#include "platform/MessageLoop.h"
#include "platform/SingleInstance.h"

// The system's font library keeps a cache it never frees; the leak checker of
// sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and the
    // signals reach the loop's signalfd only.
    SignalWatch::BlockTerminationSignals();

    dv::SingleInstance instance;
    if (!instance.Acquire()) {
        dv::SingleInstance::Send(dv::SingleInstance::DefaultLockPath(), dv::SingleInstance::ShowMessage());
        return 0;
    }

    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "No display found: running Dialvane without a window (QT_QPA_PLATFORM=offscreen).\n");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dialvane"));
    // Desktops match the windows to the installed menu entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(DV_APP_ID));
    // The window is hidden, never closed, while the program runs.
    QApplication::setQuitOnLastWindowClosed(false);

    dv::MessageLoop& loop = dv::MessageLoop::instance();
    LoopBridge bridge(loop);
    // The instance socket is up before the window exists; a request that comes
    // earlier than the window has nothing to show and is dropped.
    TMainForm* form = nullptr;
    bool quitEarly = false;
    try {
        instance.Listen(loop, [&form](const std::string& message) {
            if (form) form->InstanceMessage(message);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    SignalWatch signalWatch(loop, [&form, &quitEarly](int) {
        if (form) {
            form->Shutdown();
        } else {
            quitEarly = true;
            QCoreApplication::quit();
        }
    });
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
