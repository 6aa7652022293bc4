// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/HelpWindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QTextBrowser>
#include <QToolBar>
#include <QUrl>

// The search path is the help directory, so relative links, images and the style sheet resolve
// against it. No page is shown until ShowPage is called.
THelpWindow::THelpWindow(const QString& helpDir, QWidget* parent) : QMainWindow(parent), dir_(helpDir) {
    setObjectName(QStringLiteral("HelpWindow"));
    setWindowTitle(tr("Dialvane Help"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/app.svg")));
    resize(720, 520);

    browser_ = new QTextBrowser;
    browser_->setObjectName(QStringLiteral("HelpBrowser"));
    browser_->setSearchPaths({dir_});
    // Qt's rich text ignores <link>: the book's style sheet is set directly.
    if (QFile css(dir_ + QStringLiteral("/book.css")); css.open(QIODevice::ReadOnly))
        browser_->document()->setDefaultStyleSheet(QString::fromUtf8(css.readAll()));
    // Pages of the book open here; addresses outside it in the desktop's browser.
    browser_->setOpenLinks(false);
    // Relative and file links load inside this window. Any other scheme, such as http, goes to the
    // desktop's default handler.
    connect(browser_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.isRelative() || url.isLocalFile()) {
            browser_->setSource(url);
        } else {
            QDesktopServices::openUrl(url);
        }
    });
    // The window title follows the title of the shown page, and falls back to the plain title for
    // pages without one.
    connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
        const QString title = browser_->documentTitle();
        setWindowTitle(title.isEmpty() ? tr("Dialvane Help") : tr("Dialvane Help - %1").arg(title));
    });
    setCentralWidget(browser_);

    QToolBar* bar = addToolBar(tr("Help"));
    bar->setObjectName(QStringLiteral("HelpToolBar"));
    bar->setMovable(false);
    QAction* back = bar->addAction(tr("Back"), browser_, &QTextBrowser::backward);
    back->setObjectName(QStringLiteral("HelpBack"));
    back->setShortcut(QKeySequence::Back);
    // Both buttons start disabled. The browser's history signals connected below enable them once
    // there is history to go back or forward to.
    back->setEnabled(false);
    QAction* forward = bar->addAction(tr("Forward"), browser_, &QTextBrowser::forward);
    forward->setObjectName(QStringLiteral("HelpForward"));
    forward->setShortcut(QKeySequence::Forward);
    forward->setEnabled(false);
    connect(browser_, &QTextBrowser::backwardAvailable, back, &QAction::setEnabled);
    connect(browser_, &QTextBrowser::forwardAvailable, forward, &QAction::setEnabled);
    QAction* contents = bar->addAction(tr("Contents"), this, [this] { ShowContents(); });
    contents->setObjectName(QStringLiteral("HelpContents"));
    bar->addSeparator();
    bar->addWidget(new QLabel(tr(" Find: ")));
    find_ = new QLineEdit;
    find_->setObjectName(QStringLiteral("HelpFind"));
    find_->setClearButtonEnabled(true);
    find_->setMaximumWidth(220);
    bar->addWidget(find_);
    connect(find_, &QLineEdit::returnPressed, this, [this] { FindNext(); });
    // The action belongs to the window, so the standard Find key puts the cursor in the search
    // field from anywhere in the help window.
    QAction* findKey = new QAction(this);
    findKey->setShortcut(QKeySequence::Find);
    connect(findKey, &QAction::triggered, find_, [this] {
        find_->setFocus();
        find_->selectAll();
    });
    addAction(findKey);
}

// Looks in three places in order. First, a non-empty DIALVANE_HELPDIR. Next, the share directory
// beside the executable, but only if it holds the contents page. Last, the source-tree directory
// built into the program.
QString THelpWindow::HelpDir() {
    if (const QString forced = qEnvironmentVariable("DIALVANE_HELPDIR"); !forced.isEmpty()) return forced;
    const QString installed = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/dialvane/help");
    if (QFileInfo::exists(installed + QLatin1Char('/') + QLatin1String(ContentsPage)))
        return QDir::cleanPath(installed);
    return QStringLiteral(DV_SOURCE_HELP_DIR);
}

// Only context 1000 has a page of its own. Every other number opens the contents page.
QString THelpWindow::PageOfContext(int context) {
    switch (context) {
    case 1000: return QStringLiteral("main-window.html");
    default: return QLatin1String(ContentsPage);
    }
}

void THelpWindow::ShowPage(const QString& page) {
    browser_->setSource(QUrl::fromLocalFile(dir_ + QLatin1Char('/') + page));
    BringUp();
}

void THelpWindow::ShowContents() { ShowPage(QLatin1String(ContentsPage)); }

void THelpWindow::ShowContext(int context) { ShowPage(PageOfContext(context)); }

// Only the file name is returned: a source of ".../help/main-window.html" gives
// "main-window.html".
QString THelpWindow::CurrentPage() const { return QFileInfo(browser_->source().path()).fileName(); }

void THelpWindow::BringUp() {
    // A minimized window is restored first, so that raising it makes it visible.
    if (isMinimized()) showNormal(); else show();
    raise();
    activateWindow();
}

// Searches forward from the cursor. On a miss, it moves the cursor to the top and searches once
// more, so repeated Enter presses wrap around the page. It returns false for an empty search text
// or when the text is nowhere on the page.
bool THelpWindow::FindNext() {
    const QString text = find_->text();
    if (text.isEmpty()) return false;
    if (browser_->find(text)) return true;
    QTextCursor top = browser_->textCursor();
    top.movePosition(QTextCursor::Start);
    browser_->setTextCursor(top);
    return browser_->find(text);
}
