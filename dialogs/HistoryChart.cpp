// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/HistoryChart.h"

#include <QPainter>

#include <algorithm>

// The chart fills spare space in both directions and never gets shorter than 90 pixels.
THistoryChart::THistoryChart(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(90);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Stores both lists as given and schedules a repaint. The lists are not checked against each
// other; paintEvent labels a bar only when its index has a label.
void THistoryChart::SetBars(const std::vector<std::int64_t>& seconds, const QStringList& labels) {
    seconds_ = seconds;
    labels_ = labels;
    update();
}

QString THistoryChart::HoursText(std::int64_t seconds) {
    // Rounds to the nearest minute before splitting into hours and minutes: 89 seconds gives
    // (89+30)/60 = 1 minute, "0:01"; 3599 seconds gives 60 minutes, "1:00".
    const std::int64_t minutes = (seconds + 30) / 60;
    return QStringLiteral("%1:%2").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void THistoryChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette pal = palette();
    p.fillRect(rect(), pal.base());
    const QFontMetrics fm = fontMetrics();
    const int n = static_cast<int>(seconds_.size());
    // The tallest bar sets the scale. With no bars it is 0, so the top label reads "0:00 h".
    const std::int64_t top = n ? *std::max_element(seconds_.begin(), seconds_.end()) : 0;
    const QString topText = HoursText(top) + QStringLiteral(" h");
    const int left = fm.horizontalAdvance(topText) + 6;
    // The left margin is the top label's width plus 6 pixels. Half a text line is left above the
    // plot, and two lines are kept below it for the bar labels.
    const QRect plot(left, fm.height() / 2 + 2, width() - left - 4, height() - fm.height() * 2 - 4);
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.topLeft(), plot.bottomLeft());
    p.setPen(pal.color(QPalette::Text));
    p.drawText(QRect(0, plot.top() - fm.height() / 2, left - 4, fm.height()), Qt::AlignRight | Qt::AlignVCenter, topText);
    // The axes and the top label are drawn even when there are no bars or no room to plot them.
    if (n == 0 || plot.width() <= 0 || plot.height() <= 0) return;

    const double slot = static_cast<double>(plot.width()) / n;
    // A label under every few bars, so that they do not overlap.
    int widest = 0;
    for (const QString& l : labels_) widest = std::max(widest, fm.horizontalAdvance(l));
    // Labels every few bars: with the widest label at 40 px and a 10 px slot, 46/10 gives 4, plus
    // 1, so every 5th bar is labelled, counted back from the last.
    const int every = std::max(1, static_cast<int>((widest + 6) / slot) + 1);
    const QColor bar = pal.color(QPalette::Highlight);
    for (int i = 0; i < n; ++i) {
        const int x = plot.left() + static_cast<int>(i * slot);
        const int w = std::max(1, static_cast<int>(slot * 0.7));
        // Each bar's height is in proportion to the tallest: a period with half the top seconds
        // fills half the plot height.
        const int h = top > 0 ? static_cast<int>(plot.height() * static_cast<double>(seconds_[i]) / top) : 0;
        // The +1 makes the bar end exactly on plot.bottom(), which is the rect's last pixel row,
        // and keeps it right of the axis.
        if (h > 0) p.fillRect(QRect(x + 1, plot.bottom() - h + 1, w, h), bar);
        // The last (current) bar is always labelled.
        if (i < labels_.size() && ((n - 1 - i) % every == 0))
            p.drawText(QRect(x - 20, plot.bottom() + 2, w + 40, fm.height()), Qt::AlignHCenter | Qt::AlignTop,
                       labels_[i]);
    }
}
