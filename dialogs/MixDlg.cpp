// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/MixDlg.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "dialogs/AccessKeys.h"
#include "dialogs/DialogUnits.h"

// Builds the dialog on the stack, runs it modally and copies the edits back only after exec
// returns. usedKeys starts as OkCancelKeys() and is handed to both WithAccessKey calls in turn.
bool TwoFieldInputQuery(const QString& caption, const QString& prompt1, const QString& prompt2, bool maskSecond,
                        bool maskFirst, bool acceptUnchanged, QString& value1, QString& value2, QWidget* parent,
                        const TTwoFieldCheck& check) {
    QDialog dlg(parent);
    const DialogUnits du = SetUpInputDialog(dlg, QStringLiteral("TwoFieldInputQuery"), caption, 93);
    const int width = dlg.width();

    const int left = du.avgWidth * 2;
    // Both edits span the dialog's width less two average character widths on each side.
    const int editWidth = width - du.avgWidth * 4;
    QString usedKeys = OkCancelKeys();

    auto* label1 = new QLabel(WithAccessKey(prompt1, usedKeys), &dlg);
    label1->setGeometry(left, du.Y(6), editWidth, du.height);
    auto* edit1 = new QLineEdit(value1, &dlg);
    edit1->setObjectName(QStringLiteral("Edit1"));
    // Each edit takes at most 255 characters.
    edit1->setMaxLength(255);
    edit1->setGeometry(left, du.Y(16), editWidth, du.Y(12));
    if (maskFirst) edit1->setEchoMode(QLineEdit::Password);
    label1->setBuddy(edit1);

    auto* label2 = new QLabel(WithAccessKey(prompt2, usedKeys), &dlg);
    label2->setGeometry(left, du.Y(34), editWidth, du.height);
    auto* edit2 = new QLineEdit(value2, &dlg);
    edit2->setObjectName(QStringLiteral("Edit2"));
    edit2->setMaxLength(255);
    edit2->setGeometry(left, du.Y(44), editWidth, du.Y(12));
    if (maskSecond) edit2->setEchoMode(QLineEdit::Password);
    label2->setBuddy(edit2);

    QPushButton* ok = AddOkCancel(dlg, du, width, 68);
    if (check) {
        // With a check given, OK must not close the dialog directly. The accept connection is
        // removed, and the lambda accepts only when check returns an empty text.
        QObject::disconnect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
        // Capturing by reference works here because the lambda only runs inside dlg.exec(), while
        // all the locals are alive.
        QObject::connect(ok, &QPushButton::clicked, &dlg, [&] {
            const QString why = check(edit1->text(), edit2->text());
            if (why.isEmpty()) {
                dlg.accept();
                return;
            }
            QMessageBox box(QMessageBox::Warning, caption, why, QMessageBox::Ok, &dlg);
            box.setObjectName(QStringLiteral("CheckBox"));
            box.exec();
            // After the warning the dialog stays open, and the focus goes back to the first edit.
            edit1->setFocus();
        });
    }

    // The first value is selected, so typing replaces it.
    edit1->selectAll();
    edit1->setFocus();
    CentreOnScreen(dlg, parent);

    if (dlg.exec() != QDialog::Accepted) return false;
    // isModified is set by typing, not by the text given to the constructor, so an untouched
    // dialog counts as unchanged. A text typed and then typed back still counts as changed.
    if (!acceptUnchanged && !edit1->isModified() && !edit2->isModified()) return false;
    value1 = edit1->text();
    value2 = edit2->text();
    return true;
}
