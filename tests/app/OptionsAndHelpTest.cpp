// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's Options dialog, dial-up server, help and About, with the
// real widgets, real keys and clicks, and real FTP clients on 127.0.0.1.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QToolBar>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "FtpTestClient.h"
#include "MainFormFixture.h"
#include "app/FtpHost.h"
#include "app/FtpLogMemo.h"
#include "app/ServiceActions.h"
#include "dialogs/About.h"
#include "dialogs/HelpWindow.h"
#include "dialogs/Options.h"
#include "tests/engine/AsUser.h"

namespace {

// Runs fn on the active modal widget once it is a T.
template <class T>
void WhenModalIs(std::function<void(T*)> fn, int triesLeft = 1000) {
    QTimer::singleShot(10, [fn, triesLeft] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            fn(w);
        } else if (triesLeft > 0) {
            WhenModalIs<T>(fn, triesLeft - 1);
        }
    });
}

// Replaces a field's text as the user does: select all, type.
void TypeInto(QWidget* field, const QString& text) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Delete); else QTest::keyClicks(field, text);
}

// Chooses a combo box item with the keyboard.
void Choose(QComboBox* box, int index) {
    box->setFocus();
    while (box->currentIndex() < index) QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > index) QTest::keyClick(box, Qt::Key_Up);
}

class OptionsAndHelpTest : public MainFormTest {
protected:
    void OpenShown() {
        Open();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    QAbstractButton* ToolButton(const char* action) {
        QAction* a = form->Action(QString::fromLatin1(action));
        auto* bar = form->findChild<QToolBar*>(QStringLiteral("ToolBar"));
        return qobject_cast<QAbstractButton*>(bar->widgetForAction(a));
    }
    // Opens the Options dialog from its tool button; fn runs in it.
    void WithOptions(std::function<void(TOptionsForm*)> fn) {
        bool ran = false;
        WhenModalIs<TOptionsForm>([&](TOptionsForm* d) {
            ran = true;
            fn(d);
        });
        QTest::mouseClick(ToolButton("ActionFtpServer"), Qt::LeftButton);
        EXPECT_TRUE(ran);
        EXPECT_FALSE(OptionsShowing());
    }
    bool Listening() const {
        return form->FtpHost()->FtpServer->ServerWSocket()->State() == wsListening;
    }
    int ListeningPort() const {
        return std::atoi(form->FtpHost()->FtpServer->ServerWSocket()->SocketLocalPort().c_str());
    }
    // Runs a client on its own thread while this one serves it, until it ends.
    template <class Fn>
    void RunClient(Fn fn) {
        RunClientServed(fn, [this] { Pump(); });
    }
    // A client that logs in (state 1) and waits for the server to close the
    // connection (2) or for nothing to happen within 10 s (3).
    static std::thread LoggedInClient(int port, std::string user, std::string password, std::atomic<int>& state) {
        return std::thread([port, user, password, &state] {
            FtpTestClient c;
            if (!c.Connect(port)) return;
            c.Reply();
            if (!c.Login(user, password)) return;
            state = 1;
            state = c.ClosedByPeer() ? 2 : 3;
        });
    }
    std::map<std::string, std::string> FtpKeys(std::initializer_list<const char*> keys = {"FSUN", "FSPW", "FSPT", "FSLS",
                                                                                          "FSHD", "FSRO", "FSLT", "FSSL"}) {
        std::map<std::string, std::string> out;
        for (const char* k : keys) {
            bool found = false;
            std::string v = Read("*", k, &found);
            if (found) out[k] = v;
        }
        return out;
    }
};

// A certificate and its key made by the openssl command in dir, named
// name.crt and name.key, and the fingerprint openssl gives for it.
struct PemPair {
    std::string cert, key, fingerprint;
};

// The SHA-256 fingerprint of a certificate file as the openssl command shows it.
std::string OpensslFingerprint(const std::string& cert) {
    std::string out;
    if (FILE* p = ::popen(("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'").c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
        ::pclose(p);
    }
    const auto eq = out.find('=');
    if (eq == std::string::npos) return {};
    out = out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

PemPair MakePemPair(const std::string& dir, const std::string& name) {
    PemPair p{dir + name + ".crt", dir + name + ".key", {}};
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                            name + " -keyout '" + p.key + "' -out '" + p.cert + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) p.fingerprint = OpensslFingerprint(p.cert);
    return p;
}

// The fingerprint as the dialog shows it, or why there is none.
std::string ShownFingerprint(TOptionsForm* d) {
    const QLineEdit* f = d->FingerprintEdit;
    EXPECT_TRUE(f->isReadOnly());
    return (f->text().isEmpty() ? f->placeholderText() : f->text()).toStdString();
}

// A new data file: the server stays off line, and the dialog says so.
TEST_F(OptionsAndHelpTest, FirstRunListensNowhereUntilTheUserTurnsTheServerOn) {
    std::filesystem::remove(dir + "Dvnw.dat");
    OpenShown();
    EXPECT_FALSE(Listening());
    EXPECT_TRUE(form->FtpSrvLogMemo()->Lines().isEmpty());

    WithOptions([&](TOptionsForm* d) {
        EXPECT_EQ(d->windowTitle(), "Options");
        EXPECT_EQ(d->PageControl->count(), 2);
        EXPECT_EQ(d->PageControl->tabText(0), "Ftp Server");
        EXPECT_EQ(d->PageControl->tabText(1), "Connections");
        EXPECT_EQ(d->PageControl->currentIndex(), 0);
        EXPECT_EQ(d->UserNameEdit->text(), "");
        EXPECT_EQ(d->PasswordEdit->text(), "");
        EXPECT_EQ(d->PasswordEdit->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d->FtpPortEdit->value(), 21);
        EXPECT_EQ(d->FtpSrvStateComboBox->currentText(), "OffLine <Ftp Server is Disabled>");
        // Start-up gave the server its default home directory.
        EXPECT_EQ(d->DirectoryEdit->text().toStdString(), dir + "FtpDir");
        EXPECT_EQ(d->AccessComboBox->currentText(), "Full");
        EXPECT_EQ(d->LogTypeComboBox->currentText(), "Full Log <Stored into file>");
        EXPECT_EQ(d->ShowLinesEdit->value(), 0);
        // Below and right of the main window, moved back as far as needed to
        // lie wholly on the screen, and of a fixed size.
        const QRect area = d->screen()->availableGeometry();
        QPoint at = form->pos() + QPoint(16, 16);
        // (With the frame, as the owner's tells it before the dialog is shown.)
        at.setX(std::min(at.x(), area.right() + 1 - d->frameGeometry().width()));
        at.setY(std::min(at.y(), area.bottom() + 1 - d->frameGeometry().height()));
        EXPECT_EQ(d->pos(), at);
        EXPECT_EQ(d->minimumSize(), d->maximumSize());

        Choose(d->FtpSrvStateComboBox, 0);
        TypeInto(d->FtpPortEdit, "0");   // the system picks the port
        // On line for anyone, with write access: OK asks first, naming what
        // it allows; Cancel keeps the dialog open and stores nothing.
        QString asked;
        AnswerBox(QMessageBox::Cancel, &asked);
        QTest::mouseClick(d->BtnOk, Qt::LeftButton);
        EXPECT_EQ(asked.toStdString(), "Confirmation|Anyone who can reach this computer may log in and change files in " +
                                           dir + "FtpDir. Go on?");
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(Read("*", "FSLS"), "");
        EXPECT_FALSE(Listening());
        // A user name, or read-only access, needs no question; this OK does.
        asked.clear();
        AnswerBox(QMessageBox::Ok, &asked);
        QTest::mouseClick(d->BtnOk, Qt::LeftButton);
        EXPECT_FALSE(asked.isEmpty());
    });
    ASSERT_TRUE(Listening());
    EXPECT_EQ(Read("*", "FSLS"), "0");
    // Anyone may log in now, and the log page says so.
    bool in = false;
    RunClient([&, port = ListeningPort()] {
        FtpTestClient c;
        if (!c.Connect(port)) return;
        c.Reply();
        in = c.Login("anyone", "anything");
        c.Command("QUIT");
    });
    EXPECT_TRUE(in);
    const QStringList lines = form->FtpSrvLogMemo()->Lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[1].mid(20).toStdString(), TFtpHost::OpenAccessWarning("", "", false));
}

// OK writes every key in its stored form, drops the clients and listens again
// with the new settings; "OffLine" leaves the server stopped.
TEST_F(OptionsAndHelpTest, OkStoresEveryKeyAndRestartsTheServer) {
    const std::string home = dir + "share";
    std::filesystem::create_directories(home);
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    OpenShown();
    ASSERT_TRUE(Listening());

    // A client logged in before OK.
    std::atomic<int> early{0};
    std::thread t1 = LoggedInClient(ListeningPort(), "early", "x", early);
    if (!RunUntil([&] { return early.load() != 0; })) {
        t1.join();
        FAIL() << "the client did not log in";
    }

    const auto logBefore = std::filesystem::file_size(dir + "FtpSrv.log");
    const int newPort = FreePort();
    WithOptions([&](TOptionsForm* d) {
        TypeInto(d->UserNameEdit, "ann");
        TypeInto(d->PasswordEdit, "pw");
        TypeInto(d->FtpPortEdit, QString::number(newPort));
        TypeInto(d->DirectoryEdit, QString::fromStdString(home));
        Choose(d->AccessComboBox, 1);
        Choose(d->LogTypeComboBox, 1);
        TypeInto(d->ShowLinesEdit, "5");
        QTest::mouseClick(d->BtnOk, Qt::LeftButton);
    });
    RunUntil([&] { return early.load() >= 2; });
    t1.join();
    EXPECT_EQ(early.load(), 2) << "the client connected before OK was not dropped";
    EXPECT_EQ(FtpKeys(), (std::map<std::string, std::string>{{"FSUN", "ann"}, {"FSPW", "pw"},
                                                               {"FSPT", std::to_string(newPort)}, {"FSLS", "0"},
                                                               {"FSHD", home}, {"FSRO", "1"}, {"FSLT", "1"},
                                                               {"FSSL", "5"}}));
    ASSERT_TRUE(Listening());
    EXPECT_EQ(ListeningPort(), newPort);
    // The new user only, read only, in the new home.
    std::string annIn, otherIn, stor;
    RunClient([&] {
        FtpTestClient c;
        if (!c.Connect(newPort)) return;
        c.Reply();
        otherIn = c.Login("anyone", "x") ? "in" : "refused";
        FtpTestClient a;
        if (!a.Connect(newPort)) return;
        a.Reply();
        annIn = a.Login("ann", "pw") ? "in" : "refused";
        stor = a.Upload("STOR new.txt", "data");
        a.Command("QUIT");
    });
    EXPECT_EQ(otherIn, "refused");
    EXPECT_EQ(annIn, "in");
    EXPECT_EQ(stor.substr(0, 1), "5") << stor;
    EXPECT_FALSE(std::filesystem::exists(home + "/new.txt"));
    // The session log leaves the file as it was.
    EXPECT_EQ(std::filesystem::file_size(dir + "FtpSrv.log"), logBefore);
    EXPECT_TRUE(form->FtpSrvLogMemo()->Lines().join("\n").contains("Login: ann [127.0.0.1]"));

    // "OffLine": stopped, with its clients dropped.
    std::atomic<int> late{0};
    std::thread t3 = LoggedInClient(newPort, "ann", "pw", late);
    if (!RunUntil([&] { return late.load() != 0; })) {
        t3.join();
        FAIL() << "the client did not log in";
    }
    WithOptions([&](TOptionsForm* d) {
        EXPECT_EQ(d->FtpPortEdit->value(), newPort);
        EXPECT_EQ(d->AccessComboBox->currentText(), "Read Only");
        Choose(d->FtpSrvStateComboBox, 1);
        QTest::mouseClick(d->BtnOk, Qt::LeftButton);
    });
    RunUntil([&] { return late.load() >= 2; });
    t3.join();
    EXPECT_EQ(late.load(), 2);
    EXPECT_FALSE(Listening());
    EXPECT_EQ(Read("*", "FSLS"), "1");
    FtpTestClient probe;
    EXPECT_FALSE(probe.Connect(newPort));
}

// Cancel writes nothing and leaves the server and its clients alone; a
// second opening while the dialog is open does nothing; a stored port of 0
// shows as 21.
TEST_F(OptionsAndHelpTest, CancelChangesNothingAndASecondOpeningDoesNothing) {
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    Write("*", "FSUN", "bob");
    OpenShown();
    ASSERT_TRUE(Listening());
    const int port = ListeningPort();
    const auto before = FtpKeys();
    std::atomic<int> client{0};
    std::thread t([&] {
        FtpTestClient c;
        if (!c.Connect(port)) return;
        c.Reply();
        if (!c.Login("bob", "")) return;
        client = 1;
        while (client == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client = c.Command("NOOP").rfind("200", 0) == 0 ? 3 : 4;
    });
    if (!RunUntil([&] { return client.load() == 1; })) {
        t.join();
        FAIL() << "the client did not log in";
    }
    WithOptions([&](TOptionsForm* d) {
        EXPECT_EQ(d->FtpPortEdit->value(), 21);
        // Already open: the action returns at once and opens nothing.
        form->Action(QStringLiteral("ActionFtpServer"))->trigger();
        EXPECT_EQ(QApplication::activeModalWidget(), d);
        EXPECT_EQ(form->findChildren<TOptionsForm*>().size(), 1);
        TypeInto(d->UserNameEdit, "changed");
        Choose(d->FtpSrvStateComboBox, 1);
        QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
    });
    EXPECT_EQ(FtpKeys(), before);
    EXPECT_TRUE(Listening());
    EXPECT_EQ(ListeningPort(), port);
    client = 2;
    RunUntil([&] { return client.load() > 2; });
    t.join();
    EXPECT_EQ(client.load(), 3) << "the client was dropped by Cancel";
}

// "Clear Ftp Server Log" asks first; once confirmed the clearing stays even
// when the dialog is cancelled.
TEST_F(OptionsAndHelpTest, ClearTheLogAsksAndStaysClearedAfterCancel) {
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    OpenShown();
    ASSERT_FALSE(form->FtpSrvLogMemo()->Lines().isEmpty());
    ASSERT_TRUE(std::filesystem::exists(dir + "FtpSrv.log"));
    const auto before = FtpKeys();
    for (auto answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
        QString question;
        WithOptions([&](TOptionsForm* d) {
            WhenModalIs<QMessageBox>([&](QMessageBox* box) {
                question = box->windowTitle() + "|" + box->text();
                EXPECT_EQ(box->icon(), QMessageBox::Question);
                QTest::mouseClick(box->button(answer), Qt::LeftButton);
            });
            QTest::mouseClick(d->BtnClearLog, Qt::LeftButton);
            QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
        });
        EXPECT_EQ(question, "Confirmation|Clear Ftp Server Log?");
        const bool cleared = answer == QMessageBox::Ok;
        EXPECT_EQ(form->FtpSrvLogMemo()->Lines().isEmpty(), cleared);
        EXPECT_EQ(std::filesystem::exists(dir + "FtpSrv.log"), !cleared);
    }
    EXPECT_EQ(FtpKeys(), before);
    EXPECT_TRUE(Listening());
}

// The "Connections" tab shows the stored backend (anything but "pppd" or
// "nm" is Automatic, as at start-up); Cancel stores nothing, OK stores the
// choice beside the FTP keys, Automatic by removing the key.
TEST_F(OptionsAndHelpTest, ConnectionsTabShowsAndStoresTheBackendChoice) {
    const char* const automatic = "Automatic (NetworkManager when it answers, else pppd)";
    const struct {
        const char* stored;  // nullptr: no key
        const char* shown;
        int chosen;
        const char* storedAfterOk;  // nullptr: no key
    } cases[] = {
        {nullptr, automatic, 2, "nm"},
        {"pppd", "pppd peers", 0, nullptr},
        {"nm", "NetworkManager", 1, "pppd"},
        {"isdn", automatic, 1, "pppd"},
        {"pppd", "pppd peers", 2, "nm"},
    };
    auto asKey = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    auto storedBackend = [this] {
        bool found = false;
        std::string v = Read("*", "RasBackend", &found);
        return found ? std::optional<std::string>(v) : std::nullopt;
    };
    // Every FTP key as OK writes it back unchanged.
    const std::map<std::string, std::string> ftpKeys{{"FSUN", "ann"}, {"FSPW", "pw"}, {"FSPT", "2121"},
                                                     {"FSLS", "1"},   {"FSHD", dir + "FtpDir"},
                                                     {"FSRO", "1"},   {"FSLT", "1"}, {"FSSL", "5"}};
    for (const auto& [key, value] : ftpKeys) Write("*", key, value);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(no key)");
        if (c.stored) Write("*", "RasBackend", c.stored);
        else dv::TDStorage(dir + "Dvnw.dat", true).DeleteKey("*", "RasBackend");
        OpenShown();
        auto openConnections = [&](TOptionsForm* d) {
            QTabBar* tabs = d->PageControl->tabBar();
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
            EXPECT_EQ(d->PageControl->currentWidget()->objectName(), "ConnectionsSheet");
            EXPECT_TRUE(d->RasBackendComboBox->isVisible());
        };
        // Cancel after a change: the key stays as it was.
        WithOptions([&](TOptionsForm* d) {
            openConnections(d);
            EXPECT_EQ(d->RasBackendComboBox->currentText(), c.shown);
            EXPECT_EQ(d->RasBackendInUseLabel->text(), "In use: pppd");
            Choose(d->RasBackendComboBox, c.chosen);
            QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
        });
        EXPECT_EQ(storedBackend(), asKey(c.stored));

        WithOptions([&](TOptionsForm* d) {
            openConnections(d);
            EXPECT_EQ(d->RasBackendComboBox->currentText(), c.shown);
            Choose(d->RasBackendComboBox, c.chosen);
            QTest::mouseClick(d->BtnOk, Qt::LeftButton);
        });
        EXPECT_EQ(storedBackend(), asKey(c.storedAfterOk));
        EXPECT_EQ(FtpKeys(), ftpKeys);
        // The backend of this run stays until the next start.
        EXPECT_EQ(&dv::RasApi(), &ras);
        Close();
    }
}

// The tab names the backend the main window runs with, from the host, and
// the dialog can open at it.
TEST_F(OptionsAndHelpTest, ConnectionsTabNamesTheBackendInUse) {
    OpenShown();
    for (const char* inUse : {"pppd", "nm"}) {
        TOptionsHost host;
        host.Storage = form->Storage();
        host.RasBackendInUse = inUse;
        QString shown;
        int tab = -1;
        WhenModalIs<TOptionsForm>([&](TOptionsForm* d) {
            tab = d->PageControl->currentIndex();
            shown = d->RasBackendInUseLabel->text();
            QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
        });
        ExecuteOptions(form.get(), 1, host);
        EXPECT_EQ(tab, 1);
        EXPECT_EQ(shown, inUse == std::string("nm") ? "In use: NetworkManager" : "In use: pppd");
    }
}

// The " Security " group shows the stored TLS settings (missing keys: off,
// no files), enables the file fields only with TLS, and shows the SHA-256
// fingerprint of the certificate the server uses: the named one, or the
// self-signed one once the server has made it.
TEST_F(OptionsAndHelpTest, SecurityGroupShowsTheStoredTlsSettingsAndTheFingerprintInUse) {
    const PemPair a = MakePemPair(dir, "a"), b = MakePemPair(dir, "b");
    ASSERT_FALSE(a.fingerprint.empty()) << "the openssl command made no certificate";
    const std::string made = "(made)";   // the self-signed certificate's fingerprint
    const struct {
        const char* tls;   // "FSTLS"; nullptr: no TLS keys at all
        std::string cert, key;
        const char* shownChoice;
        std::string fingerprint;   // or the text shown instead
    } cases[] = {
        {nullptr, "", "", "Off <Plain FTP only>", "Self-signed, made when the server starts with TLS"},
        {"1", a.cert, a.key, "Offered <Clients may use TLS>", a.fingerprint},
        {"2", "", "", "Required <Clients must use TLS>", made},
        {"2", a.cert, b.key, "Required <Clients must use TLS>", "The certificate and key cannot be used"},
        {"2", a.cert, "", "Required <Clients must use TLS>", "Name both the certificate and its key"},
        // The server reads anything but 1 and 2 as off.
        {"7", b.cert, b.key, "Off <Plain FTP only>", b.fingerprint},
    };
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tls ? c.tls : "(no keys)");
        if (c.tls) {
            Write("*", "FSTLS", c.tls);
            Write("*", "FSCRT", c.cert);
            Write("*", "FSKEY", c.key);
        }
        OpenShown();
        std::string expected = c.fingerprint;
        if (expected == made) {
            // Made by the server's start; the log and openssl agree on it.
            expected = OpensslFingerprint(dir + "FtpSrv.crt");
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(form->FtpSrvLogMemo()->Lines().join("\n").contains(
                QString::fromStdString("TLS certificate SHA-256 fingerprint " + expected)));
        }
        WithOptions([&](TOptionsForm* d) {
            auto* group = d->findChild<QWidget*>(QStringLiteral("SecurityGroup"));
            ASSERT_NE(group, nullptr);
            EXPECT_TRUE(group->isVisible());
            EXPECT_EQ(d->TlsComboBox->currentText(), c.shownChoice);
            EXPECT_EQ(d->CertFileEdit->text().toStdString(), c.cert);
            EXPECT_EQ(d->KeyFileEdit->text().toStdString(), c.key);
            const bool on = d->TlsComboBox->currentIndex() > 0;
            for (QWidget* w : {static_cast<QWidget*>(d->CertFileEdit), static_cast<QWidget*>(d->KeyFileEdit),
                               static_cast<QWidget*>(d->CertBrowseButton), static_cast<QWidget*>(d->KeyBrowseButton)})
                EXPECT_EQ(w->isEnabled(), on) << w->objectName().toStdString();
            EXPECT_EQ(ShownFingerprint(d), expected);
            if (expected.size() == 95) {
                EXPECT_TRUE(d->FingerprintEdit->toolTip().remove('\n').contains(QString::fromStdString(expected)));
            }
            EXPECT_EQ(d->minimumSize(), d->maximumSize());
            QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
        });
        Close();
    }
}

// The TLS choice and the two files, changed with real keys, clicks and the
// file dialog: Escape and Cancel store nothing; OK stores the three keys and
// restarts the server, which then uses the certificate the dialog showed.
// With TLS off the paths are stored as typed, unchecked.
TEST_F(OptionsAndHelpTest, SecuritySettingsAreStoredOnOkAndTheServerUsesThem) {
    const PemPair a = MakePemPair(dir, "a");
    ASSERT_FALSE(a.fingerprint.empty()) << "the openssl command made no certificate";
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    using Keys = std::map<std::string, std::string>;
    enum Ending { ByEscape, ByCancel, ByOk };
    const std::string gone = dir + "gone/none.pem";
    const std::string made = "(made)";
    const struct {
        int choice;
        std::string cert, key;
        bool certByBrowsing;
        Ending close;
        Keys stored;            // the TLS keys afterwards
        std::string inUse;      // the server's certificate; empty: no TLS
    } steps[] = {
        {1, a.cert, a.key, false, ByEscape, {}, ""},
        {2, a.cert, a.key, true, ByCancel, {}, ""},
        {1, a.cert, a.key, true, ByOk, {{"FSTLS", "1"}, {"FSCRT", a.cert}, {"FSKEY", a.key}}, a.fingerprint},
        {2, "", "", false, ByOk, {{"FSTLS", "2"}, {"FSCRT", ""}, {"FSKEY", ""}}, made},
        {0, gone, gone, false, ByOk, {{"FSTLS", "0"}, {"FSCRT", gone}, {"FSKEY", gone}}, ""},
    };
    OpenShown();
    ASSERT_TRUE(Listening());
    Keys before = FtpKeys({"FSTLS", "FSCRT", "FSKEY"});
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.choice) + " " + step.cert + " " + std::to_string(step.close));
        QStringList filters;
        WithOptions([&](TOptionsForm* d) {
            // Focus moves as the user moves it: the dialog is the active window.
            d->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(d));
            QTRY_VERIFY(QApplication::activeWindow() == d);
            // The files can be typed with TLS on only; off is chosen after them.
            Choose(d->TlsComboBox, std::max(step.choice, 1));
            if (step.certByBrowsing) {
                WhenModalIs<QFileDialog>([&](QFileDialog* f) {
                    filters = f->nameFilters();
                    auto* name = f->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                    ASSERT_NE(name, nullptr);
                    // It opens beside the data file, where the certificate lies.
                    EXPECT_EQ(f->directory().absolutePath().toStdString() + "/", dir);
                    TypeInto(name, QString::fromStdString(std::filesystem::path(step.cert).filename()));
                    // The dialog enables Open once it has found the file, as a user sees.
                    QPushButton* open = f->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
                    QElapsedTimer waited;
                    waited.start();
                    while (!open->isEnabled() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                    QTest::mouseClick(open, Qt::LeftButton);
                });
                QTest::mouseClick(d->CertBrowseButton, Qt::LeftButton);
                EXPECT_EQ(d->CertFileEdit->text().toStdString(), step.cert);
                // Back in the dialog, as the user is after the file dialog closes.
                d->activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(d));
            } else {
                TypeInto(d->CertFileEdit, QString::fromStdString(step.cert));
            }
            TypeInto(d->KeyFileEdit, QString::fromStdString(step.key));
            // Leaving the field checks the files (choosing TLS moves the focus on).
            Choose(d->TlsComboBox, step.choice);
            EXPECT_EQ(d->KeyFileEdit->isEnabled(), step.choice > 0);
            // The fingerprint follows the fields once they are left.
            if (step.cert == a.cert) {
                QTRY_COMPARE(ShownFingerprint(d), a.fingerprint);
            }
            // The server is open to anyone with write access: OK asks first.
            if (step.close == ByOk) AnswerBox(QMessageBox::Ok);
            if (step.close == ByEscape) QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
            else QTest::mouseClick(step.close == ByOk ? d->BtnOk : d->BtnCancel, Qt::LeftButton);
        });
        if (step.certByBrowsing) {
            EXPECT_EQ(filters, (QStringList{"PEM files (*.pem *.crt *.cer *.key)", "All files (*)"}));
        }
        const Keys after = FtpKeys({"FSTLS", "FSCRT", "FSKEY"});
        EXPECT_EQ(after, step.close == ByOk ? step.stored : before);
        before = after;
        ASSERT_TRUE(Listening());
        const auto& tls = form->FtpHost()->FtpServer->TlsContext;
        if (step.inUse.empty()) {
            EXPECT_FALSE(tls);
        } else {
            ASSERT_TRUE(tls);
            EXPECT_EQ(tls->Fingerprint(), step.inUse == made ? OpensslFingerprint(dir + "FtpSrv.crt") : step.inUse);
        }
    }
}

// Files the server could not use, with TLS on: OK says why, the dialog stays
// open with the field to mend in focus, and nothing is stored or restarted.
// Runs as an ordinary user, for whom a file of mode 000 is unreadable.
TEST_F(OptionsAndHelpTest, UnusableTlsFilesAreRefusedWithTheDialogStayingOpen) {
    if (!dv::testing::RunsHereAsUser()) return;
    const PemPair a = MakePemPair(dir, "a"), b = MakePemPair(dir, "b");
    ASSERT_FALSE(a.fingerprint.empty()) << "the openssl command made no certificate";
    const std::string locked = dir + "locked.crt", fifo = dir + "fifo.crt", folder = dir + "folder.key";
    std::filesystem::copy_file(a.cert, locked);
    ::chmod(locked.c_str(), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    const std::string hint = "Both files must be in PEM form, and the key must belong to the certificate.";
    const struct {
        std::string cert, key;
        bool focusOnKey;
        std::vector<std::string> said;   // parts of the message
    } cases[] = {
        {dir + "none.crt", a.key, false,
         {"The certificate file \"" + dir + "none.crt\" cannot be read: No such file or directory."}},
        {locked, a.key, false, {"The certificate file \"" + locked + "\" cannot be read: Permission denied."}},
        {a.cert, folder, true, {"The key file \"" + folder + "\" cannot be read: Is a directory."}},
        // Reading a FIFO would never end.
        {fifo, a.key, false, {"The certificate file \"" + fifo + "\" cannot be read: Not a regular file."}},
        {a.cert, "", true, {"Name both the certificate file and its key file, or neither for a self-signed certificate."}},
        {"", a.key, false, {"Name both the certificate file and its key file"}},
        {a.cert, b.key, true, {"Cannot use the certificate \"" + a.cert + "\" with the key \"" + b.key + "\"", "key values mismatch", hint}},
        {dir + "Dvnw.dat", dir + "Dvnw.dat", true, {"Cannot use the certificate", hint}},
        {b.key, b.cert, true, {"Cannot use the certificate", hint}},
    };
    Write("*", "FSLS", "0");
    Write("*", "FSPT", "0");
    OpenShown();
    ASSERT_TRUE(Listening());
    const int port = ListeningPort();
    const auto before = FtpKeys({"FSUN", "FSPW", "FSPT", "FSLS", "FSHD", "FSRO", "FSLT", "FSSL", "FSTLS", "FSCRT", "FSKEY"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " | " + c.key);
        QString said;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool stayedOpen = false;
        QString focus;
        WithOptions([&](TOptionsForm* d) {
            TypeInto(d->UserNameEdit, "changed");
            Choose(d->TlsComboBox, 2);
            TypeInto(d->CertFileEdit, QString::fromStdString(c.cert));
            TypeInto(d->KeyFileEdit, QString::fromStdString(c.key));
            // OK from the other tab: the message comes with the field in view.
            QTabBar* tabs = d->PageControl->tabBar();
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
            WhenModalIs<QMessageBox>([&](QMessageBox* box) {
                said = box->windowTitle() + "|" + box->text();
                icon = box->icon();
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            });
            QTest::mouseClick(d->BtnOk, Qt::LeftButton);
            stayedOpen = d->isVisible() && QApplication::activeModalWidget() == d;
            EXPECT_EQ(d->PageControl->currentIndex(), 0);
            if (QWidget* f = d->focusWidget()) focus = f->objectName();
            QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
        });
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(icon, QMessageBox::Warning);
        EXPECT_TRUE(said.startsWith("Options|")) << said.toStdString();
        for (const std::string& part : c.said) EXPECT_TRUE(said.contains(QString::fromStdString(part))) << said.toStdString();
        EXPECT_EQ(focus, c.focusOnKey ? "KeyFileEdit" : "CertFileEdit");
        EXPECT_EQ(FtpKeys({"FSUN", "FSPW", "FSPT", "FSLS", "FSHD", "FSRO", "FSLT", "FSSL", "FSTLS", "FSCRT", "FSKEY"}), before);
        EXPECT_TRUE(Listening());
        EXPECT_EQ(ListeningPort(), port);
        EXPECT_FALSE(form->FtpHost()->FtpServer->TlsContext);
    }
}

// Tab walks down the page group by group; with TLS off it passes over the
// file fields.
TEST_F(OptionsAndHelpTest, TabWalksDownThePageAndSkipsTheFilesWithTlsOff) {
    OpenShown();
    const QStringList top{"UserNameEdit", "PasswordEdit", "FtpPortEdit", "FtpSrvStateComboBox", "TlsComboBox"};
    const QStringList files{"CertFileEdit", "CertBrowseButton", "KeyFileEdit", "KeyBrowseButton"};
    const QStringList bottom{"DirectoryEdit", "DirectoryBrowseButton", "AccessComboBox", "LogTypeComboBox",
                             "ShowLinesEdit", "BtnClearLog", "BtnOk", "BtnCancel"};
    for (int choice : {0, 1}) {
        QStringList walked;
        WithOptions([&](TOptionsForm* d) {
            d->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(d));
            Choose(d->TlsComboBox, choice);
            d->UserNameEdit->setFocus();
            for (int i = 0; i < 30 && walked.size() < 20; ++i) {
                QWidget* f = d->focusWidget();
                if (!f) break;
                // The spin box's own editor stands for the spin box.
                const bool inner = f->objectName().isEmpty() || f->objectName().startsWith("qt_");
                walked << (inner && f->parentWidget() ? f->parentWidget() : f)->objectName();
                if (walked.last() == "BtnCancel") break;
                QTest::keyClick(f, Qt::Key_Tab);
            }
            QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
        });
        QStringList expected = top;
        if (choice) expected << files;
        expected << bottom;
        // The fingerprint takes the focus too, to be selected and copied.
        walked.removeAll("FingerprintEdit");
        EXPECT_EQ(walked.join(' ').toStdString(), expected.join(' ').toStdString()) << choice;
    }
}

// Hand-edited values that are no number, or no item of their list, open as
// the defaults, marked, and OK stores valid values only.
TEST_F(OptionsAndHelpTest, BadStoredValuesOpenAsDefaultsAndAreStoredValid) {
    // Changed behind the running program's back (it reads them at its start).
    OpenShown();
    for (const auto& [key, value] : {std::pair{"FSPT", "21x"}, {"FSRO", "5"}, {"FSLT", "-1"}, {"FSSL", "many"}})
        form->Storage()->WriteValue("*", key, value);
    WithOptions([&](TOptionsForm* d) {
        EXPECT_EQ(d->FtpPortEdit->value(), 21);
        EXPECT_EQ(d->AccessComboBox->currentText(), "Full");
        EXPECT_EQ(d->LogTypeComboBox->currentText(), "Full Log <Stored into file>");
        EXPECT_EQ(d->ShowLinesEdit->value(), 0);
        EXPECT_EQ(d->BadValues, (QStringList{"FSPT (21x)", "FSRO (5)", "FSLT (-1)", "FSSL (many)"}));
        EXPECT_TRUE(d->BadValuesLabel->isVisible());
        for (QWidget* w : {static_cast<QWidget*>(d->FtpPortEdit), static_cast<QWidget*>(d->AccessComboBox)})
            EXPECT_TRUE(w->toolTip().contains("not valid")) << w->objectName().toStdString();
        EXPECT_TRUE(d->UserNameEdit->toolTip().isEmpty());
        QTest::mouseClick(d->BtnOk, Qt::LeftButton);
    });
    const auto stored = FtpKeys({"FSPT", "FSRO", "FSLT", "FSSL"});
    EXPECT_EQ(stored, (std::map<std::string, std::string>{{"FSPT", "21"}, {"FSRO", "0"}, {"FSLT", "0"}, {"FSSL", "0"}}));
}

// The certificate is read when its field is left, not at each keystroke.
TEST_F(OptionsAndHelpTest, CertificateIsCheckedWhenTheFieldIsLeft) {
    const PemPair a = MakePemPair(dir, "a");
    OpenShown();
    WithOptions([&](TOptionsForm* d) {
        d->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(d));
        QTRY_VERIFY(QApplication::activeWindow() == d);
        Choose(d->TlsComboBox, 1);
        TypeInto(d->KeyFileEdit, QString::fromStdString(a.key));
        TypeInto(d->CertFileEdit, QString::fromStdString(a.cert));
        // Typed, not yet left: nothing was read for it.
        EXPECT_NE(ShownFingerprint(d), a.fingerprint);
        QTest::keyClick(d->CertFileEdit, Qt::Key_Tab);
        QTRY_COMPARE(ShownFingerprint(d), a.fingerprint);
        QTest::mouseClick(d->BtnCancel, Qt::LeftButton);
    });
}

TEST_F(OptionsAndHelpTest, DialUpServerIsDisabledEverywhere) {
    OpenShown();
    QAction* a = form->Action(QStringLiteral("ActionDialUpServer"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Plain(a), "Dial-Up Server");
    // Its tip says why it stays off.
    EXPECT_TRUE(a->toolTip().contains("Linux")) << a->toolTip().toStdString();
    EXPECT_FALSE(a->isEnabled());
    EXPECT_FALSE(ToolButton("ActionDialUpServer")->isEnabled());
    // In the Options menu after a separator, and in the tray menu between separators.
    QMenu* options = nullptr;
    for (QAction* m : form->menuBar()->actions())
        if (m->text() == "&Options") options = m->menu();
    ASSERT_NE(options, nullptr);
    QStringList items;
    for (QAction* i : options->actions()) items << (i->isSeparator() ? "-" : Plain(i));
    EXPECT_EQ(items, (QStringList{"AutoRun on StartUp", "Run on Background", "-", "Dial-Up Server", "Ftp Server", "-",
                                  "Settings..."}));
    EXPECT_TRUE(options->actions().at(3) == a);
    QStringList tray;
    for (QAction* i : form->TrayMenu()->actions()) tray << (i->isSeparator() ? "-" : Plain(i));
    EXPECT_EQ(tray, (QStringList{"Hide", "-", "Dial-Up Server", "-", "Exit"}));
    EXPECT_TRUE(form->TrayMenu()->actions().at(2) == a);
}

// F1 opens the page of context 1000, Ctrl+F1 the contents; the window keeps
// a history.
TEST_F(OptionsAndHelpTest, HelpKeysOpenTheBookAtTheirPages) {
    OpenShown();
    QTest::keyClick(form.get(), Qt::Key_F1);
    THelpWindow* help = form->Services()->HelpWindow();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->CurrentPage(), "main-window.html");
    EXPECT_FALSE(help->Browser()->toPlainText().isEmpty());

    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), Qt::Key_F1, Qt::ControlModifier);
    EXPECT_EQ(form->Services()->HelpWindow(), help);
    EXPECT_EQ(help->CurrentPage(), "index.html");
    EXPECT_TRUE(help->Browser()->isBackwardAvailable());
    help->Browser()->backward();
    EXPECT_EQ(help->CurrentPage(), "main-window.html");

    // The search finds a word of the page and wraps around to it again.
    help->ShowContents();
    TypeInto(help->FindEdit(), "FTP");
    EXPECT_TRUE(help->FindNext());
    EXPECT_TRUE(help->FindNext());
    TypeInto(help->FindEdit(), "no-such-word-here");
    EXPECT_FALSE(help->FindNext());

    // The menu items carry the keys.
    EXPECT_EQ(form->Action(QStringLiteral("ActionHlpHelp"))->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(form->Action(QStringLiteral("ActionHlpContents"))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F1));
}

// Every link of the book leads to a page of the book (or to the web).
TEST_F(OptionsAndHelpTest, TheHelpBookHasNoBrokenLinks) {
    TestApp();
    const QDir book(THelpWindow::HelpDir());
    ASSERT_TRUE(book.exists("index.html")) << book.path().toStdString();
    ASSERT_TRUE(book.exists(THelpWindow::PageOfContext(1000)));
    const QStringList pages = book.entryList({"*.html"});
    EXPECT_GE(pages.size(), 6);
    const QRegularExpression href(QStringLiteral("href=\"([^\"#]*)(#[^\"]*)?\""));
    for (const QString& page : pages) {
        QFile f(book.filePath(page));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(html.contains("<title>")) << page.toStdString();
        for (auto it = href.globalMatch(html); it.hasNext();) {
            const QString target = it.next().captured(1);
            if (target.isEmpty() || target.contains(':')) continue;
            EXPECT_TRUE(book.exists(target)) << page.toStdString() << " -> " << target.toStdString();
        }
        // Every page is reachable from the contents.
        if (page != "index.html") {
            QFile index(book.filePath("index.html"));
            ASSERT_TRUE(index.open(QIODevice::ReadOnly));
            EXPECT_TRUE(QString::fromUtf8(index.readAll()).contains("href=\"" + page)) << page.toStdString();
        }
    }
}

// About from the tool bar; a second request while it is shown closes it and
// shows a new one.
TEST_F(OptionsAndHelpTest, AboutFromTheToolBarAndFromASecondRequest) {
    OpenShown();
    TAboutBox* first = nullptr;
    TAboutBox* second = nullptr;
    bool firstHiddenWhenSecondShown = false;
    QString text;
    WhenModalIs<TAboutBox>([&](TAboutBox* box) {
        first = box;
        text = box->findChild<QLabel*>(QStringLiteral("AboutText"))->text();
        EXPECT_EQ(box->windowTitle(), "About");
        // The second request comes through the main window's message, as the
        // action posts it.
        WhenModalIs<TAboutBox>([&](TAboutBox* box2) {
            if (box2 == first) return;
            second = box2;
            firstHiddenWhenSecondShown = !first->isVisible();
            QTest::mouseClick(box2->findChild<QPushButton*>(QStringLiteral("BtnOk")), Qt::LeftButton);
        });
        form->InstanceMessage("about");
    });
    QTest::mouseClick(ToolButton("ActionAbout"), Qt::LeftButton);
    ASSERT_TRUE(RunUntil([&] { return second != nullptr && !form->Services()->AboutBox(); }));
    EXPECT_NE(first, second);
    EXPECT_TRUE(firstHiddenWhenSecondShown);
    EXPECT_TRUE(text.contains("Dialvane"));
    EXPECT_TRUE(text.contains("Version " DV_VERSION));
    EXPECT_TRUE(text.contains("Licence: " DV_LICENSE));
    EXPECT_TRUE(form->findChildren<TAboutBox*>().isEmpty());
}

// The Web menu opens the product's pages in the desktop's browser; a build
// without addresses has no Web menu.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

TEST_F(OptionsAndHelpTest, WebMenuOnlyWithAddressesAndItOpensThem) {
    const QString home = TServiceActions::HomePageUrl, tracker = TServiceActions::IssueTrackerUrl;
    TServiceActions::HomePageUrl.clear();
    TServiceActions::IssueTrackerUrl.clear();
    Open();
    QStringList menus;
    for (QAction* m : form->menuBar()->actions()) menus << m->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&Options", "&Help"}));
    EXPECT_EQ(form->Action(QStringLiteral("ActionWebHome")), nullptr);
    Close();

    TServiceActions::HomePageUrl = "https://dialvane.example/";
    TServiceActions::IssueTrackerUrl = "https://dialvane.example/issues";
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    OpenShown();
    menus.clear();
    for (QAction* m : form->menuBar()->actions()) menus << m->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&Options", "&Web", "&Help"}));
    QTest::mouseClick(ToolButton("ActionWebHome"), Qt::LeftButton);
    QTest::mouseClick(ToolButton("ActionWebIssues"), Qt::LeftButton);
    EXPECT_EQ(catcher.urls, (QList<QUrl>{QUrl("https://dialvane.example/"), QUrl("https://dialvane.example/issues")}));
    QDesktopServices::unsetUrlHandler("https");
    TServiceActions::HomePageUrl = home;
    TServiceActions::IssueTrackerUrl = tracker;
}

}  // namespace

#include "OptionsAndHelpTest.moc"

// "Show desktop notifications" on the Connections tab: on for a new data
// file, stored as "0" or "1" on OK, and what the program then does.
TEST_F(OptionsAndHelpTest, NotificationSettingIsShownAndStored) {
    OpenShown();
    EXPECT_TRUE(form->NotificationsOn());
    for (const bool on : {false, true}) {
        WithOptions([&](TOptionsForm* d) {
            QTabBar* tabs = d->PageControl->tabBar();
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
            ASSERT_TRUE(d->NotifyCheckBox->isVisible());
            EXPECT_EQ(QString(d->NotifyCheckBox->text()).remove(QLatin1Char('&')), "Show desktop notifications");
            EXPECT_EQ(d->NotifyCheckBox->isChecked(), !on);
            QTest::mouseClick(d->NotifyCheckBox, Qt::LeftButton, {}, QPoint(4, d->NotifyCheckBox->height() / 2));
            QTest::mouseClick(d->BtnOk, Qt::LeftButton);
        });
        EXPECT_EQ(Read("*", "Notify"), on ? "1" : "0");
        EXPECT_EQ(form->NotificationsOn(), on);
    }
}

// A server that cannot listen is said in the dialog, in plain words with the
// remedy; the settings are stored all the same and the log keeps its line.
TEST_F(OptionsAndHelpTest, FtpStartFailureIsSaidInTheDialogWithItsRemedy) {
    if (!dv::testing::RunsHereAsUser()) return;
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string inUse = std::to_string(ntohs(a.sin_port));
    Write("*", "FSUN", "ann");
    OpenShown();
    const struct {
        std::string port;
        std::string said;
    } cases[] = {
        {inUse, "Options|The FTP server was not started. Port " + inUse +
                    " is in use by another program: choose another port, or end that program."},
        {"21", "Options|The FTP server was not started. Port 21 needs administrator rights: choose a port of 1024 or "
               "above."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        QString said;
        WithOptions([&](TOptionsForm* d) {
            Choose(d->FtpSrvStateComboBox, 0);
            TypeInto(d->FtpPortEdit, QString::fromStdString(c.port));
            AnswerBox(QMessageBox::Ok, &said);
            QTest::mouseClick(d->BtnOk, Qt::LeftButton);
        });
        EXPECT_EQ(said.toStdString(), c.said);
        EXPECT_EQ(Read("*", "FSPT"), c.port);
        EXPECT_FALSE(Listening());
        EXPECT_TRUE(form->FtpSrvLogMemo()->Lines().join("\n").contains(
            QString::fromStdString("FtpServer not started! [Port " + c.port + "]")));
    }
    ::close(held);
}
