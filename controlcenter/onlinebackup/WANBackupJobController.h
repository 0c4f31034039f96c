#pragma once

#include "QNListController.h"

#include <QPointer>
#include <QRect>
#include <QWidget>


// The online backup tab's controller. The control center offers it but shows no such tab.
class WANBackupJobController : public QNListController
{
    Q_OBJECT
public:
    explicit WANBackupJobController(QObject* parent = nullptr);
    ~WANBackupJobController() override;

    QWidget* initiateListView(const QRect& frame);

private:
    QPointer<QWidget> m_view;
};
