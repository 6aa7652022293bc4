// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The on-time input dialog: a start date and time, the inclusion mask and the
// stop time-out of one scheduled start.

#include <QString>

class QLocale;
class QWidget;

// start: the stored start value (days since 30 December 1899 as text; empty
// for now); mask: the bits of the ignored components; timeOut: seconds as
// text. On OK returns true and hands back all three (also when nothing was
// changed); on Cancel returns false and leaves them. Raises EConvertError when
// the time-out field does not hold an integer at OK.
bool OnTimeInputQuery(const QString& caption, const QString& startPrompt, const QString& timeOutPrompt,
                      QString& timeOut, QString& start, int& mask, QWidget* parent = nullptr);

// The date picker's display form: the locale's short date with the full year
// and the short day name ("dd.MM.yyyy ddd" for German).
QString PickerDateFormat(const QLocale& locale);
