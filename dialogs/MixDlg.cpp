#include "dialogs/MixDlg.h"

#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace {

// Dialog units measured on the dialog's font: the average width of the 52
// letters and the text height.
struct DialogUnits {
    int avgWidth;
    int height;
    int X(int du) const { return du * avgWidth / 4; }
    int Y(int du) const { return du * height / 8; }
};

DialogUnits Measure(const QWidget& w) {
    QFontMetrics fm(w.font());
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {fm.horizontalAdvance(letters) / 52, fm.height()};
}

}  // namespace

bool TwoFieldInputQuery(const QString& caption, const QString& prompt1, const QString& prompt2, bool maskSecond,
                        bool maskFirst, bool acceptUnchanged, QString& value1, QString& value2, QWidget* parent) {
    QDialog dlg(parent);
    dlg.setObjectName(QStringLiteral("TwoFieldInputQuery"));
    dlg.setWindowTitle(caption);
    dlg.setModal(true);
    const DialogUnits du = Measure(dlg);
    const int width = du.X(180);
    dlg.setFixedSize(width, du.Y(93));

    const int left = du.avgWidth * 2;
    const int editWidth = width - du.avgWidth * 4;

    auto* label1 = new QLabel(prompt1, &dlg);
    label1->setGeometry(left, du.Y(6), editWidth, du.height);
    auto* edit1 = new QLineEdit(value1, &dlg);
    edit1->setObjectName(QStringLiteral("Edit1"));
    edit1->setMaxLength(255);
    edit1->setGeometry(left, du.Y(16), editWidth, du.Y(12));
    if (maskFirst) edit1->setEchoMode(QLineEdit::Password);
    label1->setBuddy(edit1);

    auto* label2 = new QLabel(prompt2, &dlg);
    label2->setGeometry(left, du.Y(34), editWidth, du.height);
    auto* edit2 = new QLineEdit(value2, &dlg);
    edit2->setObjectName(QStringLiteral("Edit2"));
    edit2->setMaxLength(255);
    edit2->setGeometry(left, du.Y(44), editWidth, du.Y(12));
    if (maskSecond) edit2->setEchoMode(QLineEdit::Password);
    label2->setBuddy(edit2);

    const int bw = du.X(50), bh = du.Y(15), gap = du.X(4);
    const int bx = (width - 2 * bw - gap) / 2, by = du.Y(68);
    auto* ok = new QPushButton(QObject::tr("OK"), &dlg);
    ok->setObjectName(QStringLiteral("BtnOk"));
    ok->setGeometry(bx, by, bw, bh);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QObject::tr("Cancel"), &dlg);
    cancel->setObjectName(QStringLiteral("BtnCancel"));
    cancel->setGeometry(bx + bw + gap, by, bw, bh);
    QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);

    edit1->selectAll();
    edit1->setFocus();
    if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        QRect area = screen->geometry();
        dlg.move(area.center() - QPoint(width / 2, du.Y(93) / 2));
    }

    if (dlg.exec() != QDialog::Accepted) return false;
    if (!acceptUnchanged && !edit1->isModified() && !edit2->isModified()) return false;
    value1 = edit1->text();
    value2 = edit2->text();
    return true;
}
