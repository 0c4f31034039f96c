/*
 * Runs a restore wizard of four pages: choosing a backup, choosing a target folder, progress and
 * result. One worker thread searches the volumes for backup sets; another starts the restore and
 * relays its progress. Both hand widget changes to MainThread::post and share m_waitMutex and
 * m_wake, so a stop or a closing code ends their waits early. The library reports through a
 * delegate whose callbacks store results that the restore thread and the finish page pick up.
 * After construction, awakeFromNib must run once to register that delegate, fill in the texts and
 * start the search.
 */
#include "Controller.h"

#include "Alerts.h"
#include "Clock.h"
#include "MainThread.h"
#include "QNBackupListView.h"
#include "ReclaimImages.h"
#include "ReclaimBkupController.h"
#include "ReclaimRules.h"
#include "ScreenFit.h"
#include "Strings.h"
#include "SystemPaths.h"
#include "TargetFolderTree.h"
#include "Volumes.h"
#include "Log.h"
#include "OS_ShareMounter.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextOption>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

QString tr_(const char* key) { return Strings::localized(QString::fromLatin1(key)); }
QString fmt(const char* key, const QVariantList& args) { return Strings::format(tr_(key), args); }

// A bound on the wait for the library's closing code after a stop (it comes at once normally).
constexpr int kClosingWaitMs = 30000;

} // namespace

// Builds the widgets only; texts, the library's delegate and the search for backups wait for
// awakeFromNib. The controller owns library, and bundlePath later tells the search which volume to
// read first.
Controller::Controller(std::unique_ptr<ReclaimBkupController> library, QString bundlePath)
    : lbController(std::move(library)), m_bundlePath(std::move(bundlePath))
{
    buildWindow();
    MainWindow->installEventFilter(this);
}

// Catches the window's close without a QWidget subclass. windowShouldClose has side effects, so it
// comes last in the condition and runs for a Close event only. When it refuses, ignore() tells Qt
// that the close was turned down and the true result keeps the event from the window.
bool Controller::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == MainWindow && event->type() == QEvent::Close && !windowShouldClose()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Returns false only when confirmCancel does, and the window then stays. Otherwise the worker is
// stopped and quitRequested is emitted: on the progress page after the restore has been stopped
// and its result told, elsewhere after the search has ended.
bool Controller::windowShouldClose()
{
    if (m_currentPage == 2 && m_restoringThread.joinable()) {
        if (!confirmCancel())
            return false;
        RestoringFileText->setText(tr_("LABEL_RESTORE_06"));
        // Must be set before the thread is stopped. errorFinish leaves a cancel alone only when it
        // sees this flag, and restoringThread waits for the library's closing code only then.
        m_userCancelled = true;
        m_finishState = 1;
        // Joins the thread, which has waited for the closing code within its bound, so stoppedText
        // below can read the count of restored items.
        killRestoringThread();
        // What the stop left is said before the window goes, as the finish page says it.
        const QString sub = stoppedText();
        Alerts::runAlertPanel(tr_("MESSAGE_TITLE"),
                              sub.isEmpty() ? tr_("LABEL_FINISH_01") : tr_("LABEL_FINISH_01") + QLatin1Char(' ') + sub,
                              tr_("BUTTON_OK"), {}, {}, MainWindow);
    } else {
        killGetBackupSetsThread();
    }
    emit quitRequested();
    return true;
}

QString Controller::restoreTargetShown() const
{
    // Named from its volume on: "<volumes root>/Data/Restored" gives "Data/Restored".
    const QString volumes = SystemPaths::volumesRoot() + QLatin1Char('/');
    // The slash at the end of volumes keeps a folder that merely begins with the same letters from
    // matching. Outside the volumes root the first two components go, "/" being one:
    // "/Users/joe/Restored" gives "joe/Restored".
    return m_restoreTarget.startsWith(volumes) ? m_restoreTarget.mid(volumes.size())
                                               : ReclaimRules::pathLessComponents(m_restoreTarget, 2);
}

QString Controller::stoppedText() const
{
    // A negative count means that the library gave none: restoringThread starts with -1, and a
    // stop without "Restored Items" stores -1 too. So -1 gives an empty text, 0 gives
    // LABEL_FINISH_06 and 3 gives LABEL_FINISH_05 with the 3 and the folder.
    const qlonglong restored = m_restoredItems.load();
    if (restored < 0)
        return {};
    // Nothing came back: the folder was left as it was, and nothing "stays".
    if (restored == 0)
        return fmt("LABEL_FINISH_06", {restoreTargetShown()});
    return fmt("LABEL_FINISH_05", {QVariant::fromValue(restored), restoreTargetShown()});
}

// The order matters. Both threads use this object, so they are joined first, with the delegate
// still registered to receive what the library says during a stop. The view is released only after
// the search thread, which may set it, is gone. The delegate's callbacks capture this, so it is
// removed before the object dies. MainWindow has no parent and is deleted by hand.
Controller::~Controller()
{
    killGetBackupSetsThread();
    killRestoringThread();
    releaseView();
    ReclaimBkupController::setDelegate(nullptr);
    delete MainWindow;
}

// Creates every widget once, mostly without text: setLocalizedStrings and setPageInfo fill them in
// later. Widgets made without a parent get one when their layout or page is put into the window.
void Controller::buildWindow()
{
    MainWindow = new QWidget;
    MainWindow->resize(560, 420);
    ScreenFit::keepOnScreen(MainWindow);
    auto* outer = new QVBoxLayout(MainWindow);
    auto* menuBar = new QMenuBar(MainWindow);
    QMenu* appMenu = menuBar->addMenu(QStringLiteral("APP"));
    // The menu texts are string keys, which setLocalizedStrings reads back from the actions to
    // find the translation.
    appMenu->addAction(QStringLiteral("MENU_ABOUT"));
    appMenu->addSeparator();
    // Shares SelectCancel with the Cancel button, so on the progress page it asks first and stops
    // the restore instead of emitting quitRequested.
    appMenu->addAction(QStringLiteral("MENU_QUIT"), this, [this] { SelectCancel(); });
    outer->setMenuBar(menuBar);

    MainTabView = new QStackedWidget;
    outer->addWidget(MainTabView, 1);

    auto title = [] {
        auto* l = new QLabel;
        l->setWordWrap(true);
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
        return l;
    };

    auto* page0 = new QWidget;
    auto* l0 = new QVBoxLayout(page0);
    TitleText1 = title();
    BackupListView = new QNBackupListView;
    l0->addWidget(TitleText1);
    l0->addWidget(BackupListView, 1);
    // Next on the first page depends on a selected row, so each change of selection works out the
    // buttons again.
    connect(BackupListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { setButtonStatus(); });

    auto* page1 = new QWidget;
    auto* l1 = new QVBoxLayout(page1);
    TitleText2 = title();
    DriveListView = new QTreeView;
    m_targets = new TargetFolderTree(DriveListView, QStringLiteral("FOLDER"), this);
    connect(m_targets, &TargetFolderTree::selectionChanged, this,
            [this] { outlineViewSelectionDidChange(); });
    auto* errorRow = new QHBoxLayout;
    ErrorIcon = new QLabel;
    ErrorText = new QLabel;
    errorRow->addWidget(ErrorIcon);
    errorRow->addWidget(ErrorText, 1);
    l1->addWidget(TitleText2);
    l1->addWidget(DriveListView, 1);
    l1->addLayout(errorRow);

    auto* page2 = new QWidget;
    auto* l2 = new QVBoxLayout(page2);
    TitleText3 = title();
    auto* icons = new QHBoxLayout;
    // Takes the two label members by reference and sets them, so that the source and target
    // columns are built alike.
    auto column = [](QLabel*& icon, QLabel*& text) {
        auto* c = new QVBoxLayout;
        icon = new QLabel;
        icon->setAlignment(Qt::AlignCenter);
        text = new QLabel;
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        QFont f = text->font();
        f.setBold(true);
        text->setFont(f);
        c->addWidget(icon);
        c->addWidget(text);
        return c;
    };
    icons->addLayout(column(BackupIconView, BackupInfoText));
    auto* arrow = new QLabel(QStringLiteral("\u2192"));
    QFont af = arrow->font();
    af.setPointSize(24);
    arrow->setFont(af);
    icons->addWidget(arrow);
    icons->addLayout(column(TargetIconView, TargetInfoText));
    BackupSizeText = new QLabel;
    BackupSizeText->setAlignment(Qt::AlignCenter);
    Indicator = new QProgressBar;
    // Matches the progress shown by restoringThread, which uses 100 for a finished restore.
    Indicator->setRange(0, 100);
    RestoringFileText = new QLabel;
    RestoringFileText->setWordWrap(true);
    RemainTimeText = new QLabel;
    l2->addWidget(TitleText3);
    l2->addLayout(icons);
    l2->addWidget(BackupSizeText);
    l2->addStretch();
    l2->addWidget(Indicator);
    l2->addWidget(RestoringFileText);
    l2->addWidget(RemainTimeText);

    auto* page3 = new QWidget;
    auto* l3 = new QVBoxLayout(page3);
    FinishText = new QLabel;
    QFont ff = FinishText->font();
    ff.setPointSize(16);
    ff.setBold(true);
    FinishText->setFont(ff);
    FinishText->setWordWrap(true);
    FinishSubText = new QLabel;
    FinishSubText->setWordWrap(true);
    FinishIcon = new QLabel;
    FinishIcon->setAlignment(Qt::AlignTop);
    FailedList = new QPlainTextEdit;
    FailedList->setObjectName(QStringLiteral("FailedList"));
    FailedList->setReadOnly(true);
    // Lets a long entry without spaces, such as a path, break inside the view.
    FailedList->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Stays hidden until setPageInfo has a partial restore with entries to list.
    FailedList->hide();
    auto* finishRow = new QHBoxLayout;
    finishRow->addWidget(FinishIcon);
    auto* finishTexts = new QVBoxLayout;
    finishTexts->addWidget(FinishText);
    finishTexts->addWidget(FinishSubText);
    finishRow->addLayout(finishTexts, 1);
    l3->addStretch();
    l3->addLayout(finishRow);
    l3->addWidget(FailedList, 4);
    l3->addStretch();

    // The order is the page number: showPage passes the same number to setCurrentIndex that it
    // stores in m_currentPage.
    for (QWidget* p : {page0, page1, page2, page3})
        MainTabView->addWidget(ScreenFit::scrollable(p)); // each page scrolls on its own

    auto* buttons = new QHBoxLayout;
    CancelButton = new QPushButton;
    BackButton = new QPushButton;
    NextButton = new QPushButton;
    NextButton->setDefault(true);
    buttons->addWidget(CancelButton);
    buttons->addStretch();
    buttons->addWidget(BackButton);
    buttons->addWidget(NextButton);
    outer->addLayout(buttons);
    // Return (or Enter) presses the default button: Next, or Finish on the last page.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // Qt lets Return press a default button by itself only in a QDialog; this window is a
        // plain QWidget, so it needs shortcuts.
        auto* shortcut = new QShortcut(key, MainWindow);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (NextButton->isEnabled())
                NextButton->click();
        });
    }
    connect(CancelButton, &QPushButton::clicked, this, [this] { SelectCancel(); });
    connect(BackButton, &QPushButton::clicked, this, [this] { SelectBack(); });
    connect(NextButton, &QPushButton::clicked, this, [this] { SelectNext(); });
}

// The delegate is registered first so that the library has a receiver before any work begins. The
// page state and the empty list are set up next, and the search starts last, so its results meet a
// finished first page.
void Controller::awakeFromNib()
{
    auto delegate = std::make_shared<QNBkupDelegate>();
    delegate->restoreResponse = [this](const QVariant& v) { updateProgress(v.toMap()); };
    delegate->restoreFinished = [this](const QVariant&) { restoreFinished(); };
    // The order carries the result. Reason and counts are stored first, because errorFinish reads
    // m_failedItems to tell a partial restore from a failed one: a partial code with 3 failed
    // items ends as kRestoredInPart. The closing code comes last, because it releases a cancelled
    // restoringThread, after which stoppedText reads m_restoredItems.
    delegate->restoreFailed = [this](const QVariant& failure) {
        const QVariantMap info = failure.toMap();
        const int code = info.value(QStringLiteral("Code")).toInt();
        {
            std::lock_guard<std::mutex> lock(m_failureLock);
            m_failureReason = info.value(QStringLiteral("Reason")).toString();
            m_failedListText = info.value(QStringLiteral("Failed List")).toStringList();
        }
        if (code == QNBKUP_RESTORE_PARTIAL)
            m_failedItems = info.value(QStringLiteral("Failed Items")).toLongLong();
        else if (code == QNBKUP_RESTORE_STOPPED)
            m_restoredItems = info.value(QStringLiteral("Restored Items"), -1).toLongLong();
        errorFinish();
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            m_closingCode = code;
        }
        m_wake.notify_all();
    };
    ReclaimBkupController::setDelegate(std::move(delegate));
    setLocalizedStrings();
    m_backupSets.clear();
    m_currentPage = 0;
    m_finishState = 0;
    reloadBackupList();
    setPageInfo();
    setButtonStatus();
    startGetBackupSetsThread();
}

// Can be called again, for instance after a change of language: the menu keeps its keys apart from
// the text shown.
void Controller::setLocalizedStrings()
{
    MainWindow->setWindowTitle(tr_("TITLE_TITLE"));
    CancelButton->setText(tr_("BUTTON_CANCEL"));
    BackButton->setText(tr_("BUTTON_BACK"));
    NextButton->setText(tr_("BUTTON_NEXT"));
    const QString appName = tr_("MESSAGE_TITLE");
    if (auto* bar = MainWindow->findChild<QMenuBar*>()) {
        const auto menus = bar->actions();
        if (!menus.isEmpty() && menus.first()->menu()) {
            QMenu* menu = menus.first()->menu();
            menu->setTitle(appName);
            for (QAction* a : menu->actions()) {
                if (a->isSeparator())
                    continue;
                // On the first call the property is empty, so the text "MENU_QUIT" serves as the
                // key and is saved. On a later call the text is already translated and the key
                // comes from the property.
                const QString key = a->property("key").toString().isEmpty()
                                        ? a->text()
                                        : a->property("key").toString();
                a->setProperty("key", key);
                a->setText(Strings::format(Strings::localized(key), {appName}));
            }
        }
    }
}

// Sets the buttons from the current page alone, so m_currentPage must be up to date before the
// call.
void Controller::setButtonStatus()
{
    switch (m_currentPage) {
    case 0:
        BackButton->setEnabled(false);
        NextButton->setEnabled(BackupListView->selectedRow() >= 0);
        CancelButton->setEnabled(true);
        break;
    case 1:
        BackButton->setEnabled(true);
        // ErrorText doubles as the flag for too little space: outlineViewSelectionDidChange fills
        // it, and any text in it blocks Next.
        NextButton->setEnabled(!targetPath().isEmpty() && ErrorText->text().isEmpty());
        CancelButton->setEnabled(true);
        break;
    case 2:
        BackButton->setEnabled(false);
        NextButton->setEnabled(false);
        CancelButton->setEnabled(true);
        break;
    default:
        // Next serves as Finish here. Its text needs no way back, as SelectBack leaves only page
        // 1.
        NextButton->setText(tr_("BUTTON_FINISH"));
        NextButton->setEnabled(true);
        BackButton->setEnabled(false);
        CancelButton->setEnabled(false);
        break;
    }
}

QVariantMap Controller::selectedBackupRow() const
{
    // The view's row number is used as an index into m_backupSets, which holds because
    // reloadBackupList gives the view this same list. No selection, or a row past the end, yields
    // an empty map.
    const int row = BackupListView->selectedRow();
    return row >= 0 ? m_backupSets.value(row).toMap() : QVariantMap();
}

QString Controller::targetPath() const
{
    return m_targets->selectedPath();
}

QString Controller::targetDiskName() const
{
    return m_targets->selectedDiskName();
}

// Fills in the page named by m_currentPage, mostly from the row selected in the list. Without a
// selection the maps are empty, and so are the label and computer name taken from them.
void Controller::setPageInfo()
{
    const QVariantMap row = selectedBackupRow();
    const QVariantMap version = row.value(ReclaimRules::kVersion).toMap();
    const QVariantMap disk = row.value(ReclaimRules::kDisk).toMap();
    const QString label = disk.value(QStringLiteral("Detail Disk Label")).toString();
    const QString pcName = version.value(QStringLiteral("Detail PCName")).toString();
    const QString size =
        ReclaimRules::toByteFromatWith64bit(disk.value(QStringLiteral("Detail Disk Size")).toLongLong());
    switch (m_currentPage) {
    case 0:
        TitleText1->setText(tr_("LABEL_BACKUP_TITLE"));
        break;
    case 1: {
        // Entering the page reloads the folder tree and drops an old space error, which would
        // otherwise keep Next disabled in setButtonStatus.
        m_targets->reload();
        TitleText2->setText(fmt("LABEL_RESTORE_DISK_TITLE", {label, pcName, size}));
        ErrorText->clear();
        ErrorIcon->clear();
        break;
    }
    case 2:
        TitleText3->setText(tr_("LABEL_RESTORE_TITLE"));
        BackupIconView->setPixmap(ReclaimImages::image("Device").pixmap(48, 48));
        TargetIconView->setPixmap(ReclaimImages::image("Device").pixmap(48, 48));
        BackupInfoText->setText(fmt("LABEL_RESTORE_00", {label, pcName}));
        TargetInfoText->setText(fmt("LABEL_RESTORE_02", {targetDiskName()}));
        BackupSizeText->setText(
            fmt("LABEL_RESTORE_01", {size, version.value(QStringLiteral("Detail LBkup Date"))}));
        RestoringFileText->setText(tr_("LABEL_RESTORE_05"));
        RemainTimeText->clear();
        Indicator->setValue(0);
        break;
    default: {
        // m_finishState picks the result: 1 is the user's cancel, kRestoredInPart a restore with
        // failed items, kRestored a complete one, and anything else, such as -1, a failure.
        FinishSubText->clear();
        const QString where = restoreTargetShown();
        QString reason;
        QStringList failed;
        {
            // restoringThread and the restoreFailed callback write both values, so they are copied
            // under the lock and shown after it is released.
            std::lock_guard<std::mutex> lock(m_failureLock);
            reason = m_failureReason;
            failed = m_failedListText;
        }
        FinishIcon->clear();
        FailedList->hide();
        const QPixmap warning =
            QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32);
        if (m_finishState == kRestored) {
            FinishText->setText(tr_("LABEL_FINISH_00"));
            FinishSubText->setText(fmt("LABEL_FINISH_03", {where}));
        } else if (m_finishState == kRestoredInPart) {
            // What the engine reports: the restore ended, but not every item came back; which,
            // and why, below.
            FinishIcon->setPixmap(warning);
            FinishText->setText(fmt("LABEL_FINISH_04", {QVariant::fromValue<qlonglong>(m_failedItems.load())}));
            FinishSubText->setText(fmt("LABEL_FINISH_03", {where}) + QLatin1Char(' ') + tr_("LABEL_FINISH_09"));
            FailedList->setPlainText(failed.join(QLatin1Char('\n')));
            FailedList->setVisible(!failed.isEmpty());
        } else if (m_finishState == 1) {
            FinishText->setText(tr_("LABEL_FINISH_01"));
            // What the stop left on the disk stays there: say how much and where.
            FinishSubText->setText(stoppedText());
        } else {
            // Why, in the library's words, and that the target was not changed.
            FinishIcon->setPixmap(warning);
            // The reason comes from the restoreFailed callback or from the result code of
            // startRestore. When neither gave a text, as when there is no library, LABEL_FINISH_08
            // stands in.
            FinishText->setText(fmt("LABEL_FINISH_07", {reason.isEmpty() ? tr_("LABEL_FINISH_08") : reason}));
            FinishSubText->setText(fmt("LABEL_FINISH_06", {where}));
        }
        break;
    }
    }
}

bool Controller::selectTarget(const QString& path)
{
    return m_targets->select(path);
}

bool Controller::hasEnoughFreeSpaceAtRow(const QString& target) const
{
    // The space needed is the whole "Detail Disk Size" of the selected backup; a missing value
    // counts as 0 bytes.
    const QVariantMap disk = selectedBackupRow().value(ReclaimRules::kDisk).toMap();
    return ReclaimRules::hasEnoughFreeSpace(target,
                                            disk.value(QStringLiteral("Detail Disk Size")).toLongLong());
}

void Controller::outlineViewSelectionDidChange()
{
    // Disabled first, so that both an empty target and too little space leave Next off; only the
    // branch with enough space turns it on again.
    NextButton->setEnabled(false);
    const QString target = targetPath();
    if (target.isEmpty())
        return;
    if (hasEnoughFreeSpaceAtRow(target)) {
        ErrorText->clear();
        ErrorIcon->clear();
        NextButton->setEnabled(true);
    } else {
        ErrorIcon->setPixmap(ReclaimImages::image("Err").pixmap(16, 16));
        ErrorText->setText(tr_("LABEL_DISK_00"));
    }
}

void Controller::showPage(int page)
{
    // Comes first because setPageInfo and setButtonStatus both switch on it. setPageInfo must in
    // turn precede setButtonStatus, which tests the ErrorText that page 1 clears. The page is
    // filled before it is shown.
    m_currentPage = page;
    setPageInfo();
    setButtonStatus();
    MainTabView->setCurrentIndex(page);
    if (page == 3)
        emit finishShown();
}

void Controller::SelectBack()
{
    // Only the target page can go back. The first page is not filled again, so its list and
    // selection stay as they were.
    if (m_currentPage != 1)
        return;
    m_currentPage = 0;
    MainTabView->setCurrentIndex(0);
    setButtonStatus();
}

// Moves on from the current page. On page 2 the button is disabled, and the call comes from the
// step that restoringThread posts when it ends.
void Controller::SelectNext()
{
    switch (m_currentPage) {
    case 0:
        if (BackupListView->selectedRow() >= 0)
            showPage(1);
        break;
    case 1:
        if (targetPath().isEmpty())
            return;
        if (Alerts::runAlertPanel(tr_("MESSAGE_TITLE"), tr_("MESSAGE_OVERWRITE"), tr_("BUTTON_YES"),
                                  tr_("BUTTON_NO"), {}, MainWindow) == Alerts::AlertDefaultReturn) {
            // The target and row are fixed before the thread starts, because restoringThread reads
            // them without a lock. They must not change while it runs.
            m_restoreTarget = targetPath();
            m_restoreRow = selectedBackupRow();
            showPage(2);
            startRestoringThread();
        } else {
            setButtonStatus();
        }
        break;
    case 2:
        showPage(3);
        break;
    default:
        SelectFinish();
        break;
    }
}

// Quits at once on every page but the progress page. There it stops the restore and stays open:
// the step posted by restoringThread then leads to the finish page, which shows the cancel.
void Controller::SelectCancel()
{
    if (m_currentPage != 2) {
        killGetBackupSetsThread();
        emit quitRequested();
        return;
    }
    if (!confirmCancel())
        return;
    RestoringFileText->setText(tr_("LABEL_RESTORE_06"));
    m_userCancelled = true;
    m_finishState = 1;
    killRestoringThread();
}

// Asks before a running restore is stopped; false when the answer is no, or when the restore
// ended while the question was shown.
bool Controller::confirmCancel()
{
    if (Alerts::runAlertPanel(tr_("MESSAGE_TITLE"), fmt("MESSAGE_CANCEL", {targetDiskName()}),
                              tr_("BUTTON_OK"), tr_("BUTTON_CANCEL"), {},
                              MainWindow) != Alerts::AlertDefaultReturn)
        return false;
    // A restore that ended behind the question has already moved the wizard to page 3, so there is
    // nothing left to stop.
    return m_currentPage == 2;
}

void Controller::SelectFinish()
{
    emit quitRequested();
}

// ---- discovery ----

QVariantList Controller::addBackupInfoForPath(const QString& diskPath)
{
    if (!lbController)
        return {};
    return ReclaimRules::rowsForSets(lbController->getRestoreListExt(diskPath));
}

// Adds this computer's rows to m_backupSets and tells whether that list now holds anything. On
// false the caller falls back to showing every row found.
bool Controller::findMyBackupSet(const QVariantList& rows)
{
    m_backupSets.append(ReclaimRules::findMyBackupSet(rows, ReclaimRules::thisMacIds()));
    return !m_backupSets.isEmpty();
}

void Controller::startGetBackupSetsThread()
{
    // Assigning to a std::thread that is still joinable ends the program. A search that has
    // finished by itself stays joinable until killGetBackupSetsThread joins it.
    if (m_getBackupSetsThread.joinable())
        return;
    m_exitGetBackupSets = false;
    m_getBackupSetsThread = std::thread([this] { getBackupSetsThread(); });
}

// Blocks until the search has ended. The flag is tested between passes and during the pause, so a
// read or a question for the view already under way is finished first.
void Controller::killGetBackupSetsThread()
{
    {
        // The flag changes under the mutex the waiter holds while testing it. Otherwise the
        // notification could fall between its test and its sleep and be lost, and the wait would
        // run its full time.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_exitGetBackupSets = true;
    }
    m_wake.notify_all();
    if (m_getBackupSetsThread.joinable())
        m_getBackupSetsThread.join();
}

namespace {

std::mutex g_viewHooksMutex;
Controller::ViewHooks g_viewHooks;

} // namespace

void Controller::setViewHooks(ViewHooks hooks)
{
    std::lock_guard<std::mutex> lock(g_viewHooksMutex);
    g_viewHooks = std::move(hooks);
}

// Makes the view and remembers it in m_view for releaseView; an empty path means that there is
// none. The hook is copied under the lock but called without it, so a long question does not hold
// up setViewHooks.
QString Controller::askForView()
{
    std::function<QString()> make;
    {
        std::lock_guard<std::mutex> lock(g_viewHooksMutex);
        make = g_viewHooks.make;
    }
    QString path;
    if (make) {
        path = make();
    } else {
        std::string view;
        if (sharemount::mountBackupView(view) == 0)
            path = QFile::decodeName(view.c_str());
    }
    std::lock_guard<std::mutex> lock(m_searchedMutex);
    m_view = path;
    return path;
}

void Controller::releaseView()
{
    QString view;
    {
        std::lock_guard<std::mutex> lock(m_searchedMutex);
        // Taking the path out of m_view under the lock means that a view is released once, and a
        // second call finds nothing to do.
        view.swap(m_view);
    }
    if (view.isEmpty())
        return;
    std::function<void(const QString&)> release;
    {
        std::lock_guard<std::mutex> lock(g_viewHooksMutex);
        // The hook set now decides, not the one set when the view was made, so both hooks must be
        // set as a pair.
        release = g_viewHooks.release;
    }
    if (release)
        release(view);
    else if (sharemount::unmountVolume(QFile::encodeName(view).toStdString()) != 0)
        Log::write(QStringLiteral("UnmoutVolume Failed %1").arg(errno));
}

QStringList Controller::searchedVolumes() const
{
    std::lock_guard<std::mutex> lock(m_searchedMutex);
    return m_searched;
}

// Reads this program's own volume first, then each mounted volume not yet read, and stops at the
// first that yields rows. If the own volume, A and B yield nothing, the next pass reads only a
// newly mounted C, plus a disk noted as denied. Passes repeat until rows are found or a stop is
// asked for.
void Controller::getBackupSetsThread()
{
    QVariantList candidates;
    const QString volumesRoot = SystemPaths::volumesRoot();
    const QString own = ReclaimRules::ownVolume(m_bundlePath, volumesRoot);
    QStringList searched{own};
    candidates += addBackupInfoForPath(own);
    const QStringList ids = ReclaimRules::thisMacIds();
    QString deniedShown;
    QString deniedPath;
    bool viewAsked = false;
    while (!m_exitGetBackupSets && candidates.isEmpty()) {
        // The disk whose set could not be read is read again: an administrator may open it.
        if (!deniedPath.isEmpty())
            candidates += addBackupInfoForPath(deniedPath);
        for (const QString& path : Volumes::mountedVolumes()) {
            // The second read of the denied disk above may already have found rows, and then no
            // further volume is read.
            if (!candidates.isEmpty())
                break;
            if (searched.contains(path))
                continue;
            searched.append(path);
            candidates += addBackupInfoForPath(path);
            if (!candidates.isEmpty())
                break;
        }
        {
            std::lock_guard<std::mutex> lock(m_searchedMutex);
            // A copy for searchedVolumes; the thread works on its own list and needs no lock while
            // reading disks.
            m_searched = searched;
        }
        if (!candidates.isEmpty())
            break;
        // A set of this computer that only an administrator may read is no "none found": say
        // which disk holds it and why nothing can come back from it.
        QString denied;
        // Worked out afresh in each pass, so a disk that no longer holds an unreadable set is
        // neither named nor read again.
        deniedPath.clear();
        for (const QString& path : searched) {
            if (!path.isEmpty() && !ReclaimRules::unreadableSets(path, ids).isEmpty()) {
                deniedPath = path;
                denied = QFileInfo(path).fileName();
                break;
            }
        }
        // Such a set of this computer's own backup is read through a view the helper makes
        // once an administrator consents; asked once, and refused, the words below stand.
        if (!deniedPath.isEmpty() && !viewAsked) {
            viewAsked = true;
            const QString view = askForView();
            if (!view.isEmpty()) {
                candidates += addBackupInfoForPath(view);
                if (!candidates.isEmpty())
                    break;
            }
        }
        // Posts only on a change: a disk "Data" denied in ten passes sets the message once, and an
        // empty name later clears it.
        if (denied != deniedShown) {
            deniedShown = denied;
            MainThread::post(this, [this, denied] {
                BackupListView->setBlankMessage(denied.isEmpty() ? QString()
                                                                 : fmt("LABEL_BACKUP_DENIED", {denied}));
                emit backupSetsReloaded();
            });
        }
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(Clock::scaled(1000)),
                        [this] { return m_exitGetBackupSets.load(); });
    }
    // The loop ends without rows only when a stop was asked for, so there is nothing to show.
    if (candidates.isEmpty())
        return;
    // The rows travel by value, and m_backupSets is changed only inside the posted step. If the
    // rows belong to two computers and one is this one, only its rows are listed; if neither is,
    // both are.
    MainThread::post(this, [this, candidates] {
        if (!findMyBackupSet(candidates))
            m_backupSets = candidates;
        reloadBackupList();
    });
}

// Called with an empty list as well, at the start, to show the blank display. m_discoveryDone is
// only ever set here, never cleared, and the buttons follow because new data can change the
// selection.
void Controller::reloadBackupList()
{
    BackupListView->setBlankDisplay(m_backupSets.isEmpty());
    BackupListView->setDataArray(m_backupSets);
    if (!m_backupSets.isEmpty())
        m_discoveryDone = true;
    setButtonStatus();
    emit backupSetsReloaded();
}

// ---- restoring ----

void Controller::updateProgress(const QVariantMap& info)
{
    // Drops the report rather than make the library wait while restoringThread holds the lock; a
    // later report brings newer values.
    std::unique_lock<std::mutex> lock(m_writing, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    m_progress = info.value(QStringLiteral("Int Data")).toDouble();
    m_fileName = info.value(QStringLiteral("String Data")).toString();
    const uint64_t t = info.value(QStringLiteral("Long Long Data")).toULongLong();
    // The time shown does not climb while a restore runs: reports of 90, 120 and 60 seconds give
    // 90, 90 and 60. A stored 0 means that no time is known, so the next value is taken as it is.
    if (m_remainTime == 0 || t < m_remainTime)
        m_remainTime = t;
}

void Controller::restoreFinished()
{
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Wakes the loop in restoringThread, which makes one last pass with 100 percent before it
        // ends.
        m_restoreDone = true;
        m_closingCode = QNBKUP_RESTORE_DONE;
    }
    m_wake.notify_all();
}

void Controller::errorFinish()
{
    // A user's cancel ends in the library's 104: it stays a cancel.
    if (m_userCancelled)
        return;
    MainThread::post(this, [this] { RestoringFileText->setText(tr_("LABEL_RESTORE_06")); });
    // Set before the exit flag, because restoringThread leaves m_finishState alone once it sees
    // that flag. The item count must already be stored by then.
    m_finishState = m_failedItems > 0 ? kRestoredInPart : -1;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_exitRestoring = true;
    }
    m_wake.notify_all();
}

void Controller::startRestoringThread()
{
    if (m_restoringThread.joinable())
        return;
    m_exitRestoring = false;
    // Set before the thread exists, so that a stop straight after the start still reaches
    // stopRestore.
    m_restoringRunning = true;
    m_restoringThread = std::thread([this] { restoringThread(); });
}

// Raises the exit flag, stops the library if the restore is still running, then joins. After a
// cancel the thread may still wait up to kClosingWaitMs for the closing code, and the caller is
// blocked for that long.
void Controller::killRestoringThread()
{
    if (!m_restoringThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_exitRestoring = true;
    }
    m_wake.notify_all();
    if (m_restoringRunning && lbController)
        lbController->stopRestore();
    m_restoringThread.join();
}

// Clears what an earlier run left, starts the restore and then passes the stored progress to the
// page until the end or a stop. The clearing comes before startRestore, because callbacks may
// arrive as soon as that is called.
void Controller::restoringThread()
{
    {
        std::lock_guard<std::mutex> lock(m_writing);
        m_fileName.clear();
        m_remainTime = 0;
        m_progress = 0;
    }
    m_restoreDone = false;
    m_failedItems = 0;
    m_restoredItems = -1;
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_failureReason.clear();
        m_failedListText.clear();
    }
    // -1 means that no closing code has come yet; the wait after a cancel ends at any value from 0
    // up.
    m_closingCode = -1;
    bool restored = false;
    const QVariantMap disk = m_restoreRow.value(ReclaimRules::kDisk).toMap();
    const int rc = lbController
                       ? lbController->startRestore(m_restoreTarget,
                                                    m_restoreRow.value(ReclaimRules::kVersion).toMap(),
                                                    m_restoreRow.value(ReclaimRules::kVolume).toString(),
                                                    disk.value(QStringLiteral("Detail Disk Label")).toString())
                       : -1;
    // Only a positive result has a text from the library. The -1 used without a library leaves the
    // reason empty.
    if (rc > 0 && lbController) {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_failureReason = lbController->restoreResultText(rc);
    }
    if (rc == 0) {
        while (!m_exitRestoring) {
            // Read once per pass, so that the pass which shows 100 is also the one that leaves the
            // loop.
            const bool done = m_restoreDone;
            double progress;
            QString file;
            uint64_t remain;
            {
                std::lock_guard<std::mutex> lock(m_writing);
                progress = done ? 100 : m_progress;
                file = m_fileName;
                remain = m_remainTime;
            }
            // Captures copies, since the step may run after the loop has moved on to newer values.
            MainThread::post(this, [this, progress, file, remain] {
                Indicator->setValue(int(progress));
                // Empty for a path outside the target and before the first file is known; the
                // label then keeps its last text.
                const QString rest = ReclaimRules::pathInside(file, m_restoreTarget);
                if (!rest.isEmpty()) {
                    const QString text = fmt("LABEL_RESTORE_03", {rest});
                    // Passes come about ten times a second, so the label is touched only when its
                    // text differs.
                    if (text != m_shownFile)
                        RestoringFileText->setText(m_shownFile = text);
                }
                if (remain > 0) {
                    // 90 seconds round up to 2 minutes and use LABEL_RESTORE_04; 70 give 1 and
                    // LABEL_RESTORE_09. 45 are below a minute and use LABEL_RESTORE_07 with the
                    // seconds, and 1 uses LABEL_RESTORE_08.
                    const auto minutes = ReclaimRules::remainMinutes(remain);
                    // One minute or second is said in the singular.
                    const QString text =
                        minutes ? (*minutes == 1 ? tr_("LABEL_RESTORE_09")
                                                 : fmt("LABEL_RESTORE_04", {QVariant::fromValue<qulonglong>(*minutes)}))
                                : (remain == 1 ? tr_("LABEL_RESTORE_08")
                                               : fmt("LABEL_RESTORE_07", {QVariant::fromValue<qulonglong>(remain)}));
                    if (text != m_shownTime)
                        RemainTimeText->setText(m_shownTime = text);
                }
            });
            if (done) {
                restored = true;
                break;
            }
            std::unique_lock<std::mutex> lock(m_waitMutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(Clock::scaled(100)),
                            [this] { return m_exitRestoring.load() || m_restoreDone.load(); });
        }
        // A stop ends in the library's own time: its closing code says what it left (how many
        // items, every folder with its mode), within a bound.
        if (m_userCancelled) {
            std::unique_lock<std::mutex> lock(m_waitMutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(kClosingWaitMs),
                            [this] { return m_closingCode.load() >= 0; });
        }
    }
    m_restoringRunning = false;
    // With the exit flag set, errorFinish or the cancel has already chosen the state. Without it
    // the restore either ran to its end, giving 0, or did not start, giving -1.
    if (!m_exitRestoring)
        m_finishState = restored ? 0 : -1;
    MainThread::post(this, [this] {
        // Moves on only if the progress page is still current; SelectNext then shows the finish
        // page.
        if (m_currentPage == 2) {
            NextButton->setEnabled(true);
            SelectNext();
        }
    });
}
