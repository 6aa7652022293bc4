// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The "Options" dialog: the built-in FTP server's user, password, port,
// state, TLS, directory, access and log, and the remote-access backend. It reads
// section "*" when it opens and writes it on OK, then has the server
// restarted with the new settings; the backend changes at the next start.

#include <QDialog>
#include <QStringList>

#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QToolButton;

namespace dv {
class TDStorage;
}

// What the dialog needs of the main window's FTP host.
struct TOptionsHost {
    dv::TDStorage* Storage = nullptr;
    std::function<void()> StopFtpServer;     // stop listening, drop every client
    std::function<void()> ApplyFtpSettings;  // read the settings, start unless off line
    std::function<void()> ClearFtpLog;       // empty the log page, delete the log file
    // Why the last start did not listen, in plain words; empty when it listens
    // or is off line.
    std::function<std::string()> FtpStartFailure;
    std::string RasBackendInUse;             // "pppd" or "nm": the backend of this run
    // The self-signed pair the server makes when TLS is on and no
    // certificate is named; its fingerprint is shown once it exists.
    std::string SelfSignedCertFile;
    std::string SelfSignedKeyFile;
};

class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    TOptionsForm(QWidget* parent, const TOptionsHost& host);

    void LoadSettings();
    void BtnOkClick();
    void BtnClearLogClick();

    QTabWidget* PageControl = nullptr;
    QLineEdit* UserNameEdit = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QSpinBox* FtpPortEdit = nullptr;
    QComboBox* FtpSrvStateComboBox = nullptr;
    QComboBox* TlsComboBox = nullptr;
    QLineEdit* CertFileEdit = nullptr;
    QLineEdit* KeyFileEdit = nullptr;
    QToolButton* CertBrowseButton = nullptr;
    QToolButton* KeyBrowseButton = nullptr;
    QLineEdit* FingerprintEdit = nullptr;   // read-only
    QLineEdit* DirectoryEdit = nullptr;
    QComboBox* AccessComboBox = nullptr;
    QComboBox* LogTypeComboBox = nullptr;
    QSpinBox* ShowLinesEdit = nullptr;
    QComboBox* RasBackendComboBox = nullptr;
    QCheckBox* NotifyCheckBox = nullptr;     // "Show desktop notifications"
    QLabel* RasBackendInUseLabel = nullptr;
    QPushButton* BtnClearLog = nullptr;
    QPushButton* BtnOk = nullptr;
    QPushButton* BtnCancel = nullptr;
    QLabel* BadValuesLabel = nullptr;
    // "KEY (text)" for each stored value that opened as its default.
    QStringList BadValues;

private:
    void FormCreate();
    // The path fields follow the TLS choice.
    void TlsChoiceChanged();
    // Shows the fingerprint of the certificate the server would use, or why
    // there is none.
    void ShowFingerprint();
    // With TLS on: the named certificate and key can be read and belong
    // together (or neither is named). Otherwise says why and returns false.
    bool TlsFilesUsable();
    // A server on line that lets anyone in with write access is put on line
    // only after the user has agreed; false keeps the dialog open.
    bool OpenServerConfirmed();
    TOptionsHost host_;
};

// Opens the dialog modally at the given tab (0: "Ftp Server", 1:
// "Connections"), unless it is
// open already, in which case nothing happens.
void ExecuteOptions(QWidget* mainForm, int tab, const TOptionsHost& host);
// True while the dialog is open.
bool OptionsShowing();

// The key of section "*" that switches desktop notifications ("0" off; on
// when missing).
inline constexpr const char* kNotifyKey = "Notify";
