// SPDX-License-Identifier: GPL-3.0-or-later
#include "QtTestApp.h"

// The system's font library keeps a cache it never frees; not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "dialvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}
