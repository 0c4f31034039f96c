#pragma once

#include "QNListController.h"
#include "QNRowResizableTableView.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

// The picture share tab's controller.
class PictureShareJobController : public QNListController
{
    Q_OBJECT
public:
    explicit PictureShareJobController(QObject* parent = nullptr);
    ~PictureShareJobController() override;

    QWidget* initiateListView(const QRect& frame);
    QWidget* listView() const { return m_view; }

    int32_t reloadDataList(bool flag) override;
    void disableAllActionButton() override;
    void updateActionButtonEnabled() override;
    // Whether a picture job reports an error; no until the tab's job list exists.
    virtual bool isJobErrorExist() const { return false; }
    // Runs the cancel or close action of one of its own dialogs and answers YES; NO for any
    // other window.
    std::optional<bool> windowShouldClose(QWidget* window) override;

private:
    QPointer<QWidget> m_view;
    QPointer<QNRowResizableTableView> m_table;
};
