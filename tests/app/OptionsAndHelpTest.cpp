// The main window's Options dialog, dial-up server, help and About, with the
// real widgets, real keys and clicks, and real FTP clients on 127.0.0.1.
#include <QAction>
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
#include <QToolBar>
#include <QUrl>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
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
    std::map<std::string, std::string> FtpKeys() {
        std::map<std::string, std::string> out;
        for (const char* k : {"FSUN", "FSPW", "FSPT", "FSLS", "FSHD", "FSRO", "FSLT", "FSSL"}) {
            bool found = false;
            std::string v = Read("*", k, &found);
            if (found) out[k] = v;
        }
        return out;
    }
};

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
        // Below and right of the main window, and of a fixed size.
        EXPECT_EQ(d->pos(), form->pos() + QPoint(16, 16));
        EXPECT_EQ(d->minimumSize(), d->maximumSize());

        Choose(d->FtpSrvStateComboBox, 0);
        TypeInto(d->FtpPortEdit, "0");   // the system picks the port
        QTest::mouseClick(d->BtnOk, Qt::LeftButton);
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

TEST_F(OptionsAndHelpTest, DialUpServerIsDisabledEverywhere) {
    OpenShown();
    QAction* a = form->Action(QStringLiteral("ActionDialUpServer"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), "Dial-Up Server");
    EXPECT_FALSE(a->isEnabled());
    EXPECT_FALSE(ToolButton("ActionDialUpServer")->isEnabled());
    // In the Options menu after a separator, and in the tray menu between separators.
    QMenu* options = nullptr;
    for (QAction* m : form->menuBar()->actions())
        if (m->text() == "&Options") options = m->menu();
    ASSERT_NE(options, nullptr);
    QStringList items;
    for (QAction* i : options->actions()) items << (i->isSeparator() ? "-" : i->text());
    EXPECT_EQ(items, (QStringList{"AutoRun on StartUp", "Run on Background", "-", "Dial-Up Server", "Ftp Server"}));
    EXPECT_TRUE(options->actions().at(3) == a);
    QStringList tray;
    for (QAction* i : form->TrayMenu()->actions()) tray << (i->isSeparator() ? "-" : i->text());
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
