// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ServiceActions.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QToolBar>
#include <QUrl>

#include "app/BackendChoice.h"
#include "app/FtpHost.h"
#include "app/ServiceHost.h"
#include "dialogs/About.h"
#include "dialogs/HelpWindow.h"
#include "dialogs/Options.h"
#include "platform/MessageLoop.h"

namespace {

// Every action here has its caption as its tip.
QAction* Make(QObject* owner, const char* name, const char* caption, const char* icon) {
    // The owner becomes the action's QObject parent and deletes it. The object name is the key
    // that IServiceHost::Action and Install use to find the action again.
    auto* a = new QAction(QString::fromLatin1(caption), owner);
    a->setObjectName(QString::fromLatin1(name));
    a->setIcon(QIcon(QString::fromLatin1(icon)));
    a->setToolTip(QString::fromLatin1(caption));
    return a;
}

}  // namespace

// Parented to the host window, so this object is destroyed with that window. The host must already
// return its window here, because the window also becomes the owner of every action made below.
TServiceActions::TServiceActions(IServiceHost* host)
    : QObject(host->HostWindow()), host_(host), window_(host->HostWindow()) {
    setObjectName(QStringLiteral("ServiceActions"));
    // The actions belong to the window, so its Action() finds them.
    auto guarded = [this](auto fn) {
        // Wraps a member action so that an exception thrown by it is reported in a critical box
        // instead of leaving the Qt slot. The member pointer is captured by value.
        return [this, fn] {
            try {
                (this->*fn)();
            } catch (const std::exception& e) {
                // While the window is hidden, the box gets no parent, so it is shown as a window
                // of its own.
                QMessageBox::critical(window_->isVisible() ? window_ : nullptr, QString::fromLatin1(DV_APP_TITLE),
                                      QString::fromStdString(e.what()));
            }
        };
    };
    QAction* ftp = Make(window_, "ActionFtpServer", "Ftp Server", ":/icons/action-ftp.svg");
    connect(ftp, &QAction::triggered, this, guarded(&TServiceActions::ActionFtpServerExecute));
    QAction* dialUp = Make(window_, "ActionDialUpServer", "Dial-Up Server", ":/icons/action-dialup.svg");
    // Not guarded. Passing true marks a user's request, not the start-up probe.
    connect(dialUp, &QAction::triggered, this, [this] { ActionDialUpServerExecute(true); });
    QAction* contents = Make(window_, "ActionHlpContents", "Contents", ":/icons/action-contents.svg");
    contents->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F1));
    // Application-wide, so the keys work from any window of the program, not only from the main
    // window while it has focus.
    contents->setShortcutContext(Qt::ApplicationShortcut);
    connect(contents, &QAction::triggered, this, guarded(&TServiceActions::ActionHlpContentsExecute));
    QAction* help = Make(window_, "ActionHlpHelp", "Help", ":/icons/action-help.svg");
    help->setShortcut(QKeySequence(Qt::Key_F1));
    help->setShortcutContext(Qt::ApplicationShortcut);
    connect(help, &QAction::triggered, this, guarded(&TServiceActions::ActionHlpHelpExecute));
    QAction* about = Make(window_, "ActionAbout", "About", ":/icons/action-about.svg");
    connect(about, &QAction::triggered, this, guarded(&TServiceActions::ActionAboutExecute));
}

TServiceActions::~TServiceActions() {
    // The help window has no parent (it is a window of its own).
    delete help_;
}

void TServiceActions::Install(QMenuBar* menuBar, QMenu* optionsMenu, QToolBar* toolBar, QMenu* trayMenu,
                              QAction* exitAction) {
    // Looks the actions up by name through the host, so this has to run after the constructor has
    // created them on the host window.
    QAction* ftp = host_->Action(QStringLiteral("ActionFtpServer"));
    QAction* dialUp = host_->Action(QStringLiteral("ActionDialUpServer"));
    QAction* contents = host_->Action(QStringLiteral("ActionHlpContents"));
    QAction* help = host_->Action(QStringLiteral("ActionHlpHelp"));
    QAction* about = host_->Action(QStringLiteral("ActionAbout"));

    optionsMenu->addSeparator();
    optionsMenu->addAction(dialUp);
    optionsMenu->addAction(ftp);

    toolBar->addSeparator();
    toolBar->addAction(dialUp);
    toolBar->addAction(ftp);

    // The Web menu and its tool bar separator are made once, and only when at least one address is
    // set.
    if (!HomePageUrl.isEmpty() || !IssueTrackerUrl.isEmpty()) {
        QMenu* web = menuBar->addMenu(tr("&Web"));
        web->setObjectName(QStringLiteral("WebMNU"));
        toolBar->addSeparator();
        const struct {
            const char *name, *caption, *icon;
            QString url;
        } pages[] = {{"ActionWebHome", "Home Page", ":/icons/action-web.svg", HomePageUrl},
                     {"ActionWebIssues", "Report a Problem", ":/icons/action-issues.svg", IssueTrackerUrl}};
        for (const auto& page : pages) {
            // Example: with HomePageUrl set and IssueTrackerUrl empty, the menu and tool bar get
            // only "Home Page".
            if (page.url.isEmpty()) continue;
            QAction* a = Make(window_, page.name, page.caption, page.icon);
            const QUrl url(page.url);
            // The address is parsed once and captured by value; a click hands it to the desktop's
            // default handler.
            connect(a, &QAction::triggered, this, [url] { QDesktopServices::openUrl(url); });
            web->addAction(a);
            toolBar->addAction(a);
        }
    }

    QMenu* helpMenu = menuBar->addMenu(tr("&Help"));
    helpMenu->setObjectName(QStringLiteral("HelpMNU"));
    helpMenu->addAction(contents);
    helpMenu->addAction(help);
    helpMenu->addSeparator();
    helpMenu->addAction(about);
    toolBar->addSeparator();
    toolBar->addAction(contents);
    toolBar->addAction(help);
    toolBar->addAction(about);

    // There may be no tray menu. Both inserts go before Exit, so the menu ends with Dial-Up
    // Server, a separator, then Exit.
    if (trayMenu) {
        trayMenu->insertAction(exitAction, dialUp);
        trayMenu->insertSeparator(exitAction);
    }
}

void TServiceActions::ActionFtpServerExecute() {
    TFtpHost* host = host_->FtpHost();
    // Does nothing while there is no FTP host or no storage, for example while the program is
    // starting.
    if (!host || !host_->Storage()) return;
    TOptionsHost h;
    h.Storage = host_->Storage();
    h.StopFtpServer = [host] { host->StopFtpServer(); };
    h.ApplyFtpSettings = [host] { host->ApplyFtpSettings(); };
    h.ClearFtpLog = [host] { host->ClearFtpLog(); };
    // This reads StartFailure when the dialog calls it, so the dialog sees the current value. The
    // certificate paths below are copied now.
    h.FtpStartFailure = [host] { return host->StartFailure; };
    h.RasBackendInUse = BackendInUse();
    h.SelfSignedCertFile = host->SelfSignedCertPath;
    h.SelfSignedKeyFile = host->SelfSignedKeyPath;
    // Opens the options dialog on tab 0, using the callbacks above to act on the running FTP host.
    ExecuteOptions(window_, 0, h);
}

// Always false, so the dial-up action below always disables itself.
bool TServiceActions::DialUpServerAvailable() { return false; }

void TServiceActions::ActionDialUpServerExecute(bool sender) {
    QAction* a = host_->Action(QStringLiteral("ActionDialUpServer"));
    // Once found missing, the action stays disabled for the whole run.
    if (!DialUpServerAvailable()) {
        a->setEnabled(false);
        return;
    }
    (void)sender;   // no system offers one yet: nothing to start
}

THelpWindow* TServiceActions::Help() {
    // Made on first use and then kept. Having no parent, it is deleted by the destructor.
    if (!help_) help_ = new THelpWindow(THelpWindow::HelpDir());
    return help_;
}

void TServiceActions::ActionHlpContentsExecute() { Help()->ShowContents(); }

void TServiceActions::ActionHlpHelpExecute() { Help()->ShowContext(1000); }

void TServiceActions::ShowHelpPage(const QString& page) { Help()->ShowPage(page); }

void TServiceActions::ActionAboutExecute() {
    // A request like one from outside: it runs from the loop, after this handler.
    QPointer<QWidget> window(window_);
    IServiceHost* host = host_;
    // The QPointer becomes null if the window is destroyed before the posted task runs; in that
    // case the host is not called.
    dv::MessageLoop::instance().post([window, host] {
        if (window) host->InstanceMessage("about");
    });
}

void TServiceActions::ShowAbout() {
    if (about_) {
        // Rejecting ends the open box's modal loop. Processing events lets that closing happen
        // before the new box opens; the older exec returns only after this call has finished.
        about_->reject();
        QCoreApplication::processEvents();
    }
    const TAboutInfo info{QStringLiteral(DV_VERSION), QStringLiteral(DV_LICENSE), HomePageUrl, IssueTrackerUrl};
    auto* box = new TAboutBox(window_, info);
    about_ = box;
    box->exec();
    // A later request may have replaced this box meanwhile.
    if (about_ == box) about_ = nullptr;
    // Each call deletes only its own box, and the QPointer then turns null if it still pointed
    // there.
    delete box;
}
