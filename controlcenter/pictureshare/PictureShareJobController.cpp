#include "PictureShareJobController.h"

#include "QNRowResizableTableView.h"

#include <QVBoxLayout>

PictureShareJobController::PictureShareJobController(QObject* parent) : QNListController(parent) {}

PictureShareJobController::~PictureShareJobController() = default;

QWidget* PictureShareJobController::initiateListView(const QRect& frame)
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("PictureShareView"));
    view->setGeometry(frame);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    m_table = new QNRowResizableTableView(view);
    m_table->setObjectName(QStringLiteral("PictureShareListView"));
    layout->addWidget(m_table);
    m_view = view;
    return view;
}

int32_t PictureShareJobController::reloadDataList(bool flag)
{
    Q_UNUSED(flag);
    return 0;
}

void PictureShareJobController::disableAllActionButton()
{
    if (m_table)
        m_table->setEnabled(false);
}

void PictureShareJobController::updateActionButtonEnabled()
{
    if (ignoreAction())
        return;
    if (m_table)
        m_table->setEnabled(true);
}

std::optional<bool> PictureShareJobController::windowShouldClose(QWidget* window)
{
    Q_UNUSED(window);
    return false;
}
