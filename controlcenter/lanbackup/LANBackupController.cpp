#include "LANBackupController.h"

#include "QNRowResizableTableView.h"

#include <QVBoxLayout>

LANBackupController::LANBackupController(QObject* parent) : QNListController(parent) {}

LANBackupController::~LANBackupController() = default;

QWidget* LANBackupController::initiateListView(const QRect& frame)
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("LANBackupView"));
    view->setGeometry(frame);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    m_table = new QNRowResizableTableView(view);
    m_table->setObjectName(QStringLiteral("LANBackupListView"));
    layout->addWidget(m_table);
    m_view = view;
    return view;
}

int32_t LANBackupController::reloadDataList(bool flag)
{
    Q_UNUSED(flag);
    return 0;
}

void LANBackupController::releaseDataList() {}

void LANBackupController::disableAllActionButton()
{
    if (m_table)
        m_table->setEnabled(false);
}

void LANBackupController::updateActionButtonEnabled()
{
    if (m_table)
        m_table->setEnabled(true);
}
