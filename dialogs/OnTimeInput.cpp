// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/OnTimeInput.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QTimeEdit>

#include <cmath>

#include "dialogs/DialogUnits.h"
#include "dialogs/SpinEdit.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"

using namespace dv;

namespace {
// The picker's starting point: the stored value, or now when there is none
// (or it is not a date of the years 1 to 9999).
QDateTime StartOf(const QString& start) {
    double v = 0;
    if (!start.isEmpty() && TryStrToFloat(start.toStdString(), v) && v > -693594 && v < 2958466) {
        const DateTimeFields f = DecodeDateTime(v);
        return QDateTime(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
    }
    return QDateTime::currentDateTime();
}
}  // namespace

bool OnTimeInputQuery(const QString& caption, const QString& startPrompt, const QString& timeOutPrompt,
                      QString& timeOut, QString& start, int& mask, QWidget* parent) {
    QDialog dlg(parent);
    const DialogUnits du = SetUpInputDialog(dlg, QStringLiteral("OnTimeInputQuery"), caption, 125);
    const int width = dlg.width();
    const int left = du.avgWidth * 2;
    const int half = (width - du.avgWidth * 5) / 2;
    const int right = left + half + du.avgWidth;

    const QDateTime initial = StartOf(start);
    (new QLabel(startPrompt + QStringLiteral(" Date:"), &dlg))->setGeometry(left, du.Y(6), half, du.height);
    auto* date = new QDateEdit(initial.date(), &dlg);
    date->setObjectName(QStringLiteral("DatePicker"));
    date->setDateRange(QDate(1900, 1, 1), QDate(9999, 12, 31));
    date->setDisplayFormat(QStringLiteral("yyyy-MM-dd ddd"));
    date->setCalendarPopup(true);
    date->setGeometry(left, du.Y(16), half, du.Y(12));
    (new QLabel(startPrompt + QStringLiteral(" Time:"), &dlg))->setGeometry(right, du.Y(6), half, du.height);
    auto* time = new QTimeEdit(initial.time(), &dlg);
    time->setObjectName(QStringLiteral("TimePicker"));
    time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    time->setGeometry(right, du.Y(16), half, du.Y(12));

    (new QLabel(QStringLiteral("Select Date and Time Inclusion Mask:"), &dlg))
        ->setGeometry(left, du.Y(34), width - 2 * left, du.height);
    const char* const names[] = {"Year", "Month", "Day", "DayOfWeek", "Hours", "Mins", "Secs"};
    QCheckBox* boxes[7];
    for (int i = 0; i < 7; ++i) {
        boxes[i] = new QCheckBox(QString::fromLatin1(names[i]), &dlg);
        boxes[i]->setObjectName(QStringLiteral("Mask") + QString::fromLatin1(names[i]));
        boxes[i]->setChecked((mask & (1 << i)) == 0);
        const int col = i < 4 ? i : i - 4, row = i < 4 ? 0 : 1;
        boxes[i]->setGeometry(left + col * du.X(42), du.Y(44 + row * 12), du.X(42), du.Y(11));
    }

    (new QLabel(timeOutPrompt, &dlg))->setGeometry(left, du.Y(72), width - 2 * left, du.height);
    auto* spin = new TSpinEdit(&dlg);
    spin->setObjectName(QStringLiteral("TimeOutEdit"));
    int given = 0;
    TryStrToInt("0" + timeOut.toStdString(), given);
    spin->SetValue(given);
    spin->setGeometry(left, du.Y(82), half, du.Y(12));

    AddOkCancel(dlg, du, width, 102);
    date->setFocus();
    CentreOnScreen(dlg, parent);
    if (dlg.exec() != QDialog::Accepted) return false;

    // The text as it stands: an emptied field is no integer.
    const int seconds = StrToInt(spin->Text().toStdString());
    int newMask = 0;
    for (int i = 0; i < 7; ++i)
        if (!boxes[i]->isChecked()) newMask |= 1 << i;
    const QDate d = date->date();
    const QTime t = time->time();
    const double value = EncodeDate(d.year(), d.month(), d.day()) + EncodeTime(t.hour(), t.minute(), t.second(), 0);
    timeOut = QString::number(seconds);
    start = QString::fromStdString(FloatToStr(value));
    mask = newMask;
    return true;
}
