// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/About.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The escaped address is both the link target and its visible text, since %1 appears twice.
QString Link(const QString& url) {
    return QStringLiteral("<a href=\"%1\">%1</a>").arg(url.toHtmlEscaped());
}
}  // namespace

TAboutBox::TAboutBox(QWidget* parent, const TAboutInfo& info) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(tr("About"));
    setModal(true);

    auto* icon = new QLabel;
    icon->setPixmap(QIcon(QStringLiteral(":/icons/app.svg")).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);

    // Values are HTML-escaped because the label renders rich text; a "<" in the version would
    // otherwise start a tag.
    QString html = tr("<h2>Dialvane</h2><p>Version %1</p>").arg(info.Version.toHtmlEscaped());
    html += tr("<p>Managed dial-up connections over pppd,<br>with a small FTP server for one user.</p>");
    html += tr("<p>Licence: %1</p>").arg(info.Licence.toHtmlEscaped());
    // An empty home page adds no line; an empty tracker shows a fallback sentence instead of a
    // link.
    if (!info.HomePage.isEmpty()) html += tr("<p>Home page: %1</p>").arg(Link(info.HomePage));
    if (!info.IssueTracker.isEmpty())
        html += tr("<p>Please report problems at<br>%1</p>").arg(Link(info.IssueTracker));
    else
        html += tr("<p>Please report problems to the people who gave you this copy.</p>");
    auto* text = new QLabel(html);
    text->setObjectName(QStringLiteral("AboutText"));
    text->setTextFormat(Qt::RichText);
    // Clicking a link opens it in the desktop's browser rather than only emitting a signal.
    text->setOpenExternalLinks(true);
    text->setTextInteractionFlags(Qt::TextBrowserInteraction);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("BtnOk"));
    buttons->button(QDialogButtonBox::Ok)->setText(tr("&OK"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addSpacing(12);
    top->addWidget(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    // The dialog takes its size from its contents and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
