#pragma once

#include "PictureShareJobs.h"
#include "QNListController.h"
#include "QNRowResizableTableView.h"

#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>

// The picture share tab's controller.
class FlickrServiceAPI;
class PictureShareJobModel;
class PictureShareListCell;

class PictureShareJobController : public QNListController
{
    Q_OBJECT
public:
    explicit PictureShareJobController(QObject* parent = nullptr);
    ~PictureShareJobController() override;

    QWidget* initiateListView(const QRect& frame);
    QWidget* listView() const { return m_view; }

    // The jobs and their record operations; they live as long as the controller.
    PictureShareJobs* jobs() const { return m_jobs; }
    // The control center's appliances, copied; any thread.
    void setServerArray(const ServerList& servers) override;
    void noteServerDidRemove(const ServerObject& server) { m_jobs->noteServerDidRemove(server); }

    int32_t reloadDataList(bool flag) override;
    void disableAllActionButton() override;
    void updateActionButtonEnabled() override;
    // Whether a picture job reports an error (as of the last reload).
    virtual bool isJobErrorExist() const { return m_jobs->isJobErrorExist(); }
    // Runs the cancel or close action of one of its own dialogs and answers YES; NO for any
    // other window.
    std::optional<bool> windowShouldClose(QWidget* window) override;

    PictureShareJobModel* jobModel() const { return m_model; }
    PictureShareListCell* listCell() const { return m_cell; }
    QNRowResizableTableView* jobListView() const { return m_table; }
    // The notice shown instead of rows: 0 rows shown, 1 no appliance, 2 no job (a share to put one
    // on), 3 no job and no share.
    int notice() const { return m_notice; }

    // A Flickr sign-in client whose authorisation page opens in the user's browser.
    static std::unique_ptr<FlickrServiceAPI> makeFlickrService();

    // Row actions; each acts on the job whose control was clicked.
    void EnableJob(PictureShareJob* job);
    void CancelJob(PictureShareJob* job);
    void RemoveJob(PictureShareJob* job);
    void UploadNow(PictureShareJob* job);

private:
    void updateNotice();
    void reloadOnMainThread();
    void communicationFailed();

    PictureShareJobModel* m_model = nullptr;
    PictureShareListCell* m_cell = nullptr;
    QPointer<QLabel> m_noticeLabel;
    int m_notice = 1;
    PictureShareJobs* m_jobs;
    QPointer<QWidget> m_view;
    QPointer<QNRowResizableTableView> m_table;
};
