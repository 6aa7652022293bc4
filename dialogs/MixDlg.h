// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small modal input dialogs built at run time.

#include <QString>

#include <functional>

class QWidget;

// Asks for two text values. Returns true when the values were taken over:
// the dialog was closed with OK and either acceptUnchanged is set or the user
// changed at least one edit; otherwise value1 and value2 stay as they were.
// check, when given, sees both texts at OK and returns why they cannot be
// taken (the dialog then says so and stays open), or an empty text.
using TTwoFieldCheck = std::function<QString(const QString& value1, const QString& value2)>;
bool TwoFieldInputQuery(const QString& caption, const QString& prompt1, const QString& prompt2, bool maskSecond,
                        bool maskFirst, bool acceptUnchanged, QString& value1, QString& value2,
                        QWidget* parent = nullptr, const TTwoFieldCheck& check = nullptr);
