// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/SpinEdit.h"

#include <QLineEdit>

#include <algorithm>

TSpinEdit::TSpinEdit(QWidget* parent, int maxTyped) : QAbstractSpinBox(parent), maxTyped_(maxTyped) {
    setAccelerated(true);
    // The validator sees the text as it would become; this is the text before.
    connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& text) { shown_ = text; });
    SetValue(0);
    // Room for ten digits (the largest value) besides the arrows.
    setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 32);
}

QString TSpinEdit::Text() const { return lineEdit()->text(); }

void TSpinEdit::SetValue(long long value) {
    lineEdit()->setText(QString::number(std::clamp(value, 0LL, MaxValue)));
}

long long TSpinEdit::Value() const {
    bool ok = false;
    const long long v = Text().toLongLong(&ok);
    return ok ? v : 0;
}

QValidator::State TSpinEdit::validate(QString& input, int&) const {
    for (QChar c : input)
        if (!c.isDigit() || c.unicode() > '9') return QValidator::Invalid;
    // Typing may not make the text longer than allowed; a longer value the
    // program put there can still be shortened.
    if (input.size() > maxTyped_ && input.size() > shown_.size()) return QValidator::Invalid;
    bool ok = true;
    if (!input.isEmpty() && (input.toLongLong(&ok) > MaxValue || !ok)) return QValidator::Invalid;
    return QValidator::Acceptable;
}

void TSpinEdit::stepBy(int steps) {
    SetValue(Value() + steps);
    selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
    const long long v = Value();
    StepEnabled e = StepNone;
    if (v > 0) e |= StepDownEnabled;
    if (v < MaxValue) e |= StepUpEnabled;
    return e;
}
