// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Translations.h"

#include <QLibraryInfo>
#include <QTranslator>

bool InstallTranslators(QCoreApplication& app, const QLocale& locale, const QStringList& dirs) {
    // Parented to app so that an installed translator lives as long as the application; one that
    // fails to load is deleted at once.
    auto* qt = new QTranslator(&app);
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
    auto* own = new QTranslator(&app);
    for (const QString& dir : dirs) {
        // One translator is tried in each directory in turn; the first directory it loads from
        // wins, and later ones are not read.
        if (own->load(locale, QStringLiteral("dialvane"), QStringLiteral("_"), dir)) {
            QCoreApplication::installTranslator(own);
            return true;
        }
    }
    delete own;
    return false;
}

QStringList ProgramTranslationDirs() {
    const QString exeDir = QCoreApplication::applicationDirPath();
    // The installed layout comes first, so an installed program prefers it over a build tree.
    return {exeDir + QStringLiteral("/../share/dialvane/translations"), exeDir + QStringLiteral("/../translations")};
}
