// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MainForm.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <set>

#include "app/BackendChoice.h"
#include "app/DesktopNotifier.h"
#include "app/ProductInfo.h"
#include "app/FtpLogMemo.h"
#include "app/ShutdownNotice.h"
#include "app/Sound.h"
#include "app/Statistics.h"
#include "dialogs/MixDlg.h"
#include "dialogs/QtText.h"
#include "dialogs/Options.h"
#include "dialogs/EntryDialog.h"
#include "dialogs/EntryCfg.h"
#include "engine/PeerFile.h"
#include "platform/AppPaths.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/MessageLoop.h"
#include "platform/SingleInstance.h"
#include "engine/RasPppd.h"
#include "app/FtpHost.h"
#include "app/ProductInfo.h"
#include "app/ServiceActions.h"

using namespace dv;

namespace {

// Item data role that holds the row's Id on the column-0 item. RowFromIndex reads it back, so
// moving model rows in SortRows never breaks the link between a model row and its EntryRow.
constexpr int kRowIdRole = Qt::UserRole + 1;
// Section of storage_ that holds the window's place, the list style and the program-wide settings
// read through SettingOr and NotificationsOn.
const char* const kSettings = "*";

// The installed icon by its theme name, so that the tray gets a name it can
// scale; the built-in one where none is installed.
QIcon AppIcon() { return QIcon::fromTheme(QStringLiteral(DV_APP_ID), QIcon(QStringLiteral(":/icons/app.svg"))); }

// The table holds icon indexes 0 to 5. Any other value falls back to index 0, so a bad Icon never
// reads past the table.
QIcon RowIconImage(int icon) {
    static const char* const names[] = {":/icons/row-idle.svg",   ":/icons/row-manager.svg", ":/icons/row-dialing.svg",
                                        ":/icons/row-online.svg", ":/icons/row-waiting.svg", ":/icons/row-error.svg"};
    if (icon < 0 || icon > 5) icon = 0;
    return QIcon(QString::fromLatin1(names[icon]));
}

// A duration in days as h:mm:ss.
QString Duration(double days) {
    // Adding 0.5 before truncating rounds to the nearest second. For example, 1.5 days is 129600
    // s, which gives "36:00:00", because hours do not wrap at 24. Zero, negative and NaN inputs
    // all fail the > 0 test and give "0:00:00".
    const long long total = days > 0 ? static_cast<long long>(days * 86400.0 + 0.5) : 0;
    return QStringLiteral("%1:%2:%3")
        .arg(total / 3600)
        .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(total % 60, 2, 10, QLatin1Char('0'));
}

// Gives "code. text". A LastError of 0 therefore starts with "0.", which EntryListViewSelectItem
// uses to tell that there is no error.
QString ErrorLine(TEvRAS* job) { return QStringLiteral("%1. %2").arg(job->LastError).arg(Q(job->ErrorText())); }

// In-place renaming: the new caption is taken only when the phonebook takes it.
class RowDelegate : public QStyledItemDelegate {
public:
    // The delegate is parented to the form, so Qt deletes it with the window. rowOf resolves a
    // model index to its live EntryRow.
    RowDelegate(TMainForm* form, std::function<EntryRow*(const QModelIndex&)> rowOf)
        : QStyledItemDelegate(form), form_(form), rowOf_(std::move(rowOf)) {}
    // This never writes to the model. The caption shown changes only in EntryListViewEdited's
    // callback, once the phonebook accepts the new name. Until then the item keeps its old text.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
        auto* edit = qobject_cast<QLineEdit*>(editor);
        EntryRow* row = rowOf_(index);
        // Only column 0 holds the caption. An editor that is not a line edit, or an index whose
        // row is gone, is ignored.
        if (!edit || !row || index.column() != 0) return;
        if (edit->text() != row->Caption) form_->EntryListViewEdited(row, edit->text());
    }

private:
    TMainForm* form_;
    std::function<EntryRow*(const QModelIndex&)> rowOf_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

static void InitIconResources() { Q_INIT_RESOURCE(icons); }

// The order matters. Actions come first, because BuildWindow, BuildMenus and BuildTray look them
// up by object name through Action(). services_ needs the menu bar, tool bar and tray menu already
// built. FormCreate comes last because it uses all the widgets.
TMainForm::TMainForm(const std::string& appDir, QWidget* parent) : QMainWindow(parent), appDir_(appDir) {
    // The icons live in a static library: their registration must be asked for.
    InitIconResources();
    // A trailing slash is ensured so that appDir_ + "FtpSrv.log" and appDir_ + "Dvnw.dat" form
    // paths inside the directory.
    if (appDir_.empty() || appDir_.back() != '/') appDir_ += '/';
    setObjectName(QStringLiteral("MainForm"));
    resize(DesignWidth, DesignHeight);
    // The default hook ends Qt's event loop. Shutdown calls whatever OnQuit holds, so the hook can
    // be replaced.
    OnQuit = [] { QCoreApplication::quit(); };
    BuildActions();
    BuildWindow();
    BuildMenus();
    BuildTray();
    // Options, dial-up server, help, About and the web pages.
    services_ = new TServiceActions(this);
    services_->Install(menuBar(), optionsMenu_, toolBar_, trayMenu_, Action(QStringLiteral("ActionExit")));
    BuildEntryPoints();
    FormCreate();
}

// FormDestroy returns at once once destroyed_ is set, so calling it here is harmless after an
// earlier teardown.
TMainForm::~TMainForm() {
    FormDestroy();
    // The tray's menus are windows of their own (see BuildTray).
    delete trayMenu_;
    // Both menus were made without a parent, so Qt does not delete them with the window.
    delete entriesMenu_;
    // The notice stays up until the very end of the program.
    delete notice_;
}

// Any std::exception from fn becomes an error box instead of leaving a slot or posted call.
// Exceptions of other types pass through.
template <class Fn>
void TMainForm::Guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        ShowError(QString::fromStdString(e.what()));
    }
}

void TMainForm::ShowError(const QString& text) {
    // A hidden window (for example, running in the background) is not used as the parent, so the
    // box appears on its own rather than tied to an invisible window.
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(AppTitle), text, QMessageBox::Ok,
                    isVisible() ? this : nullptr);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

// Steps 1 to 10 share one try block because each builds on the one before. Steps 11, 12 and 14 to
// 15 each run on their own and test storage_ or manager_ for what was actually made.
void TMainForm::FormCreate() {
    try {
        // 1. Stored floating-point values always use "." as separator.
        std::setlocale(LC_NUMERIC, "C");
        // 2.
        setWindowTitle(QString::fromLatin1(AppTitle));
        setWindowIcon(AppIcon());
        // 4.
        pageControl_->setCurrentWidget(entriesSheet_);
        // The FTP log is kept next to the data file in the program directory.
        ftpLogPath_ = appDir_ + "FtpSrv.log";
        // 5. The server is created now and started by ApplyFtpSettings.
        ftpHost_ = std::make_unique<TFtpHost>(appDir_, ftpSrvLogMemo_);
        ftpHost_->LogDateSeparator = LocaleDateSeparator(QLocale::system());
        ftpHost_->LogTimeSeparator = LocaleTimeSeparator(QLocale::system());
        // Say does nothing until notifier_ exists.
        notifier_ = std::make_unique<TDesktopNotifier>(AppTitle, DV_APP_ID);
        // A log file that cannot be written is said once; the server runs on.
        ftpHost_->OnLogFailure = [this](const std::string& m) {
            Say(tr("FTP log not written"), Q(m), true);
        };
        // A start from the Options dialog is answered there, in a message box.
        ftpHost_->OnStartResult = [this](bool started, const std::string& text) {
            if (OptionsShowing()) return;
            Say(started ? tr("FTP server started") : tr("FTP server not started"), Q(text),
                !started);
        };
        // 6.
        storage_ = std::make_unique<TDStorage>(appDir_ + "Dvnw.dat", true);
        ftpHost_->SetStorage(storage_.get());
        // A backend installed before start-up is kept. Otherwise BackendFactory is used when set,
        // else the pppd backend. ras_ owns the result, and FormDestroy unregisters it before
        // freeing it. A null result installs nothing.
        if (!HasRasApi()) {
            ras_ = BackendFactory ? BackendFactory(*storage_) : MakePppdBackend(*storage_);
            if (ras_) SetRasApi(ras_.get());
        }
        // 7.
        SetClock(SystemClock().Read());
        // 8. Creation reports the manager itself: the first row.
        SetStartRequestHandler([this](const TStartRequest& r) { HandleStartRequest(r); });
        // Every manager notification goes to HandleNotify. The first EntryFound reaches AddRow
        // while rows_ is empty, so that row becomes the non-entry manager row.
        manager_ = std::make_unique<TConnectionManager>(
            static_cast<void*>(this), "Connection Manager",
            [this](TElement* e, std::int32_t code, const std::string& text) { HandleNotify(e, code, text); });
        // 9.
        manager_->EnumEntries();
        // Called after the backend is chosen, because the banner depends on which backend is
        // installed.
        ShowGuidance();
        // 10.
        services_->ActionDialUpServerExecute(false);
    } catch (const std::exception& e) {
        // Reports the error. The later blocks still run unless exiting_ was set while the box was
        // open.
        StartUpError(e);
    }
    // A failed step skips only what needs it: the steps above build on each
    // other, but an unreadable window setting must neither keep the window
    // from appearing nor stop the entries from dialling and the server from
    // starting. What had no storage or manager made is left out below.
    // A termination signal during an error box ends the start-up here.
    if (exiting_) return;
    try {
        // 11.
        if (storage_) RestoreWindowSettings();
    } catch (const std::exception& e) {
        StartUpError(e);
    }
    if (exiting_) return;
    try {
        // 12.
        std::string hide;
        // The window is placed and shown in one of three ways: hidden to the tray, minimized when
        // there is no tray to return from, or normal.
        if (storage_) storage_->ReadValue(kSettings, "WindowHide", hide);
        if (StoredInt(hide) == 1 && TrayAvailable()) {
            setVisible(false);
            // The window is already invisible, so with sender false ActionHideShowExecute takes
            // HideForm. HideForm remembers the state, minimizes, disables the window and relabels
            // the action "Show".
            ActionHideShowExecute(false);
        } else if (StoredInt(hide) == 1) {
            // No notification area to come back from: start minimized instead.
            setVisible(true);
            ActionHideShowExecute(false);
            // ShowForm may apply savedWindowState_. Minimized is added after it, so this case
            // always ends minimized.
            setWindowState(windowState() | Qt::WindowMinimized);
        } else {
            setVisible(true);
            ActionHideShowExecute(false);
        }
        // From here the window's settings are the user's, worth saving.
        windowPlaced_ = true;
        // 13.
        startUpMNU_->setChecked(!ReadRegValue(TRegRoot::LocalMachine, kRunKeyPath, AppTitle).empty());
        // Checked from the same stored value that chose the start-up mode above.
        wndHideMNU_->setChecked(hide == "1");
    } catch (const std::exception& e) {
        StartUpError(e);
    }
    if (exiting_) return;
    // 14. A port that cannot be listened on is logged by the host and does not
    // stop the engine from running.
    if (storage_) Guarded([this] { ftpHost_->ApplyFtpSettings(); });
    // 15.
    if (manager_ && !exiting_) engineTimer_ = MessageLoop::instance().singleShot(1000, [this] { EngineTick(); });
}

void TMainForm::StartUpError(const std::exception& e) {
    // Also for a program started without a display, where no one sees the box.
    std::fprintf(stderr, "%s\n", e.what());
    ShowError(QString::fromStdString(e.what()));
}

void TMainForm::EngineTick() {
    // The timer is off while the tick runs: it is re-armed only afterwards.
    if (engineTimer_) MessageLoop::instance().stopTimer(engineTimer_);
    engineTimer_ = 0;
    // Without a manager, or after FormDestroy, the timer is not re-armed, so ticking stops for
    // good.
    if (!manager_ || destroyed_) return;
    // The fault is kept rather than shown at once. The timer is re-armed first, so the engine goes
    // on while the modal box is open.
    QString fault;
    try {
        dv::EngineTick(*manager_, SystemClock().Read());
    } catch (const std::exception& e) {
        fault = QString::fromStdString(e.what());
    }
    // Checked again instead of reusing the check above, because the state may have changed during
    // the tick.
    if (manager_ && !destroyed_) engineTimer_ = MessageLoop::instance().singleShot(1000, [this] { EngineTick(); });
    // The online times of the tooltip.
    UpdateTray();
    // The box is modal: the engine keeps ticking while it is open.
    if (!fault.isEmpty()) ShowError(fault);
}

// An Id of 0 means no timer. A non-zero Id counts only while the loop still reports it active.
bool TMainForm::EngineTimerActive() const {
    return engineTimer_ != 0 && MessageLoop::instance().timerActive(engineTimer_);
}

// Runs once. exiting_ is set before the hook so that closeEvent accepts the coming close and Say
// stays quiet.
void TMainForm::Shutdown() {
    if (exiting_) return;
    exiting_ = true;
    if (OnQuit) OnQuit();
}

void TMainForm::FormDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    // exiting_ is set too, so closeEvent, Say and the tick behave as on exit even when teardown
    // did not go through Shutdown.
    exiting_ = true;
    // 1.
    if (ftpHost_) {
        try {
            // A failure to stop the server is ignored so the rest of the teardown still runs.
            ftpHost_->StopFtpServer();
        } catch (const std::exception&) {
        }
    }
    // 2.
    if (trayWatch_) trayWatch_->stop();
    if (trayIcon_) {
        trayIcon_->hide();
        delete trayIcon_;
        trayIcon_ = nullptr;
    }
    // 3.
    notice_ = new ShutdownNotice(tr("Tarnwick ShutDown in Progress"));
    notice_->show();
    QCoreApplication::processEvents();
    // 4. No tick may run while (or after) the jobs hang up.
    if (engineTimer_) MessageLoop::instance().stopTimer(engineTimer_);
    engineTimer_ = 0;
    // Cleared before the manager goes, so no start request reaches a form without a manager.
    SetStartRequestHandler(nullptr);
    // The manager and its jobs go before the backend they dial through is unregistered and freed.
    manager_.reset();
    if (ras_) {
        SetRasApi(nullptr);
        ras_.reset();
    }
    // 5., 6. Not when the start-up ended before it had put the window on
    // screen: the stored settings were never applied and stay as they are.
    if (storage_ && windowPlaced_) {
        try {
            SaveWindowSettings();
        } catch (const std::exception&) {
        }
    }
    // 7.
    storage_.reset();
    ftpHost_.reset();
}

// Minimized wins. A maximized window that is minimized reports StateMinimized.
int TMainForm::WindowStateNow() const {
    Qt::WindowStates s = windowState();
    if (s & Qt::WindowMinimized) return StateMinimized;
    if (s & Qt::WindowMaximized) return StateMaximized;
    return StateNormal;
}

void TMainForm::RestoreWindowSettings() {
    std::string v;
    // Wayland places windows itself.
    if (!storage_->ReadValue(kSettings, "WindowState", v) && !OnWayland()) {
        QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
        move(screen.width() / 2 - width() / 2, screen.height() / 2 - height() / 2);
    }
    // Only remembered here. ShowForm applies savedWindowState_ when the window is shown.
    savedWindowState_ = StoredInt(v);
    // Each key that is not stored keeps the current value.
    int left = x(), top = y(), w = width(), h = height();
    if (storage_->ReadValue(kSettings, "WindowLeft", v)) left = StoredInt(v);
    if (storage_->ReadValue(kSettings, "WindowTop", v)) top = StoredInt(v);
    if (storage_->ReadValue(kSettings, "WindowWidth", v)) w = StoredInt(v);
    if (storage_->ReadValue(kSettings, "WindowHeight", v)) h = StoredInt(v);
    // On Wayland only the size is applied.
    if (!OnWayland()) move(left, top);
    resize(w, h);
    // A screen that was there when the place was stored may be gone now.
    KeepOnScreen();
    // A stored style is applied. The call with -1 only makes the View menu's check marks match
    // viewStyle_.
    if (storage_->ReadValue(kSettings, "EntryListViewStyle", v)) ViewDMNUClick(StoredInt(v));
    ViewDMNUClick(-1);
}

void TMainForm::SaveWindowSettings() {
    const int state = WindowStateNow();
    // A minimized window stores no state or place, so the last normal values are kept. Only the
    // list style is always written.
    if (state != StateMinimized) {
        storage_->WriteValue(kSettings, "WindowState", IntToStr(state));
        if (state == StateNormal) {
            // Back onto the desktop (all monitors together).
            QRect desk = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->virtualGeometry()
                                                          : QRect(0, 0, 0, 0);
            const QRect frame = frameGeometry();
            int left = frame.x(), top = frame.y();
            if (left + frame.width() > desk.width()) left = desk.width() - frame.width();
            if (left < 0) left = 0;
            storage_->WriteValue(kSettings, "WindowLeft", IntToStr(left));
            if (top + frame.height() > desk.height()) top = desk.height() - frame.height();
            if (top < 0) top = 0;
            storage_->WriteValue(kSettings, "WindowTop", IntToStr(top));
            // The place stored is the frame's, but the size is the client area's.
            // RestoreWindowSettings applies them the same way.
            storage_->WriteValue(kSettings, "WindowWidth", IntToStr(width()));
            storage_->WriteValue(kSettings, "WindowHeight", IntToStr(height()));
        }
    }
    storage_->WriteValue(kSettings, "EntryListViewStyle", IntToStr(viewStyle_));
}

// ---------------------------------------------------------------------------
// The window

void TMainForm::BuildActions() {
    // Actions are children of the form with an object name, so Action() can find them later. Other
    // code looks them up rather than holding pointers.
    auto make = [this](const char* name, const QString& caption, const char* icon) {
        auto* a = new QAction(caption, this);
        a->setObjectName(QString::fromLatin1(name));
        if (icon) a->setIcon(QIcon(QString::fromLatin1(icon)));
        return a;
    };
    connect(make("ActionStartStop", tr("&Start Connection"), ":/icons/action-start.svg"),
            &QAction::triggered, this, [this] { Guarded([this] { ActionStartStopExecute(); }); });
    connect(make("ActionCreateEntry", tr("&Create Connection"), ":/icons/action-create.svg"),
            &QAction::triggered, this, [this] { Guarded([this] { ActionCreateEntryExecute(); }); });
    QAction* del = make("ActionDeleteEntry", tr("&Delete Connection"), ":/icons/action-delete.svg");
    del->setShortcut(QKeySequence(Qt::Key_Delete));
    // Delete and F4 fire only in a widget the action is added to, so Delete typed in another field
    // cannot delete an entry. The lists get these keys through eventFilter.
    del->setShortcutContext(Qt::WidgetShortcut);
    connect(del, &QAction::triggered, this, [this] { Guarded([this] { ActionDeleteEntryExecute(); }); });
    QAction* ren = make("ActionRenameEntry", tr("&Rename Connection"), ":/icons/action-rename.svg");
    ren->setShortcut(QKeySequence(Qt::Key_F4));
    ren->setShortcutContext(Qt::WidgetShortcut);
    connect(ren, &QAction::triggered, this, [this] { Guarded([this] { ActionRenameEntryExecute(); }); });
    connect(make("ActionCommonProperties", tr("&Properties"), ":/icons/action-properties.svg"),
            &QAction::triggered, this, [this] { Guarded([this] { ActionCommonPropertiesExecute(); }); });
    connect(make("ActionAdditionalProperties", tr("&Additional Properties"), ":/icons/action-additional.svg"),
            &QAction::triggered, this, [this] { Guarded([this] { ActionAdditionalPropertiesExecute(); }); });
    connect(make("ActionStatisticsEntry", tr("S&tatistics"), ":/icons/action-statistics.svg"),
            &QAction::triggered, this, [this] { Guarded([this] { ActionStatisticsEntryExecute(); }); });
    QAction* exitAction = make("ActionExit", tr("E&xit"), ":/icons/action-exit.svg");
    exitAction->setToolTip(tr("Exit"));
    connect(exitAction, &QAction::triggered, this, [this] { Guarded([this] { ActionExitExecute(); }); });
    // The triggered action passes true, so ActionHideShowExecute toggles between shown and hidden.
    connect(make("ActionHideShow", tr("&Hide"), ":/icons/action-hide.svg"), &QAction::triggered, this,
            [this] { Guarded([this] { ActionHideShowExecute(true); }); });
}

// Returns nullptr when no child action has that name.
QAction* TMainForm::Action(const QString& objectName) const { return findChild<QAction*>(objectName); }

void TMainForm::BuildWindow() {
    toolBar_ = addToolBar(tr("ToolBar"));
    toolBar_->setObjectName(QStringLiteral("ToolBar"));
    toolBar_->setMovable(false);
    toolBar_->setIconSize(QSize(24, 24));
    // Exit is the tool bar's first action. The service actions are added after it by services_.
    toolBar_->addAction(Action(QStringLiteral("ActionExit")));

    pageControl_ = new QTabWidget(this);
    pageControl_->setObjectName(QStringLiteral("LPPageControl"));
    pageControl_->setDocumentMode(true);
    entriesSheet_ = new QWidget;
    entriesSheet_->setObjectName(QStringLiteral("EntriesSheet"));
    auto* layout = new QVBoxLayout(entriesSheet_);
    layout->setContentsMargins(0, 0, 0, 0);

    // Column 0 holds the caption and the Id. Columns 1 to 7 hold the job's state, filled by
    // SetColumns.
    model_ = new QStandardItemModel(0, 8, this);
    const char* const headers[] = {QT_TR_NOOP("Entry name"), QT_TR_NOOP("Status"),    QT_TR_NOOP("Phone #"),
                                   QT_TR_NOOP("Breaks/Attempts"), QT_TR_NOOP("Last error"), QT_TR_NOOP("Client IP"),
                                   QT_TR_NOOP("Server IP"),  QT_TR_NOOP("Device name")};
    for (int c = 0; c < 8; ++c) model_->setHeaderData(c, Qt::Horizontal, tr(headers[c]));

    iconView_ = new QListView;
    iconView_->setObjectName(QStringLiteral("EntryListView"));
    iconView_->setModel(model_);
    iconView_->setResizeMode(QListView::Adjust);
    iconView_->setMovement(QListView::Static);
    detailsView_ = new QTreeView;
    detailsView_->setObjectName(QStringLiteral("EntryListViewDetails"));
    detailsView_->setModel(model_);
    // Both views share one selection model. The selected row survives a change of style, and
    // SelectedRow can read iconView_'s selection whichever view is shown.
    detailsView_->setSelectionModel(iconView_->selectionModel());
    detailsView_->setRootIsDecorated(false);
    detailsView_->setUniformRowHeights(true);
    detailsView_->setIconSize(QSize(16, 16));
    // At least the design's widths, and room for each caption.
    const int widths[] = {106, 57, 98, 98, 106, 89, 89, 106};
    const QFontMetrics headerFont(detailsView_->header()->font());
    for (int c = 0; c < 8; ++c)
        detailsView_->setColumnWidth(c, std::max(widths[c], headerFont.horizontalAdvance(QString::fromLatin1(headers[c])) + 24));
    auto rowOf = [this](const QModelIndex& i) { return RowFromIndex(i); };
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(iconView_), static_cast<QAbstractItemView*>(detailsView_)}) {
        v->setSelectionMode(QAbstractItemView::SingleSelection);
        // A row is selected whole in every style, although the icon styles
        // show (and click, and move the cursor over) its first column only.
        v->setSelectionBehavior(QAbstractItemView::SelectRows);
        // Nothing starts an edit by itself. Renaming starts only from ActionRenameEntryExecute
        // calling edit().
        v->setEditTriggers(QAbstractItemView::NoEditTriggers);
        v->setItemDelegate(new RowDelegate(this, rowOf));
        v->setContextMenuPolicy(Qt::CustomContextMenu);
        // The form filters the views' key presses for Enter, Alt+Enter, Delete and F4.
        v->installEventFilter(this);
        connect(v, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) {
            if (i.isValid()) Guarded([this] {
                    EntryRow* row = SelectedRow();
                    if (!row) return;
                    // On the manager row a double-click creates an entry. On an entry it starts or
                    // stops that entry.
                    if (row->IsEntry) ActionStartStopExecute(); else ActionCreateEntryExecute();
                });
        });
        connect(v, &QWidget::customContextMenuRequested, this, [this, v](const QPoint& p) {
            // Prepared before the popup so that the captions and enabled states match the row
            // under the click.
            PrepareDialingMenu();
            dialingMenu_->popup(v->viewport()->mapToGlobal(p));
        });
    }
    // A click moves the current index before it selects: the selection is what counts.
    connect(iconView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                // Runs on every change, including the selection being cleared, so the actions are
                // disabled when nothing is selected.
                UpdateActionsEnabled();
                if (!selected.isEmpty())
                    if (EntryRow* row = RowFromIndex(selected.indexes().first())) EntryListViewSelectItem(row);
            });
    // Said in the list's place when this user cannot dial at all (see ShowGuidance).
    guidance_ = new QLabel;
    guidance_->setObjectName(QStringLiteral("GuidanceBanner"));
    guidance_->setWordWrap(true);
    guidance_->setTextFormat(Qt::RichText);
    guidance_->setContentsMargins(8, 6, 8, 6);
    guidance_->setStyleSheet(QStringLiteral("QLabel#GuidanceBanner { background: #fff4ce; color: #3b2f00; "
                                            "border-bottom: 1px solid #e0c96b; }"));
    guidance_->setVisible(false);
    // The banner's links open a help page named by the link.
    connect(guidance_, &QLabel::linkActivated, this, [this](const QString& page) {
        if (services_) services_->ShowHelpPage(page);
    });
    layout->addWidget(guidance_);
    // Index 0 is the icon view and index 1 the details view. ViewDMNUClick switches between them.
    viewStack_ = new QStackedWidget;
    viewStack_->addWidget(iconView_);
    viewStack_->addWidget(detailsView_);
    layout->addWidget(viewStack_);
    pageControl_->addTab(entriesSheet_, tr("Dialing", "page"));

    // FormCreate gives this page to the FTP host as its log view.
    ftpSrvLogMemo_ = new FtpLogMemo;
    auto* logSheet = new QWidget;
    logSheet->setObjectName(QStringLiteral("FtpSrvLogSheet"));
    auto* logLayout = new QVBoxLayout(logSheet);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->addWidget(ftpSrvLogMemo_);
    pageControl_->addTab(logSheet, tr("Ftp Server Log"));
    setCentralWidget(pageControl_);

    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    statusBar()->setSizeGripEnabled(true);
    // Applies Large Icons before viewGroup_ exists. BuildMenus sets the check marks later.
    ViewDMNUClick(0);
}

void TMainForm::BuildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("FileMNU"));
    file->addSeparator();
    file->addAction(Action(QStringLiteral("ActionExit")));
    QMenu* options = menuBar()->addMenu(tr("&Options"));
    options->setObjectName(QStringLiteral("OptionsMNU"));
    // Kept for services_ and BuildEntryPoints, which add their own actions to it.
    optionsMenu_ = options;
    startUpMNU_ = options->addAction(tr("&AutoRun on StartUp"));
    startUpMNU_->setObjectName(QStringLiteral("StartUpMNU"));
    startUpMNU_->setCheckable(true);
    connect(startUpMNU_, &QAction::triggered, this, [this] { Guarded([this] { StartUpMNUClick(); }); });
    wndHideMNU_ = options->addAction(tr("&Run on Background"));
    wndHideMNU_->setObjectName(QStringLiteral("WndHideMNU"));
    wndHideMNU_->setCheckable(true);
    connect(wndHideMNU_, &QAction::triggered, this, [this] { Guarded([this] { WndHideMNUClick(); }); });

    // The lists' context menu. Its actions are the shared ones, so enabling or relabelling them
    // also changes the tool bar and the other menus.
    dialingMenu_ = new QMenu(this);
    dialingMenu_->setObjectName(QStringLiteral("DialingMenu"));
    dialingMenu_->addAction(Action(QStringLiteral("ActionStartStop")));
    dialingMenu_->addSeparator();
    dialingMenu_->addAction(Action(QStringLiteral("ActionCreateEntry")));
    dialingMenu_->addAction(Action(QStringLiteral("ActionDeleteEntry")));
    dialingMenu_->addAction(Action(QStringLiteral("ActionRenameEntry")));
    dialingMenu_->addSeparator();
    dialingMenu_->addAction(Action(QStringLiteral("ActionCommonProperties")));
    dialingMenu_->addAction(Action(QStringLiteral("ActionAdditionalProperties")));
    dialingMenu_->addAction(Action(QStringLiteral("ActionStatisticsEntry")));
    dialingMenu_->addSeparator();
    viewMenu_ = dialingMenu_->addMenu(tr("&View"));
    viewMenu_->setObjectName(QStringLiteral("ViewDMNU"));
    viewGroup_ = new QActionGroup(this);
    const char* const styles[] = {QT_TR_NOOP("&Large Icons"), QT_TR_NOOP("S&mall Icons"), QT_TR_NOOP("L&ist"),
                                  QT_TR_NOOP("&Details")};
    for (int i = 0; i < 4; ++i) {
        QAction* a = viewMenu_->addAction(tr(styles[i]));
        a->setCheckable(true);
        // The style index is kept in the action's data, and ViewDMNUClick compares it with
        // viewStyle_ to set the check marks.
        a->setData(i);
        viewGroup_->addAction(a);
        connect(a, &QAction::triggered, this, [this, i] { ViewDMNUClick(i); });
    }
    // Prepares the menu however it is opened, not only from the context-menu handler.
    connect(dialingMenu_, &QMenu::aboutToShow, this, [this] { PrepareDialingMenu(); });
    // -1 changes no style. It only checks the action of the current viewStyle_.
    ViewDMNUClick(-1);
    UpdateActionsEnabled();
}

// Styles 0 to 3 are applied. Any other value only resyncs the check marks, as the calls with -1
// do.
void TMainForm::ViewDMNUClick(int style) {
    if (style >= 0 && style <= 3) {
        viewStyle_ = style;
        if (style == 3) {
            viewStack_->setCurrentWidget(detailsView_);
        } else {
            // Style 0 shows large icons on a 96x64 grid with word wrap. Style 1 shows small icons
            // flowing left to right. Style 2 is a list flowing top to bottom and wrapping into
            // columns.
            iconView_->setViewMode(style == 0 ? QListView::IconMode : QListView::ListMode);
            iconView_->setFlow(style == 2 ? QListView::TopToBottom : QListView::LeftToRight);
            iconView_->setWrapping(true);
            iconView_->setIconSize(style == 0 ? QSize(32, 32) : QSize(16, 16));
            iconView_->setGridSize(style == 0 ? QSize(96, 64) : QSize());
            iconView_->setSpacing(style == 0 ? 0 : 2);
            iconView_->setWordWrap(style == 0);
            iconView_->setMovement(QListView::Static);
            viewStack_->setCurrentWidget(iconView_);
        }
    }
    if (viewGroup_) {
        for (QAction* a : viewGroup_->actions()) a->setChecked(a->data().toInt() == viewStyle_);
    }
}

QWidget* TMainForm::CurrentListView() const { return viewStack_->currentWidget(); }

// ---------------------------------------------------------------------------
// Rows

EntryRow* TMainForm::RowAt(int index) const {
    // The index is a model row. SortRows keeps model order equal to rows_, so index 0 is the
    // manager row.
    if (index < 0 || index >= RowCount()) return nullptr;
    return RowFromIndex(model_->index(index, 0));
}

// Matches ignore case, and the first match wins, including the manager row.
EntryRow* TMainForm::FindRow(const QString& caption) const {
    for (const auto& r : rows_)
        if (r->Caption.compare(caption, Qt::CaseInsensitive) == 0) return r.get();
    return nullptr;
}

EntryRow* TMainForm::RowById(std::uint64_t id) const {
    auto it = rowsById_.find(id);
    return it == rowsById_.end() ? nullptr : it->second;
}

// Any column maps to column 0 of the same row, where the Id is kept. An Id no longer in rowsById_
// gives nullptr.
EntryRow* TMainForm::RowFromIndex(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    QModelIndex first = model_->index(index.row(), 0);
    return RowById(first.data(kRowIdRole).toULongLong());
}

// Data is only compared as a pointer and never followed, so a stale value simply finds no row.
EntryRow* TMainForm::RowOfElement(TElement* element) const {
    if (!element || !element->Data) return nullptr;
    // Data may name a row that is gone; only live rows are touched.
    for (const auto& r : rows_)
        if (r.get() == element->Data) return r.get();
    return nullptr;
}

EntryRow* TMainForm::SelectedRow() const {
    // Any selected cell names its row, however it came to be selected.
    const QModelIndexList sel = iconView_->selectionModel()->selectedIndexes();
    if (sel.isEmpty()) return nullptr;
    return RowFromIndex(sel.first());
}

void TMainForm::SelectRow(EntryRow* row) {
    if (!row) return;
    QModelIndex i = model_->indexFromItem(row->Item);
    // Selecting the whole row fires selectionChanged, which refreshes the actions and the status
    // bar.
    iconView_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    qobject_cast<QAbstractItemView*>(CurrentListView())->setFocus();
}

std::string TMainForm::ReadKey(const QString& section, const char* key) const {
    return storage_->ReadValueOr(S(section), key);
}

// A name already present, ignoring case, adds nothing. The scan starts at 1 so the manager row
// never counts as a duplicate.
void TMainForm::AddRow(const std::string& name) {
    const QString caption = Q(name);
    for (std::size_t i = 1; i < rows_.size(); ++i)
        if (rows_[i]->Caption.compare(caption, Qt::CaseInsensitive) == 0) return;
    auto row = std::make_unique<EntryRow>();
    // Ids only increase and are never reused. A posted start, a request or a callback holding the
    // Id of a deleted row therefore finds nothing, never a newer row.
    row->Id = nextRowId_++;
    row->Caption = caption;
    // Only the first row made, the manager's, is not an entry, and only entries can be renamed in
    // place.
    row->IsEntry = !rows_.empty();
    QList<QStandardItem*> items;
    row->Item = new QStandardItem(caption);
    row->Item->setData(QVariant::fromValue<qulonglong>(row->Id), kRowIdRole);
    row->Item->setEditable(row->IsEntry);
    items << row->Item;
    for (int c = 1; c < 8; ++c) {
        auto* it = new QStandardItem;
        it->setEditable(false);
        items << it;
    }
    EntryRow* r = row.get();
    rows_.push_back(std::move(row));
    rowsById_[r->Id] = r;
    model_->appendRow(items);
    if (r->IsEntry) {
        SetIcon(r, IconIdle);
        // An entry stored with StartUp set to 1 is selected now and started later through a post,
        // outside the current notification. The QPointer and destroyed_ protect the form, and the
        // Id protects the row.
        if (StoredInt(ReadKey(r->Caption, "StartUp")) == 1) {
            SelectRow(r);
            QPointer<TMainForm> self(this);
            const std::uint64_t id = r->Id;
            MessageLoop::instance().post([self, id] {
                if (self && !self->destroyed_) self->Guarded([&] { self->StartEntry(id, false, 0); });
            });
        }
        // Each entry's schedule is built from its stored on-time list as the row is made.
        RebuildSchedule(r);
    } else {
        SetIcon(r, IconManager);
    }
    // Sorted after every add, so an entry found later still lands in name order.
    SortRows();
}

void TMainForm::SortRows() {
    // The manager's row stays first; the entries follow by name.
    EntryRow* selected = SelectedRow();
    // Stable sort, with the manager row first and entries by caption ignoring case. Rows with
    // equal captions keep their order.
    std::stable_sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) {
        if (!a->IsEntry || !b->IsEntry) return !a->IsEntry && b->IsEntry;
        return a->Caption.compare(b->Caption, Qt::CaseInsensitive) < 0;
    });
    // Each pass moves the wanted row's items to position i. Rows above i are already in place, so
    // the row is always found at or below i. For example, [M,b,a] with rows_ [M,a,b] takes row 2
    // to 1, giving [M,a,b].
    for (int i = 0; i < RowCount(); ++i) {
        EntryRow* want = rows_[static_cast<std::size_t>(i)].get();
        int at = want->Item->row();
        if (at != i) model_->insertRow(i, model_->takeRow(at));
    }
    // Moving rows with takeRow loses the selection, so it is set again.
    if (selected) SelectRow(selected);
}

// Not found means the row is already gone, and nothing happens. The map entry and the model row go
// before the unique_ptr frees the row.
void TMainForm::RemoveRow(EntryRow* row) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [row](const auto& r) { return r.get() == row; });
    if (it == rows_.end()) return;
    rowsById_.erase(row->Id);
    model_->removeRow(row->Item->row());
    rows_.erase(it);
}

void TMainForm::SetIcon(EntryRow* row, int icon) {
    row->Icon = icon;
    row->Item->setIcon(RowIconImage(icon));
    // Every icon change also refreshes the tray's icon and tooltip.
    UpdateTray();
}

void TMainForm::SetColumns(EntryRow* row, const QStringList& texts) {
    row->Columns = texts;
    const int r = row->Item->row();
    // texts[0..6] fill columns 1 to 7. Missing texts clear their columns, so an empty list blanks
    // every column but the caption.
    for (int c = 1; c < 8; ++c) model_->item(r, c)->setText(c - 1 < texts.size() ? texts[c - 1] : QString());
}

// ---------------------------------------------------------------------------
// Engine notifications

void TMainForm::HandleNotify(TElement* element, std::int32_t code, const std::string& text) {
    // EntryFound carries no element; the text is the entry's name.
    if (code == EntryFound) {
        AddRow(text);
        return;
    }
    // Only elements whose KindName is "TEvRAS" count as jobs. Any other element gets only the
    // Changed reset below.
    auto* job = element && std::string(element->KindName()) == "TEvRAS" ? static_cast<TEvRAS*>(element) : nullptr;
    EntryRow* row = RowOfElement(element);
    switch (code) {
    case ElementAdded:
        if (job && row) {
            // A newly added job starts with a clean error state and no pending redial notice.
            row->Job = job;
            row->Failed = false;
            row->SaidError = 0;
            row->RedialAfterDrop = false;
            SetIcon(row, IconWaiting);
            // Only the state is known yet; the other columns fill in as the job reports.
            QStringList cols = row->Columns;
            // Columns left from an earlier error ending are kept. Otherwise the state reads
            // "Waiting". Padding to seven keeps the later index reads in range.
            if (cols.isEmpty()) cols << tr("Waiting");
            while (cols.size() < 7) cols << QString();
            // The peer file's number is read once per job. It is shown whenever the job has no
            // number of its own.
            row->PeerPhone = PeerFilePhone(row->Caption);
            SetColumns(row, cols);
            if (row == SelectedRow()) EntryListViewSelectItem(row);
        }
        break;
    case ElementRemoved:
        if (job && row) {
            if (row->Job == job) row->Job = nullptr;
            if (ErrorEndsJob(job->LastError)) {
                // Ended by an error no redial cures: the row keeps saying why.
                row->Failed = true;
                SayError(row, job);
                // The number shown falls back from the job's own number, to the peer file's, to
                // the words "Entry default".
                QString phone = QString::fromLatin1(job->DialParams.phoneNumber);
                if (phone.isEmpty()) phone = row->PeerPhone;
                if (phone.isEmpty()) phone = tr("Entry default");
                SetIcon(row, IconError);
                SetColumns(row, {tr("Error"), phone,
                                 QStringLiteral("%1/%2").arg(job->Breaks).arg(job->Attempts), ErrorLine(job),
                                 QString(), QString(), QString()});
                if (row == SelectedRow()) EntryListViewSelectItem(row);
            } else {
                // Any other ending returns the row to idle with all columns cleared.
                SetIcon(row, IconIdle);
                SetColumns(row, {});
                // The bar follows the selected row back to idle.
                if (row == SelectedRow()) EntryListViewSelectItem(row);
            }
        }
        break;
    case DialStateChanged:
        if (job && row) {
            // A job with a connection is dialing. Without one it waits to dial again.
            SetIcon(row, job->Conn ? IconDialing : IconWaiting);
            // Set by a drop in EntryDisconnected, so only the first dial after a drop is
            // announced, and only once.
            if (job->Conn && row->RedialAfterDrop) {
                row->RedialAfterDrop = false;
                QString phone = QString::fromLatin1(job->DialParams.phoneNumber);
                Say(tr("Redialing %1").arg(row->Caption),
                    phone.isEmpty() ? tr("Attempt %1.").arg(job->Attempts)
                                    : tr("Attempt %1, number %2.").arg(job->Attempts).arg(phone));
            }
        }
        break;
    case EntryConnected:
        if (!job) break;
        if (row) {
            SetIcon(row, IconOnline);
            // The last error said is forgotten on connecting, so the same error after a later drop
            // is said again.
            row->SaidError = 0;
            Say(tr("%1 connected").arg(row->Caption),
                job->LocalIP.empty() ? QString() : tr("IP address %1").arg(Q(job->LocalIP)));
        }
        // The sound and program run even when the row is gone, because they come from the job's
        // own settings.
        PlaySoundFile(Q(job->SndConnect));
        OpenFile(Q(job->ExeConnect));
        break;
    case EntryDisconnected:
        if (!job) break;
        // A job that still has a connection will dial again, so the row shows waiting rather than
        // idle.
        if (row && job->Conn) SetIcon(row, IconWaiting);
        // Statistics are recorded only when the job has them enabled. A storage error shows a box,
        // and the notice and sound below still follow.
        if (row && storage_ && job->StatsEnabled) Guarded([&] { RecordConnectionEnd(*storage_, S(row->Caption)); });
        if (row && !exiting_) {
            const QString online = tr("Online for %1.").arg(Duration(job->OnlineTime));
            // Done means the job ended on purpose. Otherwise the link dropped.
            if (job->Done) {
                Say(tr("%1 disconnected").arg(row->Caption), online);
            } else {
                // A drop: its error (the modem hung up ...) is said here, once.
                QString body = online;
                if (job->LastError != 0) body += QLatin1Char(' ') + ErrorLine(job);
                // The drop's error is marked as said, so SayError from the following
                // ElementChanged does not repeat it.
                row->SaidError = job->LastError;
                row->RedialAfterDrop = true;
                Say(tr("%1 dropped").arg(row->Caption), body, true);
            }
        }
        PlaySoundFile(Q(job->SndDisConnect));
        OpenFile(Q(job->ExeDisConnect));
        break;
    case ElementChanged:
        if (job) {
            if (row) {
                // The connected state gives "OnLine". Otherwise a connection in progress gives
                // "Dialing", and anything else "Waiting".
                QString status = job->Status.state == kRasConnected ? tr("OnLine")
                                 : job->Conn                        ? tr("Dialing", "state")
                                                                    : tr("Waiting");
                QString phone = QString::fromLatin1(job->DialParams.phoneNumber);
                // Without a number of the list the peer file's own is dialled.
                if (phone.isEmpty()) phone = row->PeerPhone;
                if (phone.isEmpty()) phone = tr("Entry default");
                SetColumns(row, {status, phone, QStringLiteral("%1/%2").arg(job->Breaks).arg(job->Attempts),
                                 ErrorLine(job), Q(job->LocalIP), Q(job->ServerIP),
                                 QString::fromLatin1(job->Status.deviceName)});
                if (row == SelectedRow()) EntryListViewSelectItem(row);
                // An error of a link that was up is said with its drop.
                if (job->State != kRasConnected) SayError(row, job);
            }
            // Changed is reset once handled, for jobs with or without a row and for other
            // elements.
            job->Changed = false;
        } else if (element) {
            element->Changed = false;
        }
        break;
    case StatsLoad:
        // Loads and updates of statistics need a job, a live row and storage. Without any of them
        // nothing is read or written.
        if (job && row && storage_) LoadStatistics(*storage_, S(row->Caption), *job);
        break;
    case StatsTick:
        if (job && row && storage_) UpdateStatistics(*storage_, S(row->Caption), *job);
        break;
    default:
        break;
    }
}

void TMainForm::ShowGuidance() {
    // Only the pppd backend reports a setup problem. With any other backend, or with none, the
    // banner is hidden.
    auto* pppd = HasRasApi() ? dynamic_cast<TRasPppd*>(&RasApi()) : nullptr;
    const std::string problem = pppd ? pppd->SetupProblem() : std::string();
    if (problem.empty()) {
        guidance_->clear();
        guidance_->setVisible(false);
        return;
    }
    guidance_->setText(tr("<b>This user cannot dial yet.</b> %1 <a href=\"errors.html\">Help</a>")
                           .arg(Q(problem).toHtmlEscaped()));
    guidance_->setVisible(true);
}

// Empty whenever the banner is hidden, even if the label still holds text.
QString TMainForm::GuidanceText() const { return guidance_->isHidden() ? QString() : guidance_->text(); }

void TMainForm::SayError(EntryRow* row, TEvRAS* job) {
    // Error 0, or the error last said for this row, is skipped, so each error is said once until
    // it changes or SaidError is reset.
    if (job->LastError == 0 || job->LastError == row->SaidError) return;
    row->SaidError = job->LastError;
    if (ErrorEndsJob(job->LastError))
        Say(tr("%1: dialing stopped").arg(row->Caption),
            ErrorLine(job) + tr(" Dialing again cannot help, so Dialvane does not."), true);
    else
        Say(tr("%1: dialing failed").arg(row->Caption), ErrorLine(job), true);
}

bool TMainForm::NotificationsOn() const {
    std::string v;
    // Notifications are on unless the key is stored as exactly "0". With no storage, or no key,
    // they count as on.
    return !storage_ || !storage_->ReadValue(kSettings, kNotifyKey, v) || v != "0";
}

void TMainForm::Say(const QString& summary, const QString& body, bool critical) {
    // Quiet during and after teardown, before the notifier exists, and when the user has turned
    // notifications off.
    if (destroyed_ || exiting_ || !notifier_ || !NotificationsOn()) return;
    notifier_->Notify(S(summary), S(body),
                      critical ? TDesktopNotifier::Urgency::Critical : TDesktopNotifier::Urgency::Normal);
}

void TMainForm::HandleStartRequest(const TStartRequest& request) {
    if (destroyed_) return;
    // The request names its row by number; a row deleted meanwhile is not found.
    std::uint64_t id = 0;
    try {
        // RowName holds the row's Id as decimal digits. A name that is not a number makes stoull
        // throw, and the request is dropped.
        id = static_cast<std::uint64_t>(std::stoull(request.RowName));
    } catch (const std::exception&) {
        return;
    }
    EntryRow* row = RowById(id);
    // Both the Id and the row pointer must match, so a request for a deleted row is dropped.
    if (!row || row != request.Row) return;
    Guarded([&] { StartEntry(id, request.FromEvent, request.StopTimeOut); });
}

void TMainForm::StartEntry(std::uint64_t rowId, bool fromEvent, std::int32_t stopTimeOut) {
    EntryRow* row = RowById(rowId);
    if (!row || !row->IsEntry || !manager_ || !storage_) return;
    const QString name = row->Caption;
    TJobSettings s;
    // A start from an event uses the event's stop timeout. Any other start uses the entry's stored
    // "AT" value.
    s.StopTimeOut = fromEvent ? IntToStr(stopTimeOut) : ReadKey(name, "AT");
    s.UserName = ReadKey(name, "UserName");
    s.Password = ReadKey(name, "Password");
    // A LoginType of "1" asks for the user name and password each time. Cancelling ends the start
    // without a job.
    if (ReadKey(name, "LoginType") == "1") {
        QString user = Q(s.UserName), password = Q(s.Password);
        if (!TwoFieldInputQuery(tr("Login to %1").arg(name), tr("User Name:"),
                                tr("Password:"), true, false, true, user, password,
                                isVisible() ? this : nullptr))
            return;
        s.UserName = S(user);
        s.Password = S(password);
        // The program may have been closed or the row deleted while asking.
        row = RowById(rowId);
        if (!row || !manager_ || destroyed_) return;
    }
    // Only the enabled numbers of the stored phone list are passed to the job.
    s.Phones = EnabledPhones(storage_->ReadList(S(name), "PhoneList"));
    s.AttemptLimit = ReadKey(name, "LA");
    s.Ping = ReadKey(name, "Ping");
    s.Stat = ReadKey(name, "Stat");
    s.SndConnect = ReadKey(name, "SndConnect");
    s.SndDisConnect = ReadKey(name, "SndDisConnect");
    s.ExeConnect = ReadKey(name, "ExeConnect");
    s.ExeDisConnect = ReadKey(name, "ExeDisConnect");
    s.StartTimeOut = ReadKey(name, "LT");
    // The row is passed as the job's Data, which RowOfElement later matches to find the row.
    manager_->StartJob(S(name), s, row);
}

void TMainForm::DropSchedule(EntryRow* row) {
    if (!manager_) return;
    // A schedule is found by its kind and the row's IdText. Once removed from the manager, it is
    // deleted here.
    if (TElement* list = manager_->Find("TElementList", row->IdText())) {
        manager_->Remove(list);
        delete list;
    }
}

void TMainForm::RebuildSchedule(EntryRow* row) {
    DropSchedule(row);
    if (!manager_ || !storage_) return;
    // A null list adds nothing.
    TElementList* list = BuildSchedule(row, row->IdText(), storage_->ReadList(S(row->Caption), "OnTimeList"));
    if (list) manager_->Add(list);
}

// ---------------------------------------------------------------------------
// Selection, status bar and actions

void TMainForm::EntryListViewSelectItem(EntryRow* row) {
    // The panels are rebuilt from scratch on every call.
    for (QLabel* l : statusPanels_) {
        statusBar()->removeWidget(l);
        delete l;
    }
    statusPanels_.clear();
    QStringList texts;
    // With no columns, only the caption is shown, as for the manager row or an idle entry.
    if (row->Columns.isEmpty()) {
        statusBar()->setToolTip(QString());
        texts << row->Caption;
    } else if (row->IsEntry) {
        // Panels with nothing to say yet stay away, and so does "Error: 0. No error.".
        const QString error = row->Columns.value(3);
        // An error text starting "0." comes from LastError 0, so it counts as no error.
        const bool hasError = !error.isEmpty() && !error.startsWith(QStringLiteral("0."));
        const QString tip = hasError ? tr("Error: ") + error : QString();
        statusBar()->setToolTip(tip);
        texts << row->Caption + QStringLiteral(": ") + row->Columns.value(0);
        if (!row->Columns.value(1).isEmpty()) texts << tr("Phone: ") + row->Columns.value(1);
        if (!row->Columns.value(2).isEmpty()) texts << tr("B/A: ") + row->Columns.value(2);
        if (hasError) texts << tip;
    }
    for (const QString& t : texts) {
        auto* l = new QLabel(t);
        l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Each panel is as wide as its text plus 8 pixels.
        l->setFixedWidth(l->fontMetrics().horizontalAdvance(t) + 8);
        statusBar()->addWidget(l);
        statusPanels_.push_back(l);
    }
}

QStringList TMainForm::StatusPanels() const {
    QStringList out;
    for (QLabel* l : statusPanels_) out << l->text();
    return out;
}

QString TMainForm::StatusTip() const { return statusBar()->toolTip(); }

void TMainForm::UpdateActionsEnabled() {
    EntryRow* row = SelectedRow();
    const bool entry = row && row->IsEntry;
    // These six actions need an entry. Create Connection stays enabled for the manager row and for
    // no selection.
    for (const char* name : {"ActionStartStop", "ActionDeleteEntry", "ActionRenameEntry", "ActionCommonProperties",
                             "ActionAdditionalProperties", "ActionStatisticsEntry"})
        if (QAction* a = Action(QString::fromLatin1(name))) a->setEnabled(entry);
}

void TMainForm::PrepareDialingMenu() {
    UpdateActionsEnabled();
    QAction* a = Action(QStringLiteral("ActionStartStop"));
    // The caption is reset first, so with no selection it reads "Start". The icon changes only
    // when a row is selected.
    a->setText(tr("&Start Connection"));
    if (EntryRow* row = SelectedRow()) {
        // A row whose Job is set is running, so the action offers to stop it.
        const bool running = row->Job != nullptr;
        a->setText(running ? tr("&Stop Connection") : tr("&Start Connection"));
        a->setIcon(QIcon(running ? QStringLiteral(":/icons/action-stop.svg") : QStringLiteral(":/icons/action-start.svg")));
    }
}

namespace {
bool Confirm(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, TMainForm::tr("Confirmation"), text, QMessageBox::Ok | QMessageBox::Cancel,
                    parent);
    box.setObjectName(QStringLiteral("Confirmation"));
    return box.exec() == QMessageBox::Ok;
}
}  // namespace

void TMainForm::ActionStartStopExecute() {
    EntryRow* row = SelectedRow();
    if (!row || !row->IsEntry || !manager_) return;
    // StopJob reports whether it stopped a running job. If none was running, the entry is started
    // instead.
    if (manager_->StopJob(S(row->Caption))) {
        SetIcon(row, IconWaiting);
    } else {
        StartEntry(row->Id, false, 0);
    }
}

QString TMainForm::SettingOr(const char* key, const char* fallback) const {
    // With no storage the fallback is used as well.
    return Q(storage_ ? storage_->ReadValueOr(kSettings, key, fallback) : fallback);
}

void TMainForm::ActionCreateEntryExecute() {
    if (!manager_) return;
    // The dialog runs only when the backend does not edit its own entries. Either way, CreateEntry
    // brings the list up to date.
    if (!BackendEditsItsEntries())
        ExecuteEntryDialog(this, SettingOr("PeersDir", kDefaultPeersDir), SettingOr("ChatDir", kDefaultChatDir));
    // Ids from before the call identify the new row afterwards. The first unseen Id is selected.
    std::set<std::uint64_t> before;
    for (const auto& r : rows_) before.insert(r->Id);
    // The list follows the phonebook whatever the dialog's outcome.
    if (manager_) manager_->CreateEntry(this);
    // The new entry is the one to work on next.
    for (const auto& r : rows_)
        if (!before.count(r->Id)) {
            SelectRow(r.get());
            break;
        }
}

void TMainForm::ActionDeleteEntryExecute() {
    EntryRow* row = SelectedRow();
    if (!row || !row->IsEntry || !manager_) return;
    const std::uint64_t id = row->Id;
    // The question runs a nested event loop, so the row is looked up again by its Id.
    if (!Confirm(this, DeleteQuestion(row))) return;
    row = RowById(id);
    if (!row || !manager_) return;
    const std::string name = S(row->Caption);
    // The entry's own data goes only once the phonebook has let the entry go
    // (a service may answer later, or refuse).
    // A phonebook that answers at once is answered here; a later answer comes
    // from inside the bus's processing, where a message box must wait.
    auto answeredLater = std::make_shared<bool>(false);
    manager_->DeleteEntry(name, [this, alive = QPointer<TMainForm>(this), id, name, answeredLater](
                                    const std::string& error) {
        if (!alive) return;
        if (!error.empty()) return *answeredLater ? ShowErrorLater(Q(error)) : ShowError(Q(error));
        EntryRow* gone = RowById(id);
        if (!gone) return;
        // EntryDeleted: the schedule, the section and the row go. A job still
        // finishing names this row as its Data; it must not reach it any more.
        if (TEvRAS* job = manager_ ? manager_->FindJob(name) : nullptr; job && job->Data == gone) job->Data = nullptr;
        DropSchedule(gone);
        // A failure to delete the section is shown later. The row is still removed, as the
        // phonebook has already let the entry go.
        try {
            storage_->DeleteSection(name);
        } catch (const std::exception& e) {
            ShowErrorLater(Q(e.what()));
        }
        RemoveRow(gone);
        UpdateActionsEnabled();
    });
    *answeredLater = true;
}

void TMainForm::ActionRenameEntryExecute() {
    EntryRow* row = SelectedRow();
    if (!row || !row->IsEntry) return;
    // Editing starts only here, on the visible view, because the views have no edit triggers.
    auto* view = qobject_cast<QAbstractItemView*>(CurrentListView());
    view->setFocus();
    view->edit(model_->indexFromItem(row->Item));
}

bool TMainForm::EntryListViewEdited(EntryRow* row, const QString& newText) {
    // Returns false for the manager row, a row that is gone, or no manager. Renaming an entry to
    // another case of its own name is allowed.
    if (!row || !row->IsEntry || !manager_ || !RowById(row->Id)) return false;
    // Rows and sections ignore case: another entry's name in other letters is taken.
    for (const auto& r : rows_)
        if (r.get() != row && r->IsEntry && r->Caption.compare(newText, Qt::CaseInsensitive) == 0) return false;
    // The editor is still committing: a message box now would make it commit again.
    const std::uint64_t id = row->Id;
    const QString oldText = row->Caption;
    // The phonebook may answer later (or refuse): the row and the entry's data
    // take the new name only then.
    auto renamed = [this, alive = QPointer<TMainForm>(this), id, oldText, newText](const std::string& error) {
        if (!alive) return;
        if (!error.empty()) return ShowErrorLater(Q(error));
        EntryRow* r = RowById(id);
        if (!r) return;
        // The phonebook has the new name now; the row follows it even if the data file fails.
        try {
            storage_->RenameSection(S(oldText), S(newText));
        } catch (const std::exception& e) {
            ShowErrorLater(Q(e.what()));
        }
        r->Caption = newText;
        r->Item->setText(newText);
        // The icon views repaint only the caption's new place: a longer old
        // caption, drawn after the editor closed, would stay on screen.
        qobject_cast<QAbstractItemView*>(CurrentListView())->viewport()->update();
        if (r == SelectedRow()) EntryListViewSelectItem(r);
    };
    try {
        // The result is what RenameEntry returns. A throw counts as not renamed.
        return manager_->RenameEntry(S(oldText), S(newText), renamed);
    } catch (const std::exception& e) {
        ShowErrorLater(Q(e.what()));
        return false;
    }
}

void TMainForm::ShowErrorLater(const QString& text) {
    // The box appears on the next pass of the event loop, outside the editor's commit or the bus's
    // processing. With this form as context, a form deleted in between shows nothing.
    QTimer::singleShot(0, this, [this, text] { ShowError(text); });
}

void TMainForm::ActionCommonPropertiesExecute() {
    EntryRow* row = SelectedRow();
    // entryDialogOpen_ blocks a second dialog while one is open. The catch resets it before
    // rethrowing, so an error does not block dialogs from then on.
    if (!row || !row->IsEntry || !manager_ || entryDialogOpen_) return;
    const std::uint64_t id = row->Id;
    const QString name = row->Caption;
    entryDialogOpen_ = true;
    try {
        if (!BackendEditsItsEntries())
            ExecuteEntryDialog(this, SettingOr("PeersDir", kDefaultPeersDir), SettingOr("ChatDir", kDefaultChatDir), name);
        // The dialog runs a nested loop, so the manager and the row are checked again before the
        // edit.
        if (manager_ && RowById(id)) manager_->EditEntry(this, S(name));
    } catch (...) {
        entryDialogOpen_ = false;
        throw;
    }
    entryDialogOpen_ = false;
}

void TMainForm::ActionAdditionalPropertiesExecute() { OpenEntryCfg(TEntryCfgForm::DialTab); }
void TMainForm::ActionStatisticsEntryExecute() { OpenEntryCfg(TEntryCfgForm::StatsTab); }

void TMainForm::OpenEntryCfg(int tab) {
    EntryRow* row = SelectedRow();
    if (!row || !row->IsEntry || !storage_ || entryDialogOpen_) return;
    const std::uint64_t id = row->Id;
    // Without a backend the entry is treated as dialing a number.
    const bool dialsANumber = !HasRasApi() || RasApi().EntryDialsANumber(S(row->Caption));
    entryDialogOpen_ = true;
    try {
        ExecuteEntryCfg(
            this, *storage_, row->Caption, tab,
            [this, id] {
                if (EntryRow* r = RowById(id)) RebuildSchedule(r);
            },
            dialsANumber);
    } catch (...) {
        entryDialogOpen_ = false;
        throw;
    }
    entryDialogOpen_ = false;
}

void TMainForm::ActionExitExecute() {
    if (Confirm(isVisible() ? this : nullptr, tr("Exit %1?").arg(QString::fromLatin1(AppTitle))))
        Shutdown();
}

void TMainForm::OpenRowMenuAt(EntryRow* row) {
    auto* view = qobject_cast<QAbstractItemView*>(CurrentListView());
    QRect r = view->visualRect(model_->indexFromItem(row->Item));
    PrepareDialingMenu();
    // The menu opens 8 pixels inside the row's top-left corner in the viewport.
    dialingMenu_->popup(view->viewport()->mapToGlobal(r.topLeft() + QPoint(8, 8)));
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == iconView_ || watched == detailsView_)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter that ends an in-place edit reaches the view too; it is the editor's.
        // The open editor tells, as the application's focus may be nowhere (no
        // active window after a message box under some window managers).
        bool editing = QApplication::focusWidget() && QApplication::focusWidget() != watched;
        auto* view = static_cast<QAbstractItemView*>(watched);
        for (const auto& r : rows_)
            if (view->indexWidget(model_->indexFromItem(r->Item))) editing = true;
        if (!editing && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            EntryRow* row = SelectedRow();
            // Enter is consumed even with no selection, so the view does not act on it.
            if (!row) return true;
            if (key->modifiers() & Qt::AltModifier) {
                OpenRowMenuAt(row);
            } else {
                Guarded([&] {
                    if (row->IsEntry) ActionStartStopExecute(); else ActionCreateEntryExecute();
                });
            }
            // Consumed so the view does not also handle Enter.
            return true;
        }
        // The actions show these keys in the menus; the list handles them.
        if (!editing && key->modifiers() == Qt::NoModifier && (key->key() == Qt::Key_Delete || key->key() == Qt::Key_F4)) {
            EntryRow* row = SelectedRow();
            if (row && row->IsEntry)
                Guarded([&] {
                    if (key->key() == Qt::Key_Delete) ActionDeleteEntryExecute(); else ActionRenameEntryExecute();
                });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Hiding, the tray and the instance message

void TMainForm::ShowForm() {
    // The window is enabled first because HideForm disabled it.
    setEnabled(true);
    // The remembered state is applied: maximized or minimized again, or normal otherwise.
    Qt::WindowStates s = windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
    if (savedWindowState_ == StateMaximized) s |= Qt::WindowMaximized;
    if (savedWindowState_ == StateMinimized) s |= Qt::WindowMinimized;
    setWindowState(s);
    setVisible(true);
    hidden_ = false;
    // The offscreen platform has no window to raise or activate.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        raise();
        activateWindow();
    }
    if (QAction* a = Action(QStringLiteral("ActionHideShow"))) {
        a->setText(tr("&Hide"));
        a->setIcon(QIcon(QStringLiteral(":/icons/action-hide.svg")));
    }
}

void TMainForm::HideForm() {
    setVisible(false);
    hidden_ = true;
    // The state is remembered only when the window is not yet minimized, so hiding a minimized
    // window keeps the earlier state.
    if (!(windowState() & Qt::WindowMinimized)) {
        savedWindowState_ = WindowStateNow();
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    // Disabling the window does not affect the tray's menus, because they have no parent.
    setEnabled(false);
    if (QAction* a = Action(QStringLiteral("ActionHideShow"))) {
        a->setText(tr("&Show"));
        a->setIcon(QIcon(QStringLiteral(":/icons/action-show.svg")));
    }
}

void TMainForm::ActionHideShowExecute(bool sender) {
    const bool visible = isVisible() && !hidden_;
    // With sender true this toggles: a shown window hides and a hidden one shows. With false it
    // follows the current visibility: an invisible window takes HideForm and a visible one takes
    // ShowForm.
    if (!sender == visible) ShowForm(); else HideForm();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Only a close during exit is accepted. Any other close hides or minimizes the window.
    if (exiting_) {
        event->accept();
        return;
    }
    event->ignore();
    // Without a tray icon a hidden window could not be reached again.
    if (TrayIconShown())
        ActionHideShowExecute(true);
    else
        setWindowState(windowState() | Qt::WindowMinimized);
}

void TMainForm::InstanceMessage(const std::string& message) {
    if (destroyed_) return;
    // "about" shows the About box. "show", or a message that carries a show token, brings the
    // window up. Any other message is ignored.
    if (message == "about") {
        Guarded([this] { services_->ShowAbout(); });
        return;
    }
    if (message != "show" && SingleInstance::ShowToken(message).empty()) return;
    // The desktop's token of the later start lets this window take the focus
    // (Wayland reads it when the window asks to be activated).
    if (const std::string token = SingleInstance::ShowToken(message); !token.empty())
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    // For a hidden or invisible window, ActionHideShowExecute(true) takes ShowForm.
    if (hidden_ || !isVisible()) {
        ActionHideShowExecute(true);
    } else if ((windowState() & Qt::WindowMinimized) && !TrayAvailable()) {
        // Without a notification area minimized stands for hidden. With one,
        // a visible window is left as it is, minimized or not.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
    }
}

void TMainForm::BuildTray() {
    // No parent: hiding disables the main window and with it every child,
    // and the tray's menus must work while the window is hidden.
    trayMenu_ = new QMenu;
    trayMenu_->setObjectName(QStringLiteral("TrayMenu"));
    // The tray menu shares the Hide/Show action, so its caption follows ShowForm and HideForm.
    formStateTMNU_ = Action(QStringLiteral("ActionHideShow"));
    trayMenu_->addAction(formStateTMNU_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(Action(QStringLiteral("ActionExit")));
    entriesMenu_ = new QMenu;
    entriesMenu_->setObjectName(QStringLiteral("EntriesMenu"));

    trayIcon_ = new QSystemTrayIcon(AppIcon(), this);
    trayIcon_->setToolTip(QString::fromLatin1(AppTitle));
    trayIcon_->setContextMenu(trayMenu_);
    connect(trayMenu_, &QMenu::aboutToShow, this, [this] {
        // On Wayland the entries are put into the tray's context menu each time it opens.
        if (OnWayland()) FillEntriesInto(trayMenu_);
    });
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            if (OnWayland()) {
                // A menu without a parent would open anywhere: the entries are in
                // the icon's own menu, and a click shows or hides the window.
                Guarded([this] { ActionHideShowExecute(true); });
                return;
            }
            // Elsewhere a single click rebuilds the entries menu and opens it at the cursor.
            TrayIconClick();
            entriesMenu_->popup(QCursor::pos());
        } else if (reason == QSystemTrayIcon::DoubleClick) {
            // The click before a double-click may have opened the entries menu, so it is closed
            // first.
            entriesMenu_->hide();
            Guarded([this] { ActionHideShowExecute(true); });
        }
    });
    // Shown only when a tray exists. CheckTray follows later changes each second.
    if (TrayAvailable()) trayIcon_->show();
    // A notification area may come (or go) after start-up, e.g. a panel
    // started after the program at log-in.
    trayWatch_ = new QTimer(this);
    connect(trayWatch_, &QTimer::timeout, this, [this] { CheckTray(); });
    trayWatch_->start(1000);
}

void TMainForm::UpdateTray() {
    // Rank of a row's icon for the tray: error > dialing (or waiting to) > online > idle.
    auto rank = [](int icon) {
        switch (icon) {
        case IconError: return 3;
        case IconDialing:
        case IconWaiting: return 2;
        case IconOnline: return 1;
        default: return 0;
        }
    };
    int state = IconIdle;
    for (const auto& r : rows_) {
        if (!r->IsEntry) continue;
        // Waiting counts as dialing. For example, one row online and one waiting makes the tray
        // show dialing, and any row in error outranks both.
        const int icon = r->Icon == IconWaiting ? IconDialing : r->Icon;
        if (rank(icon) > rank(state)) state = icon;
    }
    if (!trayIcon_) return;
    // The icon is also set when none has been set yet.
    if (state != trayState_ || trayIcon_->icon().isNull()) {
        trayState_ = state;
        // At rest the tray shows the program's own icon.
        trayIcon_->setIcon(state == IconIdle ? QIcon(QStringLiteral(":/icons/app.svg")) : RowIconImage(state));
    }
    const QString tip = TrayToolTip();
    // Set only when it changed, because this runs on every engine tick.
    if (trayIcon_->toolTip() != tip) trayIcon_->setToolTip(tip);
}

QString TMainForm::TrayToolTip() const {
    QStringList lines{QString::fromLatin1(AppTitle)};
    for (const auto& r : rows_) {
        if (!r->IsEntry) continue;
        // An online row needs its job for the online time. Idle rows add no line.
        if (r->Icon == IconOnline && r->Job)
            lines << tr("%1: online %2").arg(r->Caption, Duration(r->Job->OnlineTime));
        else if (r->Icon == IconError)
            lines << tr("%1: stopped by error %2").arg(r->Caption).arg(r->Columns.value(3));
        else if (r->Icon == IconDialing || r->Icon == IconWaiting)
            lines << tr("%1: dialing").arg(r->Caption);
    }
    return lines.join(QLatin1Char('\n'));
}

// True only when the icon exists, is visible and a tray is available right now.
bool TMainForm::TrayIconShown() const { return trayIcon_ && trayIcon_->isVisible() && TrayAvailable(); }

void TMainForm::CheckTray() {
    if (!trayIcon_ || destroyed_) return;
    const bool available = TrayAvailable();
    // The icon's visibility follows whether a tray is available.
    if (available != trayIcon_->isVisible()) trayIcon_->setVisible(available);
    if (!available && hidden_) {
        // Hidden with no icon to come back through: the window returns, minimized.
        ShowForm();
        setWindowState(windowState() | Qt::WindowMinimized);
    }
}

bool TMainForm::TrayAvailable() {
    // A ForceTray of 0 or more overrides detection: 1 means a tray is available and 0 means none.
    // A negative value asks Qt.
    if (ForceTray >= 0) return ForceTray == 1;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TMainForm::TrayIconClick() {
    // The whole menu is cleared, so FillEntriesInto adds to an empty menu.
    entriesMenu_->clear();
    FillEntriesInto(entriesMenu_);
}

void TMainForm::FillEntriesInto(QMenu* menu) {
    // The tray menu keeps its own items after the entries.
    for (QAction* a : menu->actions())
        if (a->property("dvEntry").toBool()) {
            menu->removeAction(a);
            a->deleteLater();
        }
    // Entries go before the menu's first own item. In an empty menu first is null, and
    // insertAction appends.
    QAction* first = menu->actions().value(0);
    // The loop starts at 1 to skip the manager row.
    for (int i = 1; i < RowCount(); ++i) {
        EntryRow* row = RowAt(i);
        // A caption is shown as it is: an "&" in it is no access key.
        auto* a = new QAction(RowIconImage(row->Icon), QString(row->Caption).replace(QLatin1Char('&'), QStringLiteral("&&")), menu);
        a->setProperty("dvEntry", true);
        menu->insertAction(first, a);
        const std::uint64_t id = row->Id;
        // The chosen entry is selected first, because ActionStartStopExecute acts on the selected
        // row.
        connect(a, &QAction::triggered, this, [this, id] {
            EntryRow* r = RowById(id);
            if (!r) return;
            SelectRow(r);
            Guarded([this] { ActionStartStopExecute(); });
        });
    }
    // A separator is added only between entries and the menu's own items. It is marked so the next
    // fill removes it too.
    if (first && RowCount() > 1) menu->insertSeparator(first)->setProperty("dvEntry", true);
}

void TMainForm::StartUpMNUClick() {
    // The check mark follows the click even when the store cannot be written.
    const bool on = startUpMNU_->isChecked();
    try {
        if (on)
            WriteRegValue(TRegRoot::LocalMachine, kRunKeyPath, AppTitle, kRegString, ProgramPath());
        else
            DeleteRegValue(TRegRoot::LocalMachine, kRunKeyPath, AppTitle);
    } catch (const std::exception&) {
    }
}

void TMainForm::WndHideMNUClick() {
    // The stored value takes effect at the next start, when FormCreate reads it.
    if (storage_) storage_->WriteValue(kSettings, "WindowHide", wndHideMNU_->isChecked() ? "1" : "0");
}

// ---------------------------------------------------------------------------
// Entry points, screens and Wayland

void TMainForm::BuildEntryPoints() {
    // Beside the list's "Create Connection" and the tool bar's "Ftp Server",
    // where a desktop user looks for them first.
    auto* create = new QAction(QIcon(QStringLiteral(":/icons/action-create.svg")), tr("&New Connection..."), this);
    create->setObjectName(QStringLiteral("ActionNewConnection"));
    create->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    create->setShortcutContext(Qt::WindowShortcut);
    connect(create, &QAction::triggered, this, [this] { Guarded([this] { ActionCreateEntryExecute(); }); });
    // Put above the File menu's first item, the separator before Exit.
    if (auto* file = findChild<QMenu*>(QStringLiteral("FileMNU"))) file->insertAction(file->actions().value(0), create);

    auto* settings = new QAction(tr("&Settings..."), this);
    settings->setObjectName(QStringLiteral("ActionSettings"));
    settings->setToolTip(tr("The FTP server and the connections' backend"));
    connect(settings, &QAction::triggered, this, [this] { Guarded([this] { services_->ActionFtpServerExecute(); }); });
    optionsMenu_->addSeparator();
    optionsMenu_->addAction(settings);

    // Access keys of the shared actions, unique in every menu they are in.
    const struct {
        const char *name, *text;
    } keys[] = {{"ActionDialUpServer", QT_TR_NOOP("&Dial-Up Server")}, {"ActionFtpServer", QT_TR_NOOP("&Ftp Server")},
                {"ActionHlpContents", QT_TR_NOOP("&Contents")},        {"ActionHlpHelp", QT_TR_NOOP("&Help")},
                {"ActionAbout", QT_TR_NOOP("&About")},                 {"ActionWebHome", QT_TR_NOOP("&Home Page")},
                {"ActionWebIssues", QT_TR_NOOP("&Report a Problem")}};
    // Names with no action are skipped.
    for (const auto& k : keys)
        if (QAction* a = Action(QString::fromLatin1(k.name))) a->setText(tr(k.text));

    // Tips for the terse captions.
    const struct {
        const char *name, *tip;
    } tips[] = {{"ActionStartStop", QT_TR_NOOP("Dial the selected connection, or hang it up")},
                {"ActionCreateEntry", QT_TR_NOOP("Create a new connection (a pppd peer)")},
                {"ActionDeleteEntry", QT_TR_NOOP("Delete the selected connection with its peer file")},
                {"ActionRenameEntry", QT_TR_NOOP("Rename the selected connection")},
                {"ActionCommonProperties", QT_TR_NOOP("Device, speed, phone number and user of the connection")},
                {"ActionAdditionalProperties", QT_TR_NOOP("Login, time-outs, phone list, schedule, sounds and programs")},
                {"ActionStatisticsEntry", QT_TR_NOOP("Online time of the connection")},
                {"ActionNewConnection", QT_TR_NOOP("Create a new connection (a pppd peer)")}};
    for (const auto& t : tips)
        if (QAction* a = Action(QString::fromLatin1(t.name))) a->setToolTip(tr(t.tip));
    // The tip replaces the one set above when no dial-up server can be started.
    if (!TServiceActions::DialUpServerAvailable())
        if (QAction* a = Action(QStringLiteral("ActionDialUpServer")))
            a->setToolTip(tr("Dial-Up Server: Linux offers no dial-up server for Dialvane to start"));
}

QString TMainForm::PeerFilePhone(const QString& name) const {
    // Empty when the backend edits its own entries, when there is no storage, or when the peer
    // file cannot be read.
    if (BackendEditsItsEntries() || !storage_) return {};
    try {
        return Q(TPeerFile::Load(S(SettingOr("PeersDir", kDefaultPeersDir)), S(name)).PhoneNumber);
    } catch (const std::exception&) {
        return {};
    }
}

QString TMainForm::DeleteQuestion(const EntryRow* row) const {
    QString what;
    if (BackendEditsItsEntries()) {
        what = tr("Its NetworkManager connection profile is deleted");
    } else {
        const std::string peers = S(SettingOr("PeersDir", kDefaultPeersDir));
        // Only a chat script of its own goes with the entry.
        const QString chat = Q(ChatScriptOwnedBy(peers, S(row->Caption)));
        const QString peer = Q(peers) + QLatin1Char('/') + row->Caption;
        what = chat.isEmpty() ? tr("Its peer file %1 is deleted").arg(peer)
                              : tr("Its peer file %1 and its chat script %2 are deleted").arg(peer, chat);
    }
    return tr("Delete the connection \"%1\"?\n\n%2, and so are its settings, schedule and statistics in "
              "Dialvane.\n\nAre you sure?")
        .arg(row->Caption, what);
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The frame is known once the window is shown: the first time, the
    // stored place is checked again with it.
    if (placedOnScreen_) return;
    placedOnScreen_ = true;
    QPointer<TMainForm> self(this);
    // Deferred to the next loop pass, when the frame is known. A maximized, minimized or
    // full-screen window is not moved.
    QTimer::singleShot(0, this, [self] {
        if (self && !(self->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
            self->KeepOnScreen();
    });
}

bool TMainForm::OnWayland() {
    // A ForceWayland of 0 or more overrides the platform name, as ForceTray does.
    if (ForceWayland >= 0) return ForceWayland == 1;
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void TMainForm::KeepOnScreen() {
    const QRect frame = frameGeometry();
    QScreen* best = nullptr;
    int bestArea = 0;
    for (QScreen* sc : QGuiApplication::screens()) {
        const QRect common = sc->availableGeometry().intersected(frame);
        // The comparison is strict, so a frame that overlaps no screen leaves best null, and the
        // primary screen is used.
        if (common.width() * common.height() > bestArea) {
            bestArea = common.width() * common.height();
            best = sc;
        }
    }
    if (!best) best = QGuiApplication::primaryScreen();
    if (!best) return;
    const QRect area = best->availableGeometry();
    // The frame around the client area, as far as the window system told it.
    const QSize extra = frame.size() - size();
    // The window only shrinks, to the area less the decorations. A window that already fits keeps
    // its size.
    resize(std::min(width(), area.width() - extra.width()), std::min(height(), area.height() - extra.height()));
    if (OnWayland()) return;
    QPoint at = frame.topLeft();
    const QSize outer = size() + extra;
    // Keeps the frame's right edge inside the area. For example, with area x 0..1919 and an outer
    // width 1000, x 1500 becomes 920. std::max keeps a window wider than the area at the area's
    // left edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    move(at);
}
