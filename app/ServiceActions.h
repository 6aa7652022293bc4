// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's actions beside the entries: the options dialog ("Ftp
// Server"), the dial-up server, the help book ("Contents", "Help"), the About
// box and the product's web pages.

#include <QObject>
#include <QPointer>
#include <QString>


#include "app/ProductInfo.h"
#include "dialogs/About.h"

class QAction;
class QMenu;
class QMenuBar;
class QToolBar;
class IServiceHost;
class THelpWindow;

class TServiceActions : public QObject {
    Q_OBJECT
public:
    explicit TServiceActions(IServiceHost* host);
    ~TServiceActions() override;

    // Puts the actions into the main menu (after "Options" come "Web" and
    // "Help"), the tool bar and the tray menu (before its "Exit").
    void Install(QMenuBar* menuBar, QMenu* optionsMenu, QToolBar* toolBar, QMenu* trayMenu, QAction* exitAction);

    void ActionFtpServerExecute();
    // sender false: only probes (once, at start-up).
    void ActionDialUpServerExecute(bool sender);
    void ActionHlpContentsExecute();
    void ActionHlpHelpExecute();
    // A page of the help book by its file name.
    void ShowHelpPage(const QString& page);
    // Posts the About request to the main window.
    void ActionAboutExecute();
    // The About request: closes a box that is shown and shows a new one.
    void ShowAbout();

    // Whether this system has a dial-up server to start. Linux has none.
    static bool DialUpServerAvailable();

    // The product's web pages, from the build settings; tests set their own
    // before the window is created. Empty addresses leave out their items,
    // and the "Web" menu when both are empty.
    static inline QString HomePageUrl = QStringLiteral(DV_HOMEPAGE_URL);
    static inline QString IssueTrackerUrl = QStringLiteral(DV_BUGTRACKER_URL);

    THelpWindow* HelpWindow() const { return help_; }
    TAboutBox* AboutBox() const { return about_; }

private:
    THelpWindow* Help();

    IServiceHost* host_;
    QWidget* window_;
    THelpWindow* help_ = nullptr;
    QPointer<TAboutBox> about_;
};
