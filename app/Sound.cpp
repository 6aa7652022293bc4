#include "app/Sound.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <csignal>

namespace {
qint64 playerPid = 0;

bool StillPlaying() {
    // The detached player is not our child; a signal-0 probe tells if it lives.
    return playerPid > 0 && ::kill(static_cast<pid_t>(playerPid), 0) == 0;
}
}  // namespace

bool PlaySoundFile(const QString& path) {
    if (path.isEmpty() || StillPlaying()) return false;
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
    if (info.isFile() && info.isExecutable()) return QProcess::startDetached(info.absoluteFilePath(), {});
    return QDesktopServices::openUrl(QUrl::fromUserInput(path, QString(), QUrl::AssumeLocalFile));
}
