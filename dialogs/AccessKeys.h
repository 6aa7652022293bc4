// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Access keys (the underlined letter of a caption, "&" before it) for
// captions the program does not know in advance, such as the prompts the
// small input dialogs are given.

#include <QString>

// The caption with an "&" before the first letter not among used (one that
// starts a word first, then any other), which is then added to used. A "&" in
// the caption itself is shown as it is. Without a free letter the caption
// gets no access key.
inline QString WithAccessKey(const QString& caption, QString& used) {
    QString text = caption;
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    auto free = [&](qsizetype i) {
        const QChar c = text[i];
        return c.isLetterOrNumber() && !used.contains(c.toUpper()) && (i == 0 || text[i - 1] != QLatin1Char('&'));
    };
    for (int pass = 0; pass < 2; ++pass)
        for (qsizetype i = 0; i < text.size(); ++i) {
            const bool wordStart = i == 0 || !text[i - 1].isLetterOrNumber();
            if ((pass == 1 || wordStart) && free(i)) {
                used += text[i].toUpper();
                return text.left(i) + QLatin1Char('&') + text.mid(i);
            }
        }
    return text;
}

// The access key of a caption, in upper case ("&&" is a plain "&"), or a null
// character when it has none.
inline QChar AccessKeyOf(const QString& caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i)
        if (caption[i] == QLatin1Char('&')) {
            if (caption[i + 1] == QLatin1Char('&')) ++i;
            else return caption[i + 1].toUpper();
        }
    return {};
}
