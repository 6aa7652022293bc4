// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sounds and programs on connect and disconnect.

#include <QString>

// Plays a sound file with a detached player (pw-play, paplay or aplay, the
// first found) and returns at once. While an earlier sound still plays, the
// new one is skipped; an empty path plays nothing. Returns whether a player
// was started.
bool PlaySoundFile(const QString& path);

// Opens a file: a program is started, a document is handed to the desktop's
// default application. An empty path opens nothing.
bool OpenFile(const QString& path);
