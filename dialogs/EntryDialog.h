// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Dialvane's own dialog for a dial-up entry: one pppd peer file (name,
// device, speed, phone number, user name and further options).

#include <QCoreApplication>
#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

class TPeerEntryDialog : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(TPeerEntryDialog)

public:
    // entryName empty: a new entry; otherwise the entry to edit (its name is
    // changed with "Rename Connection", not here).
    TPeerEntryDialog(QWidget* parent, const QString& peersDir, const QString& chatDir, const QString& entryName);

    // The entry's name once the file was written.
    QString EntryName() const;

    void accept() override;

private:
    bool Save();

    QString peersDir_, chatDir_;
    bool isNew_;
    QLabel* warning_;
    QLineEdit* name_;
    QLineEdit* device_;
    QLineEdit* speed_;
    QLineEdit* phone_;
    QLineEdit* user_;
    QPlainTextEdit* extra_;
};

// Runs the dialog; returns the entry written, or an empty text when nothing was.
QString ExecuteEntryDialog(QWidget* parent, const QString& peersDir, const QString& chatDir,
                           const QString& entryName = QString());
