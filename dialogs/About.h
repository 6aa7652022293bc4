// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The About box: the program's name, version, licence and where to report
// problems.

#include <QDialog>
#include <QString>

struct TAboutInfo {
    QString Version;
    QString Licence;
    QString HomePage;       // empty: not shown
    QString IssueTracker;   // empty: not shown
};

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    TAboutBox(QWidget* parent, const TAboutInfo& info);
};
