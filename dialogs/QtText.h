// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text between Qt and the standard library: the engine and the storage keep
// UTF-8 in std::string, the widgets QString.

#include <QString>
#include <QStringView>

#include <string>

#include "platform/Trim.h"

namespace dv {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

// Blanks and control characters off both ends (the rule of TrimBlanks, on
// UTF-16 units).
inline QString TrimControls(const QString& s) {
    const std::u16string_view all(QStringView(s).utf16(), static_cast<std::size_t>(s.size()));
    const std::u16string_view kept = TrimBlanksView(all);
    return s.mid(static_cast<qsizetype>(kept.data() - all.data()), static_cast<qsizetype>(kept.size()));
}

}  // namespace dv
