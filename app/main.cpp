// Dialvane's program entry: one instance per user; a later start wakes the
// running one and ends. No command-line arguments are read.

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

namespace {
// The program's texts and Qt's own (its dialogs and buttons) in the language
// of the environment (LC_ALL, LC_MESSAGES, LANG). An installed program finds
// its translations beside its help book, a built one in the build tree.
void InstallTranslators(QApplication& app) {
    const QLocale locale = QLocale::system();
    auto* qt = new QTranslator(&app);
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    const QString exeDir = QCoreApplication::applicationDirPath();
    auto* own = new QTranslator(&app);
    for (const QString& dir : {exeDir + QStringLiteral("/../share/dialvane/translations"),
                               exeDir + QStringLiteral("/../translations")}) {
        if (own->load(locale, QStringLiteral("dialvane"), QStringLiteral("_"), dir)) {
            QCoreApplication::installTranslator(own);
            break;
        }
    }
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The package only recommends the two backends; a missing one is said once
// at start, so that a user who finds no entries knows why.
void SayMissingBackends() {
    bool pppd = false;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    for (std::size_t start = 0; start <= path.size() && !pppd;) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) pppd = Executable(path.substr(start, end - start) + "/pppd");
        start = end + 1;
    }
    const bool nm = Executable("/usr/sbin/NetworkManager") || Executable("/usr/bin/NetworkManager");
    if (!pppd)
        std::fprintf(stderr, "Dialvane: pppd is not installed (package ppp): pppd peers cannot be dialled.\n");
    if (!nm)
        std::fprintf(stderr, "Dialvane: NetworkManager is not installed (package network-manager): "
                             "only pppd peers can be dialled.\n");
}
}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and the
    // signals reach the loop's signalfd only.
    SignalWatch::BlockTerminationSignals();

    dv::SingleInstance instance;
    if (!instance.Acquire()) {
        dv::SingleInstance::Send(dv::SingleInstance::DefaultLockPath(), "show");
        return 0;
    }

    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "No display found: running Dialvane without a window (QT_QPA_PLATFORM=offscreen).\n");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dialvane"));
    InstallTranslators(app);
    SayMissingBackends();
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
