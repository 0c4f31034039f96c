#include "WANBackupJobController.h"

#include "QNRowResizableTableView.h"

#include <QVBoxLayout>

WANBackupJobController::WANBackupJobController(QObject* parent) : QNListController(parent) {}

WANBackupJobController::~WANBackupJobController() = default;

QWidget* WANBackupJobController::initiateListView(const QRect& frame)
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("WANBackupView"));
    view->setGeometry(frame);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* table = new QNRowResizableTableView(view);
    table->setObjectName(QStringLiteral("WANBackupListView"));
    layout->addWidget(table);
    m_view = view;
    return view;
}
