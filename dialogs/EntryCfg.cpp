// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/EntryCfg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "dialogs/CfgListView.h"
#include "dialogs/DialogUnits.h"
#include "dialogs/HistoryChart.h"
#include "dialogs/MixDlg.h"
#include "dialogs/OnTimeInput.h"
#include "dialogs/Placement.h"
#include "dialogs/QtText.h"
#include "dialogs/SpinEdit.h"
#include "engine/EngineClock.h"
#include "engine/EntryKeys.h"
#include "engine/OnlineHistory.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "storage/DStorage.h"

using namespace dv;

// Raised only while ExecuteEntryCfg runs the dialog's modal loop and lowered when that call
// returns, so RefreshEntryStats can tell whether a form is open at all.
bool EntryCfgShowing = false;

namespace {

// The form being shown, set and cleared together with EntryCfgShowing; RefreshEntryStats reaches
// the open form through it.
TEntryCfgForm* showingForm = nullptr;

constexpr int kStartRole = Qt::UserRole;      // on-time sub-item 1: the stored start value
constexpr int kMaskRole = Qt::UserRole + 1;   // on-time sub-item 2: the mask as text

// The statistics fields: group, label, object name, key, width.
struct StatField {
    // Title of the group box the field sits in; consecutive fields with the same title share one
    // box on the Stats page.
    const char* group;
    const char* label;
    const char* name;
    // Storage key read by ReadDuration for this field.
    const char* key;
    // Digits of the day count in front of the time; 0 shows only hh:mm:ss. With 3, for example,
    // 1.5 days shows as "001.12:00:00".
    int width;
};
// The order matters: BuildStatsTab opens a new box whenever the group title changes, so fields of
// one group must stay next to each other.
constexpr StatField kStatFields[8] = {
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " General "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Now:"), "NowStaticText", "NS", 3},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " General "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Total:"), "TotalStaticText", "TS", 3},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " Current "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Day:"), "CurrentDayStaticText", "DS", 0},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " Current "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Week:"), "CurrentWeekStaticText", "WS", 2},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " Current "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Month:"), "CurrentMonthStaticText", "MS", 2},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " Previous "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Day:"), "PreviousDayStaticText", "PDS", 0},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " Previous "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Week:"), "PreviousWeekStaticText", "PWS", 2},
    {QT_TRANSLATE_NOOP("TEntryCfgForm", " Previous "), QT_TRANSLATE_NOOP("TEntryCfgForm", "Month:"), "PreviousMonthStaticText", "PMS", 2},
};
// Every key Clear removes, including the R* keys that have no field of their own on the page.
constexpr const char* kClearedKeys[] = {"NS", "TS", "DS", "WS", "MS", "RDS", "RWS", "RMS", "PDS", "PWS", "PMS"};

// The stored form of the check box: empty for checked, "-" for unchecked. LoadSettings reads only
// "-" as unchecked, so a row survives a save and reload unchanged.
QString Mark(const QTreeWidgetItem* row) { return row->checkState(0) == Qt::Checked ? QString() : QStringLiteral("-"); }

// Zero-padded to two digits, e.g. 7 becomes "07".
QString Two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

QGroupBox* Group(const char* title, QWidget* parent) {
    // Titles are passed untranslated (marked with QT_TR_NOOP or QT_TRANSLATE_NOOP) and translated
    // here in the TEntryCfgForm context, so marks and lookups must use that same context.
    auto* g = new QGroupBox(QCoreApplication::translate("TEntryCfgForm", title), parent);
    return g;
}

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression; the constructor later finds buttons by these names.
template <class W>
W* Named(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats and placement

static QChar SeparatorOf(const QString& format, QChar fallback) {
    // Takes the first character that is neither a letter, a blank nor a quote. For "dd.MM.yyyy"
    // that is '.', for "h:mm AP" it is ':'; a format with no such character gives the fallback.
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\'')) return c;
    return fallback;
}

// The separator as one printable ASCII character (the log is written in bytes).
static char AsciiSeparatorOf(const QString& format, char fallback) {
    const QChar c = SeparatorOf(format, QLatin1Char(fallback));
    // Anything outside printable ASCII (control characters, blanks, non-ASCII signs) falls back,
    // so the separator is always a single byte.
    return c.unicode() > ' ' && c.unicode() < 0x7f ? char(c.unicode()) : fallback;
}

char LocaleDateSeparator(const QLocale& locale) {
    return AsciiSeparatorOf(locale.dateFormat(QLocale::ShortFormat), '/');
}

char LocaleTimeSeparator(const QLocale& locale) {
    return AsciiSeparatorOf(locale.timeFormat(QLocale::ShortFormat), ':');
}

QString FormatOnTimeStart(int mask, const QString& start, const QLocale& locale) {
    // The stored start is a floating-point date-time; values outside the accepted range raise
    // EConvertError, which SetOnTimeRow catches to show the raw text instead.
    const double v = StoredFloat(S(start));
    if (!(v > -693594 && v < 2958466))
        throw EConvertError("'" + S(start) + "' is not a valid date and time");
    const DateTimeFields f = DecodeDateTime(v);
    // Separators are taken from the locale's short formats, with '/' and ':' when a format has
    // none.
    const QChar ds = SeparatorOf(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
    const QChar ts = SeparatorOf(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
    const QString stars = QStringLiteral("**");
    auto piece = [&](int bit, const QString& text) { return (mask & bit) ? stars : text; };
    // A dayOfWeek of 0 is passed as 7, the number QLocale uses for Sunday; the year shows only its
    // last two digits.
    return piece(1, Two(f.year % 100)) + ds + piece(2, Two(f.month)) + ds + piece(4, Two(f.day)) + QLatin1Char(' ') +
           piece(8, locale.dayName(f.dayOfWeek == 0 ? 7 : f.dayOfWeek, QLocale::ShortFormat)) + QLatin1Char(' ') +
           piece(16, Two(f.hour)) + ts + piece(32, Two(f.minute)) + ts + piece(64, Two(f.second));
}

QString FormatStatTime(int width, double days) {
    // NaN, infinities and magnitudes above 1e9 days are shown as zero rather than overflowing the
    // millisecond count.
    if (!std::isfinite(days) || std::fabs(days) > 1e9) days = 0;
    // Days to whole milliseconds, rounded. Example: 1.5 days gives 129600000 ms, whose remainder
    // within the day, 43200000, prints as "12:00:00".
    const long long ms = std::llround(std::fabs(days) * 86400000.0);
    const long long rest = ms % 86400000;
    QString text = Two(static_cast<int>(rest / 3600000)) + QLatin1Char(':') + Two(static_cast<int>(rest / 60000 % 60)) +
                   QLatin1Char(':') + Two(static_cast<int>(rest / 1000 % 60));
    // The day count is padded to width digits but never cut, so a count longer than width keeps
    // all its digits.
    if (width >= 1) text = QString::number(ms / 86400000).rightJustified(width, QLatin1Char('0')) + QLatin1Char('.') + text;
    // The sign is added only when something nonzero is shown, so -0.25 days with width 0 gives
    // "-06:00:00" while a tiny negative that rounds to 0 ms gives "00:00:00".
    return days < 0 && ms > 0 ? QLatin1Char('-') + text : text;
}

// Returns an empty string when the number may be stored, otherwise the message to show; it serves
// as the validator of both input dialogs and of in-place editing.
QString PhoneNumberProblem(const QString& number, const QString& description) {
    // Control characters at the ends are ignored, so they never trigger the character check.
    const QString n = TrimControls(number);
    for (QChar c : n) {
        const char16_t u = c.unicode();
        // Allowed: digits, blank, + * # , ; ( ) - and W, P, T in either case. "555-1234x" is
        // refused, naming "x".
        const bool ok = (u >= '0' && u <= '9') || QStringView(u"+*#,;()- WwPpTt").contains(c);
        if (!ok)
            return QCoreApplication::translate("TEntryCfgForm",
                                               "\"%1\" cannot be dialled: a phone number holds only digits, blanks, "
                                               "the signs + * # , ; ( ) - and the letters W, P and T, not \"%2\".")
                .arg(n, QString(c));
    }
    // An empty number is valid on its own, but not with a description; with an empty number and
    // description both, the result is empty.
    if (n.isEmpty() && !TrimControls(description).isEmpty())
        return QCoreApplication::translate("TEntryCfgForm",
                                           "A description needs a phone number. An empty number dials the "
                                           "connection's own number, which is described as \"Entry default\".");
    return {};
}

// Puts the dialog 16 pixels right of and below the owner's top left, then pulls it into workArea.
QPoint PlaceEntryCfg(const QSize& size, const QPoint& ownerTopLeft, const QRect& workArea) {
    QPoint p = ownerTopLeft + QPoint(16, 16);
    // Left and top are clamped first and right and bottom last, so a dialog larger than the area
    // ends up aligned to the right or bottom edge. Example: area 1024x768 at 0,0, size 400x500,
    // owner at 900,100: p becomes 916,116, then x is pulled back to 624.
    if (p.x() < workArea.x()) p.setX(workArea.x());
    if (p.y() < workArea.y()) p.setY(workArea.y());
    if (p.x() + size.width() > workArea.x() + workArea.width()) p.setX(workArea.x() + workArea.width() - size.width());
    if (p.y() + size.height() > workArea.y() + workArea.height())
        p.setY(workArea.y() + workArea.height() - size.height());
    return p;
}

// ---------------------------------------------------------------------------
// Building

TEntryCfgForm::TEntryCfgForm(QWidget* parent, TDStorage& storage, const QString& entryName,
                             std::function<void()> rebuildSchedule)
    : QDialog(parent), storage_(storage), rebuildSchedule_(std::move(rebuildSchedule)) {
    setObjectName(QStringLiteral("EntryCfgForm"));
    setWindowTitle(entryName);
    setModal(true);
    // Created before the tabs because BuildDialTab restyles and places this label, and EntryName()
    // reads its text for every storage access.
    entryNameLabel_ = Named(new QLabel(entryName), "EntryNameLabel");

    pageControl_ = Named(new QTabWidget, "PageControl");
    // The Stats and History checks below compare the index with StatsTab and HistoryTab, so this
    // order of addTab calls has to agree with those constants.
    pageControl_->addTab(BuildDialTab(), tr("Dial"));
    pageControl_->addTab(BuildEventsTab(), tr("Events"));
    pageControl_->addTab(BuildStatsTab(), tr("Stats"));
    pageControl_->addTab(BuildHistoryTab(), tr("History"));
    // A tab shows the figures as they are when it is opened.
    connect(pageControl_, &QTabWidget::currentChanged, this, [this](int index) {
        // Errors while reading figures surface as a message box from Guarded instead of leaving
        // the slot.
        Guarded([this, index] {
            if (index == StatsTab) ShowStatistics();
            else if (index == HistoryTab) ShowHistory();
        });
    });

    // Lists stored values that could not be read; hidden until ShowBadValues finds any.
    badValuesLabel_ = Named(new QLabel, "BadValuesLabel");
    badValuesLabel_->setWordWrap(true);
    badValuesLabel_->setStyleSheet(QStringLiteral("color: #a00000"));
    badValuesLabel_->hide();
    startUpCheckBox_ = Named(new QCheckBox(tr("Lau&nch on Program StartUp")), "StartUpCheckBox");
    startUpCheckBox_->setToolTip(tr("Start this connection when Dialvane starts"));
    // The default button, so Enter in a field saves; the list buttons turn auto-default off so
    // focus on them does not take this over.
    auto* ok = Named(new QPushButton(tr("&Ok")), "BtnOk");
    ok->setDefault(true);
    auto* cancel = Named(new QPushButton(tr("&Cancel")), "BtnCancel");
    // Saving goes through Guarded: if a write throws, the error is shown and accept() is never
    // reached, so the dialog stays open.
    connect(ok, &QPushButton::clicked, this, [this] { Guarded([this] { BtnOkClick(); }); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(startUpCheckBox_);
    bottom->addStretch();
    bottom->addWidget(ok);
    bottom->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    // On a small screen the pages scroll; the buttons stay in reach.
    layout->addWidget(new TFitScrollArea(pageControl_), 1);
    layout->addWidget(badValuesLabel_);
    layout->addLayout(bottom);

    // FormCreate: the lists' first columns get their share of the client width.
    const DialogUnits du = MeasureDialogUnits(*this);
    // The phone list's first column gets 4 tenths of the client width less the margin, the
    // start-time column 5 tenths; the share is reapplied on every resize.
    phoneListView_->SetFirstColumnShare(4, du.X(12));
    onTimeListView_->SetFirstColumnShare(5, du.X(12));
    // The size is fixed at the layout's size hint, at least 337 by 402 pixels.
    setFixedSize(sizeHint().expandedTo(QSize(337, 402)));

    // In reading order: each page from top to bottom, the left column of the
    // login group before the right one, then the buttons under the pages.
    const QList<QWidget*> order{pageControl_->tabBar(),
                                pingCheckBox_,
                                userNameEdit_,
                                passwordEdit_,
                                loginTypeComboBox_,
                                startTimeOutEdit_,
                                stopTimeOutEdit_,
                                attemptsEdit_,
                                phoneListView_,
                                findChild<QWidget*>(QStringLiteral("BtnPlAdd")),
                                findChild<QWidget*>(QStringLiteral("BtnPlEdit")),
                                findChild<QWidget*>(QStringLiteral("BtnPlDel")),
                                sndConnectEdit_,
                                findChild<QWidget*>(QStringLiteral("SndConnectEditBrowse")),
                                exeConnectEdit_,
                                findChild<QWidget*>(QStringLiteral("ExeConnectEditBrowse")),
                                sndDisConnectEdit_,
                                findChild<QWidget*>(QStringLiteral("SndDisConnectEditBrowse")),
                                exeDisConnectEdit_,
                                findChild<QWidget*>(QStringLiteral("ExeDisConnectEditBrowse")),
                                onTimeListView_,
                                findChild<QWidget*>(QStringLiteral("BtnOtAdd")),
                                findChild<QWidget*>(QStringLiteral("BtnOtEdit")),
                                findChild<QWidget*>(QStringLiteral("BtnOtDel")),
                                statsCheckBox_,
                                findChild<QWidget*>(QStringLiteral("BtnStatClear")),
                                startUpCheckBox_,
                                ok,
                                cancel};
    // Chains neighbours pairwise; the buttons in the list are found by the object names
    // ListButtons and FileField gave them, so renaming one there drops it from this chain.
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

// The label text doubles as the storage section name for all reads and writes.
QString TEntryCfgForm::EntryName() const { return entryNameLabel_->text(); }

// The notice that the phone list is unused shows only when the connection does not dial a number.
void TEntryCfgForm::SetDialsANumber(bool dials) { phoneListUnusedLabel_->setVisible(!dials); }

QWidget* TEntryCfgForm::BuildDialTab() {
    auto* page = Named(new QWidget, "DialSheet");
    auto* v = new QVBoxLayout(page);

    auto* head = new QHBoxLayout;
    auto* icon = new QLabel;
    // The application's window icon at 32x32 stands next to the entry name.
    icon->setPixmap(QApplication::windowIcon().pixmap(32, 32));
    head->addWidget(icon);
    auto* names = new QVBoxLayout;
    QFont bold = entryNameLabel_->font();
    bold.setBold(true);
    entryNameLabel_->setFont(bold);
    names->addWidget(entryNameLabel_);
    names->addWidget(new QLabel(tr("Additional Properties")));
    head->addLayout(names, 1);
    pingCheckBox_ = Named(new QCheckBox(tr("&Inactivity Holder")), "PingCheckBox");
    pingCheckBox_->setToolTip(tr("Keeps the link busy while online: pings the server now and then, so an "
                                 "idle line is not hung up"));
    head->addWidget(pingCheckBox_);
    v->addLayout(head);

    auto* login = Named(Group(QT_TR_NOOP(" Login "), page), "LoginGroupBox");
    auto* g = new QGridLayout(login);
    userNameEdit_ = Named(new QLineEdit, "UserNameEdit");
    passwordEdit_ = Named(new QLineEdit, "PasswordEdit");
    passwordEdit_->setEchoMode(QLineEdit::Password);
    loginTypeComboBox_ = Named(new QComboBox, "LoginTypeComboBox");
    loginTypeComboBox_->addItems({tr("Automatic Login"), tr("Manual Login")});
    startTimeOutEdit_ = Named(new TSpinEdit, "StartTimeOutEdit");
    stopTimeOutEdit_ = Named(new TSpinEdit, "StopTimeOutEdit");
    attemptsEdit_ = Named(new TSpinEdit, "AttemptsEdit");
    // Labels get their widget as buddy so the "&" access key focuses the field and not the label.
    auto label = [](const char* text, QWidget* buddy) {
        auto* l = new QLabel(tr(text));
        l->setBuddy(buddy);
        return l;
    };
    startTimeOutEdit_->setToolTip(tr("Start time-out: seconds to wait before each dial; 0: dial at once"));
    stopTimeOutEdit_->setToolTip(tr("Stop time-out: longest time online in seconds, then the connection "
                                    "is hung up; 0: no limit"));
    attemptsEdit_->setToolTip(tr("Try: the most dials one start may make; 0: no limit"));
    loginTypeComboBox_->setToolTip(tr("Manual Login asks for the user name and password at each start"));
    // The time-out label spans rows 0 and 1, beside both spin edits it describes.
    auto* timeOutLabel = label(QT_TR_NOOP("Start/Stop\nTi&meOut::"), startTimeOutEdit_);
    timeOutLabel->setToolTip(tr("Seconds before each dial / longest time online (0: none)"));
    auto* tryLabel = label(QT_TR_NOOP("&Try:"), attemptsEdit_);
    // Shares the attempts field's tooltip so hovering either shows the same text.
    tryLabel->setToolTip(attemptsEdit_->toolTip());
    g->addWidget(label(QT_TR_NOOP("&User Name:"), userNameEdit_), 0, 0);
    g->addWidget(userNameEdit_, 0, 1);
    g->addWidget(timeOutLabel, 0, 2, 2, 1);
    g->addWidget(startTimeOutEdit_, 0, 3);
    g->addWidget(label(QT_TR_NOOP("&Password:"), passwordEdit_), 1, 0);
    g->addWidget(passwordEdit_, 1, 1);
    g->addWidget(stopTimeOutEdit_, 1, 3);
    g->addWidget(label(QT_TR_NOOP("&Login Type:"), loginTypeComboBox_), 2, 0);
    g->addWidget(loginTypeComboBox_, 2, 1);
    g->addWidget(tryLabel, 2, 2);
    g->addWidget(attemptsEdit_, 2, 3);
    // Extra width goes to the text fields and spin edits in a 3 to 2 ratio; the label columns keep
    // their natural width.
    g->setColumnStretch(1, 3);
    g->setColumnStretch(3, 2);
    v->addWidget(login);

    auto* phones = Named(Group(QT_TR_NOOP(" Phone List "), page), "PhoneListGroupBox");
    auto* pl = new QVBoxLayout(phones);
    phoneListView_ = Named(new TCfgListView({tr("Phone number"), tr("Description")}, true),
                           "PhoneListView");
    // Shown only for a connection that dials without a number of its own.
    phoneListUnusedLabel_ = Named(new QLabel(tr("This connection has no phone number: the list is not used.")),
                                  "PhoneListUnusedLabel");
    phoneListUnusedLabel_->setWordWrap(true);
    // Typed in place, a number is held to the same rule as in the Add dialog.
    phoneListView_->FirstColumnCheck = [](const QString& number) { return PhoneNumberProblem(number, QString()); };
    // Hidden until SetDialsANumber(false) shows it.
    phoneListUnusedLabel_->setVisible(false);
    pl->addWidget(phoneListUnusedLabel_);
    pl->addWidget(phoneListView_);
    pl->addWidget(ListButtons(phoneListView_, "BtnPlAdd", "BtnPlEdit", "BtnPlDel"));
    v->addWidget(phones, 1);
    return page;
}

QWidget* TEntryCfgForm::ListButtons(TCfgListView* list, const char* add, const char* edit, const char* del) {
    auto* box = new QWidget;
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    // One set of Add, Edit and Delete per list; each click handler gets the list and branches on
    // which one it is.
    auto* a = Named(new QPushButton(tr("&Add")), add);
    auto* e = Named(new QPushButton(tr("&Edit")), edit);
    auto* d = Named(new QPushButton(tr("&Delete")), del);
    // Edit and Delete wait for a selection; the itemSelectionChanged handler below keeps them in
    // step.
    e->setEnabled(false);
    d->setEnabled(false);
    for (QPushButton* b : {a, e, d}) {
        // Off so a focused list button never becomes the default and Enter still reaches OK.
        b->setAutoDefault(false);
        h->addWidget(b);
    }
    h->addStretch();
    // Each click goes through Guarded, so an exception from an input dialog or row update becomes
    // a message box.
    connect(a, &QPushButton::clicked, this, [this, list] { Guarded([&] { BtnAddClick(list); }); });
    connect(e, &QPushButton::clicked, this, [this, list] { Guarded([&] { BtnEditClick(list); }); });
    connect(d, &QPushButton::clicked, this, [this, list] { Guarded([&] { BtnDelClick(list); }); });
    // ListViewSelectItem: a list's own Edit and Delete follow its selection.
    connect(list, &QTreeWidget::itemSelectionChanged, this, [list, e, d] {
        // Enabled exactly when the list has a selected row, so Edit and Delete never run without
        // one in normal use.
        const bool selected = list->SelectedRow() != nullptr;
        e->setEnabled(selected);
        d->setEnabled(selected);
    });
    return box;
}

QLineEdit* TEntryCfgForm::FileField(QWidget* parent, const char* name, bool sound, QWidget** row) {
    auto* w = new QWidget(parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    auto* edit = Named(new QLineEdit, name);
    // The browse button is named after its field plus "Browse"; the constructor's tab order finds
    // it by that name.
    auto* browse = Named(new QToolButton, (std::string(name) + "Browse").c_str());
    browse->setText(QStringLiteral("..."));
    h->addWidget(edit, 1);
    h->addWidget(browse);
    browse->setToolTip(sound ? tr("Choose the sound file") : tr("Choose the program or file"));
    connect(browse, &QToolButton::clicked, this, [this, edit, sound] {
        // The sound player plays these; the Wave filter is the familiar one.
        const QString filter = sound ? tr("Sound files (*.wav *.ogg *.oga *.flac);;Wave files (*.wav);;"
                                          "All files (*)")
                                     : tr("Executable files (*)");
        // Opens in the folder of the current path, or in the home folder when the field is empty.
        QFileDialog dlg(this, sound ? tr("Select Sound") : tr("Select Executable"),
                        edit->text().isEmpty() ? QDir::homePath() : QFileInfo(edit->text()).absolutePath(), filter);
        dlg.setObjectName(QStringLiteral("BrowseDialog"));
        // Only an existing file can be chosen, so a typed name that does not exist is not
        // accepted.
        dlg.setFileMode(QFileDialog::ExistingFile);
        if (!edit->text().isEmpty()) dlg.selectFile(edit->text());
        // The field changes only on an accepted choice; cancelling keeps the old text.
        if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) edit->setText(dlg.selectedFiles().first());
    });
    *row = w;
    return edit;
}

QWidget* TEntryCfgForm::BuildEventsTab() {
    auto* page = Named(new QWidget, "EventsSheet");
    auto* v = new QVBoxLayout(page);
    // Pointers to the four members, so the loop can fill them in group and field order.
    QLineEdit** fields[2][2] = {{&sndConnectEdit_, &exeConnectEdit_}, {&sndDisConnectEdit_, &exeDisConnectEdit_}};
    const char* const names[2][2] = {{"SndConnectEdit", "ExeConnectEdit"}, {"SndDisConnectEdit", "ExeDisConnectEdit"}};
    const char* const titles[2] = {QT_TR_NOOP(" On Connect "), QT_TR_NOOP(" On DisConnect ")};
    // Both groups on one page: four different access keys.
    const char* const labels[2][2] = {{QT_TR_NOOP("&Sound:"), QT_TR_NOOP("E&xecute:")},
                                      {QT_TR_NOOP("So&und:"), QT_TR_NOOP("Execu&te:")}};
    for (int i = 0; i < 2; ++i) {
        auto* group = Group(titles[i], page);
        auto* f = new QFormLayout(group);
        QWidget* row = nullptr;
        *fields[i][0] = FileField(group, names[i][0], true, &row);
        f->addRow(tr(labels[i][0]), row);
        *fields[i][1] = FileField(group, names[i][1], false, &row);
        f->addRow(tr(labels[i][1]), row);
        // The labels' keys go to the fields themselves, not to their rows.
        for (int k = 0; k < 2; ++k)
            if (auto* l = qobject_cast<QLabel*>(f->itemAt(k, QFormLayout::LabelRole)->widget())) l->setBuddy(*fields[i][k]);
        v->addWidget(group);
    }
    auto* sched = Named(Group(QT_TR_NOOP(" Time Scheduler "), page), "TimeSchedulerGroupBox");
    auto* sl = new QVBoxLayout(sched);
    onTimeListView_ = Named(
        new TCfgListView({tr("Start Time"), tr("Stop TimeOut, secs")}, false), "OnTimeListView");
    sl->addWidget(onTimeListView_);
    sl->addWidget(ListButtons(onTimeListView_, "BtnOtAdd", "BtnOtEdit", "BtnOtDel"));
    v->addWidget(sched, 1);
    return page;
}

QWidget* TEntryCfgForm::BuildStatsTab() {
    auto* page = Named(new QWidget, "StatsSheet");
    auto* v = new QVBoxLayout(page);
    auto* outer = Group(QT_TR_NOOP(" Online Time Statistics "), page);
    auto* ov = new QVBoxLayout(outer);
    QGroupBox* current = nullptr;
    QFormLayout* form = nullptr;
    // Groups are detected by translated title: a field whose group differs from the current box
    // starts a new box, which the kStatFields order relies on.
    for (int i = 0; i < 8; ++i) {
        const StatField& s = kStatFields[i];
        if (!current || current->title() != tr(s.group)) {
            current = Group(s.group, outer);
            form = new QFormLayout(current);
            ov->addWidget(current);
        }
        statFields_[i] = Named(new QLabel, s.name);
        // A fixed-width font keeps the digits of all rows lined up.
        statFields_[i]->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // The tooltip spells out the format: with width 3 it reads "ddd.hh:mm:ss", with width 0
        // just the time of day.
        statFields_[i]->setToolTip(s.width >= 1 ? tr("Days.hours:minutes:seconds (%1.hh:mm:ss)")
                                                      .arg(QString(s.width, QLatin1Char('d')))
                                                : tr("Hours:minutes:seconds of the day (hh:mm:ss)"));
        form->addRow(tr(s.label), statFields_[i]);
    }
    statsCheckBox_ = Named(new QCheckBox(tr("&Enable Statistics")), "StatsCheckBox");
    auto* clear = Named(new QPushButton(tr("C&lear")), "BtnStatClear");
    clear->setAutoDefault(false);
    connect(clear, &QPushButton::clicked, this, [this] { Guarded([this] { BtnStatClearClick(); }); });
    auto* h = new QHBoxLayout;
    h->addWidget(statsCheckBox_);
    h->addStretch();
    h->addWidget(clear);
    ov->addLayout(h);
    v->addWidget(outer);
    v->addStretch();
    return page;
}

QWidget* TEntryCfgForm::BuildHistoryTab() {
    auto* page = Named(new QWidget, "HistorySheet");
    auto* v = new QVBoxLayout(page);
    // Builds one group per chart; c and t are references, so the members are set through them.
    auto add = [&](const char* title, const char* chart, const char* total, THistoryChart*& c, QLabel*& t) {
        auto* group = Group(title, page);
        auto* gv = new QVBoxLayout(group);
        c = Named(new THistoryChart, chart);
        t = Named(new QLabel, total);
        gv->addWidget(c, 1);
        gv->addWidget(t);
        v->addWidget(group, 1);
    };
    add(QT_TR_NOOP(" Last 31 Days "), "DaysChart", "DaysTotalLabel", daysChart_, daysTotalLabel_);
    add(QT_TR_NOOP(" Last 12 Months "), "MonthsChart", "MonthsTotalLabel", monthsChart_, monthsTotalLabel_);
    return page;
}

// ---------------------------------------------------------------------------
// Loading and saving

std::string TEntryCfgForm::Read(const char* key) const { return storage_.ReadValueOr(S(EntryName()), key); }

// Writes into the section named by the entry, the same one Read uses.
void TEntryCfgForm::Write(const char* key, const QString& value) { storage_.WriteValue(S(EntryName()), key, S(value)); }

// Returns a stored integer in 0..max, or 0 with the key and raw text added to badValues_. The "0"
// prefix makes an empty value read as 0; "-5" becomes "0-5", fails and is listed.
int TEntryCfgForm::ReadInt(const char* key, int max) {
    const std::string text = Read(key);
    int v = 0;
    // For LoginType max is 1, so any value above 1 counts as bad and selects the first combo
    // entry.
    if (TryStrToInt("0" + text, v) && v >= 0 && v <= max) return v;
    badValues_ << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(key), Q(text));
    return 0;
}

// Like ReadInt without a range check, but collects into statBadValues_, which ShowStatistics
// clears and refills on each showing.
double TEntryCfgForm::ReadDuration(const char* key) {
    const std::string text = Read(key);
    double v = 0;
    if (TryStrToFloat("0" + text, v)) return v;
    statBadValues_ << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(key), Q(text));
    return 0;
}

void TEntryCfgForm::LoadSettings() {
    // Cleared only here; SetOnTimeRow adds to it too while the lists are filled below.
    badValues_.clear();
    pingCheckBox_->setChecked(Read("Ping") == "1");
    statsCheckBox_->setChecked(Read("Stat") == "1");
    userNameEdit_->setText(Q(Read("UserName")));
    passwordEdit_->setText(Q(Read("Password")));
    loginTypeComboBox_->setCurrentIndex(ReadInt("LoginType", 1));
    startTimeOutEdit_->SetValue(ReadInt("LT", TSpinEdit::MaxValue));
    stopTimeOutEdit_->SetValue(ReadInt("AT", TSpinEdit::MaxValue));
    attemptsEdit_->SetValue(ReadInt("LA", TSpinEdit::MaxValue));
    startUpCheckBox_->setChecked(Read("StartUp") == "1");
    sndConnectEdit_->setText(Q(Read("SndConnect")));
    sndDisConnectEdit_->setText(Q(Read("SndDisConnect")));
    exeConnectEdit_->setText(Q(Read("ExeConnect")));
    exeDisConnectEdit_->setText(Q(Read("ExeDisConnect")));

    // Fields of a phone line: 0 number, 1 mark, 2 description; of an on-time line: 0 start, 1
    // mark, 2 time-out, 3 mask. BtnOkClick writes them in this order.
    const std::string section = S(EntryName());
    // Painting is held off while the rows are added.
    phoneListView_->setUpdatesEnabled(false);
    phoneListView_->clear();
    for (const std::string& line : storage_.ReadList(section, "PhoneList")) {
        const std::vector<std::string> f = SplitListLine(line);
        // InsertRow places a new row below the selected one, so clearing the selection first makes
        // each row append at the end in stored order.
        phoneListView_->clearSelection();
        QTreeWidgetItem* row = phoneListView_->InsertRow();
        row->setText(0, Q(ListField(f, 0)));
        // Only "-" unchecks, the same mark Mark() writes; any other value, including an empty
        // field, means checked.
        row->setCheckState(0, ListField(f, 1) == "-" ? Qt::Unchecked : Qt::Checked);
        row->setText(1, Q(ListField(f, 2)));
    }
    phoneListView_->setUpdatesEnabled(true);

    onTimeListView_->setUpdatesEnabled(false);
    onTimeListView_->clear();
    for (const std::string& line : storage_.ReadList(section, "OnTimeList")) {
        const std::vector<std::string> f = SplitListLine(line);
        onTimeListView_->clearSelection();
        QTreeWidgetItem* row = onTimeListView_->InsertRow();
        row->setCheckState(0, ListField(f, 1) == "-" ? Qt::Unchecked : Qt::Checked);
        int mask = 0;
        // A mask that does not parse is listed as bad and the row is shown with mask 0.
        if (!TryStrToInt("0" + ListField(f, 3), mask))
            badValues_ << QStringLiteral("OnTimeList (%1)").arg(Q(ListField(f, 3)));
        SetOnTimeRow(row, Q(ListField(f, 2)), Q(ListField(f, 0)), mask);
        // The stored mask text stays as it was.
        row->setData(0, kMaskRole, Q(ListField(f, 3)));
    }
    onTimeListView_->setUpdatesEnabled(true);
    // No row starts selected, so Edit and Delete start disabled.
    phoneListView_->clearSelection();
    onTimeListView_->clearSelection();

    // Also calls ShowBadValues, so the notice covers problems found while loading.
    ShowStatistics();
    ShowHistory();
}

void TEntryCfgForm::ShowBadValues() {
    // The notice appears only when BadValues() returns something; otherwise it is hidden.
    const QStringList bad = BadValues();
    badValuesLabel_->setText(tr("Stored values that are not whole numbers are shown as 0 (OK stores "
                                "them so): ") +
                             bad.join(QStringLiteral(", ")));
    badValuesLabel_->setVisible(!bad.isEmpty());
}

void TEntryCfgForm::ShowStatistics() {
    // Shown again every second while on line: the list is this showing's.
    statBadValues_.clear();
    // Every field is read afresh from storage and formatted with its own day-digit width.
    for (int i = 0; i < 8; ++i)
        statFields_[i]->setText(FormatStatTime(kStatFields[i].width, ReadDuration(kStatFields[i].key)));
    ShowBadValues();
}

void TEntryCfgForm::ShowHistory() {
    // The engine's clock when it runs, so the dialog's today is the statistics'.
    const auto today = static_cast<std::int32_t>(std::floor(ClockNow != 0.0 ? ClockNow : Now()));
    // The stored history does not yet hold the running day; it is merged in just below.
    std::vector<THistoryDay> days = ReadHistory(storage_, S(EntryName()));
    // A connection running today has its figure in "DS" until it ends.
    int dayRef = 0;
    double current = 0;
    // Only when the stored RDS day is today and DS parses; otherwise the stored history is shown
    // as is.
    if (TryStrToInt("0" + Read("RDS"), dayRef) && dayRef == today && TryStrToFloat("0" + Read("DS"), current)) {
        // DS is in days; negative values count as 0 and the seconds are limited to MaxDaySeconds.
        const auto seconds = static_cast<std::int64_t>(std::clamp<std::int64_t>(std::llround(std::max(current, 0.0) * kSecondsPerDay), 0, MaxDaySeconds));
        if (days.empty() || days.back().Day != today) days.push_back({today, 0});
        // The larger of the stored and the running figure wins, so the running figure never lowers
        // what is stored for today.
        days.back().Seconds = std::max(days.back().Seconds, seconds);
    }
    const THistorySummary sum = SummarizeHistory(days, today);
    QStringList dayLabels, monthLabels;
    // Labels run from 30 days ago to today, oldest first, matching the 31 bars.
    for (int i = 0; i < 31; ++i) dayLabels << QString::number(DecodeDateTime(today - 30 + i).day);
    const DateTimeFields now = DecodeDateTime(today);
    for (int i = 0; i < 12; ++i) {
        // Month i is 11 - i months before the current one, wrapped into 1..12. With March as the
        // current month, i = 0 gives ((2 - 11) % 12 + 12) % 12 + 1 = 4, April, and i = 11 gives
        // March.
        const int month = ((now.month - 1 - (11 - i)) % 12 + 12) % 12 + 1;
        monthLabels << QLocale().monthName(month, QLocale::ShortFormat);
    }
    daysChart_->SetBars(sum.Days, dayLabels);
    monthsChart_->SetBars(sum.Months, monthLabels);
    std::int64_t dayTotal = 0, monthTotal = 0;
    // The totals add up the bars as summarized, in seconds, before HoursText formats them.
    for (auto s : sum.Days) dayTotal += s;
    for (auto s : sum.Months) monthTotal += s;
    daysTotalLabel_->setText(tr("Total: %1 h").arg(THistoryChart::HoursText(dayTotal)));
    monthsTotalLabel_->setText(tr("Total: %1 h").arg(THistoryChart::HoursText(monthTotal)));
}

void TEntryCfgForm::BtnOkClick() {
    auto number = [](TSpinEdit* spin) {
        int v = 0;
        // Parsed with a "0" prefix like ReadInt, so an empty spin edit stores 0.
        TryStrToInt("0" + S(spin->Text()), v);
        return QString::number(v);
    };
    Write("Ping", pingCheckBox_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    Write("Stat", statsCheckBox_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    Write("UserName", userNameEdit_->text());
    Write("Password", passwordEdit_->text());
    Write("LoginType", QString::number(loginTypeComboBox_->currentIndex()));
    Write("LT", number(startTimeOutEdit_));
    Write("AT", number(stopTimeOutEdit_));
    Write("LA", number(attemptsEdit_));
    Write("StartUp", startUpCheckBox_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    Write("SndConnect", sndConnectEdit_->text());
    Write("SndDisConnect", sndDisConnectEdit_->text());
    Write("ExeConnect", exeConnectEdit_->text());
    Write("ExeDisConnect", exeDisConnectEdit_->text());

    // Fields are joined with ListFieldSeparator in the order LoadSettings splits them.
    const QChar bel(ListFieldSeparator);
    std::vector<std::string> phones, events;
    for (int i = 0; i < phoneListView_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = phoneListView_->topLevelItem(i);
        phones.push_back(S(row->text(0) + bel + Mark(row) + bel + row->text(1)));
    }
    for (int i = 0; i < onTimeListView_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = onTimeListView_->topLevelItem(i);
        // The stored start and mask roles are written, not the displayed caption with its "**"
        // parts.
        events.push_back(S(row->data(0, kStartRole).toString() + bel + Mark(row) + bel + row->text(1) + bel +
                           row->data(0, kMaskRole).toString()));
    }
    storage_.WriteList(S(EntryName()), "PhoneList", phones);
    storage_.WriteList(S(EntryName()), "OnTimeList", events);
    // The schedule is rebuilt only when Add or Edit touched the start-time list and a callback was
    // given.
    if (OnTimeChanged && rebuildSchedule_) rebuildSchedule_();
    accept();
}

// Catches only std::exception; the message box is modal and the caller continues after it closes.
void TEntryCfgForm::Guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        QMessageBox box(QMessageBox::Critical, windowTitle(), QString::fromStdString(e.what()), QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("ErrorBox"));
        box.exec();
    }
}

bool TEntryCfgForm::Confirm(const QString& text) {
    QMessageBox box(QMessageBox::Question, tr("Confirmation"), text, QMessageBox::Ok | QMessageBox::Cancel,
                    this);
    box.setObjectName(QStringLiteral("Confirmation"));
    // True only when OK is pressed; Cancel or closing the box counts as no.
    return box.exec() == QMessageBox::Ok;
}

void TEntryCfgForm::BtnStatClearClick() {
    if (!Confirm(tr("Clear Statistics?"))) return;
    const std::string section = S(EntryName());
    // Each key of kClearedKeys is removed from the entry's section.
    for (const char* key : kClearedKeys) storage_.DeleteKey(section, key);
    // The history is written as an empty list only when it has entries.
    if (!storage_.ReadList(section, "History").empty()) storage_.WriteList(section, "History", {});
    // Both pages are refreshed at once, whichever is visible.
    ShowStatistics();
    ShowHistory();
}

// ---------------------------------------------------------------------------
// The list editors

void TEntryCfgForm::SetPhoneRow(QTreeWidgetItem* row, const QString& number, const QString& description) {
    // Control characters at the ends are dropped before storing.
    const QString caption = TrimControls(number);
    row->setText(0, caption);
    // The row's text is what OK stores: "Entry default" stays in English.
    row->setText(1, caption.isEmpty() ? QStringLiteral("Entry default") : TrimControls(description));
}

void TEntryCfgForm::SetOnTimeRow(QTreeWidgetItem* row, const QString& timeOut, const QString& start, int mask) {
    QString caption;
    try {
        // A start outside the accepted range throws EConvertError and lands in the catch below.
        caption = FormatOnTimeStart(mask, start);
    } catch (const EConvertError&) {
        caption = start;   // a hand-edited value is shown as it stands
        badValues_ << QStringLiteral("OnTimeList (%1)").arg(start);
    }
    row->setText(0, caption);
    row->setText(1, timeOut);
    // The raw start and the mask are kept in roles on column 0; the edit dialog and OK read them
    // there, not the caption.
    row->setData(0, kStartRole, start);
    row->setData(0, kMaskRole, QString::number(mask));
}

void TEntryCfgForm::BtnAddClick(TCfgListView* list) {
    if (list == phoneListView_) {
        QString number, description;
        // PhoneNumberProblem is the validator, so the dialog returns only with a number it
        // accepts.
        if (!TwoFieldInputQuery(tr("Add"), tr("Enter phone number:"),
                                tr("Enter Description:"), false, false, false, number, description, this,
                                PhoneNumberProblem))
            return;
        list->setUpdatesEnabled(false);
        // Lands below the selected row, or at the end when none is selected.
        QTreeWidgetItem* row = list->InsertRow();
        SetPhoneRow(row, number, description);
        list->setUpdatesEnabled(true);
        list->SelectRow(row);
    } else {
        QString timeOut, start;
        int mask = 0;
        if (!OnTimeInputQuery(tr("Add"), tr("Enter Start"),
                              tr("Stop TimeOut, secs:"), timeOut, start, mask, this))
            return;
        // Set before the row is added so OK knows to rebuild the schedule.
        OnTimeChanged = true;
        QTreeWidgetItem* row = list->InsertRow();
        SetOnTimeRow(row, timeOut, start, mask);
        list->SelectRow(row);
    }
}

void TEntryCfgForm::BtnEditClick(TCfgListView* list) {
    QTreeWidgetItem* row = list->SelectedRow();
    if (!row) return;
    if (list == phoneListView_) {
        QString number = row->text(0), description = row->text(1);
        if (TwoFieldInputQuery(tr("Edit"), tr("Change phone number:"),
                               tr("Change Description:"), false, false, false, number, description, this,
                               PhoneNumberProblem))
            SetPhoneRow(row, number, description);
    } else {
        QString timeOut = row->text(1), start = row->data(0, kStartRole).toString();
        int mask = 0;
        // The mask comes from the stored mask text, with the "0" prefix so empty text gives 0.
        TryStrToInt("0" + S(row->data(0, kMaskRole).toString()), mask);
        if (!OnTimeInputQuery(tr("Edit"), tr("Change Start"),
                              tr("Stop TimeOut, secs:"), timeOut, start, mask, this))
            return;
        OnTimeChanged = true;
        SetOnTimeRow(row, timeOut, start, mask);
    }
}

void TEntryCfgForm::BtnDelClick(TCfgListView* list) {
    QTreeWidgetItem* row = list->SelectedRow();
    if (!row) return;
    const QString text = list == phoneListView_
                             ? tr("Delete phone number?\nPh: %1\nDs: %2").arg(row->text(0), row->text(1))
                             : tr("Delete OnTime event?\nTm: %1\nTo: %2").arg(row->text(0), row->text(1));
    // Deleting the item also removes it from its list.
    if (Confirm(text)) delete row;
}

// ---------------------------------------------------------------------------
// Opening

void ExecuteEntryCfg(QWidget* owner, TDStorage& storage, const QString& entryName, int tab,
                     std::function<void()> rebuildSchedule, bool dialsANumber) {
    // Lives on the stack for the call only: built, filled, run modally and destroyed when this
    // function returns.
    TEntryCfgForm form(owner, storage, entryName, std::move(rebuildSchedule));
    form.SetDialsANumber(dialsANumber);
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    // With no screen available a 1024x768 area at the origin is used for placement.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Never taller or wider than the screen; the pages scroll instead.
    FitToWorkArea(&form, owner);
    // Wayland places windows itself.
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        form.move(PlaceEntryCfg(form.size() + FrameExtra(&form, owner),
                                 owner ? owner->frameGeometry().topLeft() : area.topLeft(), area));
    // Loaded after sizing and placement, then the requested page is made current; a change of page
    // fires currentChanged and refreshes that page once more.
    form.LoadSettings();
    form.PageControl()->setCurrentIndex(tab);
    // Sets the showing state in its constructor and clears it in its destructor, so it is reset
    // however exec() is left, including an exception.
    struct Showing {
        explicit Showing(TEntryCfgForm* f) {
            EntryCfgShowing = true;
            showingForm = f;
        }
        ~Showing() {
            EntryCfgShowing = false;
            showingForm = nullptr;
        }
    } showing(&form);
    form.exec();
}

void RefreshEntryStats(const std::string& entryName) {
    // Does nothing unless a form is open and it shows the same entry as the one reported.
    if (!EntryCfgShowing || !showingForm) return;
    if (S(showingForm->EntryName()) != entryName) return;
    // Only the visible page is refreshed; the other page catches up when its tab is opened.
    const int tab = showingForm->PageControl()->currentIndex();
    if (tab == TEntryCfgForm::StatsTab) showingForm->ShowStatistics();
    else if (tab == TEntryCfgForm::HistoryTab) showingForm->ShowHistory();
}
