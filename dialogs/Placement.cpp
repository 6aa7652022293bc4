// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void PlaceBelowOwner(QWidget* dialog, const QWidget* owner) {
    QPoint at = owner ? owner->pos() + QPoint(16, 16) : dialog->pos();
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        const QSize size = dialog->frameGeometry().size();
        if (at.x() < area.left()) at.setX(area.left());
        if (at.y() < area.top()) at.setY(area.top());
        if (at.x() + size.width() > area.right() + 1) at.setX(area.right() + 1 - size.width());
        if (at.y() + size.height() > area.bottom() + 1) at.setY(area.bottom() + 1 - size.height());
    }
    dialog->move(at);
}
