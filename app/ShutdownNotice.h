// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The notice shown while the program shuts down: a borderless window on top of
// all others that takes no input, centred on the screen. Never closed; it goes
// with the process.

#include <QWidget>

class ShutdownNotice : public QWidget {
public:
    explicit ShutdownNotice(const QString& text);
    QString Text() const;

private:
    class QLabel* label_;
};
