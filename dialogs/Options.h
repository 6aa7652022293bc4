#pragma once
// The "Options" dialog: the built-in FTP server's user, password, port,
// state, directory, access and log. It reads section "*" when it opens and
// writes it on OK, then has the server restarted with the new settings.

#include <QDialog>

#include <functional>

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace dv {
class TDStorage;
}

// What the dialog needs of the main window's FTP host.
struct TOptionsHost {
    dv::TDStorage* Storage = nullptr;
    std::function<void()> StopFtpServer;     // stop listening, drop every client
    std::function<void()> ApplyFtpSettings;  // read the settings, start unless off line
    std::function<void()> ClearFtpLog;       // empty the log page, delete the log file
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
    QLineEdit* DirectoryEdit = nullptr;
    QComboBox* AccessComboBox = nullptr;
    QComboBox* LogTypeComboBox = nullptr;
    QSpinBox* ShowLinesEdit = nullptr;
    QPushButton* BtnClearLog = nullptr;
    QPushButton* BtnOk = nullptr;
    QPushButton* BtnCancel = nullptr;

private:
    void FormCreate();
    TOptionsHost host_;
};

// Opens the dialog modally at the given tab (0: "Ftp Server"), unless it is
// open already, in which case nothing happens.
void ExecuteOptions(QWidget* mainForm, int tab, const TOptionsHost& host);
// True while the dialog is open.
bool OptionsShowing();
