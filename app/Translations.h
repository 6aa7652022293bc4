// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's texts and Qt's own (its dialogs and standard buttons) in the
// language of a locale.

#include <QCoreApplication>
#include <QLocale>
#include <QStringList>

// Installs a translator for Qt's qtbase_<lang>.qm and one for the program's
// dialvane_<lang>.qm, the first found in dirs. Returns whether the program's
// own translation was found.
bool InstallTranslators(QCoreApplication& app, const QLocale& locale, const QStringList& dirs);

// Where a program finds its translations: beside its help book when
// installed (bin/../share/dialvane/translations), else in the build tree.
QStringList ProgramTranslationDirs();
