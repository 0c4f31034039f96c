#pragma once

#include "QNListController.h"
#include "QNRowResizableTableView.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

// The LAN backup tab's controller.
class LANBackupController : public QNListController
{
    Q_OBJECT
public:
    explicit LANBackupController(QObject* parent = nullptr);
    ~LANBackupController() override;

    // Lays out the tab in frame and returns its main view (owned by whoever shows it).
    QWidget* initiateListView(const QRect& frame);
    QWidget* listView() const { return m_view; }

    int32_t reloadDataList(bool flag) override;
    void releaseDataList() override;
    void disableAllActionButton() override;
    void updateActionButtonEnabled() override;
    // Whether the tab shows a backup at work; no until the tab's backup view exists.
    virtual bool isShownBkupActivity() const { return false; }

private:
    QPointer<QWidget> m_view;
    QPointer<QNRowResizableTableView> m_table;
};
