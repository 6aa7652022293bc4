// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FtpLogMemo.h"

#include <QTextBlock>
#include <QTextCursor>

// The object name lets the log page be found by findChild. The view is read-only and never wraps,
// so each log line stays one text block, and LineCount and AppendLine count and trim those blocks.
FtpLogMemo::FtpLogMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("FtpSrvLogMemo"));
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

void FtpLogMemo::Clear() { clear(); }

void FtpLogMemo::LoadFile(const std::string& path) {
    QStringList lines;
    for (const auto& l : ReadLogLines(path)) lines << QString::fromStdString(l);
    setPlainText(lines.join(QLatin1Char('\n')));
}

// An empty document still holds one empty block, so emptiness is checked first: a fresh or cleared
// view counts 0 lines, not 1.
int FtpLogMemo::LineCount() const { return document()->isEmpty() ? 0 : document()->blockCount(); }

void FtpLogMemo::AppendLine(const std::string& line, int limit) {
    if (limit != 0 && LineCount() > limit) {
        QTextCursor c(document()->firstBlock());
        c.select(QTextCursor::BlockUnderCursor);
        c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);  // with its line end
        c.removeSelectedText();
    }
    appendPlainText(QString::fromStdString(line));
}

QStringList FtpLogMemo::Lines() const {
    // As in LineCount, an empty view gives an empty list rather than one empty string.
    if (document()->isEmpty()) return {};
    return toPlainText().split(QLatin1Char('\n'));
}
