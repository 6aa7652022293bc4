// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A bar chart of online time: one bar per period (day or month), the tallest
// period's time at the top, a label under every few bars.

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <vector>

class THistoryChart : public QWidget {
public:
    explicit THistoryChart(QWidget* parent = nullptr);

    // seconds and labels have one entry per bar, oldest first.
    void SetBars(const std::vector<std::int64_t>& seconds, const QStringList& labels);
    const std::vector<std::int64_t>& Bars() const { return seconds_; }

    // Hours and minutes, "h:mm", hours not limited to a day.
    static QString HoursText(std::int64_t seconds);

    QSize sizeHint() const override { return {300, 110}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::int64_t> seconds_;
    QStringList labels_;
};
