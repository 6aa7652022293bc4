// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/Options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>

#include "dialogs/Placement.h"
#include "dialogs/QtText.h"
#include "engine/RasBackend.h"
#include "net/TlsContext.h"
#include "platform/Convert.h"
#include "platform/FileKind.h"
#include "storage/DStorage.h"

namespace {

// All options are read from and written to this one section.
const char* const kSettings = "*";
// Set while an options dialog runs; ExecuteOptions refuses to open a second one while it is set.
bool optionsShowing = false;

// The backend choice's items: the stored value of each ("" = no key).
const char* const kBackendItems[] = {"", dv::kRasBackendPppd, dv::kRasBackendNm};

using dv::Q;
using dv::S;

// The dialog's own texts, marked where they are written.
QString Tr(const char* text) { return QCoreApplication::translate("TOptionsForm", text); }

// A null buddy leaves the label with no focus target, as for the "Lines Only." text.
QLabel* Label(const char* text, QWidget* buddy) {
    auto* l = new QLabel(Tr(text));
    if (buddy) l->setBuddy(buddy);
    return l;
}

// A label and its field as the next row of a grid.
void AddRow(QGridLayout* grid, const char* label, QWidget* field, QWidget* buddy = nullptr) {
    // rowCount() is 1 for an empty grid, so the first row goes to 0. After that, rowCount() is the
    // next free row: with one row in use, the new row is 1.
    const int row = grid->rowCount() - (grid->count() == 0 ? 1 : 0);
    // The label's buddy is the given buddy, or else the field. A row that holds an edit plus a
    // button can thus give the access key to the edit.
    grid->addWidget(Label(label, buddy ? buddy : field), row, 0);
    grid->addWidget(field, row, 1);
}

QComboBox* Combo(const char* name, std::initializer_list<const char*> items) {
    auto* c = new QComboBox;
    c->setObjectName(QString::fromLatin1(name));
    for (const char* i : items) c->addItem(Tr(i));   // by index: the stored value is the index
    return c;
}

QSpinBox* Spin(const char* name) {
    auto* s = new QSpinBox;
    s->setObjectName(QString::fromLatin1(name));
    // Any non-negative int is accepted here; LoadSettings checks stored values against their own
    // limits.
    s->setRange(0, INT_MAX);
    return s;
}

// A path field with its browse button, as one row of a grid.
QWidget* WithBrowseButton(QLineEdit* edit, QToolButton* button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    // No margins, so the edit lines up with the grid's other fields.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(edit);
    layout->addWidget(button);
    return row;
}

QToolButton* BrowseButton(const char* name, const char* toolTip) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QStringLiteral("..."));
    b->setToolTip(Tr(toolTip));
    return b;
}

// Why a PEM file cannot be read, or empty when it can. Only regular files
// are handed on: the TLS library would read a FIFO or a device without end,
// and the dialog with it.
std::string UnreadableReason(const std::string& path) {
    // O_NONBLOCK stops open itself from waiting on a FIFO with no writer. O_NOCTTY stops a
    // terminal from becoming the controlling one. O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A failed open reports errno's text, such as the one for a missing file.
    if (fd < 0) return std::strerror(errno);
    std::string why;
    switch (dv::FileKindOf(fd)) {
    // Unknown reports errno as it stands after FileKindOf.
    case dv::TFileKind::Unknown: why = std::strerror(errno); break;
    // A directory gets the system's text for EISDIR rather than the generic one.
    case dv::TFileKind::Directory: why = std::strerror(EISDIR); break;
    // Only this reason is a translated text; the others come from the system.
    case dv::TFileKind::Other: why = S(Tr(QT_TRANSLATE_NOOP("TOptionsForm", "Not a regular file"))); break;
    case dv::TFileKind::Regular: break;
    }
    ::close(fd);
    // The descriptor is closed before the reason is returned, in every case.
    return why;
}

// The SHA-256 fingerprint of a certificate whose key belongs to it, loaded
// as the server loads them; empty when the pair cannot be used.
std::string PairFingerprint(const std::string& cert, const std::string& key) {
    // Both files pass the same regular-file check used at OK before the TLS library reads them.
    if (!UnreadableReason(cert).empty() || !UnreadableReason(key).empty()) return {};
    try {
        // Any exception while loading, such as a key that does not match the certificate, gives an
        // empty fingerprint and stays inside this function.
        return dv::TTlsContext(cert, key).Fingerprint();
    } catch (const std::exception&) {
        return {};
    }
}

// Clears the open flag however the dialog ends.
struct ShowingFlag {
    // Constructed in ExecuteOptions before the form, so the flag is already set while the dialog
    // is built.
    ShowingFlag() { optionsShowing = true; }
    ~ShowingFlag() { optionsShowing = false; }
};

}  // namespace

// Builds every widget first, then the group boxes and pages, then the connections and tab order.
// FormCreate runs last, when all fields exist.
TOptionsForm::TOptionsForm(QWidget* parent, const TOptionsHost& host) : QDialog(parent), host_(host) {
    setObjectName(QStringLiteral("OptionsForm"));
    setWindowTitle(tr("Options"));
    setModal(true);

    UserNameEdit = new QLineEdit;
    UserNameEdit->setObjectName(QStringLiteral("UserNameEdit"));
    PasswordEdit = new QLineEdit;
    PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
    PasswordEdit->setEchoMode(QLineEdit::Password);
    FtpPortEdit = Spin("FtpPortEdit");
    // Index 0 is on line and 1 is off line; the stored "FSLS" value is this index.
    FtpSrvStateComboBox = Combo("FtpSrvStateComboBox", {QT_TR_NOOP("OnLine <Ftp Server is Enabled>"), QT_TR_NOOP("OffLine <Ftp Server is Disabled>")});
    // Index = stored value of "FSTLS".
    TlsComboBox = Combo("TlsComboBox", {QT_TR_NOOP("Off <Plain FTP only>"), QT_TR_NOOP("Offered <Clients may use TLS>"),
                                        QT_TR_NOOP("Required <Clients must use TLS>")});
    CertFileEdit = new QLineEdit;
    CertFileEdit->setObjectName(QStringLiteral("CertFileEdit"));
    // An empty field means the self-signed certificate is used.
    CertFileEdit->setPlaceholderText(tr("Empty: a self-signed certificate"));
    CertBrowseButton = BrowseButton("CertBrowseButton", QT_TR_NOOP("Choose the certificate file (PEM)"));
    KeyFileEdit = new QLineEdit;
    KeyFileEdit->setObjectName(QStringLiteral("KeyFileEdit"));
    KeyFileEdit->setPlaceholderText(tr("Empty: the self-signed certificate's key"));
    KeyBrowseButton = BrowseButton("KeyBrowseButton", QT_TR_NOOP("Choose the private key file (PEM)"));
    // One line, to be selected and copied; the tool tip shows it whole.
    FingerprintEdit = new QLineEdit;
    FingerprintEdit->setObjectName(QStringLiteral("FingerprintEdit"));
    FingerprintEdit->setReadOnly(true);
    // A fixed-pitch font, so the colon-separated byte pairs line up.
    FingerprintEdit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    DirectoryEdit = new QLineEdit;
    DirectoryEdit->setObjectName(QStringLiteral("DirectoryEdit"));
    auto* browse = BrowseButton("DirectoryBrowseButton", QT_TR_NOOP("Choose the directory"));
    // Index 0 is Full and 1 is Read Only; "FSRO" stores the index.
    AccessComboBox = Combo("AccessComboBox", {QT_TR_NOOP("Full"), QT_TR_NOOP("Read Only")});
    LogTypeComboBox = Combo("LogTypeComboBox", {QT_TR_NOOP("Full Log <Stored into file>"), QT_TR_NOOP("Session Log <Without saving>")});
    // How many log lines to show; the range is set in Spin.
    ShowLinesEdit = Spin("ShowLinesEdit");
    // In the order of kBackendItems.
    RasBackendComboBox = Combo("RasBackendComboBox", {QT_TR_NOOP("Automatic (NetworkManager when it answers, else pppd)"),
                                                      QT_TR_NOOP("pppd peers"), QT_TR_NOOP("NetworkManager")});
    RasBackendInUseLabel = new QLabel;
    RasBackendInUseLabel->setObjectName(QStringLiteral("RasBackendInUseLabel"));
    // Any backend name other than the NetworkManager one is shown as pppd.
    RasBackendInUseLabel->setText(tr("In use: ") + (host_.RasBackendInUse == dv::kRasBackendNm
                                                                     ? QStringLiteral("NetworkManager")
                                                                     : QStringLiteral("pppd")));

    auto* login = new QGroupBox(tr(" Login "));
    auto* lg = new QGridLayout(login);
    AddRow(lg, QT_TR_NOOP("&User Name:"), UserNameEdit);
    AddRow(lg, QT_TR_NOOP("&Password:"), PasswordEdit);
    AddRow(lg, QT_TR_NOOP("Ftp Po&rt:"), FtpPortEdit);
    AddRow(lg, QT_TR_NOOP("&State:"), FtpSrvStateComboBox);

    auto* security = new QGroupBox(tr(" Security "));
    security->setObjectName(QStringLiteral("SecurityGroup"));
    auto* tg = new QGridLayout(security);
    AddRow(tg, QT_TR_NOOP("&TLS:"), TlsComboBox);
    AddRow(tg, QT_TR_NOOP("Cert&ificate:"), WithBrowseButton(CertFileEdit, CertBrowseButton), CertFileEdit);
    AddRow(tg, QT_TR_NOOP("Private &Key:"), WithBrowseButton(KeyFileEdit, KeyBrowseButton), KeyFileEdit);
    AddRow(tg, QT_TR_NOOP("Fi&ngerprint:"), FingerprintEdit);

    auto* directory = new QGroupBox(tr(" Ftp Directory "));
    auto* dg = new QGridLayout(directory);
    AddRow(dg, QT_TR_NOOP("&Directory:"), WithBrowseButton(DirectoryEdit, browse), DirectoryEdit);
    AddRow(dg, QT_TR_NOOP("&Access:"), AccessComboBox);

    auto* log = new QGroupBox(tr(" Server Log "));
    auto* sg = new QGridLayout(log);
    // Laid out by hand: the log type spans two columns, and the line count has its trailing text
    // in the third column.
    sg->addWidget(Label(QT_TR_NOOP("&Log Type:"), LogTypeComboBox), 0, 0);
    sg->addWidget(LogTypeComboBox, 0, 1, 1, 2);
    sg->addWidget(Label(QT_TR_NOOP("Sho&w Last:"), ShowLinesEdit), 1, 0);
    sg->addWidget(ShowLinesEdit, 1, 1);
    sg->addWidget(Label(QT_TR_NOOP("Lines Only."), nullptr), 1, 2);

    // The log belongs to the FTP server: its button is on that page only.
    BtnClearLog = new QPushButton(tr("Cl&ear Ftp Server Log"));
    BtnClearLog->setObjectName(QStringLiteral("BtnClearLog"));
    // Not auto-default, so pressing Enter in a field never clears the log.
    BtnClearLog->setAutoDefault(false);
    BtnClearLog->setToolTip(tr("Empties the log page and deletes the log file, at once"));
    sg->addWidget(BtnClearLog, 2, 0, 1, 3, Qt::AlignLeft);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("FtpServerSheet"));
    auto* pl = new QVBoxLayout(page);
    pl->addWidget(new QLabel(tr("Allows ftp access to your computer")));
    pl->addWidget(login);
    pl->addWidget(security);
    pl->addWidget(directory);
    pl->addWidget(log);
    // Page 0 is the FTP server page; TlsFilesUsable switches back to it to show a bad field.
    PageControl = new QTabWidget;
    PageControl->setObjectName(QStringLiteral("PageControl"));
    PageControl->addTab(page, tr("Ftp Server"));

    auto* backend = new QGroupBox(tr(" Remote Access "));
    auto* bg = new QGridLayout(backend);
    AddRow(bg, QT_TR_NOOP("&Backend:"), RasBackendComboBox);
    // Row 1, column 1: under the combo box, with no label of its own.
    bg->addWidget(RasBackendInUseLabel, 1, 1);
    auto* connections = new QWidget;
    connections->setObjectName(QStringLiteral("ConnectionsSheet"));
    auto* cl = new QVBoxLayout(connections);
    cl->addWidget(new QLabel(tr("Dials pppd peers or NetworkManager connections")));
    cl->addWidget(backend);
    // Switching under running jobs is not worth its risk.
    cl->addWidget(new QLabel(tr("A change takes effect at the next start of Dialvane.")));
    NotifyCheckBox = new QCheckBox(tr("Show desktop &notifications"));
    NotifyCheckBox->setObjectName(QStringLiteral("NotifyCheckBox"));
    NotifyCheckBox->setToolTip(tr("Connected, dropped, redialing, errors and the FTP server's start"));
    cl->addWidget(NotifyCheckBox);
    cl->addStretch(1);
    PageControl->addTab(connections, tr("Connections"));

    BtnOk = new QPushButton(tr("&Ok"));
    BtnOk->setObjectName(QStringLiteral("BtnOk"));
    // OK is the default button, so Enter runs BtnOkClick with all its checks.
    BtnOk->setDefault(true);
    BtnCancel = new QPushButton(tr("&Cancel"));
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnCancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BtnOk);
    buttons->addWidget(BtnCancel);

    BadValuesLabel = new QLabel;
    BadValuesLabel->setObjectName(QStringLiteral("BadValuesLabel"));
    BadValuesLabel->setWordWrap(true);
    // Dark red text for the bad-values note.
    BadValuesLabel->setStyleSheet(QStringLiteral("color: #a00000"));
    // Hidden until LoadSettings finds a stored value that is not valid.
    BadValuesLabel->hide();
    auto* layout = new QVBoxLayout(this);
    // On a small screen the pages scroll; the buttons stay in reach.
    layout->addWidget(new TFitScrollArea(PageControl), 1);
    layout->addWidget(BadValuesLabel);
    layout->addLayout(buttons);

    // OK is not connected to accept. BtnOkClick checks, stores, and accepts only at its end.
    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(BtnClearLog, &QPushButton::clicked, this, [this] { BtnClearLogClick(); });
    connect(browse, &QToolButton::clicked, this, [this] {
        // A cancelled chooser returns an empty text and leaves the field as it was.
        const QString dir = QFileDialog::getExistingDirectory(this, tr("Ftp Directory"), DirectoryEdit->text());
        if (!dir.isEmpty()) DirectoryEdit->setText(dir);
    });
    const QString pemFilter = tr("PEM files (*.pem *.crt *.cer *.key);;All files (*)");
    auto browseFile = [this, pemFilter](QLineEdit* edit, const QString& caption) {
        // The field's file, else the data file's directory (the self-signed pair's).
        QString start = edit->text();
        // An empty field starts the chooser in the directory of the self-signed certificate file
        // when the host names one, else in the home directory.
        if (start.isEmpty() && !host_.SelfSignedCertFile.empty()) start = QFileInfo(Q(host_.SelfSignedCertFile)).absolutePath();
        if (start.isEmpty()) start = QDir::homePath();
        const QString file = QFileDialog::getOpenFileName(this, caption, start, pemFilter);
        if (!file.isEmpty()) {
            edit->setText(file);
            // A chosen file refreshes the fingerprint at once, because setText does not emit
            // editingFinished.
            ShowFingerprint();
        }
    };
    connect(CertBrowseButton, &QToolButton::clicked, this,
            [this, browseFile] { browseFile(CertFileEdit, tr("Certificate File")); });
    connect(KeyBrowseButton, &QToolButton::clicked, this,
            [this, browseFile] { browseFile(KeyFileEdit, tr("Private Key File")); });
    // Turning TLS on or off enables or disables the file fields.
    connect(TlsComboBox, &QComboBox::currentIndexChanged, this, [this] { TlsChoiceChanged(); });
    // The files are read when the field is left (and at OK), not at each
    // keystroke: a path may name something large or slow.
    connect(CertFileEdit, &QLineEdit::editingFinished, this, [this] { ShowFingerprint(); });
    connect(KeyFileEdit, &QLineEdit::editingFinished, this, [this] { ShowFingerprint(); });

    // Down the page, group by group, then the buttons.
    const QList<QWidget*> order{PageControl->tabBar(), UserNameEdit,     PasswordEdit,  FtpPortEdit,     FtpSrvStateComboBox,
                                TlsComboBox,      CertFileEdit,  CertBrowseButton, KeyFileEdit,
                                KeyBrowseButton,  FingerprintEdit, DirectoryEdit, browse,
                                AccessComboBox,   LogTypeComboBox,  ShowLinesEdit, BtnClearLog,
                                RasBackendComboBox, NotifyCheckBox, BtnOk,          BtnCancel};
    // Links each widget to the next, starting from the tab bar, so Tab follows the list.
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
    // Sets the starting state before LoadSettings fills the fields.
    FormCreate();
}

void TOptionsForm::FormCreate() {
    // Full access until LoadSettings reads the stored choice.
    AccessComboBox->setCurrentIndex(0);
    TlsChoiceChanged();
    ShowFingerprint();
}

void TOptionsForm::TlsChoiceChanged() {
    // Index 0 is Off; Offered and Required both enable the fields.
    const bool on = TlsComboBox->currentIndex() > 0;
    for (QWidget* w : {static_cast<QWidget*>(CertFileEdit), static_cast<QWidget*>(CertBrowseButton),
                       static_cast<QWidget*>(KeyFileEdit), static_cast<QWidget*>(KeyBrowseButton),
                       static_cast<QWidget*>(FingerprintEdit)})
        w->setEnabled(on);
}

void TOptionsForm::ShowFingerprint() {
    const std::string cert = S(CertFileEdit->text()), key = S(KeyFileEdit->text());
    std::string fingerprint;
    QString why;
    // Both fields empty: the fingerprint is that of the self-signed pair named by the host.
    if (cert.empty() && key.empty()) {
        struct stat st{};
        // No name, or no file at that name yet: nothing can be shown but the note that the server
        // makes the pair.
        if (host_.SelfSignedCertFile.empty() || ::stat(host_.SelfSignedCertFile.c_str(), &st) != 0) {
            why = tr("Self-signed, made when the server starts with TLS");
        } else {
            fingerprint = PairFingerprint(host_.SelfSignedCertFile, host_.SelfSignedKeyFile);
            // why is set along with the fingerprint, but it only becomes visible when the
            // fingerprint comes back empty.
            why = tr("The self-signed certificate cannot be used");
        }
    } else if (cert.empty() || key.empty()) {
        // Only one file is named: there is no fingerprint, and the note asks for both.
        why = tr("Name both the certificate and its key");
    } else {
        fingerprint = PairFingerprint(cert, key);
        why = tr("The certificate and key cannot be used");
    }
    FingerprintEdit->setText(Q(fingerprint));
    // Shows the start of a long fingerprint rather than its end.
    FingerprintEdit->setCursorPosition(0);
    // The placeholder appears only while the text is empty, so why is seen exactly when no
    // fingerprint was found.
    FingerprintEdit->setPlaceholderText(why);
    if (fingerprint.empty()) {
        FingerprintEdit->setToolTip(why);
        return;
    }
    // 32 bytes "AB:CD:...": two lines of 16 to compare by eye.
    const std::size_t half = fingerprint.size() / 2 + 1;
    // For 32 bytes the text is 95 characters, so half = 95/2 + 1 = 48. The first line holds 16
    // pairs, each with its trailing colon, and the second holds the other 16 in 47 characters.
    FingerprintEdit->setToolTip(tr("SHA-256 fingerprint, as clients show it:\n%1\n%2")
                                    .arg(Q(fingerprint.substr(0, half)), Q(fingerprint.substr(half))));
}

bool TOptionsForm::TlsFilesUsable() {
    // With TLS off the file fields are not used, so anything in them passes.
    if (TlsComboBox->currentIndex() == 0) return true;
    const std::string cert = S(CertFileEdit->text()), key = S(KeyFileEdit->text());
    // Neither file named: the self-signed pair is used, and it is not checked here.
    if (cert.empty() && key.empty()) return true;
    QLineEdit* field = nullptr;
    QString why;
    if (cert.empty() || key.empty()) {
        // Whichever of the two fields is empty gets the focus.
        field = cert.empty() ? CertFileEdit : KeyFileEdit;
        why = tr("Name both the certificate file and its key file, or neither for a self-signed certificate.");
    } else if (const std::string r = UnreadableReason(cert); !r.empty()) {
        // The same regular-file check as for the fingerprint, with the reason shown in the
        // message.
        field = CertFileEdit;
        why = tr("The certificate file \"%1\" cannot be read: %2.").arg(Q(cert), Q(r));
    } else if (const std::string r = UnreadableReason(key); !r.empty()) {
        field = KeyFileEdit;
        why = tr("The key file \"%1\" cannot be read: %2.").arg(Q(key), Q(r));
    } else {
        try {
            // Loading the pair the way the server does is the final test; the context is then
            // discarded.
            dv::TTlsContext check(cert, key);
            return true;
        } catch (const std::exception& e) {
            // A load failure points at the key field, whichever file was at fault.
            field = KeyFileEdit;
            why = Q(e.what()) +
                  tr("\n\nBoth files must be in PEM form, and the key must belong to the certificate.");
        }
    }
    // Every path that gets here has set field and why. The FTP server page is brought to the front
    // so the field can be seen.
    PageControl->setCurrentIndex(0);
    QMessageBox box(QMessageBox::Warning, tr("Options"), why, QMessageBox::Ok, this);
    box.exec();
    // After the message, the field is focused and selected so it can be retyped.
    field->setFocus();
    field->selectAll();
    return false;
}

void TOptionsForm::LoadSettings() {
    dv::TDStorage& st = *host_.Storage;
    // found, when asked for, tells whether the key exists; when it does not, the text returned is
    // empty.
    auto read = [&st](const char* key, bool* found = nullptr) {
        std::string v;
        const bool f = st.ReadValue(kSettings, key, v);
        if (found) *found = f;
        return v;
    };
    // A hand-edited value that is no number, or no item of its list, opens
    // as the default, and the field says so; OK then stores the default.
    BadValues.clear();
    // Marks left by an earlier load are removed before the values are checked again.
    for (QWidget* w : {static_cast<QWidget*>(FtpPortEdit), static_cast<QWidget*>(FtpSrvStateComboBox),
                       static_cast<QWidget*>(AccessComboBox), static_cast<QWidget*>(LogTypeComboBox),
                       static_cast<QWidget*>(ShowLinesEdit)}) {
        w->setStyleSheet(QString());
        w->setToolTip(QString());
    }
    auto number = [&](const char* key, int max, int fallback, QWidget* field) {
        const std::string text = read(key);
        int v = 0;
        // The "0" prefix makes a missing or empty value read as 0. "-1" becomes "0-1", fails to
        // parse and is flagged; "2" for a list with max 1 is flagged too.
        if (dv::TryStrToInt("0" + text, v) && v >= 0 && v <= max) return v;
        // The key and its raw text go into the list that is shown under the pages.
        BadValues << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(key), Q(text));
        field->setStyleSheet(QStringLiteral("background-color: #ffd8d8"));
        field->setToolTip(tr("The stored value \"%1\" is not valid here; the default is shown, and OK "
                             "stores it.")
                              .arg(Q(text)));
        return fallback;
    };
    UserNameEdit->setText(Q(read("FSUN")));
    PasswordEdit->setText(Q(read("FSPW")));
    FtpPortEdit->setValue(number("FSPT", INT_MAX, 21, FtpPortEdit));
    // Port 0, which is also what an empty or missing value reads as, becomes 21 without being
    // flagged.
    if (FtpPortEdit->value() == 0) FtpPortEdit->setValue(21);
    // A data file without the state has the server off line (a first run).
    bool stateFound = false;
    // Read once only to learn whether the key exists.
    read("FSLS", &stateFound);
    // A missing key gives off line (index 1) and is not flagged. A present key goes through
    // number, with off line as the fallback.
    FtpSrvStateComboBox->setCurrentIndex(stateFound ? number("FSLS", 1, 1, FtpSrvStateComboBox) : 1);
    AccessComboBox->setCurrentIndex(number("FSRO", 1, 0, AccessComboBox));
    LogTypeComboBox->setCurrentIndex(number("FSLT", 1, 0, LogTypeComboBox));
    DirectoryEdit->setText(Q(read("FSHD")));
    ShowLinesEdit->setValue(number("FSSL", INT_MAX, 0, ShowLinesEdit));
    // As the server reads it: anything but "1" or "2" is off.
    int tls = 0;
    dv::TryStrToInt("0" + read("FSTLS"), tls);
    // Any other TLS value falls back to Off without being flagged.
    TlsComboBox->setCurrentIndex(tls == 1 || tls == 2 ? tls : 0);
    CertFileEdit->setText(Q(read("FSCRT")));
    KeyFileEdit->setText(Q(read("FSKEY")));
    // Refreshes the fingerprint for the file names just loaded.
    ShowFingerprint();
    BadValuesLabel->setText(tr("Stored values that are not valid are shown as their defaults (OK stores "
                               "them so): ") +
                            BadValues.join(QStringLiteral(", ")));
    // The label is shown only when at least one value was bad.
    BadValuesLabel->setVisible(!BadValues.isEmpty());
    // Anything but "pppd" or "nm" chooses as a missing key does: Automatic.
    const std::string backend = read(dv::kRasBackendKey);
    int choice = 0;
    // The last matching index wins. A missing key reads as "", which matches index 0, Automatic.
    for (int i = 0; i < static_cast<int>(std::size(kBackendItems)); ++i)
        if (backend == kBackendItems[i]) choice = i;
    RasBackendComboBox->setCurrentIndex(choice);
    // Notifications are on unless the stored value is exactly "0"; a missing key counts as on.
    NotifyCheckBox->setChecked(read(kNotifyKey) != "0");
}

void TOptionsForm::BtnOkClick() {
    // Files the server could not use are refused before anything is stored.
    if (!TlsFilesUsable()) return;
    // The open-server question comes after the TLS check and before any value is written.
    if (!OpenServerConfirmed()) return;
    try {
        dv::TDStorage& st = *host_.Storage;
        st.WriteValue(kSettings, "FSUN", S(UserNameEdit->text()));
        st.WriteValue(kSettings, "FSPW", S(PasswordEdit->text()));
        // The port's text goes through StoredInt before it is written. FSSL, below, is written as
        // the spin box's text as it stands.
        st.WriteValue(kSettings, "FSPT", dv::IntToStr(dv::StoredInt(S(FtpPortEdit->cleanText()))));
        // Combo boxes are stored by their index.
        st.WriteValue(kSettings, "FSLS", dv::IntToStr(FtpSrvStateComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSHD", S(DirectoryEdit->text()));
        st.WriteValue(kSettings, "FSRO", dv::IntToStr(AccessComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSLT", dv::IntToStr(LogTypeComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSSL", S(ShowLinesEdit->cleanText()));
        st.WriteValue(kSettings, "FSTLS", dv::IntToStr(TlsComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSCRT", S(CertFileEdit->text()));
        st.WriteValue(kSettings, "FSKEY", S(KeyFileEdit->text()));
        // kBackendItems follows the order of the combo box's items, so the index picks the stored
        // name.
        const char* backend = kBackendItems[RasBackendComboBox->currentIndex()];
        // Automatic has no stored value, so the key is deleted instead of being written empty.
        if (*backend) st.WriteValue(kSettings, dv::kRasBackendKey, backend);
        else st.DeleteKey(kSettings, dv::kRasBackendKey);
        st.WriteValue(kSettings, kNotifyKey, NotifyCheckBox->isChecked() ? "1" : "0");
        // Every OK restarts the server: all clients are dropped.
        if (host_.StopFtpServer) host_.StopFtpServer();
        if (host_.ApplyFtpSettings) host_.ApplyFtpSettings();
    } catch (const std::exception& e) {
        // Nothing may leave through Qt's event loop; the dialog stays open.
        QMessageBox::critical(this, tr("Options"), QString::fromStdString(e.what()));
        // Values written before the exception stay written; the dialog is not accepted.
        return;
    }
    // The settings are stored; a server that could not listen is said here,
    // where the person is looking, with what to change.
    if (const std::string why = host_.FtpStartFailure ? host_.FtpStartFailure() : std::string(); !why.empty()) {
        QMessageBox box(QMessageBox::Warning, tr("Options"), tr("The FTP server was not started. %1").arg(Q(why)),
                        QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("FtpStartFailureBox"));
        box.exec();
    }
    // The dialog closes as accepted even when the server did not start.
    accept();
}

bool TOptionsForm::OpenServerConfirmed() {
    // Only one combination asks first: the server on line, no user name and full access. Any other
    // setting passes without a question.
    if (FtpSrvStateComboBox->currentIndex() != 0 || !UserNameEdit->text().isEmpty() ||
        AccessComboBox->currentIndex() != 0)
        return true;
    QString dir = DirectoryEdit->text();
    // When the directory field is empty, the question names it in words instead.
    if (dir.isEmpty()) dir = tr("the FTP directory");
    const QString who = PasswordEdit->text().isEmpty() ? tr("Anyone who can reach this computer")
                                                       : tr("Anyone who can reach this computer and knows the password");
    QMessageBox box(QMessageBox::Question, tr("Confirmation"),
                    tr("%1 may log in and change files in %2. Go on?").arg(who, dir),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("OpenServerConfirmation"));
    // Cancel is the default button, so pressing Enter does not open the server.
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

void TOptionsForm::BtnClearLogClick() {
    QMessageBox box(QMessageBox::Question, tr("Confirmation"), tr("Clear Ftp Server Log?"),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("Confirmation"));
    // Anything but OK, including closing the box, leaves the log as it is.
    if (box.exec() != QMessageBox::Ok) return;
    if (host_.ClearFtpLog) host_.ClearFtpLog();
}

void ExecuteOptions(QWidget* mainForm, int tab, const TOptionsHost& host) {
    // A second call while the dialog is open, or a host with no storage, does nothing.
    if (optionsShowing || !host.Storage) return;
    // Lives until the function returns, so the flag covers the whole modal run.
    ShowingFlag showing;
    TOptionsForm form(mainForm, host);
    // Loaded before sizing, so a shown bad-values label is counted in the size hint.
    form.LoadSettings();
    // A fixed size, never larger than the screen; the pages scroll instead.
    form.setFixedSize(form.sizeHint());
    // Applied after the size is fixed, so the fitted size is what gets placed.
    FitToWorkArea(&form, mainForm);
    PlaceBelowOwner(&form, mainForm);
    // tab picks the page shown first: 0 is the FTP server page, 1 the Connections page.
    form.PageControl->setCurrentIndex(tab);
    form.exec();
}

// True only while ExecuteOptions is inside its dialog.
bool OptionsShowing() { return optionsShowing; }
