// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the program's dialogs open: a little below and right of the main
// window, kept on the desktop's work area.

class QWidget;

// Puts the dialog's top-left corner 16 pixels right of and below the owner's,
// then moves it back onto the work area (the screen without panels): left
// edge, top edge, right edge, bottom edge, in that order, so a dialog larger
// than the work area ends with its right and bottom edges on the area's.
void PlaceBelowOwner(QWidget* dialog, const QWidget* owner);
