// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ShutdownNotice.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

ShutdownNotice::ShutdownNotice(const QString& text)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      label_(new QLabel(text, this)) {
    setObjectName(QStringLiteral("ShutdownNotice"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    label_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label_->setAlignment(Qt::AlignCenter);
    label_->adjustSize();
    // Twice as high as the text, as wide as the text plus its height; the text
    // sits half its height in from the left and top.
    const int tw = label_->width(), th = label_->height();
    label_->move(th / 2, th / 2);
    setFixedSize(tw + th, th * 2);
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

QString ShutdownNotice::Text() const { return label_->text(); }
