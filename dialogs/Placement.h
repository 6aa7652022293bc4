// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the program's dialogs open: a little below and right of the main
// window, kept on the desktop's work area, and never larger than it.

#include <QScrollArea>

class QWidget;

// Puts the dialog's top-left corner 16 pixels right of and below the owner's,
// then moves it back onto the work area (the screen without panels): left
// edge, top edge, right edge, bottom edge, in that order, so a dialog larger
// than the work area ends with its right and bottom edges on the area's.
// Wayland places windows itself; there the dialog is left where it is.
void PlaceBelowOwner(QWidget* dialog, const QWidget* owner);

// A scroll area that asks for its content's whole size: a dialog built around
// it is as large as without it, until FitToWorkArea makes it smaller.
class TFitScrollArea : public QScrollArea {
public:
    explicit TFitScrollArea(QWidget* content, QWidget* parent = nullptr);
    QSize sizeHint() const override;
};

// Makes a fixed-size dialog no larger than the work area of the screen it
// opens on (the owner's, else the primary one), less the window frame; the
// dialog's TFitScrollArea then scrolls what does not fit.
void FitToWorkArea(QWidget* dialog, const QWidget* owner);

// The frame the window system draws around a window, as far as it is known
// before the dialog is shown: its own once shown, else its owner's.
QSize FrameExtra(const QWidget* dialog, const QWidget* owner);

// The work area a dialog of owner opens on.
QRect WorkAreaFor(const QWidget* owner);
