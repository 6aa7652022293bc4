// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The entry configuration dialog: the additional settings of one connection
// entry (login, time-outs and attempts, ping, phone numbers, scheduled starts,
// sounds and programs, start with the program, statistics), its online-time
// statistics and their history. It reads the entry's section of the data file
// when it opens and writes it back only on OK; clearing the statistics takes
// effect at once.

#include <QCoreApplication>
#include <QDialog>
#include <QLocale>
#include <QStringList>

#include <functional>
#include <string>

namespace dv {
class TDStorage;
}
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidgetItem;
class TCfgListView;
class THistoryChart;
class TSpinEdit;

// True exactly while the dialog is shown modally.
extern bool EntryCfgShowing;

class TEntryCfgForm : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(TEntryCfgForm)

public:
    enum Tab { DialTab = 0, EventsTab = 1, StatsTab = 2, HistoryTab = 3 };

    // rebuildSchedule is called on OK when scheduled starts were added or edited.
    TEntryCfgForm(QWidget* parent, dv::TDStorage& storage, const QString& entryName,
                  std::function<void()> rebuildSchedule = nullptr);

    QString EntryName() const;
    QTabWidget* PageControl() const { return pageControl_; }
    // Set when a scheduled start was added or edited.
    bool OnTimeChanged = false;
    // "KEY (text)" for each stored value that is not a whole number in range;
    // those are shown as 0, and the dialog says so. The statistics' own are
    // those of their last showing.
    QStringList BadValues() const { return badValues_ + statBadValues_; }

    // Without a number of its own the connection ignores the phone list, and
    // the Dial tab says so.
    void SetDialsANumber(bool dials);

    void LoadSettings();
    // Both read the stored figures again; the dialog shows them again while
    // their tab is open (RefreshEntryStats).
    void ShowStatistics();
    void ShowHistory();

    void BtnOkClick();
    void BtnStatClearClick();
    void BtnAddClick(TCfgListView* list);
    void BtnEditClick(TCfgListView* list);
    void BtnDelClick(TCfgListView* list);

private:
    QWidget* BuildDialTab();
    QWidget* BuildEventsTab();
    QWidget* BuildStatsTab();
    QWidget* BuildHistoryTab();
    QWidget* ListButtons(TCfgListView* list, const char* add, const char* edit, const char* del);
    QLineEdit* FileField(QWidget* parent, const char* name, bool sound, QWidget** row);
    std::string Read(const char* key) const;
    void Write(const char* key, const QString& value);
    int ReadInt(const char* key, int max);
    double ReadDuration(const char* key);
    void SetPhoneRow(QTreeWidgetItem* row, const QString& number, const QString& description);
    void SetOnTimeRow(QTreeWidgetItem* row, const QString& timeOut, const QString& start, int mask);
    bool Confirm(const QString& text);
    // Errors of a button's work are shown in a message box over the dialog.
    void Guarded(const std::function<void()>& fn);
    void ShowBadValues();

    dv::TDStorage& storage_;
    std::function<void()> rebuildSchedule_;
    QStringList badValues_;       // of the settings, found when they were loaded
    QStringList statBadValues_;   // of the statistics, found when they were last shown
    QTabWidget* pageControl_;
    QLabel* entryNameLabel_ = nullptr;
    QLabel* phoneListUnusedLabel_ = nullptr;
    QLabel* badValuesLabel_ = nullptr;
    QCheckBox* pingCheckBox_ = nullptr;
    QCheckBox* statsCheckBox_ = nullptr;
    QCheckBox* startUpCheckBox_ = nullptr;
    QLineEdit* userNameEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QComboBox* loginTypeComboBox_ = nullptr;
    TSpinEdit* startTimeOutEdit_ = nullptr;
    TSpinEdit* stopTimeOutEdit_ = nullptr;
    TSpinEdit* attemptsEdit_ = nullptr;
    TCfgListView* phoneListView_ = nullptr;
    TCfgListView* onTimeListView_ = nullptr;
    QLineEdit* sndConnectEdit_ = nullptr;
    QLineEdit* exeConnectEdit_ = nullptr;
    QLineEdit* sndDisConnectEdit_ = nullptr;
    QLineEdit* exeDisConnectEdit_ = nullptr;
    QLabel* statFields_[8] = {};
    THistoryChart* daysChart_ = nullptr;
    THistoryChart* monthsChart_ = nullptr;
    QLabel* daysTotalLabel_ = nullptr;
    QLabel* monthsTotalLabel_ = nullptr;
};

// Creates, fills and shows the dialog for the entry on the given tab, placed
// 16 pixels right of and below owner's top-left corner and kept on the work
// area; destroys it when it closes. dialsANumber: as SetDialsANumber.
void ExecuteEntryCfg(QWidget* owner, dv::TDStorage& storage, const QString& entryName, int tab,
                     std::function<void()> rebuildSchedule, bool dialsANumber = true);

// Shows the statistics again if the dialog is showing this entry's Stats or
// History tab.
void RefreshEntryStats(const std::string& entryName);

// Where a dialog of that size goes: 16 pixels right of and below the owner's
// top-left corner, moved back onto the work area (left, top, right, bottom).
QPoint PlaceEntryCfg(const QSize& size, const QPoint& ownerTopLeft, const QRect& workArea);

// The caption of a scheduled start: the stored start value shown with "**" in
// place of each masked component. Raises EConvertError when the start is not
// a number or not a date of the years 1 to 9999.
QString FormatOnTimeStart(int mask, const QString& start, const QLocale& locale = QLocale());

// The locale's date and time separators ("/" and ":" where it has none in
// plain ASCII), as time stamps written to files use them.
char LocaleDateSeparator(const QLocale& locale);
char LocaleTimeSeparator(const QLocale& locale);

// Why a phone row cannot be taken, or empty when it can: a number holds only
// what a modem dials (digits, blanks, + * # , ; ( ) - and the dial modifiers
// W, P and T), and a description needs a number (an empty number stands for
// the entry's own).
QString PhoneNumberProblem(const QString& number, const QString& description);

// A duration in days: width below 1 shows the time of day only ("hh:nn:ss"),
// otherwise the whole days padded to width digits, "." and the time of day.
QString FormatStatTime(int width, double days);
