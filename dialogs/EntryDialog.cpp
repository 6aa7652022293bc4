// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/EntryDialog.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <unistd.h>

#include "engine/PeerFile.h"

namespace {
// Makes a line edit owned by parent and gives it the given object name, so each field can be
// looked up by that name.
QLineEdit* Field(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}
}  // namespace

// An empty entryName opens the dialog for a new entry, with an editable name and default device
// and speed. Any other name loads that peer file into the fields and makes the name read-only.
TPeerEntryDialog::TPeerEntryDialog(QWidget* parent, const QString& peersDir, const QString& chatDir,
                                   const QString& entryName)
    : QDialog(parent), peersDir_(peersDir), chatDir_(chatDir), isNew_(entryName.isEmpty()) {
    setObjectName(QStringLiteral("PeerEntryDialog"));
    setWindowTitle(isNew_ ? tr("New Connection") : tr("%1 Properties").arg(entryName));
    auto* layout = new QVBoxLayout(this);
    warning_ = new QLabel(this);
    warning_->setObjectName(QStringLiteral("Warning"));
    warning_->setWordWrap(true);
    warning_->setStyleSheet(QStringLiteral("color: #a01010;"));
    layout->addWidget(warning_);
    auto* form = new QFormLayout;
    name_ = Field(this, "EntryName");
    device_ = Field(this, "Device");
    speed_ = Field(this, "Speed");
    phone_ = Field(this, "PhoneNumber");
    user_ = Field(this, "UserName");
    extra_ = new QPlainTextEdit(this);
    extra_->setObjectName(QStringLiteral("ExtraOptions"));
    // Tab moves on to the buttons, as in every other field.
    extra_->setTabChangesFocus(true);
    form->addRow(tr("&Entry name:"), name_);
    form->addRow(tr("&Device:"), device_);
    form->addRow(tr("&Speed:"), speed_);
    form->addRow(tr("&Phone number:"), phone_);
    form->addRow(tr("&User name:"), user_);
    form->addRow(tr("&Further pppd options:"), extra_);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("BtnOk"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("BtnCancel"));
    // With their access keys, whatever the desktop's theme gives them.
    buttons->button(QDialogButtonBox::Ok)->setText(tr("&OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tr("&Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    if (isNew_) {
        device_->setText(QStringLiteral("/dev/ttyS0"));
        speed_->setText(QStringLiteral("115200"));
    } else {
        name_->setText(entryName);
        name_->setReadOnly(true);
        // When the peer file cannot be loaded, its error goes to the warning label instead of
        // ending the dialog. The fields that were not filled stay empty.
        try {
            dv::TPeerFile peer = dv::TPeerFile::Load(peersDir_.toStdString(), entryName.toStdString());
            device_->setText(QString::fromStdString(peer.Device));
            if (peer.Speed > 0) speed_->setText(QString::number(peer.Speed));
            phone_->setText(QString::fromStdString(peer.PhoneNumber));
            user_->setText(QString::fromStdString(peer.UserName));
            QStringList extra;
            for (const auto& l : peer.ExtraOptions) extra << QString::fromStdString(l);
            extra_->setPlainText(extra.join(QLatin1Char('\n')));
        } catch (const std::exception& e) {
            warning_->setText(QString::fromStdString(e.what()));
        }
    }
    // When the peers directory is not writable, this message replaces any load error already in
    // the label, so only one warning is shown.
    if (::access(peersDir_.toLocal8Bit().constData(), W_OK) != 0) {
        warning_->setText(tr("The peers directory %1 is not writable for you, so connections cannot be "
                             "created or changed here. Ask your administrator, or run Dialvane with a "
                             "peers directory of your own (setting \"PeersDir\").")
                              .arg(peersDir_));
    }
    // The label takes space only when one of the two cases above set a text.
    warning_->setVisible(!warning_->text().isEmpty());
    resize(420, sizeHint().height());
}

// The name is trimmed, so Save checks and writes the same text that ExecuteEntryDialog returns.
QString TPeerEntryDialog::EntryName() const { return name_->text().trimmed(); }

// Checks the fields in order: name, uniqueness, speed, phone number. The first check that fails
// shows a warning and returns false, which leaves the dialog open with the user's input intact.
// Errors thrown while writing the file are reported the same way.
bool TPeerEntryDialog::Save() {
    const QString name = EntryName();
    auto refuse = [this](const QString& text) {
        QMessageBox::warning(this, windowTitle(), text);
        return false;
    };
    // The name becomes a file in the peers directory. An empty name, a name with "/", and names
    // such as "." or ".hidden" are refused.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return refuse(tr("\"%1\" cannot be the name of a connection.").arg(name));
    // Names that differ only in case are one entry to the program.
    const std::string taken = isNew_ ? dv::PeerNameInUse(peersDir_.toStdString(), name.toStdString()) : std::string();
    // PeerNameInUse returns the existing name that clashes, or an empty string when the name is
    // free. Only new entries are checked, since an edited entry keeps its read-only name.
    if (!taken.empty())
        return refuse(tr("A connection named \"%1\" exists already.").arg(QString::fromStdString(taken)));
    bool speedOk = true;
    // An empty field stands for speed 0 and passes the check. "9600" gives 9600. "96k" fails toInt
    // and "-5" is negative, and both are refused.
    const int speed = speed_->text().trimmed().isEmpty() ? 0 : speed_->text().trimmed().toInt(&speedOk);
    if (!speedOk || speed < 0) return refuse(tr("The speed must be a number of bits per second."));
    const std::string phone = phone_->text().trimmed().toStdString();
    // An empty phone number is allowed and is not validated.
    if (!phone.empty() && !dv::TPeerFile::ValidPhoneNumber(phone))
        return refuse(tr("\"%1\" is not a phone number.").arg(phone_->text()));
    try {
        dv::TPeerFile::TEntryFields fields;
        fields.Device = device_->text().trimmed().toStdString();
        fields.Speed = speed;
        fields.PhoneNumber = phone;
        fields.UserName = user_->text().trimmed().toStdString();
        // Blank lines are dropped, and each other line is stored untrimmed, one option per line.
        for (const QString& l : extra_->toPlainText().split(QLatin1Char('\n')))
            if (!l.trimmed().isEmpty()) fields.ExtraOptions.push_back(l.toStdString());
        // isNew_ tells SaveEntry whether it is creating a new file or rewriting an existing one.
        dv::TPeerFile::SaveEntry(peersDir_.toStdString(), name.toStdString(), chatDir_.toStdString(), isNew_, fields);
    } catch (const std::exception& e) {
        return refuse(tr("The connection could not be saved: %1").arg(QString::fromStdString(e.what())));
    }
    return true;
}

// OK closes the dialog only after Save has written the file successfully.
void TPeerEntryDialog::accept() {
    if (Save()) QDialog::accept();
}

QString ExecuteEntryDialog(QWidget* parent, const QString& peersDir, const QString& chatDir, const QString& entryName) {
    TPeerEntryDialog dlg(parent, peersDir, chatDir, entryName);
    // Cancel, or closing the window, returns an empty string, which callers read as "nothing
    // written".
    if (dlg.exec() != QDialog::Accepted) return {};
    return dlg.EntryName();
}
