// SPDX-License-Identifier: GPL-3.0-or-later
// The program's translations as the program installs them: English without
// a translator, German with the built .qm and Qt's own qtbase_de.qm.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "QtTestApp.h"
#include "app/Translations.h"
#include "dialogs/MixDlg.h"

namespace {

// The captions of a real input dialog's buttons, read while it is open, without
// their access-key marks.
QStringList InputDialogButtons() {
    QStringList captions;
    WhenModal([&captions](QWidget* dlg) {
        captions << dlg->findChild<QPushButton*>("BtnOk")->text().remove('&')
                 << dlg->findChild<QPushButton*>("BtnCancel")->text().remove('&');
        dlg->findChild<QPushButton*>("BtnCancel")->click();
    });
    QString v1, v2;
    TwoFieldInputQuery("Login to x", "User Name:", "Password:", true, false, false, v1, v2);
    return captions;
}

QString StandardCancel() {
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text().remove('&');
}

TEST(Translations, EnglishWithoutAndGermanWithTheTranslators) {
    QApplication& app = TestApp();
    const QStringList dirs = {QStringLiteral(DV_TRANSLATIONS_DIR)};
    // No translation for English: the texts stay the source texts.
    EXPECT_FALSE(InstallTranslators(app, QLocale(QLocale::English, QLocale::UnitedStates), dirs));
    EXPECT_EQ(InputDialogButtons(), (QStringList{"OK", "Cancel"}));
    EXPECT_EQ(StandardCancel(), "Cancel");

    ASSERT_TRUE(InstallTranslators(app, QLocale(QLocale::German, QLocale::Germany), dirs));
    EXPECT_EQ(InputDialogButtons(), (QStringList{"OK", "Abbrechen"}));
    // Qt's own dialogs and buttons follow: qtbase_de.qm was found.
    EXPECT_EQ(StandardCancel(), "Abbrechen");
}

}  // namespace
