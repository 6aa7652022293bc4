// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A spin field that keeps its text as typed (digits only, as an edit control
// with up and down arrows does): "007" stays "007" until it is stored, and an
// emptied field stays empty, so whoever reads it decides what that means.

#include <QAbstractSpinBox>

class TSpinEdit : public QAbstractSpinBox {
public:
    static constexpr long long MaxValue = 2147483647;
    // maxTyped: the user may type at most that many characters (a longer value
    // set by the program is shown whole).
    explicit TSpinEdit(QWidget* parent = nullptr, int maxTyped = 7);

    QString Text() const;
    void SetValue(long long value);

    QValidator::State validate(QString& input, int& pos) const override;
    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override;

private:
    long long Value() const;
    int maxTyped_;
    QString shown_;
};
