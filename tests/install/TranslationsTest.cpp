// SPDX-License-Identifier: GPL-3.0-or-later
// The program's translations as the program installs them: English without
// a translator, German with the built .qm and Qt's own qtbase_de.qm; the main
// window on a German desktop; dates in the locale's form.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "MainFormFixture.h"
#include "QtTestApp.h"
#include "app/Translations.h"
#include "dialogs/AccessKeys.h"
#include "dialogs/EntryCfg.h"
#include "dialogs/EntryDialog.h"
#include "dialogs/MixDlg.h"
#include "dialogs/OnTimeInput.h"

namespace {

// The captions of a real input dialog's buttons, read while it is open, without
// their access-key marks.
QStringList InputDialogButtons() {
    QStringList captions;
    WhenModal([&captions](QWidget* dlg) {
        captions << dlg->findChild<QPushButton*>("BtnOk")->text().remove('&')
                 << dlg->findChild<QPushButton*>("BtnCancel")->text().remove('&');
        dlg->findChild<QPushButton*>("BtnCancel")->click();
    });
    QString v1, v2;
    TwoFieldInputQuery("Login to x", "User Name:", "Password:", true, false, false, v1, v2);
    return captions;
}

QString StandardCancel() {
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text().remove('&');
}

TEST(Translations, EnglishWithoutAndGermanWithTheTranslators) {
    QApplication& app = TestApp();
    const QStringList dirs = {QStringLiteral(DV_TRANSLATIONS_DIR)};
    // No translation for English: the texts stay the source texts.
    EXPECT_FALSE(InstallTranslators(app, QLocale(QLocale::English, QLocale::UnitedStates), dirs));
    EXPECT_EQ(InputDialogButtons(), (QStringList{"OK", "Cancel"}));
    EXPECT_EQ(StandardCancel(), "Cancel");

    ASSERT_TRUE(InstallTranslators(app, QLocale(QLocale::German, QLocale::Germany), dirs));
    EXPECT_EQ(InputDialogButtons(), (QStringList{"OK", "Abbrechen"}));
    // Qt's own dialogs and buttons follow: qtbase_de.qm was found.
    EXPECT_EQ(StandardCancel(), "Abbrechen");
}

// The program's German on a German desktop: LANG as the session sets it, the
// translators installed as the program installs them at its start, the real
// main window. QLocale reads the desktop's language once per process, so the
// case runs in a process of its own started with that environment.
TEST(Translations, GermanDesktopGetsGermanMenusAndDialogs) {
    // The child leaves this file when its case ran to the end.
    char tmpl[] = "/tmp/dv-german-XXXXXX";
    const std::string done = std::string(::mkdtemp(tmpl)) + "/done";
    std::vector<std::string> env{"LANG=de_DE.UTF-8", "DV_TEST_GERMAN_CHILD=" + done};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LANG=", 5) != 0 && std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANGUAGE=", 9) != 0)
            env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=GermanMainForm.*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the German run failed, see its output above";
    EXPECT_TRUE(std::filesystem::exists(done)) << "the German case did not run";
    std::filesystem::remove_all(std::filesystem::path(done).parent_path());
}

// Each caption's access key once only among the captions given.
void ExpectUniqueAccessKeys(const QStringList& captions, const std::string& where) {
    QMap<QChar, QString> seen;
    for (const QString& text : captions) {
        const QChar key = AccessKeyOf(text);
        if (key.isNull()) continue;
        EXPECT_FALSE(seen.contains(key)) << where << ": '" << QString(key).toStdString() << "' in "
                                         << text.toStdString() << " and " << seen.value(key).toStdString();
        seen.insert(key, text);
    }
}

// The captions a person can reach by keyboard on a dialog's visible page.
QStringList PageCaptions(QWidget* dialog) {
    QStringList out;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(dialog)) continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && l->buddy()) out << l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && !qobject_cast<QToolButton*>(w)) out << b->text();
    }
    return out;
}

class GermanMainForm : public MainFormTest {
protected:
    void SetUp() override {
        if (!std::getenv("DV_TEST_GERMAN_CHILD")) GTEST_SKIP() << "runs in the process the German case starts";
        MainFormTest::SetUp();
    }
};

TEST_F(GermanMainForm, Run) {
    ASSERT_EQ(QLocale::system().language(), QLocale::German);
    ASSERT_TRUE(InstallTranslators(TestApp(), QLocale::system(), {QStringLiteral(DV_TRANSLATIONS_DIR)}));
    Open();

    QStringList titles;
    for (QAction* a : form->menuBar()->actions()) titles << a->text();
    ExpectUniqueAccessKeys(titles, "menu bar");
    titles.replaceInStrings(QStringLiteral("&"), QString());
    EXPECT_EQ(titles.mid(0, 2), (QStringList{"Datei", "Optionen"})) << titles.join(' ').toStdString();
    EXPECT_TRUE(titles.contains("Hilfe")) << titles.join(' ').toStdString();
    for (QMenu* menu : form->findChildren<QMenu*>()) {
        QStringList captions;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && !a->property("dvEntry").toBool()) captions << a->text();
        ExpectUniqueAccessKeys(captions, menu->objectName().toStdString());
    }
    EXPECT_EQ(Plain(form->Action("ActionStartStop")), "Verbindung starten");
    EXPECT_EQ(Plain(form->Action("ActionExit")), "Beenden");

    // The Options dialog in German, each page with access keys of its own;
    // Qt's own message box buttons in German too (qtbase_de.qm).
    QString title, tabs, cancel, boxCancel;
    WhenModal([&](QWidget* w) {
        title = w->windowTitle();
        auto* pages = w->findChild<QTabWidget*>("PageControl");
        for (int i = 0; i < pages->count(); ++i) {
            tabs += pages->tabText(i) + '|';
            pages->setCurrentIndex(i);
            ExpectUniqueAccessKeys(PageCaptions(w), "Options page " + std::to_string(i));
        }
        pages->setCurrentIndex(0);
        cancel = w->findChild<QPushButton*>("BtnCancel")->text();
        WhenModal([&](QWidget* box) {
            if (auto* b = qobject_cast<QMessageBox*>(box)) {
                boxCancel = b->button(QMessageBox::Cancel)->text();
                b->button(QMessageBox::Cancel)->click();
            }
        });
        QTest::mouseClick(w->findChild<QPushButton*>("BtnClearLog"), Qt::LeftButton);
        static_cast<QDialog*>(w)->reject();
    });
    form->Action(QStringLiteral("ActionFtpServer"))->trigger();
    EXPECT_EQ(title, "Optionen");
    EXPECT_EQ(tabs, "FTP-Server|Verbindungen|");
    EXPECT_EQ(cancel.remove('&'), "Abbrechen");
    EXPECT_EQ(boxCancel.remove('&'), "Abbrechen");

    // The entry's dialog on each of its pages, the new-connection dialog and
    // the schedule's input: German, and no access key twice on one page.
    dv::TDStorage storage(dir + "Dvnw.dat", true);
    for (int tab = 0; tab < 4; ++tab) {
        QString tabText;
        WhenModal([&](QWidget* w) {
            auto* f = static_cast<TEntryCfgForm*>(w);
            tabText = f->PageControl()->tabText(tab);
            ExpectUniqueAccessKeys(PageCaptions(w), "entry page " + std::to_string(tab));
            f->reject();
        });
        ExecuteEntryCfg(nullptr, storage, QStringLiteral("Büro"), tab, [] {});
        EXPECT_EQ(tabText, (QStringList{"Wählen", "Ereignisse", "Statistik", "Verlauf"}).value(tab));
    }
    QString newTitle;
    WhenModal([&](QWidget* w) {
        newTitle = w->windowTitle();
        ExpectUniqueAccessKeys(PageCaptions(w), "new connection");
        static_cast<QDialog*>(w)->reject();
    });
    ExecuteEntryDialog(nullptr, QString::fromStdString(dir), QString::fromStdString(dir));
    EXPECT_EQ(newTitle, "Neue Verbindung");
    QString mask;
    WhenModal([&](QWidget* w) {
        mask = w->findChild<QCheckBox*>("MaskDayOfWeek")->text().remove('&');
        ExpectUniqueAccessKeys(PageCaptions(w), "on-time input");
        static_cast<QDialog*>(w)->reject();
    });
    QString timeOut, start;
    int bits = 0;
    OnTimeInputQuery("Hinzufügen", "Start", "Stoppzeit, Sekunden:", timeOut, start, bits);
    EXPECT_EQ(mask, "Wochentag");
    std::ofstream(std::getenv("DV_TEST_GERMAN_CHILD")) << "done";
}

// Dates as the desktop writes them: the schedule's date picker and the FTP
// log's separators follow the locale; the stored forms do not change.
TEST(Translations, DatesFollowTheLocale) {
    const QLocale german(QLocale::German, QLocale::Germany), us(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(PickerDateFormat(german), "dd.MM.yyyy ddd");
    EXPECT_EQ(PickerDateFormat(us), "M/d/yyyy ddd");
    EXPECT_EQ(LocaleDateSeparator(german), '.');
    EXPECT_EQ(LocaleTimeSeparator(german), ':');
    EXPECT_EQ(LocaleDateSeparator(us), '/');
    EXPECT_EQ(LocaleDateSeparator(QLocale(QLocale::Chinese, QLocale::China)), '/');   // "yyyy/M/d"
}

}  // namespace
