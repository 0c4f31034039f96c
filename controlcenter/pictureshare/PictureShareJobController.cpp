#include "PictureShareJobController.h"

#include "QNKRNXLibrary.h"
#include "QNRowResizableTableView.h"

#include <QVBoxLayout>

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
    m_table = new QNRowResizableTableView(view);
    m_table->setObjectName(QStringLiteral("PictureShareListView"));
    layout->addWidget(m_table);
    m_view = view;
    return view;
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
