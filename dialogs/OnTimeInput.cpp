// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/OnTimeInput.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimeEdit>

#include <algorithm>

#include <cmath>

#include "dialogs/AccessKeys.h"
#include "dialogs/DialogUnits.h"
#include "dialogs/SpinEdit.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"

using namespace dv;

// Works on the locale's short format text: "dd.MM.yy", for example, becomes "dd.MM.yyyy" and then
// "dd.MM.yyyy ddd".
QString PickerDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // A two-digit year would hide the century of a date far off.
    if (!format.contains(QLatin1String("yyyy"))) format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    // A format that already holds "ddd" or "dddd" keeps its own day name and gets none added.
    if (!format.contains(QLatin1String("ddd"))) format += QLatin1String(" ddd");
    return format;
}

namespace {
// The picker's starting point: the stored value, or now when there is none
// (or it is not a date of the years 1 to 9999).
QDateTime StartOf(const QString& start) {
    // The parse result is checked before v is used, so the 0 here is never taken as a date.
    double v = 0;
    // Both bounds are exclusive. An empty, non-numeric or out-of-range text falls through to the
    // current date and time.
    if (!start.isEmpty() && TryStrToFloat(start.toStdString(), v) && v > -693594 && v < 2958466) {
        // The fields of DecodeDateTime build the QDateTime down to the second; milliseconds are
        // not taken over.
        const DateTimeFields f = DecodeDateTime(v);
        return QDateTime(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
    }
    return QDateTime::currentDateTime();
}

// A click into a date or time field selects the section under the pointer, so
// typing replaces it (the hour, say) instead of adding to it.
class TSectionSelector : public QObject {
public:
    // Parented to the edit, so it is deleted with it. The filter sits on the edit's inner line
    // edit, which is where clicks and focus arrive.
    explicit TSectionSelector(QDateTimeEdit* edit) : QObject(edit), edit_(edit) {
        edit->findChild<QLineEdit*>()->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::FocusIn) {
            // After the field has placed its cursor.
            QMetaObject::invokeMethod(edit_, [e = edit_] { e->setSelectedSection(e->currentSection()); },
                                      Qt::QueuedConnection);
        }
        // Returning false lets the line edit handle the click or focus change itself; the
        // selection only follows it.
        return false;
    }

private:
    QDateTimeEdit* edit_;
};
}  // namespace

bool OnTimeInputQuery(const QString& caption, const QString& startPrompt, const QString& timeOutPrompt,
                      QString& timeOut, QString& start, int& mask, QWidget* parent) {
    QDialog dlg(parent);
    const DialogUnits du = SetUpInputDialog(dlg, QStringLiteral("OnTimeInputQuery"), caption, 125);
    const int left = du.avgWidth * 2;
    // These give object names from "MaskYear" to "MaskSecs"; index i is also the box's bit in the
    // mask.
    const char* const names[] = {"Year", "Month", "Day", "DayOfWeek", "Hours", "Mins", "Secs"};
    // The captions are only marked for translation here; the lambda below translates them with the
    // same context.
    const char* const captions[] = {QT_TRANSLATE_NOOP("OnTimeInputQuery", "Year"),
                                    QT_TRANSLATE_NOOP("OnTimeInputQuery", "Month"),
                                    QT_TRANSLATE_NOOP("OnTimeInputQuery", "Day"),
                                    QT_TRANSLATE_NOOP("OnTimeInputQuery", "DayOfWeek"),
                                    QT_TRANSLATE_NOOP("OnTimeInputQuery", "Hours"),
                                    QT_TRANSLATE_NOOP("OnTimeInputQuery", "Mins"),
                                    QT_TRANSLATE_NOOP("OnTimeInputQuery", "Secs")};
    // Shared by the box captions, their tool tips and the time-out tool tip, so all use the
    // "OnTimeInputQuery" context.
    auto translated = [](const char* text) { return QCoreApplication::translate("OnTimeInputQuery", text); };
    // The mask's columns are as wide as their widest box ("DayOfWeek"), and
    // the dialog grows when four of them need more than its 180 units.
    QString usedKeys = OkCancelKeys();
    QString boxTexts[7];
    // Starts at 42 dialog units and widens to the widest check box, access-key text included.
    int column = du.X(42);
    for (int i = 0; i < 7; ++i) {
        boxTexts[i] = WithAccessKey(translated(captions[i]), usedKeys);
        // A throwaway box, measured for its size hint and never shown.
        QCheckBox probe(boxTexts[i]);
        column = std::max(column, probe.sizeHint().width());
    }
    // For example, a 130-pixel widest box with a left of 12 needs 2*12 + 4*130 = 544 pixels. A
    // narrower dialog is widened to that; a wider one keeps its width.
    const int width = std::max(dlg.width(), 2 * left + 4 * column);
    dlg.setFixedSize(width, dlg.height());
    // Two fields sit side by side. Two average widths of margin on each side plus one between them
    // make the five subtracted before halving.
    const int half = (width - du.avgWidth * 5) / 2;
    // The right-hand field starts one average width after the left-hand one ends.
    const int right = left + half + du.avgWidth;

    const QDateTime initial = StartOf(start);
    auto* dateLabel = new QLabel(WithAccessKey(QCoreApplication::translate("OnTimeInputQuery", "%1 Date:").arg(startPrompt), usedKeys), &dlg);
    dateLabel->setGeometry(left, du.Y(6), half, du.height);
    auto* date = new QDateEdit(initial.date(), &dlg);
    date->setObjectName(QStringLiteral("DatePicker"));
    // The picker only offers dates from 1900 through 9999.
    date->setDateRange(QDate(1900, 1, 1), QDate(9999, 12, 31));
    date->setDisplayFormat(PickerDateFormat(QLocale()));
    date->setCalendarPopup(true);
    date->setGeometry(left, du.Y(16), half, du.Y(12));
    dateLabel->setBuddy(date);
    new TSectionSelector(date);
    auto* timeLabel = new QLabel(WithAccessKey(QCoreApplication::translate("OnTimeInputQuery", "%1 Time:").arg(startPrompt), usedKeys), &dlg);
    timeLabel->setGeometry(right, du.Y(6), half, du.height);
    auto* time = new QTimeEdit(initial.time(), &dlg);
    time->setObjectName(QStringLiteral("TimePicker"));
    // A 24-hour clock with seconds, whatever the locale.
    time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    time->setGeometry(right, du.Y(16), half, du.Y(12));
    timeLabel->setBuddy(time);
    new TSectionSelector(time);

    (new QLabel(QCoreApplication::translate("OnTimeInputQuery", "Select Date and Time Inclusion Mask:"), &dlg))
        ->setGeometry(left, du.Y(34), width - 2 * left, du.height);
    QCheckBox* boxes[7];
    for (int i = 0; i < 7; ++i) {
        boxes[i] = new QCheckBox(boxTexts[i], &dlg);
        boxes[i]->setToolTip(QCoreApplication::translate("OnTimeInputQuery",
                                                         "Checked: the start must match the %1; clear: any %1 (shown as **)")
                                 .arg(translated(captions[i])));
        boxes[i]->setObjectName(QStringLiteral("Mask") + QString::fromLatin1(names[i]));
        // A set bit means the component is ignored, so its box is cleared. Mask 0x70 sets bits 4
        // to 6, so Hours, Mins and Secs are clear and the four date boxes are checked.
        boxes[i]->setChecked((mask & (1 << i)) == 0);
        // Year to DayOfWeek fill the first row; Hours to Secs fill the first three columns of the
        // second row.
        const int col = i < 4 ? i : i - 4, row = i < 4 ? 0 : 1;
        boxes[i]->setGeometry(left + col * column, du.Y(44 + row * 12), column, du.Y(11));
    }

    auto* timeOutLabel = new QLabel(WithAccessKey(timeOutPrompt, usedKeys), &dlg);
    timeOutLabel->setGeometry(left, du.Y(72), width - 2 * left, du.height);
    auto* spin = new TSpinEdit(&dlg);
    timeOutLabel->setBuddy(spin);
    spin->setToolTip(translated(QT_TRANSLATE_NOOP("OnTimeInputQuery", "Seconds online before the connection is hung up; 0: no limit")));
    spin->setObjectName(QStringLiteral("TimeOutEdit"));
    int given = 0;
    // The leading "0" lets an empty text parse as 0. A text that still fails to parse leaves given
    // at 0.
    TryStrToInt("0" + timeOut.toStdString(), given);
    spin->SetValue(given);
    spin->setGeometry(left, du.Y(82), half, du.Y(12));

    AddOkCancel(dlg, du, width, 102);
    // The date field gets the focus first.
    date->setFocus();
    CentreOnScreen(dlg, parent);
    if (dlg.exec() != QDialog::Accepted) return false;

    // The text as it stands: an emptied field is no integer.
    const int seconds = StrToInt(spin->Text().toStdString());
    // The inverse of the setChecked above: each cleared box sets its bit.
    int newMask = 0;
    for (int i = 0; i < 7; ++i)
        if (!boxes[i]->isChecked()) newMask |= 1 << i;
    const QDate d = date->date();
    const QTime t = time->time();
    // The time's day fraction is added to the date's whole days, giving one day-count value;
    // milliseconds are passed as 0.
    const double value = EncodeDate(d.year(), d.month(), d.day()) + EncodeTime(t.hour(), t.minute(), t.second(), 0);
    // The outputs are written only here, after every value has been read. A throw from StrToInt
    // above therefore leaves all three unchanged.
    timeOut = QString::number(seconds);
    start = QString::fromStdString(FloatToStr(value));
    mask = newMask;
    return true;
}
