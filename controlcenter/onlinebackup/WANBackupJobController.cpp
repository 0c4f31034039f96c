/*
 * Runs the online backup job list: it asks the appliances for their jobs, merges the replies into
 * table rows, and carries out what the user does to a job, a folder or the schedule. Appliance
 * calls go to a worker thread while the main thread waits, and widgets are touched only after the
 * worker has been joined. Most actions follow one path: copy the row's job, run the command under
 * a progress sheet, report a failure, then reload so that the table shows what the appliance says.
 * The server list is shared between threads, so it is read and replaced under m_serversLock. Rows
 * live in a cache until the controller goes, while a second list holds those now shown.
 */
#include "WANBackupJobController.h"

#include "Alerts.h"
#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "QNKRNXLibrary.h"
#include "S3BucketBrowser.h"
#include "S3ServiceAPI.h"
#include "ScreenFit.h"
#include "QNLinkButton.h"
#include "QNListControllerDelegate.h"
#include "WANBackupCommon.h"
#include "WANBackupJobRow.h"
#include "WANBackupListCell.h"
#include "WANBackupRecordIO.h"
#include "WANBackupScheduleEditor.h"
#include "WANBackupAddFolderWizard.h"
#include "WANBackupEditPathWindow.h"
#include "QNCommon.h"
#include "QNCommonWidgets.h"
#include "WANBackupPaths.h"
#include "QNLimitedFSDataSource.h"
#include "SystemPaths.h"
#include "ZTLLibrary.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

constexpr int kRowHeight = 50;
constexpr int kExpandHeight = 30;

// Commands name a job by the bytes its appliance listed.
ZTLRawName wireName(const WANBackupJob& job)
{
    return ZTLRawName{job.jobNameBytes()};
}

} // namespace

// The text for a progress sheet. A code with no case gives an empty string, so a new code needs
// its own line here.
QString WANBackupJobController::sheetText(int code)
{
    switch (code) {
    case kObtaining: return QStringLiteral("Obtaining settings. Please wait...");
    case kSaving: return QStringLiteral("Saving settings. Please wait...");
    case kDeleting: return QStringLiteral("Deleting job. Please wait...");
    case kEnabling: return QStringLiteral("Enabling job. Please wait...");
    case kDisabling: return QStringLiteral("Disabling job. Please wait...");
    case kCanceling: return QStringLiteral("Canceling upload. Please wait...");
    default: return QString();
    }
}

WANBackupJobController::WANBackupJobController(QObject* parent) : QNListController(parent) {}

WANBackupJobController::~WANBackupJobController()
{
    // The table must let go of the model before the rows are deleted, since the model's row list
    // points at them.
    if (m_table)
        m_table->setModel(nullptr);
    // The cache owns the rows. rowFor() puts each new row in it as well as in _wbJobList, so
    // deleting through the cache reaches hidden rows too and deletes none twice.
    qDeleteAll(_wbJobListCache);
}

// A library set in m_ztl takes precedence over the one from _qnkrnxLib. The result may be null, so
// callers test it, and holding the shared pointer keeps the library alive while a worker uses it.
std::shared_ptr<ZTLLibrary> WANBackupJobController::ztlLib() const
{
    if (m_ztl)
        return m_ztl;
    return _qnkrnxLib ? _qnkrnxLib->_ztlLibrary() : nullptr;
}

// Builds the page stack, the table and its model once, then lets merge() set the first state.
// Nothing is queried here.
QWidget* WANBackupJobController::initiateListView(const QRect& frame)
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("WANBackupView"));
    view->setGeometry(frame);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(8, 4, 8, 8);

    auto* top = new QHBoxLayout;
    top->addStretch();
    m_optionsLink = new QNLinkButton(view);
    m_optionsLink->setObjectName(QStringLiteral("WBOptions"));
    m_optionsLink->setLinkTitle(QStringLiteral("Options"), false);
    connect(m_optionsLink, &QPushButton::clicked, this, [this] {
        // The link can still be clicked while it looks disabled, so the handler checks for itself
        // that the last reload found an appliance with online backup.
        if (!m_anyOnline)
            return;
        emit optionsRequested();
        EditOption();
    });
    top->addWidget(m_optionsLink);
    layout->addLayout(top);

    m_pages = new QStackedWidget(view);
    auto* blank = new QWidget;
    blank->setObjectName(QStringLiteral("WBBlankView"));
    auto* blankLayout = new QVBoxLayout(blank);
    blankLayout->addStretch();
    auto* blankText = new QLabel(QStringLiteral("Automatically backup selected folders to line storage."), blank);
    blankText->setAlignment(Qt::AlignCenter);
    auto* addLink = new QLabel(QStringLiteral("<a href=\"WBAddFolder\">Add a Folder</a>"), blank);
    addLink->setObjectName(QStringLiteral("WBAddFolder"));
    addLink->setAlignment(Qt::AlignCenter);
    addLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(addLink, &QLabel::linkActivated, this, &WANBackupJobController::linkClicked);
    blankLayout->addWidget(blankText);
    blankLayout->addWidget(addLink);
    blankLayout->addStretch();
    // The order of the pages counts: merge() picks them by index, 0 for this blank page and 1 for
    // the list added below.
    m_pages->addWidget(blank);

    m_table = new WANBackupListView(nullptr, kExpandHeight);
    m_table->setUniformRowHeight(kRowHeight);
    m_model = new WANBackupJobModel(m_table);
    // The view gets the address of the model's own row list, so the model has to keep that same
    // list object for as long as the view uses it.
    m_table->setJobList(&m_model->rows());
    m_table->setModel(m_model);
    m_cell = new WANBackupListCell(m_table);
    m_table->setItemDelegate(m_cell);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("WBListView"));
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(m_table);
    m_pages->addWidget(list);
    layout->addWidget(m_pages);
    // Must be set before merge(), which returns ahead of all widget work while there is no view.
    m_view = view;
    merge({}); // the blank page until a reload
    return view;
}

QString WANBackupJobController::currentPage() const
{
    return m_pages && m_pages->currentWidget() ? m_pages->currentWidget()->objectName() : QString();
}

bool WANBackupJobController::isOptionsLinkLive() const
{
    return m_optionsLink && m_optionsLink->isEnableCursorRect();
}

// Stores copies rather than the shared pointers, so that a worker never reads a ServerObject
// someone else is changing. Null entries are dropped, and the copying is done before the lock is
// taken to keep the locked part short.
void WANBackupJobController::setServerArray(const ServerList& servers)
{
    QList<ServerObject> copies;
    for (const std::shared_ptr<ServerObject>& s : servers)
        if (s)
            copies.append(*s);
    std::lock_guard<std::mutex> lock(m_serversLock);
    _serverArray = copies;
}

// Looks an appliance up by IP address and copies it into the caller's object while the lock is
// held. The returned pointer is that same object, never an element of the shared array, so it
// stays valid after setServerArray() replaces the list. With no match the result is null and the
// copy is left untouched.
const ServerObject* WANBackupJobController::serverOf(uint32_t ip, ServerObject* copy) const
{
    std::lock_guard<std::mutex> lock(m_serversLock);
    for (const ServerObject& s : _serverArray) {
        if (s.ipAddress() == ip) {
            *copy = s;
            return copy;
        }
    }
    return nullptr;
}

// Asks each usable appliance for its job list, one after another. It touches no widget, so
// reloadDataList() can run it on any thread. An appliance with device search or online backup
// switched off gives no reply at all, which is how merge() tells "no such appliance" from "no
// jobs".
QList<WANBackupJobController::Reply> WANBackupJobController::queryAppliances()
{
    // The list is copied under the lock and the lock released before the first query, so a slow
    // appliance can't hold up setServerArray().
    QList<ServerObject> servers;
    {
        std::lock_guard<std::mutex> lock(m_serversLock);
        servers = _serverArray;
    }
    QList<Reply> replies;
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    for (const ServerObject& s : servers) {
        if (!s.isDeviceSearchEnable() || !s.wanBackupEnabled())
            continue;
        Reply r{s, {}};
        // A silent appliance shows no jobs; the appliance still counts as one with online backup.
        if (ztl)
            WANBackupRecordIO::getWANJobList(*ztl, s.ipAddress(), &r.entries);
        replies.append(r);
    }
    return replies;
}

// Works from either kind of thread. On the main thread the query moves to a worker; on another
// thread the query runs in place and only the merge is sent to the main thread. The result is
// always 0, so it says nothing about whether an appliance answered.
int32_t WANBackupJobController::reloadDataList(bool flag)
{
    Q_UNUSED(flag);
    QList<Reply> replies;
    if (MainThread::isMainThread()) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            replies = queryAppliances();
            done = true;
        });
        MainThread::wait([&] { return done.load(); }, 10);
        // The join makes the worker's writes to the replies visible here and ends its use of the
        // captured locals before they go out of scope.
        worker.join();
        merge(replies);
    } else {
        replies = queryAppliances();
        // The replies are captured by reference, so this relies on the call not returning until
        // the merge has run.
        MainThread::invoke([this, &replies] { merge(replies); });
    }
    if (_delegate)
        _delegate->dataListDidReload(this);
    return 0;
}

// Searches only the rows now shown; rowFor() goes on to the cache when this finds nothing.
WANBackupJobRow* WANBackupJobController::rowOf(const QString& name, const uint8_t* mac) const
{
    for (WANBackupJobRow* row : _wbJobList)
        if (row->job()->isJob(name, mac))
            return row;
    return nullptr;
}

// Finds the row for a list entry in three steps: among the shown rows, then in the cache, and only
// then by making a new one. A job that vanished and came back, for instance because its appliance
// missed one reload, thus gets its old row and widgets again. Two entries with the same name and
// appliance in one reply end up on one row, and the later entry's values stay.
WANBackupJobRow* WANBackupJobController::rowFor(const WANJobListEntry& e, const ServerObject& server)
{
    const uint8_t* mac = server.hardwareAddress().data();
    if (WANBackupJobRow* row = rowOf(e.jobName, mac))
        return row;
    for (WANBackupJobRow* row : _wbJobListCache) {
        if (row->job()->isJob(e.jobName, mac)) {
            _wbJobList.append(row);
            return row;
        }
    }
    auto job = std::make_shared<WANBackupJob>();
    job->setJobName(e.jobName);
    job->setJobNameBytes(e.jobNameBytes);
    job->setServerInformation(server);
    auto* row = new WANBackupJobRow(job);
    wire(row);
    _wbJobListCache.append(row);
    _wbJobList.append(row);
    return row;
}

// Call this once per row, when it is made. Wiring a cached row again would run each action twice
// per click. The handlers keep the bare row pointer, which holds because rows are deleted only in
// the destructor.
void WANBackupJobController::wire(WANBackupJobRow* row)
{
    connect(row->enableCheckbox(), &QCheckBox::clicked, this, [this, row] { EnableJob(row); });
    connect(row->cancelButton(), &QAbstractButton::clicked, this, [this, row] { CancelJob(row); });
    connect(row->removeButton(), &QPushButton::clicked, this, [this, row] { RemoveJob(row); });
    connect(row->uploadButton(), &QPushButton::clicked, this, [this, row] { UploadNow(row); });
    connect(row->pathLinkButton(), &QPushButton::clicked, this, [this, row] { EditPath(row); });
    connect(row->browseButton(), &QPushButton::clicked, this, [this, row] {
        emit browseRequested(row);
        BrowseBucket(row);
    });
}

// Brings the shown rows in line with the replies by mark and sweep: mark every shown row, clear
// the mark on those a reply names, then drop the rest. If A and B are shown and the reply lists B
// and C, B is updated, C is added and A goes. An appliance that stayed silent therefore loses its
// rows until it answers again.
void WANBackupJobController::merge(const QList<Reply>& replies)
{
    for (WANBackupJobRow* row : _wbJobList)
        row->job()->setReloading(true);
    for (const Reply& r : replies) {
        for (const WANJobListEntry& e : r.entries) {
            WANBackupJobRow* row = rowFor(e, r.server);
            WANBackupJob* job = row->job();
            // Name bytes and server data are refreshed on old rows as well, because a match looks
            // only at the decoded name and the hardware address. Later commands then use the
            // current IP address and the bytes last listed.
            job->setJobNameBytes(e.jobNameBytes);
            job->setPath(e.path);
            job->setEnabled(e.enabled);
            job->setStatus(e.status);
            job->setLastUpdate(e.lastUpdate);
            job->setNumOfToDoFiles(e.numOfToDoFiles);
            job->setNumOfDoneFiles(e.numOfDoneFiles);
            job->setServerInformation(r.server);
            job->setReloading(false);
        }
    }
    m_anyOnline = !replies.isEmpty();
    // Walks from the end so that removeAt() shifts only rows already looked at.
    for (qsizetype i = _wbJobList.size() - 1; i >= 0; --i) {
        WANBackupJobRow* row = _wbJobList[i];
        if (!row->job()->isReloading())
            continue;
        Log::write(row->job()->description());
        row->job()->setReloading(false);
        row->removeFromAllSuperviews();
        // The row leaves the shown list but not the cache, so pointers to it held by the button
        // handlers stay good.
        _wbJobList.removeAt(i);
    }
    if (!m_view)
        return;
    // The selection is remembered by job, not by row number, since rows may have moved. It has to
    // be read from the model before setRows() replaces the rows.
    const WANBackupJob* selected = nullptr;
    const QModelIndex current = m_table->currentIndex();
    if (current.isValid() && current.row() < m_model->rows().size())
        selected = m_model->rows()[current.row()]->job();
    m_cell->hideAll();
    m_model->setRows(_wbJobList);
    for (int i = 0; i < _wbJobList.size(); ++i)
        if (_wbJobList[i]->job() == selected)
            m_table->setCurrentIndex(m_model->index(i, 0));
    m_optionsLink->setLinkTitle(QStringLiteral("Options"), m_anyOnline);
    m_optionsLink->setEnableCursorRect(m_anyOnline);
    m_pages->setCurrentIndex(_wbJobList.isEmpty() ? 0 : 1);
    m_table->viewport()->update();
}

// Shows a modal progress sheet, runs the work on its own thread and hands back its result. Call it
// on the main thread, as it builds a dialog. The work must not touch widgets, but it may capture
// the caller's locals by reference, because the thread is joined before this returns.
bool WANBackupJobController::runUnderSheet(int code, const std::function<bool()>& work)
{
    QDialog sheet(m_view ? m_view->window() : nullptr);
    ScreenFit::keepOnScreen(&sheet);
    sheet.setObjectName(QStringLiteral("WBProgressSheet"));
    sheet.setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(&sheet);
    auto* text = new QLabel(sheetText(code), &sheet);
    text->setObjectName(QStringLiteral("sheetText"));
    auto* bar = new QProgressBar(&sheet);
    // A range of 0 to 0 makes Qt show a busy bar without a percentage.
    bar->setRange(0, 0);
    layout->addWidget(text);
    layout->addWidget(bar);
    sheet.open();
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
        result = work();
        done = true;
    });
    MainThread::wait([&] { return done.load(); }, 10);
    worker.join();
    sheet.close();
    return result;
}

void WANBackupJobController::communicationFailed()
{
    Alerts::runAlertPanel(alertTitle(), communicationFailedText(), QStringLiteral("OK"), {}, {}, m_view);
}

// Turns the job on or off by reading its full record from the appliance, flipping the enabled flag
// and writing the record back, so that the other settings go back as they were read. A failed read
// stops before anything is written.
void WANBackupJobController::EnableJob(WANBackupJobRow* row)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!row || ignoreAction() || !ztl)
        return;
    // A copy, because the worker reads it while the main thread is free to change the row's own
    // job.
    const WANBackupJob job = *row->job();
    WANBackupJob editingJob;
    const bool enable = !job.isEnabled();
    const bool ok = runUnderSheet(enable ? kEnabling : kDisabling, [&] {
        if (!WANBackupRecordIO::getWANJobInfo(*ztl, job.serverIpAddress(), wireName(job), &editingJob))
            return false;
        // The flip starts from the record just read, while the sheet text was chosen from the
        // state in the list.
        editingJob.setEnabled(!editingJob.isEnabled());
        // An existing job is never sent nameless: that would make a new one.
        if (wireName(job).isEmpty())
            return false;
        return WANBackupRecordIO::setWANJobInfo(*ztl, job.serverIpAddress(), job.serverEthAddress().data(),
                                                wireName(job), editingJob, 0);
    });
    if (!ok)
        communicationFailed();
    reloadDataList(false);
}

void WANBackupJobController::CancelJob(WANBackupJobRow* row)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!row || ignoreAction() || !ztl)
        return;
    if (Alerts::runAlertPanel(alertTitle(), QStringLiteral("Cancel the selected job?"), QStringLiteral("OK"),
                              QStringLiteral("Cancel"), {}, m_view)
        != Alerts::AlertDefaultReturn) {
        // Declining sends nothing and skips the reload, so the row widgets are hidden and the
        // table is repainted here instead.
        m_cell->hideAll();
        m_table->viewport()->update();
        return;
    }
    // Taken after the question is answered, so the command uses whatever the row holds at that
    // moment.
    const WANBackupJob job = *row->job();
    if (!runUnderSheet(kCanceling, [&] {
            return ztl->ZTLExecCancelWanjob(job.serverIpAddress(), job.serverEthAddress().data(), wireName(job));
        }))
        communicationFailed();
    reloadDataList(false);
}

// Asks first, then deletes the job on the appliance. The row itself is not touched here: the
// reload drops it once the appliance no longer lists the job, so after a failed delete a job that
// is still listed stays in the table.
void WANBackupJobController::RemoveJob(WANBackupJobRow* row)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!row || ignoreAction() || !ztl)
        return;
    if (Alerts::runAlertPanel(alertTitle(), QStringLiteral("Delete the selected job?"), QStringLiteral("OK"),
                              QStringLiteral("Cancel"), {}, m_view)
        != Alerts::AlertDefaultReturn)
        return;
    const WANBackupJob job = *row->job();
    if (!runUnderSheet(kDeleting, [&] {
            return ztl->ZTLExecDelWanjob(job.serverIpAddress(), job.serverEthAddress().data(), wireName(job));
        }))
        communicationFailed();
    reloadDataList(false);
}

// Starts an upload at once, unless the job's status says one is already being prepared. It uses a
// bare worker and shows no progress sheet. After a failure it returns without a reload, unlike the
// other commands.
void WANBackupJobController::UploadNow(WANBackupJobRow* row)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!row || ignoreAction() || !ztl || WANBackupCommon::isPreparingUpload(row->job()->status()))
        return;
    const WANBackupJob job = *row->job();
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread worker([&] {
        ok = ztl->ZTLExecUploadWanjob(job.serverIpAddress(), job.serverEthAddress().data(), wireName(job));
        done = true;
    });
    MainThread::wait([&] { return done.load(); }, 10);
    worker.join();
    if (!ok) {
        communicationFailed();
        return;
    }
    // The appliance needs a moment before its list shows the upload.
    const int64_t until = Clock::current().monotonicMs() + 1000;
    MainThread::wait([until] { return Clock::current().monotonicMs() >= until; }, 50, 5000);
    reloadDataList(false);
}

// Runs a dialog to its end between the two delegate calls, so the delegate hears of the closing
// whichever way the user leaves. The caller keeps ownership, and the window must outlive this
// call.
int WANBackupJobController::runSubwindow(QDialog* window)
{
    if (_delegate)
        _delegate->willOpenSubwindow(window);
    const int result = window->exec();
    if (_delegate)
        _delegate->didCloseSubwindow(window);
    return result;
}

// Without a delegate every window may open.
bool WANBackupJobController::canOpenWindow()
{
    return !_delegate || _delegate->shouldOpenSubwindow(this);
}

// Made on first use and then shared by every bucket browser this controller opens. The controller
// owns it, so callers must not delete it.
S3ServiceAPI* WANBackupJobController::s3Service()
{
    if (!_s3Service)
        _s3Service = std::make_unique<S3ServiceAPI>();
    return _s3Service.get();
}

// Fetches the appliance's storage credentials and then the job record, and builds a browser from
// both. The second query is skipped if the first fails. Credentials that arrive incomplete are
// reported in the same way as a failed query. The window is returned without being shown.
std::unique_ptr<S3BucketBrowser> WANBackupJobController::openBrowser(WANBackupJobRow* row)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!row || ignoreAction() || !ztl)
        return nullptr;
    const WANBackupJob job = *row->job();
    WANBackupOption editingOption;
    WANBackupJob editingJob;
    const bool ok = runUnderSheet(kObtaining, [&] {
        return WANBackupRecordIO::getWANOption(*ztl, job.serverIpAddress(), &editingOption)
            && WANBackupRecordIO::getWANJobInfo(*ztl, job.serverIpAddress(), wireName(job), &editingJob);
    });
    if (!ok || !editingOption.isUserInformationExist()) {
        communicationFailed();
        return nullptr;
    }
    Log::write(QStringLiteral("job:%1").arg(editingJob.description()));
    auto browser = std::make_unique<S3BucketBrowser>(s3Service(), editingJob, editingOption, m_view);
    return browser;
}

bool WANBackupJobController::BrowseBucket(WANBackupJobRow* row)
{
    std::unique_ptr<S3BucketBrowser> browser = openBrowser(row);
    if (!browser)
        return false;
    if (!canOpenWindow())
        return false;
    browser->BrowseRefresh();
    // The dialog's own loop delivers the storage client's replies.
    runSubwindow(browser.get());
    return true;
}

// Applies the same two tests as queryAppliances(), so the appliances offered for schedules and new
// folders are those whose jobs are listed.
QList<ServerObject> WANBackupJobController::onlineServers() const
{
    std::lock_guard<std::mutex> lock(m_serversLock);
    QList<ServerObject> out;
    for (const ServerObject& s : _serverArray)
        if (s.isDeviceSearchEnable() && s.wanBackupEnabled())
            out.append(s);
    return out;
}

void WANBackupJobController::failedFor(const QStringList& hosts)
{
    Alerts::runAlertPanel(alertTitle(), communicationFailedText() + QLatin1Char('\n') + hosts.join(QStringLiteral(", ")),
                          QStringLiteral("OK"), {}, {}, m_view);
}

// Collects the options of every appliance that answers, and opens the editor if at least one did.
// With three appliances and one silent, the editor gets two answers and no error is shown.
std::unique_ptr<WANBackupScheduleEditor> WANBackupJobController::openScheduleEditor()
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (ignoreAction() || !ztl)
        return nullptr;
    const QList<ServerObject> servers = onlineServers();
    QList<WANBackupScheduleEditor::Answer> answers;
    runUnderSheet(kObtaining, [&] {
        for (const ServerObject& s : servers) {
            WANBackupScheduleEditor::Answer a{s, {}};
            if (WANBackupRecordIO::getWANOption(*ztl, s.ipAddress(), &a.option))
                answers.append(a);
        }
        return !answers.isEmpty();
    });
    if (answers.isEmpty()) {
        communicationFailed();
        return nullptr;
    }
    return std::make_unique<WANBackupScheduleEditor>(answers, m_view);
}

// Sends the chosen time to each target and goes on after a failure, so one unreachable appliance
// doesn't keep the others from being set. Those that failed are named together in one alert at the
// end.
bool WANBackupJobController::saveSchedule(const WANBackupScheduleEditor& editor)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!ztl)
        return false;
    uint8_t option = 0, hour = 0, minute = 0;
    if (!editor.chosen(&option, &hour, &minute)) {
        communicationFailed();
        return false;
    }
    // "One time for all" reaches every appliance with online backup, also one that did not answer
    // when the editor opened; the single page goes to those that answered.
    QList<ServerObject> targets;
    if (editor.isMultiPage()) {
        targets = onlineServers();
    } else {
        for (const WANBackupScheduleEditor::Answer& a : editor.answers())
            targets << a.server;
    }
    QStringList failed;
    runUnderSheet(kSaving, [&] {
        for (const ServerObject& s : targets) {
            // The schedule part alone: no credential travels.
            WANBackupOption o;
            o.setUpdateOption(option);
            o.setUpdateHour(hour, minute);
            // Hosts are only collected here, since the alert has to wait for the main thread. An
            // appliance without a host name is listed by its IP address.
            if (!WANBackupRecordIO::setWANOption(*ztl, s.ipAddress(), s.hardwareAddress().data(), o, false, true))
                failed << (s.hostName().isEmpty() ? s.ipAddressString() : s.hostName());
        }
        return failed.isEmpty();
    });
    if (!failed.isEmpty())
        failedFor(failed);
    return failed.isEmpty();
}

void WANBackupJobController::EditOption()
{
    std::unique_ptr<WANBackupScheduleEditor> editor = openScheduleEditor();
    if (!editor || !canOpenWindow())
        return;
    if (runSubwindow(editor.get()) == QDialog::Accepted)
        saveSchedule(*editor);
}

QVariantMap WANBackupJobController::folderOutlineEntry(const ServerObject& server)
{
    return {{QStringLiteral("relativePath"), server.ipAddressString()},
            {QStringLiteral("alternatePath"), server.hostName()},
            {QStringLiteral("dummyDirs"), WANBackupPaths::mountedSharesOf(server)}};
}

// One data source serves both the wizard and the path editor. Each of them sets the children of
// the root before it opens, so the folders left by the last window don't show up in the next.
QNLimitedFSDataSource* WANBackupJobController::fsDataSource()
{
    if (!_fsDataSource) {
        _fsDataSource = new QNLimitedFSDataSource(this);
        _fsDataSource->setRootItem({{QStringLiteral("relativePath"), SystemPaths::volumesRoot()},
                                    {QStringLiteral("alternatePath"), QStringLiteral("/")}});
    }
    return _fsDataSource;
}

std::unique_ptr<WANBackupAddFolderWizard> WANBackupJobController::openAddFolderWizard()
{
    if (ignoreAction())
        return nullptr;
    // The appliances that can take an online job, each with its own shares only.
    QVariantList entries;
    for (const ServerObject& s : onlineServers())
        entries.append(folderOutlineEntry(s));
    fsDataSource()->setChildrenOfRoot(entries);
    return std::make_unique<WANBackupAddFolderWizard>(fsDataSource(), m_view);
}

// Takes the wizard from the folder page to its finish page. The chosen local path decides the
// appliance, whose options are then fetched to see whether it already has an upload time. On
// failure the wizard stays where it is, so the user can pick again.
bool WANBackupJobController::addFolderNext(WANBackupAddFolderWizard& wizard)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    QList<ServerObject> servers;
    {
        std::lock_guard<std::mutex> lock(m_serversLock);
        servers = _serverArray;
    }
    const std::optional<ServerObject> server = WANBackupPaths::findServerFromPath(wizard.localPath(), servers);
    if (!ztl || !server) {
        communicationFailed();
        return false;
    }
    wizard.editingServer = *server;
    // Starts from an empty job each time, so nothing is left over when the user goes through this
    // step twice.
    wizard.editingJob = WANBackupJob();
    wizard.editingJob.setServerInformation(*server);
    wizard.editingJob.setPath(WANBackupPaths::getPathToSetFromFullPath(wizard.networkPath()));
    WANBackupOption option;
    if (!runUnderSheet(kObtaining, [&] { return WANBackupRecordIO::getWANOption(*ztl, server->ipAddress(), &option); })) {
        communicationFailed();
        return false;
    }
    wizard.editingOption = option;
    // With a time already set, the page only shows it; without one, the page lets the user choose,
    // and addFolderFinish() sends the choice.
    const bool hasTime = WANBackupScheduleEditor::hasTime(option);
    wizard.showFinish(hasTime);
    if (hasTime) {
        const QString t = WANBackupPaths::timeText(option.updateHour(), option.updateMinute());
        // The first five characters go in quotes and the one after them is skipped: 01:30 PM
        // becomes '01:30' PM.
        wizard.atTimeCell()->setText(QStringLiteral("Wait to upload until:%1").arg(QStringLiteral("'%1' %2").arg(t.left(5), t.mid(6))));
        wizard.setUploadTag(option.updateOption() == 0 ? 0 : 1);
    } else {
        wizard.hourBox()->setCurrentIndex(11);
        wizard.minuteBox()->setCurrentIndex(0);
        wizard.ampmBox()->setCurrentIndex(0);
        wizard.setUploadTag(1);
    }
    return true;
}

// Sends the new job, preceded by the schedule when the user had to choose one. The wizard closes
// whether or not the sending worked; the alert comes first.
bool WANBackupJobController::addFolderFinish(WANBackupAddFolderWizard& wizard)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!ztl)
        return false;
    const int tag = wizard.uploadTag();
    // Only this page has the time boxes in use, so on the other finish page the appliance's
    // schedule is left alone.
    const bool setSchedule = wizard.currentPage() == QLatin1String("Finish2");
    WANBackupOption option = wizard.editingOption;
    if (setSchedule) {
        const WANBackupPaths::TimeIndices t{wizard.hourBox()->currentIndex(), wizard.minuteBox()->currentIndex(),
                                            wizard.ampmBox()->currentIndex()};
        // A nonzero tag means upload whenever new files are there, so hour and minute are sent as
        // 0. Tag 0 means daily, at the time read from the three boxes.
        option.setUpdateOption(tag != 0 ? 1 : 0);
        option.setUpdateHour(tag != 0 ? 0 : WANBackupPaths::hourFromIndices(t));
        option.setUpdateMinute(tag != 0 ? 0 : WANBackupPaths::minuteFromIndices(t));
    }
    WANBackupJob job = wizard.editingJob;
    job.setEnabled(true);
    const ServerObject server = wizard.editingServer;
    const bool ok = runUnderSheet(kSaving, [&] {
        // The schedule goes first, and a failure there means no job is made. If the job then
        // fails, the schedule already sent stays on the appliance.
        if (setSchedule
            && !WANBackupRecordIO::setWANOption(*ztl, server.ipAddress(), server.hardwareAddress().data(), option, false,
                                                true))
            return false;
        // No name: the appliance makes a new job (sent once).
        return WANBackupRecordIO::setWANJobInfo(*ztl, server.ipAddress(), server.hardwareAddress().data(), ZTLRawName{}, job,
                                                uint8_t(tag != 0 ? 1 : 0));
    });
    if (!ok)
        communicationFailed();
    wizard.accept();
    return ok;
}

// Opens the wizard and lets its one next button serve both steps: on the browse page it moves on,
// on any other page it finishes. The handler holds a bare pointer, which is good because the
// wizard lives until the dialog has closed.
void WANBackupJobController::AddJob()
{
    std::unique_ptr<WANBackupAddFolderWizard> wizard = openAddFolderWizard();
    if (!wizard || !canOpenWindow())
        return;
    WANBackupAddFolderWizard* w = wizard.get();
    connect(w->nextButton(), &QPushButton::clicked, this, [this, w] {
        if (w->currentPage() == QLatin1String("Browse"))
            addFolderNext(*w);
        else
            addFolderFinish(*w);
    });
    runSubwindow(w);
}

// Maps the name in a link to its action and returns false for a name it doesn't know. True means
// only that the link was recognised, not that the action went through.
bool WANBackupJobController::linkClicked(const QString& link)
{
    if (link == QLatin1String("WBAddFolder")) {
        emit addFolderRequested();
        AddJob();
    } else if (link == QLatin1String("WBEditDir")) {
        // The link names no job, so it acts on the current row. The range check guards against an
        // index beyond the model's rows, and with no valid row nothing opens.
        const QModelIndex current = m_table ? m_table->currentIndex() : QModelIndex();
        if (current.isValid() && current.row() < m_model->rows().size())
            EditPath(m_model->rows()[current.row()]);
    } else if (link == QLatin1String("WBEditOption")) {
        emit optionsRequested();
        EditOption();
    } else {
        return false;
    }
    return true;
}

// Reads the job's record afresh and opens a folder window limited to the shares of its own
// appliance.
std::unique_ptr<WANBackupEditPathWindow> WANBackupJobController::openFolderEditor(WANBackupJobRow* row)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    // A row dropped by a reload still exists in the cache, so a valid pointer is not enough: the
    // job must still be in the shown list.
    if (!row || !_wbJobList.contains(row) || ignoreAction() || !ztl)
        return nullptr;
    const WANBackupJob job = *row->job();
    WANBackupJob editingJob;
    if (!runUnderSheet(kObtaining, [&] {
            return WANBackupRecordIO::getWANJobInfo(*ztl, job.serverIpAddress(), wireName(job), &editingJob);
        })) {
        communicationFailed();
        return nullptr;
    }
    // Identity comes from the row, not from the fetched record, because saveFolder() addresses the
    // job by exactly these name bytes and this server. The bytes are set as well, since
    // setJobName() leaves them as they are.
    editingJob.setJobName(job.jobName());
    editingJob.setJobNameBytes(job.jobNameBytes());
    editingJob.setServerInformation(job.serverIpAddress(), job.serverEthAddress());
    // The job's appliance alone, with its shares.
    ServerObject server;
    // If the appliance has left the server list, a bare one is built from the job's IP and
    // hardware address, so the window can still open. saveFolder() is stricter and refuses in that
    // case.
    if (!serverOf(job.serverIpAddress(), &server)) {
        server.setIPAddress(job.serverIpAddress());
        server.setHardwareAddress(job.serverEthAddress().data());
    }
    const QString host = server.hostName();
    fsDataSource()->setChildrenOfRoot({folderOutlineEntry(server)});
    auto editor = std::make_unique<WANBackupEditPathWindow>(fsDataSource(), editingJob, m_view);
    QString stored = editingJob.path();
    // Trailing slashes are cut before the folder is looked up in the outline: /Public/docs//
    // becomes /Public/docs. A path of slashes alone ends up empty.
    while (stored.endsWith(QLatin1Char('/')))
        stored.chop(1);
    QNCommonWidgets::selectOutlineItem(editor->outline(), stored, host.isEmpty() ? QStringLiteral(".") : host);
    editor->showStoredPath();
    return editor;
}

// Writes the edited record back under the job's existing name. An unknown appliance or a folder
// outside it returns early and leaves the window open for another choice; once sending is tried,
// the window closes even on failure.
bool WANBackupJobController::saveFolder(WANBackupEditPathWindow& editor)
{
    const std::shared_ptr<ZTLLibrary> ztl = ztlLib();
    if (!ztl)
        return false;
    WANBackupJob job = editor.editingJob;
    ServerObject server;
    if (!serverOf(job.serverIpAddress(), &server)) {
        communicationFailed();
        return false;
    }
    // While the stored path is still the one shown, the record goes back with its path unchanged
    // and the folder check is skipped.
    if (!editor.isStoredPathShown()) {
        // Only a folder of the job's own appliance means anything to it.
        QList<ServerObject> servers{server};
        if (!WANBackupPaths::findServerFromPath(editor.pathText(), servers)) {
            communicationFailed();
            return false;
        }
        job.setPath(WANBackupPaths::getPathToSetFromFullPath(editor.folder()->networkPath()));
    }
    const ZTLRawName name = wireName(job);
    // An existing job is never sent nameless: that would make a new one.
    const bool ok = !name.isEmpty() && runUnderSheet(kSaving, [&] {
        return WANBackupRecordIO::setWANJobInfo(*ztl, server.ipAddress(), server.hardwareAddress().data(), name, job, 0);
    });
    if (!ok)
        communicationFailed();
    editor.accept();
    return ok;
}

// The permission to open is asked only after the job has been fetched, so a refusal discards the
// finished editor. The save handler's bare pointer is valid because the editor outlives the dialog
// loop.
void WANBackupJobController::EditPath(WANBackupJobRow* row)
{
    std::unique_ptr<WANBackupEditPathWindow> editor = openFolderEditor(row);
    if (!editor || !canOpenWindow())
        return;
    WANBackupEditPathWindow* e = editor.get();
    connect(e->okButton(), &QPushButton::clicked, this, [this, e] { saveFolder(*e); });
    runSubwindow(e);
}
