#include "dialogs/Options.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>
#include <exception>
#include <iterator>

#include "dialogs/Placement.h"
#include "engine/RasBackend.h"
#include "platform/Convert.h"
#include "storage/DStorage.h"

namespace {

const char* const kSettings = "*";
bool optionsShowing = false;

// The backend choice's items: the stored value of each ("" = no key).
const char* const kBackendItems[] = {"", dv::kRasBackendPppd, dv::kRasBackendNm};

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

QLabel* Label(const char* text, QWidget* buddy) {
    auto* l = new QLabel(QString::fromLatin1(text));
    if (buddy) l->setBuddy(buddy);
    return l;
}

// A label and its field as the next row of a grid.
void AddRow(QGridLayout* grid, const char* label, QWidget* field, QWidget* buddy = nullptr) {
    const int row = grid->rowCount() - (grid->count() == 0 ? 1 : 0);
    grid->addWidget(Label(label, buddy ? buddy : field), row, 0);
    grid->addWidget(field, row, 1);
}

QComboBox* Combo(const char* name, std::initializer_list<const char*> items) {
    auto* c = new QComboBox;
    c->setObjectName(QString::fromLatin1(name));
    for (const char* i : items) c->addItem(QString::fromLatin1(i));
    return c;
}

QSpinBox* Spin(const char* name) {
    auto* s = new QSpinBox;
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(0, INT_MAX);
    return s;
}

// Clears the open flag however the dialog ends.
struct ShowingFlag {
    ShowingFlag() { optionsShowing = true; }
    ~ShowingFlag() { optionsShowing = false; }
};

}  // namespace

TOptionsForm::TOptionsForm(QWidget* parent, const TOptionsHost& host) : QDialog(parent), host_(host) {
    setObjectName(QStringLiteral("OptionsForm"));
    setWindowTitle(QStringLiteral("Options"));
    setModal(true);

    UserNameEdit = new QLineEdit;
    UserNameEdit->setObjectName(QStringLiteral("UserNameEdit"));
    PasswordEdit = new QLineEdit;
    PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
    PasswordEdit->setEchoMode(QLineEdit::Password);
    FtpPortEdit = Spin("FtpPortEdit");
    FtpSrvStateComboBox = Combo("FtpSrvStateComboBox", {"OnLine <Ftp Server is Enabled>", "OffLine <Ftp Server is Disabled>"});
    DirectoryEdit = new QLineEdit;
    DirectoryEdit->setObjectName(QStringLiteral("DirectoryEdit"));
    auto* browse = new QToolButton;
    browse->setObjectName(QStringLiteral("DirectoryBrowseButton"));
    browse->setText(QStringLiteral("..."));
    browse->setToolTip(QStringLiteral("Choose the directory"));
    AccessComboBox = Combo("AccessComboBox", {"Full", "Read Only"});
    LogTypeComboBox = Combo("LogTypeComboBox", {"Full Log <Stored into file>", "Session Log <Without saving>"});
    ShowLinesEdit = Spin("ShowLinesEdit");
    // In the order of kBackendItems.
    RasBackendComboBox = Combo("RasBackendComboBox", {"Automatic (NetworkManager when it answers, else pppd)",
                                                      "pppd peers", "NetworkManager"});
    RasBackendInUseLabel = new QLabel;
    RasBackendInUseLabel->setObjectName(QStringLiteral("RasBackendInUseLabel"));
    RasBackendInUseLabel->setText(QStringLiteral("In use: ") + (host_.RasBackendInUse == dv::kRasBackendNm
                                                                     ? QStringLiteral("NetworkManager")
                                                                     : QStringLiteral("pppd")));

    auto* login = new QGroupBox(QStringLiteral(" Login "));
    auto* lg = new QGridLayout(login);
    AddRow(lg, "User Name:", UserNameEdit);
    AddRow(lg, "Password:", PasswordEdit);
    AddRow(lg, "Ftp Port:", FtpPortEdit);
    AddRow(lg, "State:", FtpSrvStateComboBox);

    auto* directory = new QGroupBox(QStringLiteral(" Ftp Directory "));
    auto* dg = new QGridLayout(directory);
    auto* dirRow = new QWidget;
    auto* dirLayout = new QHBoxLayout(dirRow);
    dirLayout->setContentsMargins(0, 0, 0, 0);
    dirLayout->setSpacing(2);
    dirLayout->addWidget(DirectoryEdit);
    dirLayout->addWidget(browse);
    AddRow(dg, "Directory:", dirRow, DirectoryEdit);
    AddRow(dg, "Access:", AccessComboBox);

    auto* log = new QGroupBox(QStringLiteral(" Server Log "));
    auto* sg = new QGridLayout(log);
    sg->addWidget(Label("Log Type:", LogTypeComboBox), 0, 0);
    sg->addWidget(LogTypeComboBox, 0, 1, 1, 2);
    sg->addWidget(Label("Show Last:", ShowLinesEdit), 1, 0);
    sg->addWidget(ShowLinesEdit, 1, 1);
    sg->addWidget(Label("Lines Only.", nullptr), 1, 2);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("FtpServerSheet"));
    auto* pl = new QVBoxLayout(page);
    pl->addWidget(new QLabel(QStringLiteral("Allows ftp access to your computer")));
    pl->addWidget(login);
    pl->addWidget(directory);
    pl->addWidget(log);
    PageControl = new QTabWidget;
    PageControl->setObjectName(QStringLiteral("PageControl"));
    PageControl->addTab(page, QStringLiteral("Ftp Server"));

    auto* backend = new QGroupBox(QStringLiteral(" Remote Access "));
    auto* bg = new QGridLayout(backend);
    AddRow(bg, "Backend:", RasBackendComboBox);
    bg->addWidget(RasBackendInUseLabel, 1, 1);
    auto* connections = new QWidget;
    connections->setObjectName(QStringLiteral("ConnectionsSheet"));
    auto* cl = new QVBoxLayout(connections);
    cl->addWidget(new QLabel(QStringLiteral("Dials pppd peers or NetworkManager connections")));
    cl->addWidget(backend);
    // Switching under running jobs is not worth its risk.
    cl->addWidget(new QLabel(QStringLiteral("A change takes effect at the next start of Dialvane.")));
    cl->addStretch(1);
    PageControl->addTab(connections, QStringLiteral("Connections"));

    BtnClearLog = new QPushButton(QStringLiteral("Clear Ftp Server Log"));
    BtnClearLog->setObjectName(QStringLiteral("BtnClearLog"));
    BtnClearLog->setAutoDefault(false);
    BtnOk = new QPushButton(QStringLiteral("Ok"));
    BtnOk->setObjectName(QStringLiteral("BtnOk"));
    BtnOk->setDefault(true);
    BtnCancel = new QPushButton(QStringLiteral("Cancel"));
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnCancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BtnClearLog);
    buttons->addStretch(1);
    buttons->addWidget(BtnOk);
    buttons->addWidget(BtnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl);
    layout->addLayout(buttons);
    // A fixed layout: the dialog cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(BtnClearLog, &QPushButton::clicked, this, [this] { BtnClearLogClick(); });
    connect(browse, &QToolButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Ftp Directory"), DirectoryEdit->text());
        if (!dir.isEmpty()) DirectoryEdit->setText(dir);
    });
    FormCreate();
}

void TOptionsForm::FormCreate() { AccessComboBox->setCurrentIndex(0); }

void TOptionsForm::LoadSettings() {
    dv::TDStorage& st = *host_.Storage;
    auto read = [&st](const char* key, bool* found = nullptr) {
        std::string v;
        const bool f = st.ReadValue(kSettings, key, v);
        if (found) *found = f;
        return v;
    };
    UserNameEdit->setText(Q(read("FSUN")));
    PasswordEdit->setText(Q(read("FSPW")));
    FtpPortEdit->setValue(dv::StoredInt(read("FSPT")));
    if (FtpPortEdit->value() == 0) FtpPortEdit->setValue(21);
    // A data file without the state has the server off line (a first run).
    bool stateFound = false;
    const std::string state = read("FSLS", &stateFound);
    FtpSrvStateComboBox->setCurrentIndex(stateFound ? dv::StoredInt(state) : 1);
    AccessComboBox->setCurrentIndex(dv::StoredInt(read("FSRO")));
    LogTypeComboBox->setCurrentIndex(dv::StoredInt(read("FSLT")));
    DirectoryEdit->setText(Q(read("FSHD")));
    ShowLinesEdit->setValue(dv::StoredInt(read("FSSL")));
    // Anything but "pppd" or "nm" chooses as a missing key does: Automatic.
    const std::string backend = read(dv::kRasBackendKey);
    int choice = 0;
    for (int i = 0; i < static_cast<int>(std::size(kBackendItems)); ++i)
        if (backend == kBackendItems[i]) choice = i;
    RasBackendComboBox->setCurrentIndex(choice);
}

void TOptionsForm::BtnOkClick() {
    try {
        dv::TDStorage& st = *host_.Storage;
        st.WriteValue(kSettings, "FSUN", S(UserNameEdit->text()));
        st.WriteValue(kSettings, "FSPW", S(PasswordEdit->text()));
        st.WriteValue(kSettings, "FSPT", dv::IntToStr(dv::StoredInt(S(FtpPortEdit->cleanText()))));
        st.WriteValue(kSettings, "FSLS", dv::IntToStr(FtpSrvStateComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSHD", S(DirectoryEdit->text()));
        st.WriteValue(kSettings, "FSRO", dv::IntToStr(AccessComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSLT", dv::IntToStr(LogTypeComboBox->currentIndex()));
        st.WriteValue(kSettings, "FSSL", S(ShowLinesEdit->cleanText()));
        const char* backend = kBackendItems[RasBackendComboBox->currentIndex()];
        if (*backend) st.WriteValue(kSettings, dv::kRasBackendKey, backend);
        else st.DeleteKey(kSettings, dv::kRasBackendKey);
        // Every OK restarts the server: all clients are dropped.
        if (host_.StopFtpServer) host_.StopFtpServer();
        if (host_.ApplyFtpSettings) host_.ApplyFtpSettings();
    } catch (const std::exception& e) {
        // Nothing may leave through Qt's event loop; the dialog stays open.
        QMessageBox::critical(this, QStringLiteral("Options"), QString::fromStdString(e.what()));
        return;
    }
    accept();
}

void TOptionsForm::BtnClearLogClick() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirmation"), QStringLiteral("Clear Ftp Server Log?"),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName(QStringLiteral("Confirmation"));
    if (box.exec() != QMessageBox::Ok) return;
    if (host_.ClearFtpLog) host_.ClearFtpLog();
}

void ExecuteOptions(QWidget* mainForm, int tab, const TOptionsHost& host) {
    if (optionsShowing || !host.Storage) return;
    ShowingFlag showing;
    TOptionsForm form(mainForm, host);
    form.adjustSize();
    PlaceBelowOwner(&form, mainForm);
    form.LoadSettings();
    form.PageControl->setCurrentIndex(tab);
    form.exec();
}

bool OptionsShowing() { return optionsShowing; }
