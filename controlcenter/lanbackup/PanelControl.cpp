/*
 * Builds the folder picker and runs it as a window-modal dialog that reports its end through a
 * callback. openBrowseWindow makes a fresh tree, puts back the marks kept in m_checkedItem and
 * shows the window. OK copies the tree's marks into m_checkedItem and then closes by the same path
 * as Cancel; the callback gets no argument, so the result is read from checkedItem().
 */
#include "PanelControl.h"

#include "FileSystemModel.h"
#include "MyButtonCell.h"
#include "ScreenFit.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

PanelControl::PanelControl(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("OutlinePanel"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    Message = new QLabel(this);
    Message->setObjectName(QStringLiteral("Message"));
    Message->setWordWrap(true);
    layout->addWidget(Message);
    myOutline = new QTreeView(this);
    myOutline->setObjectName(QStringLiteral("myOutline"));
    m_dataSource = new FileSystemModel(this);
    myOutline->setModel(m_dataSource);
    // The view does not own its delegate, so the parent argument is what frees it.
    myOutline->setItemDelegate(new MyButtonCell(myOutline));
    myOutline->setHeaderHidden(true);
    // Holds because MyButtonCell::sizeHint gives the same height for each row.
    myOutline->setUniformRowHeights(true);
    myOutline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    myOutline->header()->setStretchLastSection(true);
    layout->addWidget(myOutline, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    CANCEL = new QPushButton(this);
    CANCEL->setObjectName(QStringLiteral("CANCEL"));
    OK = new QPushButton(this);
    OK->setObjectName(QStringLiteral("OK"));
    OK->setDefault(true);
    buttons->addWidget(CANCEL);
    buttons->addWidget(OK);
    layout->addLayout(buttons);
    connect(OK, &QPushButton::clicked, this, [this] { selectOK(); });
    connect(CANCEL, &QPushButton::clicked, this, [this] { selectCancel(); });
    resize(460, 400);
}

PanelControl::~PanelControl() = default;

void PanelControl::setPanelResources(const QString& title, const QString& message,
                                     const QString& ok, const QString& cancel)
{
    setWindowTitle(title);
    Message->setText(message);
    OK->setText(ok);
    CANCEL->setText(cancel);
}

void PanelControl::openBrowseWindow(std::function<void()> didClose, QWidget* parent)
{
    m_dataSource->setExperience(true);
    // The reset comes first: marks set before it would go to the tree being replaced.
    m_dataSource->resetRootItem();
    if (!m_checkedItem.isEmpty())
        m_dataSource->setCheckedItem(m_checkedItem);
    m_didClose = std::move(didClose);
    // The flags are passed on because setParent without them would turn the dialog into an
    // embedded child widget.
    if (parent && parentWidget() != parent)
        setParent(parent, windowFlags());
    show();
    raise();
    activateWindow();
}

void PanelControl::selectOK()
{
    m_checkedItem = m_dataSource->getCheckedItem();
    selectCancel();
}

void PanelControl::selectCancel()
{
    hide();
    // Emptied before it runs, so a second close does nothing and the callback may open the picker
    // again.
    if (auto done = std::exchange(m_didClose, nullptr))
        done();
}

void PanelControl::reject()
{
    // Escape and the window's close button arrive here and count as Cancel.
    selectCancel();
}
