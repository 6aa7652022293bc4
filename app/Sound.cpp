// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Sound.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>


namespace {
// Process id of the last player started, 0 until one has started; PlaySoundFile sets it and
// StillPlaying reads it, so only one sound plays at a time.
qint64 playerPid = 0;

bool StillPlaying() {
    // The detached player is not our child: its state in /proc tells whether it
    // still runs (a zombie nobody has reaped yet has finished playing).
    if (playerPid <= 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(playerPid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')', so the last
    // one is searched; the state letter sits two characters after it.
    const int close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}
}  // namespace

bool PlaySoundFile(const QString& path) {
    if (path.isEmpty() || StillPlaying()) return false;
    // Players are tried in this order; a player that is not found, or that fails to start, passes
    // to the next.
    for (const char* player : {"pw-play", "paplay", "aplay"}) {
        QString exe = QStandardPaths::findExecutable(QString::fromLatin1(player));
        if (exe.isEmpty()) continue;
        QStringList args;
        if (exe.endsWith(QLatin1String("aplay"))) args << QStringLiteral("-q");
        args << path;
        qint64 pid = 0;
        if (QProcess::startDetached(exe, args, QString(), &pid)) {
            playerPid = pid;
            return true;
        }
    }
    return false;
}

bool OpenFile(const QString& path) {
    if (path.isEmpty()) return false;
    QFileInfo info(path);
    // A program is run with no arguments; anything else, a relative path included, is taken as a
    // local file and handed on as a URL.
    if (info.isFile() && info.isExecutable()) return QProcess::startDetached(info.absoluteFilePath(), {});
    return QDesktopServices::openUrl(QUrl::fromUserInput(path, QString(), QUrl::AssumeLocalFile));
}
