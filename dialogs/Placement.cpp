// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

namespace {
// Only the prefix is compared, so any platform name beginning with "wayland" counts.
bool OnWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }
}  // namespace

QSize FrameExtra(const QWidget* dialog, const QWidget* owner) {
    for (const QWidget* w : {dialog, owner})
        if (w && w->isVisible()) {
            // Frame size less client size; for example a frame of 802x632 around an 800x600 client
            // gives 2x32.
            const QSize extra = w->frameGeometry().size() - w->size();
            // A negative side or an all-zero extra tells nothing about the frame, so the next
            // widget is tried; if neither is usable, callers place and size as if there were no
            // frame.
            if (extra.width() >= 0 && extra.height() >= 0 && !extra.isNull()) return extra;
        }
    return {0, 0};
}

QRect WorkAreaFor(const QWidget* owner) {
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    // An owner not yet on a screen falls back to the primary one; with no screen at all the
    // invalid rectangle makes callers leave the dialog as it is.
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void PlaceBelowOwner(QWidget* dialog, const QWidget* owner) {
    if (OnWayland()) return;
    QPoint at = owner ? owner->pos() + QPoint(16, 16) : dialog->pos();
    const QRect area = WorkAreaFor(owner);
    if (area.isValid()) {
        const QSize size = dialog->size() + FrameExtra(dialog, owner);
        if (at.x() < area.left()) at.setX(area.left());
        if (at.y() < area.top()) at.setY(area.top());
        // QRect::right() is left + width - 1, hence the + 1: on an area from 0 to 1919, a 400-wide
        // dialog at x 1700 ends past 1920 and moves to x 1520.
        if (at.x() + size.width() > area.right() + 1) at.setX(area.right() + 1 - size.width());
        if (at.y() + size.height() > area.bottom() + 1) at.setY(area.bottom() + 1 - size.height());
    }
    dialog->move(at);
}

TFitScrollArea::TFitScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("FitScrollArea"));
    setFrameShape(QFrame::NoFrame);
    // Only what it holds takes the focus.
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setWidget(content);
}

QSize TFitScrollArea::sizeHint() const {
    if (!widget()) return QScrollArea::sizeHint();
    // Room for the content and, once scrolling, for the bar beside it.
    QSize s = widget()->sizeHint().expandedTo(widget()->minimumSizeHint());
    // The bar's width is always added, so the content is not narrowed when the bar appears.
    s.rwidth() += verticalScrollBar()->sizeHint().width();
    return s;
}

void FitToWorkArea(QWidget* dialog, const QWidget* owner) {
    const QRect area = WorkAreaFor(owner);
    if (!area.isValid()) return;
    // The frame is taken off the work area, because setFixedSize sizes the client area only.
    const QSize room = area.size() - FrameExtra(dialog, owner);
    const QSize want = dialog->size().expandedTo(dialog->minimumSize());
    // Each side is bounded on its own: an area of 1366x768 with a 0x30 frame turns a wanted
    // 900x900 into 900x738.
    const QSize size = want.boundedTo(room);
    // The size is fixed only when it shrinks; a dialog that fits keeps its own sizing.
    if (size != want) dialog->setFixedSize(size);
}
