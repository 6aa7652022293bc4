#pragma once
// One QApplication for a test executable, created on first use.

#include <QApplication>
#include <QTimer>

#include <functional>

// The system's font library keeps a cache it never frees; not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

inline QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "dialvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs fn on the active modal widget as soon as one is shown (within 10 s).
inline void WhenModal(std::function<void(QWidget*)> fn, int triesLeft = 1000) {
    QTimer::singleShot(10, [fn, triesLeft] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            fn(w);
        } else if (triesLeft > 0) {
            WhenModal(fn, triesLeft - 1);
        }
    });
}
