// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One QApplication for a test executable, created on first use.

#include <QApplication>
#include <QTimer>

#include <functional>

// The application, made on the first call. Its source also tells the leak
// checker of sanitizer builds what is not ours to report, once per executable.
QApplication& TestApp();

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
