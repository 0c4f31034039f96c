/*
 * Runs the picture-upload tab: it builds the job list, carries out the commands of its rows and
 * links, and keeps the schedule, error, add-job and edit windows. Commands come from the list
 * cell's signals or as link strings through textViewClickedOnLink(). A typical one shows the
 * progress sheet, asks the appliance through m_jobs or its protocol client, closes the sheet,
 * reports a failure and reloads the list. The list may change during these waits, so what must
 * outlast them is copied; m_editingJob and m_editingOptionServers hold what an open window is
 * editing.
 */
#include "PictureShareJobController.h"

#include "Alerts.h"
#include "Clock.h"
#include "FlickrServiceAPI.h"
#include "QNCommonWidgets.h"
#include "MainThread.h"
#include "PictureShareJobModel.h"
#include "PictureShareListCell.h"
#include "QNKRNXLibrary.h"
#include "QNRowResizableTableView.h"
#include "PictureShareUi.h"
#include "Strings.h"
#include "PictureShareCommon.h"
#include "ZTLLibrary.h"

#include "Log.h"
#include "PictureShareAddJobWindow.h"
#include "PictureShareEditWindows.h"
#include "PictureShareLog.h"
#include "PicasaServiceAPI.h"
#include "PictureShareNoticeView.h"
#include "PictureShareWindows.h"
#include "QNCommon.h"
#include "QNLinkButton.h"
#include "QNListControllerDelegate.h"
#include "QNTextField.h"
#include "ShareMounter.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QItemSelectionModel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

using PictureShareUi::picture;

namespace {

// Overwrites a text's characters where they lie, in every copy that shares them (fill() would
// make a copy of its own and leave the shared one as it was). Texts built into the program are
// never written.
void wipeText(const QString& text)
{
    // isMutable() is false for text without a heap block of its own, such as a literal.
    // constData() is used because data() would detach and give a private copy to wipe.
    // explicit_bzero is not optimised away as a plain memset before a release may be. A QChar has
    // two bytes, so a text of 8 characters clears 16 bytes.
    if (!text.isEmpty() && text.data_ptr().isMutable())
        explicit_bzero(const_cast<QChar*>(text.constData()), size_t(text.size()) * sizeof(QChar));
}

QString shortPathOf(const QString& path)
{
    return PictureShareListCell::shortPath(path);
}

QString alertTitle()
{
    return QStringLiteral("Torvak Ombrel Control Center");
}

QString localizable(const char* key)
{
    return Strings::text(QStringLiteral("Localizable"), QString::fromLatin1(key));
}

// Progress-sheet messages by code; an unknown code keeps the text shown last.
const char* sheetMessageKey(int code)
{
    // The position is the code, so the order has to stay in step with the callers: EnableJob()
    // passes 3 or 4, RemoveJob() 2 and UploadNow() 6.
    static const char* const keys[] = {"COMMON_GETTING", "COMMON_SETTING", "COMMON_DELETE", "COMMON_ENABLE",
                                       "COMMON_DISABLE", "COMMON_CANCEL",  "COMMON_UPLOAD"};
    return code >= 0 && code < int(std::size(keys)) ? keys[code] : nullptr;
}

} // namespace

PictureShareJobController::PictureShareJobController(QObject* parent)
    : QNListController(parent)
    , m_jobs(new PictureShareJobs(this))
{
}

PictureShareJobController::~PictureShareJobController()
{
    // The error lists are children of the error windows.
    m_limitErrorWindow.reset();
    m_errorWindow.reset();
    m_optionWindow.reset();
    m_addJobWindow.reset();
    m_editPathWindow.reset();
    m_editUserWindow.reset();
    m_editTagsWindow.reset();
    m_editAlbumWindow.reset();
    // The sheet belongs to the window it was last shown over. If that window has already destroyed
    // it, the guarded pointer is null and this does nothing.
    delete m_sheet;
}

// The view is returned without a parent. m_view remembers it, as the parent for alerts and as the
// way to the window over which the progress sheet is shown by default.
QWidget* PictureShareJobController::initiateListView(const QRect& frame)
{
    // The protocol object is given before the view is made; the jobs keep its client from here on.
    if (_qnkrnxLib)
        m_jobs->setZTLLibrary(_qnkrnxLib->_ztlLibrary());
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("PictureShareView"));
    view->setGeometry(frame);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);

    // "PSListView" holds the table; the other page holds the add-a-job text.
    m_tabView = new QStackedWidget(view);
    m_tabView->setObjectName(QStringLiteral("TabView"));
    auto* listPage = new QWidget;
    listPage->setObjectName(QStringLiteral("PSListView"));
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_table = new QNRowResizableTableView(listPage, 30);
    m_table->setObjectName(QStringLiteral("PictureShareListView"));
    m_table->setUniformRowHeight(50);
    m_table->setHeaderHidden(true);
    m_table->setRootIsDecorated(false);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_model = new PictureShareJobModel(m_jobs, m_table);
    // setModel() gives the table a new selection model, so the currentChanged connection below
    // must come after it. Setting another model later would leave that connection on the old one.
    m_table->setModel(m_model);
    m_cell = new PictureShareListCell(m_jobs, m_table);
    m_table->setItemDelegate(m_cell);
    // Every reload resets the rows: the highlighted job (by name and appliance) stays highlighted.
    connect(m_table->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // A model reset drops the current row, which must not count as the user choosing nothing.
        // The flag is raised by modelAboutToBeReset and lowered in restoreSelection(), so the
        // remembered job survives the reload.
        if (m_restoringSelection)
            return;
        const PictureShareJob* job = current.isValid() ? m_model->jobAt(current.row()) : nullptr;
        // Kept by value as name and MAC, not as a row or pointer, because a reload can move the
        // rows and replace the job objects.
        m_selectedJob = job ? std::optional<SelectedJob>({job->jobName(), job->serverEthAddress()}) : std::nullopt;
    });
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_restoringSelection = true; });
    connect(m_model, &QAbstractItemModel::modelReset, this, &PictureShareJobController::restoreSelection);
    connect(m_cell, &PictureShareListCell::enableJob, this, &PictureShareJobController::EnableJob);
    connect(m_cell, &PictureShareListCell::cancelJob, this, &PictureShareJobController::CancelJob);
    connect(m_cell, &PictureShareListCell::removeJob, this, &PictureShareJobController::RemoveJob);
    connect(m_cell, &PictureShareListCell::uploadNow, this, &PictureShareJobController::UploadNow);
    connect(m_cell, &PictureShareListCell::showErrorLog, this, &PictureShareJobController::ShowErrorLog);
    connect(m_cell, &PictureShareListCell::editPath, this, &PictureShareJobController::EditPath);
    connect(m_cell, &PictureShareListCell::editUser, this, &PictureShareJobController::EditUser);
    // One cell signal serves both services: a Picasa job opens the album window, a job of another
    // type the tags window. In the job, album name and tags share one field.
    connect(m_cell, &PictureShareListCell::editExtra, this, [this](PictureShareJob* job) {
        if (job && job->serverType() == kPictServerPicasa)
            EditAlbum(job);
        else if (job)
            EditTags(job);
    });
    listLayout->addWidget(m_table);
    m_tabView->addWidget(listPage);
    m_blankTextView = new QLabel;
    m_blankTextView->setObjectName(QStringLiteral("BlankTextView"));
    m_blankTextView->setAlignment(Qt::AlignCenter);
    m_blankTextView->setWordWrap(true);
    m_blankTextView->setTextFormat(Qt::RichText);
    // The label renders rich text, so the translated words are escaped; a "&" or "<" in them would
    // otherwise be read as markup. The href is the string that textViewClickedOnLink() compares
    // with.
    m_blankTextView->setText(picture("PICTURE_ADD_SHARE").toHtmlEscaped() + QStringLiteral("<br><a href=\"PSAddJob\">")
                             + picture("PICTURE_SHARE_LINK").toHtmlEscaped() + QStringLiteral("</a>"));
    connect(m_blankTextView, &QLabel::linkActivated, this, [this](const QString& v) { textViewClickedOnLink(v); });
    m_tabView->addWidget(m_blankTextView);
    m_tabView->setCurrentIndex(0);
    layout->addWidget(m_tabView, 1);

    // Under the table: the schedule link on the left, the add button on the right.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 4, 8, 6);
    m_optionButton = new QNLinkButton(view);
    m_optionButton->setObjectName(QStringLiteral("OptionButton"));
    QFont linkFont(QStringLiteral("Helvetica"));
    linkFont.setPointSize(12);
    m_optionButton->setFont(linkFont);
    m_optionButton->setMaxWidth(128);
    m_optionButton->setFocusPolicy(Qt::NoFocus);
    // The title's false and the cursor flag below have to start out equal.
    // updateActionButtonEnabled() reads the flag as the link's present state and touches the title
    // only when that state changes.
    m_optionButton->setLinkTitle(picture("BUTTON_OPTION"), false);
    m_optionButton->setEnableCursorRect(false);
    connect(m_optionButton, &QPushButton::clicked, this, [this] { textViewClickedOnLink(QStringLiteral("PSEditOption")); });
    bar->addWidget(m_optionButton);
    bar->addStretch();
    m_addShareButton = new QPushButton(picture("BUTTON_SHARE"), view);
    m_addShareButton->setObjectName(QStringLiteral("AddShareButton"));
    m_addShareButton->setFocusPolicy(Qt::NoFocus);
    m_addShareButton->setEnabled(false);
    connect(m_addShareButton, &QPushButton::clicked, this, [this] { textViewClickedOnLink(QStringLiteral("PSAddJob")); });
    bar->addWidget(m_addShareButton);
    layout->addLayout(bar);

    // The notice lies on the table's viewport outside any layout, so its geometry is set by hand,
    // in updateNotice() and in eventFilter() when the viewport is resized.
    m_noticeView = new PictureShareNoticeView(m_table->viewport());
    connect(m_noticeView, &PictureShareNoticeView::linkClicked, this, [this](const QString& v) { textViewClickedOnLink(v); });
    m_viewport = m_table->viewport();
    m_viewport->installEventFilter(this);
    connect(m_jobs, &PictureShareJobs::listReloaded, this, &PictureShareJobController::updateNotice);
    initiateWindows();
    m_view = view;
    updateNotice();
    return view;
}

std::unique_ptr<FlickrServiceAPI> PictureShareJobController::makeFlickrService(const PhotoServiceSettings& settings)
{
    auto service = std::make_unique<FlickrServiceAPI>(settings);
    // The address is handed on fully percent-encoded, so an encoded "&" or space inside a
    // parameter is still encoded when the browser gets it.
    service->setUrlOpener([](const QUrl& url) { return QNCommonWidgets::openURLEx(url.toString(QUrl::FullyEncoded)); });
    return service;
}

void PictureShareJobController::updateNotice()
{
    updateActionButtonEnabled();
    if (!m_noticeView)
        return;
    // The first match wins. Without a usable appliance the notice is 1, even if jobs are still
    // listed; with one, any job hides the notice; with an empty list it is 2 when a volume is
    // available and 3 when none is.
    if (numberOfAvailableServers() == 0)
        m_notice = 1;
    else if (!m_jobs->psJobList().isEmpty())
        m_notice = 0;
    else
        m_notice = numberOfAvailableVolumes() > 0 ? 2 : 3;
    m_noticeView->setVisible(m_notice != 0);
    m_noticeView->setGeometry(m_table->viewport()->rect());
    m_noticeView->setNotice(m_notice);
}

void PictureShareJobController::restoreSelection()
{
    // Lowered before the early return, which would otherwise leave selection changes ignored for
    // good, and before the row is set, so that the change made below is recorded like a user's
    // own.
    m_restoringSelection = false;
    if (!m_selectedJob || !m_table)
        return;
    const QList<std::shared_ptr<PictureShareJob>>& list = m_jobs->psJobList();
    for (qsizetype row = 0; row < list.size(); ++row) {
        // The name alone is not enough, since two appliances may each have a job of the same name.
        if (list.at(row)->isJob(m_selectedJob->name, m_selectedJob->mac.data())) {
            m_table->selectionModel()->setCurrentIndex(m_model->index(int(row), 0),
                                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return;
        }
    }
    // The job left the list; a later reload that brings it back does not highlight it again.
    m_selectedJob.reset();
}

void PictureShareJobController::reloadOnMainThread()
{
    m_jobs->reloadDataList(false);
}

void PictureShareJobController::communicationFailed()
{
    Alerts::runAlertPanel(alertTitle(), picture("PICTURE_ERR_COMMUNICATION"), Strings::text(QStringLiteral("Localizable"), QStringLiteral("BUTTON_OK")),
                          {}, {}, m_view);
}

void PictureShareJobController::EnableJob(PictureShareJob* job)
{
    if (!job || ignoreAction())
        return;
    const PictureShareJob target = *job; // the list may change under the nested waits
    openConnectionProcessWindow(nullptr, target.isEnabled() ? 4 : 3);
    PictureShareJob edited;
    // The job is read afresh and only its enabled flag is flipped, because setPictJobInfo() is
    // given a whole job and older list data could undo a change made elsewhere. The flip follows
    // what the appliance reports, while the sheet's text follows the list.
    bool ok = m_jobs->getPictJobInfo(target.serverIpAddress(), target.jobName(), &edited);
    if (ok) {
        edited.setEnabled(!edited.isEnabled());
        ok = m_jobs->setPictJobInfo(target.serverIpAddress(), target.serverEthAddress().data(), target.jobName(), edited, 0);
    }
    closeConnectionProcessWindow();
    if (!ok)
        communicationFailed();
    reloadOnMainThread();
}

void PictureShareJobController::CancelJob(PictureShareJob* job)
{
    if (!job || ignoreAction() || !m_jobs->ztlLib())
        return;
    openConnectionProcessWindow(nullptr, 5);
    const bool ok = m_jobs->ztlLib()->ZTLExecCancelPictjob(job->serverIpAddress(), job->serverEthAddress().data(), job->jobName());
    closeConnectionProcessWindow();
    if (!ok)
        communicationFailed();
    // Reloaded after a failure as well, so that the list is built from what the appliance reports
    // and not from what was asked of it.
    reloadOnMainThread();
}

void PictureShareJobController::RemoveJob(PictureShareJob* job)
{
    if (!job || ignoreAction() || !m_jobs->ztlLib())
        return;
    // Taken by value before the question is asked: the list may reload while the alert is open,
    // and job could then point to an object that is gone.
    const QString name = job->jobName();
    const uint32_t ip = job->serverIpAddress();
    const auto mac = job->serverEthAddress();
    const int answer = Alerts::runAlertPanel(alertTitle(), Strings::format(picture("PICTURE_REMOVE_QUESTION"), {shortPathOf(job->path())}),
                                             Strings::text(QStringLiteral("Localizable"), QStringLiteral("BUTTON_OK")),
                                             picture("PICTURE_BUTTON_CANCEL"), {}, m_view);
    // Anything but the default button, closing the alert included, leaves the job in place.
    if (answer != Alerts::AlertDefaultReturn)
        return;
    openConnectionProcessWindow(nullptr, 2);
    const bool ok = m_jobs->ztlLib()->ZTLExecDelPictjob(ip, mac.data(), name);
    closeConnectionProcessWindow();
    if (!ok)
        communicationFailed();
    reloadOnMainThread();
}

void PictureShareJobController::UploadNow(PictureShareJob* job)
{
    if (!job || ignoreAction() || !m_jobs->ztlLib())
        return;
    // A job that is already preparing its upload is not started again; the click is dropped
    // without a message.
    if (PictureShareCommon::isPreparingUpload(job->status()))
        return;
    openConnectionProcessWindow(nullptr, 6);
    if (!m_jobs->ztlLib()->ZTLExecUploadPictjob(job->serverIpAddress(), job->serverEthAddress().data(), job->jobName())) {
        closeConnectionProcessWindow();
        communicationFailed();
        return;
    }
    // The appliance needs a moment before its list shows the upload.
    waitMs(1000);
    // Unlike in the other commands the reload comes before the sheet is closed, so the sheet also
    // covers the second of waiting and the user does not see the old state in between.
    reloadOnMainThread();
    closeConnectionProcessWindow();
}

void PictureShareJobController::setServerArray(const ServerList& servers)
{
    // The jobs object gets values instead of the shared pointers, and null entries are left out.
    QList<ServerObject> copies;
    copies.reserve(servers.size());
    for (const std::shared_ptr<ServerObject>& s : servers)
        if (s)
            copies.append(*s);
    m_jobs->setServerArray(copies);
}

void PictureShareJobController::setVolumeList(const std::optional<QList<QNVolumeInfo>>& volumes)
{
    _volumeArray = volumes;
    updateNotice();
}

int PictureShareJobController::numberOfAvailableVolumes() const
{
    // A volume list that was never set counts as no volumes, the same as an empty one. In a list
    // that is set, only entries with status 1 count.
    if (!_volumeArray)
        return 0;
    return int(std::count_if(_volumeArray->cbegin(), _volumeArray->cend(), [](const QNVolumeInfo& v) { return v.status() == 1; }));
}

// Both flags must be set. The result is a list of copies, so EditOption() can walk it across its
// network waits even if the appliance list is replaced meanwhile.
QList<ServerObject> PictureShareJobController::usableServers() const
{
    QList<ServerObject> out;
    for (const ServerObject& s : m_jobs->serverArray())
        if (s.isDeviceSearchEnable() && s.pictureShareEnabled())
            out.append(s);
    return out;
}

int32_t PictureShareJobController::reloadDataList(bool flag)
{
    return m_jobs->reloadDataList(flag);
}

void PictureShareJobController::disableAllActionButton()
{
    if (m_addShareButton)
        m_addShareButton->setEnabled(false);
}

void PictureShareJobController::updateActionButtonEnabled()
{
    // While actions are ignored the buttons stay as they are, so a reload that ends during that
    // time does not switch the add button back on after disableAllActionButton().
    if (ignoreAction() || !m_optionButton || !m_addShareButton)
        return;
    const bool servers = numberOfAvailableServers() > 0;
    if (servers != m_optionButton->isEnableCursorRect()) {
        m_optionButton->setLinkTitle(picture("BUTTON_OPTION"), servers);
        m_optionButton->setEnableCursorRect(servers);
    }
    // Adding a job needs an appliance and a volume to take pictures from; the schedule link above
    // needs only the appliance.
    m_addShareButton->setEnabled(servers && numberOfAvailableVolumes() > 0);
}

bool PictureShareJobController::eventFilter(QObject* watched, QEvent* event)
{
    // Compared by address only: the filter also sees the viewport's last events while the table
    // is being destroyed.
    if (watched == m_viewport.data() && event->type() == QEvent::Resize && m_noticeView)
        m_noticeView->setGeometry(m_viewport->rect());
    return QNListController::eventFilter(watched, event);
}

// ---------------------------------------------------------------- windows and the shell

void PictureShareJobController::initiateWindows()
{
    // windowShouldClose() also does the work of Cancel or OK, so closing a window from its title
    // bar cleans up just as its button does. No answer counts as permission to close.
    auto closer = [this](QWidget* w) { return windowShouldClose(w).value_or(true); };
    m_optionWindow = std::make_unique<PictureShareOptionWindow>();
    m_optionWindow->setCloseHandler(closer);
    connect(m_optionWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::EditOptionOK);
    connect(m_optionWindow->cancelButton, &QPushButton::clicked, this, &PictureShareJobController::EditOptionCancel);

    m_errorWindow = std::make_unique<PictureShareErrorWindow>(false);
    m_limitErrorWindow = std::make_unique<PictureShareErrorWindow>(true);
    for (PictureShareErrorWindow* w : {m_errorWindow.get(), m_limitErrorWindow.get()}) {
        w->setCloseHandler(closer);
        connect(w, &PictureShareErrorWindow::linkClicked, this, [this](const QString& v) { textViewClickedOnLink(v); });
        // Each error window owns a list window as its child. Both lists share the same slots and
        // the same entries; ErrorListOK() tells them apart by which one is visible.
        auto* list = new PictureShareErrorListWindow(w);
        list->setCloseHandler(closer);
        connect(list->okButton, &QPushButton::clicked, this, &PictureShareJobController::ErrorListOK);
        connect(list->table->horizontalHeader(), &QHeaderView::sectionClicked, this,
                &PictureShareJobController::errorListColumnClicked);
        (w->isLimitWindow() ? m_limitErrorListWindow : m_errorListWindow) = list;
    }
    connect(m_errorWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::ErrorOK);
    connect(m_limitErrorWindow->okButton, &QPushButton::clicked, this, &PictureShareJobController::LimitErrorOK);
    connect(m_limitErrorWindow->saveButton, &QPushButton::clicked, this, &PictureShareJobController::LimitErrorSave);
    initiateAddJobWizardWindow();
    initiateEditWindows();
}

PictureShareErrorListWindow* PictureShareJobController::errorListWindow(bool overLimitWindow) const
{
    return overLimitWindow ? m_limitErrorListWindow : m_errorListWindow;
}

// The error lists are not asked about: a list opens only over its error window, and that window
// refuses to close while the list is open, so it already counts.
bool PictureShareJobController::isOpenWindow() const
{
    for (QWidget* w : std::initializer_list<QWidget*>{m_optionWindow.get(), m_errorWindow.get(), m_limitErrorWindow.get(),
                                                     m_addJobWindow.get(), m_editPathWindow.get(), m_editUserWindow.get(),
                                                     m_editTagsWindow.get(), m_editAlbumWindow.get()})
        if (w && w->isVisible())
            return true;
    return false;
}

// Turns a request to close into the handler that ends that window's edit, then allows the close.
// False keeps the window open and is also the answer for null and for a window this controller
// does not know.
std::optional<bool> PictureShareJobController::windowShouldClose(QWidget* window)
{
    if (!window)
        return false;
    if (window == m_optionWindow.get()) {
        EditOptionCancel();
        return true;
    }
    if (window == m_editPathWindow.get()) {
        EditPathCancel();
        return true;
    }
    if (window == m_editUserWindow.get()) {
        EditUserCancel();
        return true;
    }
    if (window == m_editTagsWindow.get()) {
        EditTagsCancel();
        return true;
    }
    if (window == m_editAlbumWindow.get()) {
        EditAlbumCancel();
        return true;
    }
    // The wizard's finish pages have no way back.
    if (window == m_addJobWindow.get()) {
        if (m_addJobWindow->onFinish())
            return false;
        AddJobCancel();
        return true;
    }
    // An error window under its open error list stays.
    if (window == m_errorWindow.get()) {
        if (m_ignoreErrorLink)
            return false;
        ErrorOK();
        return true;
    }
    if (window == m_limitErrorWindow.get()) {
        if (m_ignoreErrorLink)
            return false;
        LimitErrorOK();
        return true;
    }
    if (window == m_errorListWindow || window == m_limitErrorListWindow) {
        ErrorListOK();
        return true;
    }
    return false;
}

bool PictureShareJobController::openDialogWindow(QWidget* window)
{
    if (!_delegate)
        return false;
    // The delegate may run the callback later, when the window could already be destroyed; the
    // guard turns null in that case. A false result means there is no delegate or it refused, and
    // callers then drop what they had prepared for the window.
    QPointer<QWidget> guard(window);
    return _delegate->requestSubwindow(this, [this, guard] {
        if (!guard) {
            // The delegate granted a turn that no window will use, so the turn is handed back
            // here; no later close would do it.
            _delegate->didCloseSubwindow(nullptr);
            return;
        }
        _delegate->willOpenSubwindow(guard);
        guard->show();
        guard->raise();
        guard->activateWindow();
        _delegate->didOpenSubwindow(guard);
    });
}

void PictureShareJobController::closeDialogWindow(QWidget* window)
{
    // The wizard and the account window are the two that hold account passwords, so these are
    // wiped whichever button led here. For other windows the loaded accounts are left alone.
    if (window && (window == m_addJobWindow.get() || window == m_editUserWindow.get()))
        wipeAccountPasswords();
    if (_delegate)
        _delegate->didCloseSubwindow(window);
    window->hide();
}

void PictureShareJobController::wipeAccountPasswords()
{
    // The map, the value and the string are temporaries, but Qt shares their characters with the
    // stored entry, so wiping the temporary overwrites the stored password itself. as_const keeps
    // the loop from detaching the list into a second copy.
    for (const QVariant& entry : std::as_const(m_pictUserList.repository))
        wipeText(entry.toMap().value(QStringLiteral("PICASA_PASSWORD")).toString());
    // Emptied only after the wipe: dropping the entries first would free the strings with the
    // passwords still in memory.
    m_pictUserList = PictUserList();
    for (QNSecureTextField* field : {m_addJobWindow ? m_addJobWindow->picasaPassword : nullptr,
                                     m_editUserWindow ? m_editUserWindow->password : nullptr}) {
        if (!field)
            continue;
        // Has to happen before setText(), while the field still refers to the characters that were
        // typed.
        wipeText(field->text());
        // setText, not clear(): clearing keeps the removed text for undo.
        field->setText(QString());
    }
}

void PictureShareJobController::openConnectionProcessWindow(QWidget* window, int code, bool cancellable)
{
    QWidget* parent = window ? window : (m_view ? m_view->window() : nullptr);
    auto* sheet = qobject_cast<QProgressDialog*>(m_sheet.data());
    // The sheet is reused as long as it belongs to the same window. It is modal to its parent
    // only, so a command started from another window needs a new one.
    if (!sheet || sheet->parentWidget() != parent) {
        delete m_sheet;
        sheet = new QProgressDialog(parent);
        sheet->setObjectName(QStringLiteral("ConnectionProcessPanel"));
        // An empty range shows a busy indicator, since the length of an exchange is not known.
        // With closing and resetting by itself switched off below, the sheet stays until
        // closeConnectionProcessWindow() hides it.
        sheet->setRange(0, 0);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->setMinimumDuration(0);
        sheet->setAutoClose(false);
        sheet->setAutoReset(false);
        connect(sheet, &QProgressDialog::canceled, this, [this] {
            // QProgressDialog also emits canceled when it is closed without a Cancel button, so a
            // command that cannot be cancelled has to ignore the signal here. A second cancel of
            // the same read is ignored as well.
            if (!m_readCancellable || m_readCancelled)
                return;
            m_readCancelled = true;
            // The appliance's exchange waits on the main thread: an unwind ends it now.
            if (!MainThread::unwinding()) {
                // Noted in m_unwoundForCancel, so that endCancellableRead() ends only an unwind
                // begun here. One that was already running was started for another reason and is
                // left to whoever began it.
                MainThread::beginUnwind();
                m_unwoundForCancel = true;
            }
        });
        m_sheet = sheet;
    }
    // Set on each opening, because a reused sheet keeps its connection and the lambda reads these
    // members. m_readCancelled keeps its value after the sheet closes, until the next opening.
    m_readCancellable = cancellable;
    m_readCancelled = false;
    // A reused sheet may still carry the button of an earlier read that could be cancelled, so the
    // button is set or removed each time.
    if (cancellable)
        sheet->setCancelButtonText(localizable("BUTTON_CANCEL"));
    else
        sheet->setCancelButton(nullptr);
    if (const char* key = sheetMessageKey(code))
        sheet->setLabelText(localizable(key));
    sheet->show();
}

void PictureShareJobController::endCancellableRead()
{
    m_readCancellable = false;
    // The exchange clears the mark, so a second call cannot end the unwind twice. While the
    // program is quitting the unwind is left on, since the waits must go on ending early.
    if (std::exchange(m_unwoundForCancel, false) && !MainThread::quitting())
        MainThread::endUnwind();
}

void PictureShareJobController::closeConnectionProcessWindow()
{
    endCancellableRead();
    if (m_sheet)
        m_sheet->hide();
}

void PictureShareJobController::waitMs(int ms)
{
    // Measured on the monotonic clock, so setting the system time neither stretches nor cuts the
    // wait. For ms = 1000 the last two arguments below are 50 and 6000, for ms = 20 they are 20
    // and 5020.
    const int64_t until = Clock::current().monotonicMs() + ms;
    MainThread::wait([until] { return Clock::current().monotonicMs() >= until; }, std::min(ms, 50), ms + 5000);
}

// The pointer is borrowed from the job list. Callers that wait on the network copy the job first.
PictureShareJob* PictureShareJobController::selectedJob() const
{
    if (!m_table || !m_model)
        return nullptr;
    const QModelIndex current = m_table->currentIndex();
    return current.isValid() ? m_model->jobAt(current.row()) : nullptr;
}

// ---------------------------------------------------------------- links

bool PictureShareJobController::linkPasses(const QString& value, bool ignoreAction, bool ignoreErrorLink)
{
    if (!ignoreAction)
        return true;
    // The links to the error lists sit in the error windows, so they have to work while other
    // actions are blocked, but not once a list is open. With actions ignored "PSAddJob" is refused
    // and "PSShowErrList" passes, until ignoreErrorLink is true as well.
    return !ignoreErrorLink && (value == QLatin1String("PSShowErrList") || value == QLatin1String("PSShowErrList2"));
}

bool PictureShareJobController::textViewClickedOnLink(const QVariant& value)
{
    // The result is true on each path, also for a blocked link or a value that is no string, so
    // the caller takes the click as dealt with.
    if (value.typeId() != QMetaType::QString)
        return true;
    const QString v = value.toString();
    if (!linkPasses(v, ignoreAction(), m_ignoreErrorLink))
        return true;
    if (v == QLatin1String("PSEditOption"))
        EditOption();
    else if (v == QLatin1String("PSShowErrLog"))
        ShowErrorLog(selectedJob());
    else if (v == QLatin1String("PSShowErrList"))
        ShowErrorList();
    else if (v == QLatin1String("PSShowErrList2"))
        ShowErrorList2();
    else if (v == QLatin1String("PSAddJob"))
        AddJob();
    else if (v == QLatin1String("PSEditDir"))
        EditPath(selectedJob());
    else if (v == QLatin1String("PSEditUser"))
        EditUser(selectedJob());
    else if (v == QLatin1String("PSEditTags"))
        EditTags(selectedJob());
    else if (v == QLatin1String("PSEditAlbum"))
        EditAlbum(selectedJob());
    return true;
}

// ---------------------------------------------------------------- the schedule window

namespace {

QString nameOf(const ServerObject& s)
{
    return s.hostName().isEmpty() ? s.ipAddressString() : s.hostName();
}

} // namespace

// Reads the schedule of each usable appliance, keeps the answers in m_editingOptionServers and
// chooses the form that fits them. EditOptionOK() later sends only to the appliances kept here, so
// one that was silent is not changed.
void PictureShareJobController::EditOption()
{
    if (ignoreAction() || !m_optionWindow)
        return;
    const QList<ServerObject> servers = usableServers();
    if (servers.isEmpty())
        return;
    PictureShareOptionWindow* w = m_optionWindow.get();
    openConnectionProcessWindow(nullptr, 0, true);
    w->multiTimes->clear();
    m_editingOptionServers.clear();
    QStringList silent;
    for (const ServerObject& s : servers) {
        PictureShareOption option;
        if (m_readCancelled)
            break;
        if (!m_jobs->getPictOption(s.ipAddress(), &option)) {
            // A cancel arrives while the read is waiting and makes it fail. That is not the
            // appliance's silence, so its name is not listed; the next round then leaves the loop.
            if (!m_readCancelled)
                silent << nameOf(s);
            continue;
        }
        m_editingOptionServers.append({s, option});
        if (option.isUpdateScheduleInitiated()) {
            uint8_t h = option.updateHour();
            uint8_t m = option.updateMinute();
            // Appliances keep the time in UTC and the window shows local time; false converts
            // towards local, and EditOptionOK() passes true for the way back. Where local time is
            // one hour ahead, a stored 22:30 is offered as 23:30. Equal times of several
            // appliances become one entry.
            QNCommon::convertLocalTime(false, &h, &m);
            const QString text = PictureShareSchedule::timeText(h, m);
            if (w->multiTimes->findText(text) < 0)
                w->multiTimes->addItem(text);
        }
    }
    const qsizetype answered = m_editingOptionServers.size();
    // Two answers with at least one time set give the form with the list of times. A single answer
    // with a time set fills the single form. All else, such as three appliances that never had a
    // time set, gets the single form with choice 1 and 0:00.
    if (answered >= 2 && w->multiTimes->count() > 0) {
        w->showMulti();
    } else if (answered == 1 && m_editingOptionServers.constFirst().second.isUpdateScheduleInitiated()) {
        const PictureShareOption& last = m_editingOptionServers.constFirst().second;
        uint8_t h = last.updateHour();
        uint8_t m = last.updateMinute();
        QNCommon::convertLocalTime(false, &h, &m);
        w->showSingle(true, last.updateOption(), h, m);
    } else {
        // One form for them all: every appliance that answered gets what it says.
        w->showSingle(false, 1, 0, 0);
    }
    // Saved before closing, which also ends the unwind, so that the alerts and waits that follow
    // work normally again.
    const bool cancelled = m_readCancelled;
    closeConnectionProcessWindow();
    if (cancelled) {
        m_editingOptionServers.clear();
        return;
    }
    // Those that did not answer are named; they keep the schedule they have.
    w->setSilent(silent);
    if (answered == 0) {
        communicationFailed();
        return;
    }
    // If the window does not open, neither OK nor Cancel will come to empty the list, so it is
    // emptied here.
    if (!openDialogWindow(w))
        m_editingOptionServers.clear();
}

namespace {

// Whether sending wanted would change nothing on an appliance that has stored: the same choice,
// and for a daily upload the same time.
bool sameSchedule(const PictureShareOption& stored, const PictureShareOption& wanted)
{
    // A stored time of 255 never counts as the same, so such an appliance is always sent its
    // schedule. With choice 1 the time is ignored: a stored 3:00 equals a wanted 0:00. With choice
    // 0 the same pair differs. Both sides are in UTC.
    if (!stored.isUpdateScheduleInitiated() || stored.updateOption() != wanted.updateOption())
        return false;
    return wanted.updateOption() == 1
           || (stored.updateHour() == wanted.updateHour() && stored.updateMinute() == wanted.updateMinute());
}

} // namespace

void PictureShareJobController::EditOptionOK()
{
    PictureShareOptionWindow* w = m_optionWindow.get();
    if (!w)
        return;
    openConnectionProcessWindow(w, 1);
    PictureShareOption option;
    bool failed = false;
    QStringList refused;
    if (!w->isMultiForm()) {
        uint8_t h = 0;
        uint8_t m = 0;
        PictureShareOptionWindow::timeOf(w->singleHour, w->singleMinute, w->singleAMPM, &h, &m);
        QNCommon::convertLocalTime(true, &h, &m);
        // Row 0 is the daily upload and is stored as 0. Any other answer gives 1, and the hour and
        // minute then stay at their initial 0.
        option.setUpdateOption(w->singleSelect->checkedId() == 0 ? 0 : 1);
        if (option.updateOption() != 1) {
            option.setUpdateHour(h);
            option.setUpdateMinute(m);
        }
        for (const auto& [server, stored] : std::as_const(m_editingOptionServers)) {
            // An appliance that already has this schedule is left alone. A refusal does not end
            // the loop, so the remaining appliances still get theirs.
            if (sameSchedule(stored, option))
                continue;
            if (!m_jobs->setPictOption(server.ipAddress(), server.hardwareAddress().data(), option))
                refused << nameOf(server);
        }
        // One appliance: the plain failure alert; several: the list of those that refused.
        if (m_editingOptionServers.size() == 1 && !refused.isEmpty()) {
            failed = true;
            refused.clear();
        }
    } else {
        // Row 1 takes a time from the list and row 2 the time set in the fields. For both, the
        // update option keeps its initial 0, which is the daily upload. Another row, or none,
        // means uploading whenever there is something new.
        const int row = w->multiSelect->checkedId();
        uint8_t h = 0;
        uint8_t m = 0;
        if (row == 1)
            QNCommon::getHour(&h, &m, w->multiTimes->currentText());
        else if (row == 2)
            PictureShareOptionWindow::timeOf(w->multiHour, w->multiMinute, w->multiAMPM, &h, &m);
        if (row == 1 || row == 2) {
            QNCommon::convertLocalTime(true, &h, &m);
            option.setUpdateHour(h);
            option.setUpdateMinute(m);
        } else {
            option.setUpdateOption(1);
        }
        // The appliances that answered when the window opened: one that did not keeps its
        // schedule, as the window said.
        QList<ServerObject> servers;
        for (const auto& entry : std::as_const(m_editingOptionServers))
            servers << entry.first;
        for (const ServerObject& s : servers) {
            // A fresh copy for each appliance, so that the time read from one is not sent on to
            // the next.
            PictureShareOption send = option;
            if (send.updateOption() == 1) {
                // Any time: each appliance keeps the time it has.
                PictureShareOption current;
                if (!m_jobs->getPictOption(s.ipAddress(), &current))
                    continue;
                send.setUpdateHour(current.updateHour());
                send.setUpdateMinute(current.updateMinute());
                waitMs(100);
            }
            // Every appliance is sent its schedule; the refusals are told once at the end.
            if (!m_jobs->setPictOption(s.ipAddress(), s.hardwareAddress().data(), send))
                refused << nameOf(s);
        }
    }
    m_editingOptionServers.clear();
    // The sheet is modal to this window, so it has to go before an alert is opened over the same
    // window.
    closeConnectionProcessWindow();
    if (failed)
        communicationFailed();
    if (!refused.isEmpty())
        Alerts::runAlertPanel(alertTitle(), Strings::format(picture("PICTURE_ERR_SCHEDULE"), {refused.join(QStringLiteral(", "))}),
                              localizable("BUTTON_OK"), {}, {}, w);
    // The window closes after refusals too. Another try goes through EditOption(), which reads the
    // schedules again.
    closeDialogWindow(w);
}

void PictureShareJobController::EditOptionCancel()
{
    m_editingOptionServers.clear();
    if (m_optionWindow)
        closeDialogWindow(m_optionWindow.get());
}

// ---------------------------------------------------------------- the error log

bool PictureShareJobController::readErrorLog(const PictureShareJob& job, QString* why)
{
    // The appliance tells only where the log is; the file itself is read through the share mounted
    // on this computer. Each step that fails says so in why. The old entries stay until a new file
    // has been read, and true means that at least one entry with an error is left, which
    // ShowErrorLog() relies on when it takes the last one.
    QString logPath;
    if (!m_jobs->getPictLogPath(job.serverIpAddress(), job.jobName(), &logPath)) {
        *why = QStringLiteral("the appliance did not say where the log is");
        return false;
    }
    QString share;
    QStringList inside;
    if (!PictureShareLog::splitLogPath(logPath, &share, &inside)) {
        *why = QStringLiteral("the log path is not a path inside a share");
        return false;
    }
    // Both address and host name are given, because a share can be mounted under either.
    // QHostAddress takes the number in host byte order.
    const QString mount = ShareMounter::shared().findMountedPath(share, QHostAddress(job.serverIpAddress()).toString(), job.serverHostName());
    if (mount.isEmpty()) {
        *why = QStringLiteral("the share \"%1\" is not mounted").arg(share);
        return false;
    }
    QByteArray data;
    if (!PictureShareLog::readLogFile(mount, inside, &data, why))
        return false;
    m_psJobErrorList.clear();
    PictureShareLogParser().parseXMLData(data, &m_psJobErrorList);
    PictureShareLog::removeEntriesWithoutError(&m_psJobErrorList);
    if (m_psJobErrorList.isEmpty()) {
        *why = QStringLiteral("the log holds no error");
        return false;
    }
    return true;
}

void PictureShareJobController::ShowErrorLog(PictureShareJob* job)
{
    if (ignoreAction() || !job)
        return;
    const PictureShareJob target = *job; // the list may change under the nested waits
    openConnectionProcessWindow(nullptr, 0);
    QString why;
    bool ok = readErrorLog(target, &why);
    PictureShareErrorWindow* window = nullptr;
    if (ok) {
        // The last entry in the log's own order counts as the latest, so it is taken before
        // sortErrorList() rearranges the list.
        const QVariantMap latest = m_psJobErrorList.constLast().toMap();
        const uint32_t code = PictureShareLog::codeOf(latest);
        const uint8_t web = PictureShareLog::serviceOf(latest);
        const QString user = latest.value(QStringLiteral("user")).toString();
        // This code leads to the window in which the upload option can be changed. The job's full
        // settings are therefore read and kept in m_editingJob, from where LimitErrorSave() sends
        // them back.
        if (code == 0x15) {
            m_editingJob = std::make_unique<PictureShareJob>();
            if (m_jobs->getPictJobInfo(target.serverIpAddress(), target.jobName(), m_editingJob.get())) {
                window = m_limitErrorWindow.get();
                // Any value other than kUploadOlder is shown as kUploadNewer, so button() is asked
                // only for one of these two ids and not for an unknown one, for which it returns
                // null.
                const int tag = m_editingJob->uploadOption() == PictureShareErrorWindow::kUploadOlder
                                    ? PictureShareErrorWindow::kUploadOlder
                                    : PictureShareErrorWindow::kUploadNewer;
                window->matrix->button(tag)->setChecked(true);
            } else {
                why = QStringLiteral("the job could not be read");
                ok = false;
            }
        } else {
            window = m_errorWindow.get();
        }
        if (window) {
            window->setError(PictureShareLog::dateText(PictureShareLog::dateOf(latest)),
                             PictureShareCommon::errorTitleOfStatus(code, web, user),
                             PictureShareCommon::errorCommentOfStatus(code, web));
            sortErrorList();
        }
    }
    closeConnectionProcessWindow();
    if (!ok || !window) {
        // A job read for the limit window is dropped wherever that window does not open: here, and
        // below when the delegate refuses it.
        m_editingJob.reset();
        Log::write(QStringLiteral("The error log of picture job \"%1\" could not be shown: %2.").arg(target.jobName(), why));
        communicationFailed();
        return;
    }
    if (!openDialogWindow(window))
        m_editingJob.reset();
}

void PictureShareJobController::sortErrorList()
{
    // A negative column means that nothing was sorted yet. The first click sets column 3 ascending
    // and calls back into this method, which now sorts and returns; the second finds the same
    // column ascending and turns it to descending. After that the chosen order is kept for later
    // logs.
    if (m_errorListSortedColumn < 0) {
        // First log: the date column clicked twice, newest first.
        errorListColumnClicked(3);
        errorListColumnClicked(3);
        return;
    }
    PictureShareLog::sortEntries(&m_psJobErrorList, m_errorListSortedColumn, m_errorListAscending);
    // Both lists are refreshed, since they share one sort order and one set of entries. The rows
    // are sorted in m_psJobErrorList; the header is only told which arrow to show.
    for (PictureShareErrorListWindow* list : {m_errorListWindow.data(), m_limitErrorListWindow.data()}) {
        if (!list)
            continue;
        list->table->horizontalHeader()->setSortIndicator(m_errorListSortedColumn,
                                                          m_errorListAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
        list->setEntries(m_psJobErrorList);
    }
}

void PictureShareJobController::errorListColumnClicked(int column)
{
    // A column clicked for the first time starts ascending, and a click on the sorted column turns
    // the order round: column 2 clicked twice, then column 1, gives ascending, descending,
    // ascending.
    const bool showedAscending = column == m_errorListSortedColumn && m_errorListAscending;
    m_errorListSortedColumn = column;
    m_errorListAscending = !showedAscending;
    sortErrorList();
}

void PictureShareJobController::ShowErrorList()
{
    if (!m_ignoreErrorLink)
        openErrorListWindow(m_errorWindow.get());
}

void PictureShareJobController::ShowErrorList2()
{
    if (!m_ignoreErrorLink)
        openErrorListWindow(m_limitErrorWindow.get());
}

// Locks the error window under the list: its controls are disabled, and m_ignoreErrorLink refuses
// both a second list and closing the window. closeErrorListWindow() has to undo both. The list is
// shown directly and not through the delegate, as part of a window that is already open.
void PictureShareJobController::openErrorListWindow(PictureShareErrorWindow* parent)
{
    PictureShareErrorListWindow* list = errorListWindow(parent->isLimitWindow());
    parent->setControlsEnabled(false);
    m_ignoreErrorLink = true;
    list->setEntries(m_psJobErrorList);
    list->show();
    list->raise();
}

void PictureShareJobController::closeErrorListWindow(PictureShareErrorWindow* parent)
{
    parent->setControlsEnabled(true);
    m_ignoreErrorLink = false;
    errorListWindow(parent->isLimitWindow())->hide();
}

// Serves the OK button of both lists as well as their title bars, so visibility decides which
// error window is unlocked. With no list open nothing happens.
void PictureShareJobController::ErrorListOK()
{
    // At most one list is open; it is a child of its error window.
    if (m_limitErrorListWindow && m_limitErrorListWindow->isVisible())
        closeErrorListWindow(m_limitErrorWindow.get());
    if (m_errorListWindow && m_errorListWindow->isVisible())
        closeErrorListWindow(m_errorWindow.get());
}

void PictureShareJobController::ErrorOK()
{
    closeDialogWindow(m_errorWindow.get());
}

void PictureShareJobController::LimitErrorSave()
{
    // The job stays with the window until it closes, so a second Save sends it again.
    if (!m_editingJob)
        return;
    // Only the upload option changes; the other settings go back as ShowErrorLog() read them.
    m_editingJob->setUploadOption(uint8_t(m_limitErrorWindow->matrix->checkedId()));
    openConnectionProcessWindow(m_limitErrorWindow.get(), 1);
    const bool ok = m_jobs->setPictJobInfo(m_editingJob->serverIpAddress(), m_editingJob->serverEthAddress().data(),
                                           m_editingJob->jobName(), *m_editingJob, 0);
    closeConnectionProcessWindow();
    if (!ok)
        communicationFailed();
}

void PictureShareJobController::LimitErrorOK()
{
    // From here on LimitErrorSave() has no job and does nothing until another log opens the
    // window.
    m_editingJob.reset();
    closeDialogWindow(m_limitErrorWindow.get());
}
