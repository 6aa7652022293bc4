// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The help window: the program's help book (HTML pages) in a browser of its
// own, with back, forward, contents and a search in the shown page.

#include <QCoreApplication>
#include <QMainWindow>
#include <QString>

class QLineEdit;
class QTextBrowser;

class THelpWindow : public QMainWindow {
    Q_DECLARE_TR_FUNCTIONS(THelpWindow)

public:
    // helpDir holds the book's pages, "index.html" its contents page.
    explicit THelpWindow(const QString& helpDir, QWidget* parent = nullptr);

    // Shows the contents page, or the page of a help context.
    void ShowContents();
    void ShowContext(int context);
    // The page a help context opens ("main-window.html" for 1000); the
    // contents page for a context the book does not know.
    static QString PageOfContext(int context);
    // The shown page's file name.
    QString CurrentPage() const;

    QTextBrowser* Browser() const { return browser_; }
    QLineEdit* FindEdit() const { return find_; }
    // Finds the search field's text after the cursor, from the top again at
    // the end; false when the page does not hold it.
    bool FindNext();

    // Where the book lies: beside an installed program
    // (bin/../share/dialvane/help), else the copy in the source tree the
    // program was built from. DIALVANE_HELPDIR, when set, names it instead.
    static QString HelpDir();

    static constexpr const char* ContentsPage = "index.html";

    // A page of the book by its file name ("errors.html").
    void ShowPage(const QString& page);

private:
    void BringUp();

    QString dir_;
    QTextBrowser* browser_;
    QLineEdit* find_;
};
