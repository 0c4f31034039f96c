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
#include "Strings.h"
#include "PictureShareCommon.h"
#include "ZTLLibrary.h"

#include <QHeaderView>
#include <QVBoxLayout>

namespace {

QString picture(const char* key)
{
    return Strings::text(QStringLiteral("Picture"), QString::fromLatin1(key));
}

QString shortPathOf(const QString& path)
{
    return PictureShareListCell::shortPath(path);
}

QString alertTitle()
{
    return QStringLiteral("Torvak Ombrel Control Center");
}

} // namespace

PictureShareJobController::PictureShareJobController(QObject* parent)
    : QNListController(parent)
    , m_jobs(new PictureShareJobs(this))
{
}

PictureShareJobController::~PictureShareJobController() = default;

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
    m_table = new QNRowResizableTableView(view, 30);
    m_table->setObjectName(QStringLiteral("PictureShareListView"));
    m_table->setUniformRowHeight(50);
    m_table->setHeaderHidden(true);
    m_table->setRootIsDecorated(false);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_model = new PictureShareJobModel(m_jobs, m_table);
    m_table->setModel(m_model);
    m_cell = new PictureShareListCell(m_jobs, m_table);
    m_table->setItemDelegate(m_cell);
    connect(m_cell, &PictureShareListCell::enableJob, this, &PictureShareJobController::EnableJob);
    connect(m_cell, &PictureShareListCell::cancelJob, this, &PictureShareJobController::CancelJob);
    connect(m_cell, &PictureShareListCell::removeJob, this, &PictureShareJobController::RemoveJob);
    connect(m_cell, &PictureShareListCell::uploadNow, this, &PictureShareJobController::UploadNow);
    layout->addWidget(m_table);
    m_noticeLabel = new QLabel(m_table->viewport());
    m_noticeLabel->setObjectName(QStringLiteral("PictureShareNotice"));
    m_noticeLabel->setAlignment(Qt::AlignCenter);
    m_noticeLabel->setWordWrap(true);
    connect(m_jobs, &PictureShareJobs::listReloaded, this, &PictureShareJobController::updateNotice);
    m_view = view;
    updateNotice();
    return view;
}

std::unique_ptr<FlickrServiceAPI> PictureShareJobController::makeFlickrService()
{
    auto service = std::make_unique<FlickrServiceAPI>();
    service->setUrlOpener([](const QUrl& url) { return QNCommonWidgets::openURLEx(url.toString(QUrl::FullyEncoded)); });
    return service;
}

void PictureShareJobController::updateNotice()
{
    if (!m_noticeLabel)
        return;
    if (!m_jobs->psJobList().isEmpty())
        m_notice = 0;
    else if (m_jobs->serverArray().isEmpty())
        m_notice = 1;
    else
        m_notice = 3; // the shares reach this tab with the storage snapshot (not yet wired)
    static const char* const keys[] = {nullptr, "PICTURE_NOTICE_NO_APPLIANCE", "PICTURE_NOTICE_ADD_JOB",
                                       "PICTURE_NOTICE_NO_SHARE"};
    m_noticeLabel->setVisible(m_notice != 0);
    if (m_notice != 0) {
        m_noticeLabel->setText(picture(keys[m_notice]));
        m_noticeLabel->setGeometry(m_table->viewport()->rect().adjusted(20, 20, -20, -20));
    }
    updateActionButtonEnabled();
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
    PictureShareJob edited;
    if (!m_jobs->getPictJobInfo(job->serverIpAddress(), job->jobName(), &edited)) {
        communicationFailed();
        reloadOnMainThread();
        return;
    }
    edited.setEnabled(!edited.isEnabled());
    if (!m_jobs->setPictJobInfo(job->serverIpAddress(), job->serverEthAddress().data(), job->jobName(), edited, 0))
        communicationFailed();
    reloadOnMainThread();
}

void PictureShareJobController::CancelJob(PictureShareJob* job)
{
    if (!job || ignoreAction() || !m_jobs->ztlLib())
        return;
    if (!m_jobs->ztlLib()->ZTLExecCancelPictjob(job->serverIpAddress(), job->serverEthAddress().data(), job->jobName()))
        communicationFailed();
    reloadOnMainThread();
}

void PictureShareJobController::RemoveJob(PictureShareJob* job)
{
    if (!job || ignoreAction() || !m_jobs->ztlLib())
        return;
    const QString name = job->jobName();
    const uint32_t ip = job->serverIpAddress();
    const auto mac = job->serverEthAddress();
    const int answer = Alerts::runAlertPanel(alertTitle(), Strings::format(picture("PICTURE_REMOVE_QUESTION"), {shortPathOf(job->path())}),
                                             Strings::text(QStringLiteral("Localizable"), QStringLiteral("BUTTON_OK")),
                                             picture("PICTURE_BUTTON_CANCEL"), {}, m_view);
    if (answer != Alerts::AlertDefaultReturn)
        return;
    if (!m_jobs->ztlLib()->ZTLExecDelPictjob(ip, mac.data(), name))
        communicationFailed();
    reloadOnMainThread();
}

void PictureShareJobController::UploadNow(PictureShareJob* job)
{
    if (!job || ignoreAction() || !m_jobs->ztlLib())
        return;
    if (PictureShareCommon::isPreparingUpload(job->status()))
        return;
    if (!m_jobs->ztlLib()->ZTLExecUploadPictjob(job->serverIpAddress(), job->serverEthAddress().data(), job->jobName())) {
        communicationFailed();
        return;
    }
    // The appliance needs a moment before its list shows the upload.
    const int64_t until = Clock::current().monotonicMs() + 1000;
    MainThread::wait([until] { return Clock::current().monotonicMs() >= until; }, 50, 5000);
    reloadOnMainThread();
}

void PictureShareJobController::setServerArray(const ServerList& servers)
{
    QList<ServerObject> copies;
    copies.reserve(servers.size());
    for (const std::shared_ptr<ServerObject>& s : servers)
        if (s)
            copies.append(*s);
    m_jobs->setServerArray(copies);
}

int32_t PictureShareJobController::reloadDataList(bool flag)
{
    return m_jobs->reloadDataList(flag);
}

void PictureShareJobController::disableAllActionButton()
{
    // Only the add button; the rows keep their own controls.
}

void PictureShareJobController::updateActionButtonEnabled()
{
    if (ignoreAction())
        return;
}

std::optional<bool> PictureShareJobController::windowShouldClose(QWidget* window)
{
    Q_UNUSED(window);
    return false;
}
