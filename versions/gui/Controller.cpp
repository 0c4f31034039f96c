/*
 * Shows the stored versions of one item in a window and restores the chosen one into a folder. A
 * loader thread opens the backup destination and reads the history, then hands both to the main
 * thread, which fills the table. A restore runs on a second thread that starts the library, polls
 * atomics set by the library's callbacks, and posts each change of the window to the main thread.
 * m_closingCode, m_exitRestoring and m_avort together decide how the end is reported. The
 * callbacks and texts are set up by awakeFromNib, so it has to run before the launch step;
 * shutdown stops both threads before it releases the library and the share.
 */
#include "Controller.h"

#include "Alerts.h"
#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "QNDragTable.h"
#include "ScreenFit.h"
#include "Strings.h"
#include "SystemPaths.h"
#include "TargetFolderTree.h"
#include "TimelineBkupController.h"
#include "TimelineRules.h"
#include "TimelineVolumes.h"
#include "VersionTableModel.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>


using namespace TimelineRules;

namespace {

QString tr_(const char* key) { return Strings::localized(QString::fromLatin1(key)); }
QString fmt(const char* key, const QVariantList& args) { return Strings::format(tr_(key), args); }

// A bound on the wait for the library's closing code after a stop (it comes at once normally).
constexpr int64_t kClosingWaitMs = 30000;

} // namespace

// Only builds the widgets: the delegate and the visible texts come with awakeFromNib. A null
// library is accepted, and each later use checks for it.
Controller::Controller(std::unique_ptr<TimelineBkupController> library,
                       std::optional<QString> filePath, ShareMounter* mounter)
    : lbController(std::move(library)), m_filePath(std::move(filePath)),
      m_volumes(std::make_unique<TimelineVolumes>(mounter))
{
    buildWindow();
}

// The shutdown runs here too, in case no quit came first; its own guard makes a second call do
// nothing. MainWindow has no parent and must be deleted by hand, which takes the panels with it.
// The table model belongs to this object and so outlives the view that shows it.
Controller::~Controller()
{
    applicationWillTerminate();
    delete MainWindow;
}

void Controller::buildWindow()
{
    MainWindow = new QWidget;
    MainWindow->resize(640, 360);
    auto* outer = new QVBoxLayout(MainWindow);
    auto* menuBar = new QMenuBar(MainWindow);
    QMenu* appMenu = menuBar->addMenu(QStringLiteral("APP"));
    // The menu texts given here are string keys, which setMenuStrings later replaces with the
    // localized words.
    appMenu->addAction(QStringLiteral("MENU_ABOUT"));
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction(QStringLiteral("MENU_QUIT"), this, [this] { emit quitRequested(); });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // Also on the window itself: the key works whether or not the menu bar is shown.
    MainWindow->addAction(quit);
    outer->setMenuBar(menuBar);

    MainTableView = new QNDragTable;
    m_model = new VersionTableModel(this);
    MainTableView->setModel(m_model);
    MainTableView->horizontalHeader()->setStretchLastSection(true);
    MainTableView->horizontalHeader()->setSectionsClickable(true);
    MainTableView->horizontalHeader()->setSortIndicatorShown(false);
    MainTableView->setColumnWidth(0, 220);
    MainTableView->setColumnWidth(1, 90);
    MainTableView->setColumnWidth(2, 140);
    MainTableView->setIconSize(QSize(16, 16));
    // The first callback gives the table a row's source and whether the item is a folder. The
    // second takes a target folder straight to doRestore, past the folder chooser, so the checks
    // both ways need belong in doRestore.
    MainTableView->setController(
        [this](int row, bool* isDir) {
            *isDir = m_model->isFolder();
            return m_model->sourceAt(row);
        },
        [this](const QString& folder) { doRestore(folder); });
    connect(MainTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
    connect(MainTableView->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int c) { didClickTableColumn(c); });
    outer->addWidget(MainTableView, 1);

    auto* bottom = new QHBoxLayout;
    MainStatusField = new QLabel;
    MainStatusField->setWordWrap(true);
    MainRestoreButton = new QPushButton;
    MainRestoreButton->setDefault(true);
    bottom->addWidget(MainStatusField, 1);
    bottom->addWidget(MainRestoreButton);
    outer->addLayout(bottom);
    connect(MainRestoreButton, &QPushButton::clicked, this, [this] { SelectRestore(); });

    // The panel shown while the versions load.
    GettingPanel = new QDialog(MainWindow);
    GettingPanel->setWindowModality(Qt::WindowModal);
    auto* gl = new QVBoxLayout(GettingPanel);
    GettingText = new QLabel;
    GettingAnime = new QProgressBar;
    // An empty range makes the bar a busy indicator, as the loading time is not known.
    GettingAnime->setRange(0, 0);
    GettingAnime->setTextVisible(false);
    gl->addWidget(GettingText);
    gl->addWidget(GettingAnime);
    GettingPanel->resize(320, 90);

    // The folder chooser.
    SelectPanel = new QDialog(MainWindow);
    SelectPanel->setModal(true);
    SelectPanel->resize(420, 380);
    auto* sl = new QVBoxLayout(SelectPanel);
    SelectTitle = new QLabel;
    SelectTitle->setWordWrap(true);
    SelectOutlineView = new QTreeView;
    m_folders = new TargetFolderTree(SelectOutlineView, QStringLiteral("TREE"), this);
    auto* pathRow = new QHBoxLayout;
    SelectPathText = new QLabel;
    SelectPathField = new QLineEdit;
    SelectPathField->setReadOnly(true);
    pathRow->addWidget(SelectPathText);
    pathRow->addWidget(SelectPathField, 1);
    auto* sb = new QHBoxLayout;
    SelectCancelButton = new QPushButton;
    SelectOKButton = new QPushButton;
    SelectOKButton->setDefault(true);
    sb->addStretch();
    sb->addWidget(SelectCancelButton);
    sb->addWidget(SelectOKButton);
    sl->addWidget(SelectTitle);
    sl->addWidget(SelectOutlineView, 1);
    sl->addLayout(pathRow);
    sl->addLayout(sb);
    connect(m_folders, &TargetFolderTree::selectionChanged, this, [this] {
        const QString path = m_folders->selectedPath();
        SelectOKButton->setEnabled(!path.isEmpty());
        // Named from its volume on: "<volumes root>/Data/Old" shows "Data/Old".
        const QString volumes = SystemPaths::volumesRoot() + QLatin1Char('/');
        // Only the display is shortened. SelectOK asks the tree for the path again, so the text of
        // this field is not used as a target.
        SelectPathField->setText(path.startsWith(volumes) ? path.mid(volumes.size()) : path);
    });
    connect(SelectOKButton, &QPushButton::clicked, this, [this] { SelectOK(); });
    connect(SelectCancelButton, &QPushButton::clicked, this, [this] { SelectCancel(); });
    connect(SelectPanel, &QDialog::rejected, this, [this] { SelectPanel->hide(); });

    // The restore sheet.
    RestoringPanel = new QDialog(MainWindow);
    RestoringPanel->setWindowModality(Qt::WindowModal);
    RestoringPanel->resize(380, 110);
    auto* rl = new QVBoxLayout(RestoringPanel);
    RestoringMessage = new QLabel;
    RestoringMessage->setWordWrap(true);
    RestoringAnime = new QProgressBar;
    RestoringCancel = new QPushButton;
    auto* rb = new QHBoxLayout;
    rb->addStretch();
    rb->addWidget(RestoringCancel);
    rl->addWidget(RestoringMessage);
    rl->addWidget(RestoringAnime);
    rl->addLayout(rb);
    connect(RestoringCancel, &QPushButton::clicked, this, [this] { RestoreCancel(); });

    for (QWidget* w : {MainWindow, static_cast<QWidget*>(GettingPanel), static_cast<QWidget*>(SelectPanel),
                       static_cast<QWidget*>(RestoringPanel)})
        ScreenFit::keepOnScreen(w);
}

// Installs the library's callbacks, which capture this object; applicationWillTerminate therefore
// removes the delegate before anything they use is gone.
void Controller::awakeFromNib()
{
    auto delegate = std::make_shared<QNBkupDelegate>();
    delegate->restoreResponse = [this](const QVariant& v) { restoreProgress(v.toMap()); };
    delegate->restoreFinished = [this](const QVariant&) { restoreFinish(); };
    delegate->restoreFailed = [this](const QVariant& failure) {
        const QVariantMap info = failure.toMap();
        {
            // The texts are not atomic, and endRestoreSheet reads them on the main thread. They
            // are stored before the closing code, so whoever sees the code finds the reason that
            // belongs to it.
            std::lock_guard<std::mutex> lock(m_failureLock);
            m_failureReason = info.value(QStringLiteral("Reason")).toString();
            m_failedList = info.value(QStringLiteral("Failed List")).toStringList();
            // -1 stands for a count the library did not give, which keeps it apart from 0, a stop
            // before anything came back.
            m_restoredItems = info.value(QStringLiteral("Restored Items"), -1).toLongLong();
        }
        m_failedItems = info.value(QStringLiteral("Failed Items")).toLongLong();
        int expected = -1;
        // The first closing code wins: it is stored only while the field is still -1. After a
        // stored 1, for example, a later 9 from restoreFinish changes nothing. A failure without a
        // code counts as 1.
        m_closingCode.compare_exchange_strong(expected, info.value(QStringLiteral("Code"), 1).toInt());
        restoreFailed();
    };
    TimelineBkupController::setDelegate(std::move(delegate));
    setLocalizableStrings();
    MainTableView->initTableView();
    prevSortColumn = -1;
    SelectOKButton->setEnabled(false);
    MainRestoreButton->setEnabled(false);
}

// May be called repeatedly, and is: once with the other texts and once more at launch.
void Controller::setMenuStrings()
{
    const QString appName = tr_("TITLE_MAIN");
    auto* bar = MainWindow->findChild<QMenuBar*>();
    if (!bar || bar->actions().isEmpty() || !bar->actions().first()->menu())
        return;
    QMenu* menu = bar->actions().first()->menu();
    menu->setTitle(appName);
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        // The first pass keeps the action's text as its key, because setText overwrites it.
        // Without this a second pass would look up the already translated words.
        if (a->property("key").toString().isEmpty())
            a->setProperty("key", a->text());
        a->setText(Strings::format(Strings::localized(a->property("key").toString()), {appName}));
    }
}

void Controller::setLocalizableStrings()
{
    setMenuStrings();
    MainWindow->setWindowTitle(tr_("TITLE_MAIN"));
    MainRestoreButton->setText(tr_("BUTTON_RESTORE"));
    MainStatusField->clear();
    SelectPanel->setWindowTitle(tr_("TITLE_BROWSE"));
    SelectTitle->setText(tr_("LABEL_FOLDER_00"));
    SelectPathText->setText(tr_("LABEL_FOLDER_01"));
    SelectPathField->clear();
    SelectOKButton->setText(tr_("BUTTON_OK"));
    SelectCancelButton->setText(tr_("BUTTON_CANCEL"));
    RestoringCancel->setText(tr_("BUTTON_CANCEL"));
    RestoringPanel->setWindowTitle(tr_("TITLE_MAIN"));
    GettingPanel->setWindowTitle(tr_("TITLE_MAIN"));
}

// The loader is started even when the path was refused: loadHistory then skips the library but
// still closes the panel and emits historyLoaded. The panel is opened with open(), which returns
// at once, so the thread can start behind it.
void Controller::applicationDidFinishLaunching()
{
    setMenuStrings();
    MainWindow->show();
    MainWindow->raise();
    GettingText->setText(tr_("STRING_GETTING"));
    GettingPanel->open();
    if (!m_filePath)
        Log::write(QStringLiteral("The item's path is longer than %1 bytes; no versions listed.")
                       .arg(kMaxPathBytes));
    // Mounting and reading the catalogue may take a while: the window keeps drawing meanwhile.
    m_loader = std::thread([this] { loadHistory(); });
}

// Runs on the loader thread and leaves the widgets to the posted function. No library, a refused
// path, no destination and a failed mount all end with an empty history; only the failed mount can
// add a text of its own.
void Controller::loadHistory()
{
    QVariantMap history;
    QString unopened;
    if (lbController && m_filePath) {
        const QString destination = lbController->getDestinationPath();
        if (!destination.isEmpty()) {
            // The share has to be mounted before the history is asked for, and the failure text
            // must be taken from this same check.
            if (m_volumes->checkMountedPath(destination))
                history = lbController->getHistory(*m_filePath);
            else
                unopened = openFailureText();
        }
    }
    MainThread::post(this, [this, history, unopened] {
        // The thread has nothing left to do after posting, so the wait is short. It must be
        // joined, since destroying a joinable std::thread ends the program; a quit may have joined
        // it already, hence the test.
        if (m_loader.joinable())
            m_loader.join();
        GettingPanel->hide();
        // Comes before the status text, which counts the rows of the model.
        m_model->setHistory(history);
        // Backups that could not be opened are not an item without versions.
        MainStatusField->setText(unopened.isEmpty() ? statusText() : unopened);
        m_historyDone = true;
        emit historyLoaded();
    });
}

// The order matters. The loader uses both the library and the volumes, so it is joined first; then
// the restore is ended, the callbacks are removed, the library is released, and only then is the
// share unmounted.
void Controller::applicationWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    if (m_loader.joinable())
        m_loader.join();
    // A running restore is stopped, and its end awaited, before the library goes.
    if (m_restoringRunning) {
        // Set before the stop, so that the failure callback that follows is taken as a stop and
        // not as an error.
        m_avort = true;
        killRestoringThread();
    }
    // A thread that has finished its work is still joinable, so this is needed even when no
    // restore is running.
    if (m_restoringThread.joinable())
        m_restoringThread.join();
    TimelineBkupController::setDelegate(nullptr);
    lbController.reset();
    m_volumes->unmountIfMine();
}

// With no rows the item's name is used, if there is one. A refused path has no name and falls
// through to the counting text with 0; one row has its own wording, and 5 rows give the counting
// text with 5.
QString Controller::statusText() const
{
    const int count = m_model->rowCount();
    const QString name = m_filePath ? QFileInfo(*m_filePath).fileName() : QString();
    if (count == 0 && !name.isEmpty())
        return fmt("STRING_STATUS_NONE", {name});
    return count == 1 ? tr_("STRING_STATUS_ONE") : fmt("STRING_STATUS", {count});
}

// Meant to be called right after checkMountedPath returned false. An empty result tells
// loadHistory to show the ordinary status text instead.
QString Controller::openFailureText() const
{
    using Failure = TimelineVolumes::Failure;
    QString reason;
    switch (m_volumes->failure()) {
    case Failure::Refused:
        reason = tr_("STRING_REASON_REFUSED");
        break;
    case Failure::Unavailable:
        reason = tr_("STRING_REASON_UNAVAILABLE");
        break;
    case Failure::Unreachable:
        reason = fmt("STRING_REASON_UNREACHABLE", {m_volumes->share(), m_volumes->host()});
        break;
    case Failure::PathTooLong:
        reason = tr_("STRING_REASON_TOO_LONG");
        break;
    case Failure::AdminOnly: {
        // Named from its volume on, as the restore's target is.
        const QString volumes = SystemPaths::volumesRoot() + QLatin1Char('/');
        const QString disk = m_volumes->host();
        // For this failure host() holds the path of the local disk and not a host name.
        reason = fmt("STRING_REASON_ADMIN_ONLY", {disk.startsWith(volumes) ? disk.mid(volumes.size()) : disk});
        break;
    }
    default:
        // Not a share (the browser reads only shares): no backups to speak of.
        return {};
    }
    return fmt("STRING_STATUS_UNOPENED", {reason});
}

bool Controller::mountMyself() const { return m_volumes->mountMyself(); }
QString Controller::mountedPath() const { return m_volumes->mountedPath(); }

// Gives -1 when nothing is selected, which the callers test for.
int Controller::selectedRow() const
{
    const auto rows = MainTableView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Also called when a restore has ended, to bring the button back if a row is still selected.
void Controller::tableViewSelectionDidChange()
{
    MainRestoreButton->setEnabled(selectedRow() >= 0 && !m_restoringRunning);
}

// Sorts by date, or by size for a file; a folder's size column is not sortable.
void Controller::didClickTableColumn(int column)
{
    QHeaderView* header = MainTableView->horizontalHeader();
    const QString id = VersionTableModel::identifiers().value(column);
    const bool sortable = id == QLatin1String("DATE") ||
                          (id == QLatin1String("SIZE") && !m_model->isFolder());
    if (!sortable) {
        // The header's own click handling must not move the indicator.
        if (prevSortColumn >= 0)
            header->setSortIndicator(prevSortColumn, m_sortOrder);
        header->setSortIndicatorShown(prevSortColumn >= 0);
        return;
    }
    // A second click on the same column turns the order round, and another column starts
    // ascending. Clicks on DATE, DATE, SIZE, DATE give ascending, descending, ascending,
    // ascending.
    const Qt::SortOrder order = prevSortColumn == column && m_sortOrder == Qt::AscendingOrder
                                    ? Qt::DescendingOrder
                                    : Qt::AscendingOrder;
    prevSortColumn = column;
    m_sortOrder = order;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, order);

    int selected = selectedRow();
    QVariantList versions = m_model->versions();
    // The selected row goes in by pointer, and the row it holds afterwards is selected again. It
    // has to follow the chosen version to its new place, or a restore would take another one.
    QNSort(versions, id == QLatin1String("DATE") ? kModTimeValue : kSize,
           order == Qt::AscendingOrder ? 1 : 0, &selected);
    m_model->setVersions(versions);
    if (selected >= 0)
        MainTableView->selectRow(selected);
}

// ---- restoring ----

QString Controller::displayName() const
{
    return QFileInfo(m_model->history().value(kNamePath).toString()).fileName();
}

// The tree is reloaded at each opening, so OK starts disabled until a folder is selected. exec()
// keeps the caller here until the panel is closed.
void Controller::SelectRestore()
{
    SelectPathField->clear();
    m_folders->reload();
    SelectOKButton->setEnabled(false);
    SelectPanel->exec();
}

// The path is read before the panel closes, and the panel is gone before doRestore puts its
// question. An empty selection just closes the panel.
void Controller::SelectOK()
{
    const QString folder = m_folders->selectedPath();
    SelectPanel->hide();
    SelectPanel->done(QDialog::Accepted);
    if (!folder.isEmpty())
        doRestore(folder);
}

void Controller::SelectCancel()
{
    SelectPanel->done(QDialog::Rejected);
    SelectPanel->hide();
}

// The flag goes first because stopping makes the library report a failure, and restoreFailed and
// endRestoreSheet both read the flag to tell a cancel from an error.
void Controller::RestoreCancel()
{
    m_avort = true;
    killRestoringThread();
}

// A folder restore shows a percentage and can be cancelled; a file restore shows a busy bar
// without a cancel button.
void Controller::startRestoreSheet(const QString& name, bool cancellable)
{
    RestoringMessage->setText(fmt("LABEL_RESTORE_03", {name}));
    RestoringCancel->setVisible(cancellable);
    if (cancellable) {
        RestoringAnime->setRange(0, 100);
        RestoringAnime->setValue(0);
    } else {
        RestoringAnime->setRange(0, 0);
    }
    RestoringPanel->open();
}

// m_exitRestoring separates a restore that ended well from the rest. Among the rest a cancel is
// looked at first, then a folder restored in part, and what remains is shown as a failure with its
// reason.
void Controller::endRestoreSheet()
{
    RestoringPanel->hide();
    RestoringAnime->setRange(0, 100);
    // Named from its volume on: "<volumes root>/Data/Old" shows "Data/Old".
    const QString volumes = SystemPaths::volumesRoot() + QLatin1Char('/');
    const QString where = m_restoreTarget.startsWith(volumes) ? m_restoreTarget.mid(volumes.size())
                                                              : m_restoreTarget;
    if (m_exitRestoring) {
        QString reason;
        QStringList failed;
        qlonglong restored = -1;
        {
            // Copied out under the lock, so that it is not held while a panel waits for the user.
            std::lock_guard<std::mutex> lock(m_failureLock);
            reason = m_failureReason;
            failed = m_failedList;
            restored = m_restoredItems;
        }
        // With 0 items restored the text says nothing changed; 3 items, or the unknown -1, give
        // the general text for a stopped restore.
        if (m_avort) {
            // A stop before anything came back changed nothing: nothing "stays".
            Alerts::runAlertPanel(tr_("TITLE_MAIN"),
                                  restored == 0 ? fmt("LABEL_FINISH_05", {where}) : tr_("LABEL_FINISH_01"),
                                  tr_("BUTTON_OK"), {}, {}, MainWindow);
        } else if (m_closingCode.load() == QNBKUP_RESTORE_PARTIAL && m_restoringFolder) {
            // Which items, and why, in the panel's scrolled details.
            Alerts::runAlertPanel(tr_("TITLE_MAIN"),
                                  fmt("LABEL_FINISH_03", {QVariant::fromValue<qlonglong>(m_failedItems.load())}),
                                  tr_("BUTTON_OK"), {}, {}, MainWindow, Alerts::Icon::Warning,
                                  failed.join(QLatin1Char('\n')));
        } else {
            // Why, in the library's words (for a file: what kept it out), and that the chosen
            // folder is as it was.
            if (m_closingCode.load() == QNBKUP_RESTORE_PARTIAL && !failed.isEmpty())
                reason = failed.first();
            Alerts::runAlertPanel(tr_("TITLE_MAIN"),
                                  fmt("LABEL_FINISH_04", {reason.isEmpty() ? tr_("REASON_NOT_STARTED") : reason,
                                                          where}),
                                  tr_("BUTTON_OK"), {}, {}, MainWindow, Alerts::Icon::Warning);
        }
    } else {
        // A restore that ended well says so, without a panel to dismiss.
        MainStatusField->setText(fmt("LABEL_FINISH_00", {displayName(), where}));
    }
    // Emitted after any panel has been dismissed.
    emit restoreEnded();
}

// Both the folder chooser and the table's callback end here, so the running restore, the user's
// consent and the selection are checked here.
void Controller::doRestore(const QString& targetFolder)
{
    if (m_restoringRunning)
        return;
    // A folder's version goes into the folder of that name there, beside the user's own items.
    const QString question = m_model->isFolder() ? fmt("MESSAGE_OVERWRITE_FOLDER", {displayName()})
                                                 : tr_("MESSAGE_OVERWRITE");
    if (Alerts::runAlertPanel(tr_("TITLE_MAIN"), question, tr_("BUTTON_YES"), tr_("BUTTON_NO"), {},
                              MainWindow) != Alerts::AlertDefaultReturn)
        return;
    // Read after the question has been answered, so it is the selection of that moment that
    // counts. With no usable version the call ends without a restore.
    const int row = selectedRow();
    if (m_model->versionAt(row).isEmpty() || m_model->sourceAt(row).isEmpty())
        return;
    // A file comes back as a folder does: through the library's restore engine, a link as a
    // link, with its mode, time and holes, beside the old item until it is complete.
    startRestoringThread(targetFolder);
}

void Controller::startRestoringThread(const QString& targetFolder)
{
    if (m_restoringRunning)
        return;
    // The last restore's thread may have finished without being joined, and assigning over a
    // joinable std::thread would end the program.
    if (m_restoringThread.joinable())
        m_restoringThread.join();
    // All results of the last restore are cleared before the new thread starts. A closing code of
    // 9 left over, for example, would end the polling at once and report success.
    m_exitRestoring = false;
    m_avort = false;
    m_progress = 0;
    m_closingCode = -1;
    m_failedItems = 0;
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_failureReason.clear();
        m_failedList.clear();
        m_restoredItems = -1;
    }
    m_restoreTarget = targetFolder;
    // A plain bool is enough: it is written before the thread starts and not changed until that
    // thread has cleared m_restoringRunning.
    m_restoringFolder = m_model->isFolder();
    // Set here and not in the thread, so that a second start or a quit right after this call
    // already sees a running restore.
    m_restoringRunning = true;
    MainRestoreButton->setEnabled(false);
    // What the thread needs is copied here: the table may be sorted meanwhile.
    m_restoringThread = std::thread([this, targetFolder, version = m_model->versionAt(selectedRow()),
                                     offset = m_model->history().value(kOffsetPath).toString(),
                                     name = displayName()] {
        restoringThread(targetFolder, version, offset, name);
    });
}

// Returns only when the restoring thread has cleared m_restoringRunning, which can take until the
// library's closing code arrives or kClosingWaitMs runs out. The thread is not joined here; the
// next start or the quit does that.
void Controller::killRestoringThread()
{
    if (!m_restoringRunning)
        return;
    m_exitRestoring = true;
    if (lbController)
        lbController->stopRestore();
    while (m_restoringRunning)
        Clock::current().sleepMs(250);
}

// Only stores the value; the restoring thread picks it up at its next poll and passes it to the
// bar.
void Controller::restoreProgress(const QVariantMap& info)
{
    m_progress = info.value(QStringLiteral("Int Data")).toDouble();
}

void Controller::restoreFinish()
{
    int expected = -1;
    // 9 is stored only if no failure code came before it.
    m_closingCode.compare_exchange_strong(expected, 9);
    m_progress = 100;
}

// The delegate calls this after storing the reason and the code, so both are there once the flag
// is seen.
void Controller::restoreFailed()
{
    // The stop that a cancel or a quit asked for ends in a failure code too: it stays a cancel.
    if (m_avort)
        return;
    // Called on the library's ending restore thread: only the request to end goes from here. The
    // library and the window may be going away meanwhile; the restoring thread ends on its own.
    m_exitRestoring = true;
}

// Runs on its own thread and reaches the widgets only through MainThread::post. Its parameters are
// copies, independent of the table and the selection.
void Controller::restoringThread(QString targetFolder, QVariantMap version, QString offset,
                                 QString name)
{
    const QString versionFolder = version.value(kNasPath).toString();
    const bool cancellable = m_restoringFolder;
    MainThread::post(this, [this, name, cancellable] {
        MainStatusField->setEnabled(false);
        startRestoreSheet(name, cancellable);
    });

    // The item itself goes into the chosen folder, under its own name.
    const int rc = lbController ? lbController->startRestore(targetFolder, versionFolder,
                                                             restoreRootOf(versionFolder), offset)
                                : -1;
    // 0 means the restore has started. A positive code is turned into the library's own words; -1,
    // used when there is no library, leaves the reason empty, and endRestoreSheet then shows
    // REASON_NOT_STARTED.
    if (rc != 0) {
        if (lbController && rc > 0) {
            std::lock_guard<std::mutex> lock(m_failureLock);
            m_failureReason = lbController->restoreResultText(rc);
        }
        m_exitRestoring = true;
    } else {
        // Ends on the library's closing code, not on the percentage: a failure after 100 percent
        // is still a failure.
        while (!m_exitRestoring) {
            const int progress = int(m_progress.load());
            MainThread::post(this, [this, progress] { RestoringAnime->setValue(progress); });
            // Leaves the loop with m_exitRestoring still false, which is what endRestoreSheet
            // takes for success. A failure leaves through the flag set by restoreFailed.
            if (m_closingCode.load() == 9)
                break;
            Clock::current().sleepMs(100);
        }
        // Stopped: the library's thread is done only once it has sent its closing code.
        const int64_t until = Clock::current().monotonicMs() + kClosingWaitMs;
        // Passes at once when a code is there already. The monotonic clock keeps the limit right
        // if the system time is changed.
        while (m_closingCode.load() < 0 && Clock::current().monotonicMs() < until)
            Clock::current().sleepMs(100);
        // Anything but 9 is a failure, including the -1 that remains when the wait ran out.
        if (m_closingCode.load() != 9)
            m_exitRestoring = true;
    }
    // Cleared here and not in the posted function: killRestoringThread waits for it on the main
    // thread, which cannot run posted functions meanwhile, so the two would wait for each other.
    m_restoringRunning = false;
    MainThread::post(this, [this] {
        // After a quit there is nobody to tell.
        if (m_terminated)
            return;
        MainStatusField->setEnabled(true);
        endRestoreSheet();
        tableViewSelectionDidChange();
    });
}
