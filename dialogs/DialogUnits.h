// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Dialog units measured on a widget's font: the average width of the 52
// letters A-Z and a-z and the text height; a horizontal unit is a quarter of
// the average width, a vertical unit an eighth of the height.

#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QWidget>

#include "dialogs/AccessKeys.h"

struct DialogUnits {
    int avgWidth;
    int height;
    int X(int du) const { return du * avgWidth / 4; }
    int Y(int du) const { return du * height / 8; }
};

inline DialogUnits MeasureDialogUnits(const QWidget& w) {
    QFontMetrics fm(w.font());
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {fm.horizontalAdvance(letters) / 52, fm.height()};
}

// Makes dlg a fixed modal input dialog 180 units wide and heightDu high,
// with its name and caption; returns its units.
inline DialogUnits SetUpInputDialog(QDialog& dlg, const QString& name, const QString& caption, int heightDu) {
    dlg.setObjectName(name);
    dlg.setWindowTitle(caption);
    dlg.setModal(true);
    const DialogUnits du = MeasureDialogUnits(dlg);
    dlg.setFixedSize(du.X(180), du.Y(heightDu));
    return du;
}

// The OK (default) and Cancel buttons of the small input dialogs, 50 x 15
// units each, side by side and centred at height y (units). Their access keys
// are those of OkCancelKeys().
inline QPushButton* AddOkCancel(QDialog& dlg, const DialogUnits& du, int width, int y) {
    const int bw = du.X(50), bh = du.Y(15), gap = du.X(4);
    const int bx = (width - 2 * bw - gap) / 2, by = du.Y(y);
    auto* ok = new QPushButton(QObject::tr("&OK"), &dlg);   // the captions as OkCancelKeys() reads them
    ok->setObjectName(QStringLiteral("BtnOk"));
    ok->setGeometry(bx, by, bw, bh);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QObject::tr("&Cancel"), &dlg);
    cancel->setObjectName(QStringLiteral("BtnCancel"));
    cancel->setGeometry(bx + bw + gap, by, bw, bh);
    QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
    return ok;
}

// The access keys of the OK and Cancel captions in the language shown, for
// the fields' labels to keep away from.
inline QString OkCancelKeys() {
    return QString(AccessKeyOf(QObject::tr("&OK"))) + AccessKeyOf(QObject::tr("&Cancel"));
}

// Centres a dialog of that size on the screen of parent (or the primary one).
inline void CentreOnScreen(QDialog& dlg, const QWidget* parent) {
    if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        dlg.move(screen->geometry().center() - QPoint(dlg.width() / 2, dlg.height() / 2));
}
