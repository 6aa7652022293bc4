// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: the entry list kept in step with the connection engine,
// the actions on entries, the tray icon and hiding, the window settings, and
// the owner of the storage, the connection manager and the FTP server.

#include <QMainWindow>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/ProductInfo.h"
#include "app/ServiceHost.h"
#include "engine/Events.h"
#include "storage/DStorage.h"

class QAction;
class QActionGroup;
class QLabel;
class QListView;
class QMenu;
class QModelIndex;
class QStackedWidget;
class QStandardItem;
class QStandardItemModel;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QToolBar;
class QTreeView;
class FtpLogMemo;
class ShutdownNotice;
class TDesktopNotifier;
class TFtpHost;
class TServiceActions;

// One row of the entry list: the first row stands for the manager, every
// other one for a phonebook entry.
struct EntryRow {
    std::uint64_t Id = 0;         // never reused; its decimal text names the row's schedule
    QString Caption;
    bool IsEntry = true;
    dv::TEvRAS* Job = nullptr;
    int Icon = 0;
    QStringList Columns;          // the seven column texts, empty without a job
    QString PeerPhone;            // the number the peer file dials, read when a job starts
    QStandardItem* Item = nullptr;
    // What the desktop was told: the error last said for this entry (said
    // once until it changes), a drop whose redial is still to be said, and
    // an error that ended the job (the row shows it until the next start).
    std::int32_t SaidError = 0;
    bool RedialAfterDrop = false;
    bool Failed = false;
    std::string IdText() const { return std::to_string(Id); }
};

// Row icons.
enum RowIcon { IconIdle = 0, IconManager = 1, IconDialing = 2, IconOnline = 3, IconWaiting = 4, IconError = 5 };

class TMainForm : public QMainWindow, public IServiceHost {
    Q_OBJECT
public:
    // Creation runs FormCreate; appDir is where the data file and the FTP log
    // live (with a trailing "/").
    explicit TMainForm(const std::string& appDir, QWidget* parent = nullptr);
    // Runs FormDestroy unless it ran already.
    ~TMainForm() override;

    static constexpr const char* AppTitle = DV_APP_TITLE;
    // Wide enough for every column caption of the details view.
    static constexpr int DesignWidth = 900;
    static constexpr int DesignHeight = 480;

    // Shutdown: the second half of the program's life, in its fixed order.
    void FormDestroy();
    // Closes the program as Exit does after its confirmation (also signals and
    // the session's end): no question is asked.
    void Shutdown();
    // Called by Shutdown once the window is to close; the program ends its Qt
    // loop here, tests record it.
    std::function<void()> OnQuit;

    // The instance message of a later start ("show"), or the window's own
    // About request ("about").
    void InstanceMessage(const std::string& message) override;

    // Engine side.
    void HandleNotify(dv::TElement* element, std::int32_t code, const std::string& text);
    void EngineTick();
    void StartEntry(std::uint64_t rowId, bool fromEvent, std::int32_t stopTimeOut);
    void RebuildSchedule(EntryRow* row);
    void DropSchedule(EntryRow* row);

    // Actions.
    void ActionStartStopExecute();
    void ActionCreateEntryExecute();
    void ActionDeleteEntryExecute();
    void ActionRenameEntryExecute();
    void ActionCommonPropertiesExecute();
    void ActionAdditionalPropertiesExecute();   // the entry dialog on its Dial tab
    void ActionStatisticsEntryExecute();        // the entry dialog on its Stats tab
    void ActionExitExecute();
    // sender false: only at start-up, keeps the visibility and takes its state.
    void ActionHideShowExecute(bool sender = true);
    void StartUpMNUClick();
    void WndHideMNUClick();
    void ViewDMNUClick(int style);   // -1: check the item of the current style
    void TrayIconClick();            // refills the entries menu (the tray opens it at the cursor)

    // Called by the in-place editor with the new caption; false keeps the old
    // one, true asked the phonebook, and the row takes the name once it agreed.
    bool EntryListViewEdited(EntryRow* row, const QString& newText);

    // Introspection for the program's own tests.
    int RowCount() const { return static_cast<int>(rows_.size()); }
    EntryRow* RowAt(int index) const;
    EntryRow* FindRow(const QString& caption) const;
    EntryRow* SelectedRow() const;
    void SelectRow(EntryRow* row);
    int ViewStyle() const { return viewStyle_; }
    int SavedWindowState() const { return savedWindowState_; }
    bool Hidden() const { return hidden_; }
    QStringList StatusPanels() const;
    QString StatusTip() const;
    dv::TDStorage* Storage() const override { return storage_.get(); }
    dv::TConnectionManager* Manager() const { return manager_.get(); }
    TFtpHost* FtpHost() const override { return ftpHost_.get(); }
    FtpLogMemo* FtpSrvLogMemo() const { return ftpSrvLogMemo_; }
    QMenu* DialingMenu() const { return dialingMenu_; }
    QMenu* TrayMenu() const { return trayMenu_; }
    QMenu* EntriesMenu() const { return entriesMenu_; }
    QSystemTrayIcon* TrayIcon() const { return trayIcon_; }
    QAction* Action(const QString& objectName) const override;
    QWidget* HostWindow() override { return this; }
    TServiceActions* Services() const { return services_; }
    QTabWidget* PageControl() const { return pageControl_; }
    QWidget* CurrentListView() const;
    ShutdownNotice* Notice() const { return notice_; }
    bool EngineTimerActive() const;
    const std::string& AppDirectory() const { return appDir_; }
    // The context menu's enabling and captions, as when it opens.
    void PrepareDialingMenu();

    // The notification area: -1 asks the desktop, 0 and 1 force it (tests).
    static inline int ForceTray = -1;
    static bool TrayAvailable();
    // Wayland: windows cannot place themselves and a menu without a parent
    // opens anywhere. -1 asks the platform, 0 and 1 force it (tests).
    static inline int ForceWayland = -1;
    static bool OnWayland();
    // Moves and shrinks the window onto the screen it is mostly on, or the
    // primary screen when it is on none.
    void KeepOnScreen();
    // Shows the tray icon when a notification area has appeared, hides it when
    // it has gone, and then brings a hidden window back; runs every second.
    void CheckTray();
    bool TrayIconShown() const;
    // The tray's state: the most important one of the entries (error >
    // dialing or waiting > online > idle), as a row icon (IconIdle when
    // nothing runs), and its tooltip naming the online entries with their time.
    int TrayState() const { return trayState_; }
    QString TrayToolTip() const;
    // Follows the entries: icon and tooltip of the tray.
    void UpdateTray();
    // The guidance shown above the entry list when this user cannot dial
    // (empty when hidden).
    QString GuidanceText() const;
    QLabel* GuidanceBanner() const { return guidance_; }
    TDesktopNotifier* Notifier() const { return notifier_.get(); }
    // "Show desktop notifications" of the Options dialog (on when never set).
    bool NotificationsOn() const;
    // Makes the remote-access backend from the settings when none is
    // installed yet (the program installs the pppd backend here).
    static inline std::function<std::unique_ptr<dv::TRasApi>(dv::TDStorage&)> BackendFactory;

    // "WindowState" values.
    static constexpr int StateNormal = 0, StateMinimized = 1, StateMaximized = 2;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void BuildWindow();
    void BuildActions();
    void BuildMenus();
    void BuildTray();
    void RestoreWindowSettings();
    void SaveWindowSettings();
    void ShowError(const QString& text);
    // After the current event (an editor committing, a bus answer being read).
    void ShowErrorLater(const QString& text);
    void StartUpError(const std::exception& e);
    void OpenEntryCfg(int tab);
    template <class Fn>
    void Guarded(Fn&& fn);

    void AddRow(const std::string& name);
    void RemoveRow(EntryRow* row);
    void SortRows();
    void SetIcon(EntryRow* row, int icon);
    void SetColumns(EntryRow* row, const QStringList& texts);
    EntryRow* RowOfElement(dv::TElement* element) const;
    EntryRow* RowById(std::uint64_t id) const;
    EntryRow* RowFromIndex(const QModelIndex& index) const;
    void EntryListViewSelectItem(EntryRow* row);
    void UpdateActionsEnabled();
    void OpenRowMenuAt(EntryRow* row);
    void HandleStartRequest(const dv::TStartRequest& request);
    std::string ReadKey(const QString& section, const char* key) const;
    QString SettingOr(const char* key, const char* fallback) const;
    int WindowStateNow() const;
    void ShowForm();
    void HideForm();
    void BuildEntryPoints();
    QString DeleteQuestion(const EntryRow* row) const;
    QString PeerFilePhone(const QString& name) const;
    void FillEntriesInto(QMenu* menu);
    void Say(const QString& summary, const QString& body, bool critical = false);
    void SayError(EntryRow* row, dv::TEvRAS* job);
    void ShowGuidance();

    std::string appDir_;
    std::string ftpLogPath_;
    std::unique_ptr<dv::TDStorage> storage_;
    std::unique_ptr<dv::TRasApi> ras_;
    std::unique_ptr<dv::TConnectionManager> manager_;
    std::unique_ptr<TFtpHost> ftpHost_;
    dv::MessageLoop::TimerId engineTimer_ = 0;
    bool destroyed_ = false;
    bool exiting_ = false;
    bool hidden_ = false;
    bool windowPlaced_ = false;   // start-up has shown or hidden the window
    bool entryDialogOpen_ = false;
    int savedWindowState_ = StateNormal;
    int viewStyle_ = 0;

    std::uint64_t nextRowId_ = 1;
    std::vector<std::unique_ptr<EntryRow>> rows_;
    std::map<std::uint64_t, EntryRow*> rowsById_;

    QStandardItemModel* model_ = nullptr;
    QStackedWidget* viewStack_ = nullptr;
    QListView* iconView_ = nullptr;
    QTreeView* detailsView_ = nullptr;
    QTabWidget* pageControl_ = nullptr;
    QWidget* entriesSheet_ = nullptr;
    FtpLogMemo* ftpSrvLogMemo_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QMenu* dialingMenu_ = nullptr;
    QMenu* viewMenu_ = nullptr;
    QActionGroup* viewGroup_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QMenu* optionsMenu_ = nullptr;
    TServiceActions* services_ = nullptr;
    QMenu* entriesMenu_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QTimer* trayWatch_ = nullptr;
    QAction* startUpMNU_ = nullptr;
    QAction* wndHideMNU_ = nullptr;
    QAction* formStateTMNU_ = nullptr;
    ShutdownNotice* notice_ = nullptr;
    std::vector<QLabel*> statusPanels_;
    bool placedOnScreen_ = false;
    std::unique_ptr<TDesktopNotifier> notifier_;
    int trayState_ = IconIdle;
    QLabel* guidance_ = nullptr;
};
