// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The "Ftp Server Log" page: a read-only text view that is the FTP host's log view.

#include <QPlainTextEdit>

#include "app/FtpLogView.h"

class FtpLogMemo : public QPlainTextEdit, public IFtpLogView {
public:
    explicit FtpLogMemo(QWidget* parent = nullptr);
    void Clear() override;
    void LoadFile(const std::string& path) override;
    void AppendLine(const std::string& line, int limit) override;
    int LineCount() const;
    QStringList Lines() const;
};
