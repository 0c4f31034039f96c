/*
 * Shows the controller's device list in a table under a clickable header, and keeps the buttons,
 * the selection and the scroll position in step with it. Reloads and header sorts take the same
 * path: get a list, put the selected marks on its entries, reset the table's model, then restore
 * the selection from the marks. The selection is also copied under a mutex after these steps, so
 * other threads can read it without touching widgets. Clicks and menu signals leave through the
 * Actions callbacks, which may be unset.
 */
#include "DeviceListTab.h"

#include "MainThread.h"
#include "QNFontAttr.h"
#include "QNTextMeasure.h"
#include "Strings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

} // namespace

// The order matters: the table must exist before its selection model is connected, and the notice
// and buttons before the closing reload, which switches the buttons.
DeviceListTab::DeviceListTab(DeviceListController* data, QWidget* parent) : QWidget(parent), m_data(data)
{
    setObjectName(QStringLiteral("MainView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);

    // Header strip: a standalone header over a model with only titles.
    m_headerModel = new QStandardItemModel(0, 5, this);
    static const char* const titles[] = {"LABEL_COLUM00", "LABEL_COLUM01", "LABEL_COLUM02", "LABEL_COLUM03",
                                         "LABEL_COLUM04"};
    // Runs parallel to the titles; the index is the column number that sectionClicked later hands
    // to sortByColumn.
    static const char* const identifiers[] = {"Device", "Status", "Type", "Connect", "Hub"};
    m_header = new QHeaderView(Qt::Horizontal, this);
    m_header->setObjectName(QStringLiteral("HeaderView"));
    m_header->setModel(m_headerModel);
    const QFont headerFont = QNFontAttr::helvetica(false, 11.0);
    m_header->setFont(headerFont);
    for (int i = 0; i < 5; ++i) {
        auto* item = new QStandardItem(loc(titles[i]));
        item->setData(QString::fromLatin1(identifiers[i]), Qt::UserRole);
        m_headerModel->setHorizontalHeaderItem(i, item);
    }
    m_header->setSectionsClickable(true);
    m_header->setSortIndicatorShown(false);
    m_header->setFixedHeight(24);
    // The last section takes whatever width is left, so only the first four are sized below: a
    // title 40.7 wide gives 40 + 16 + 30 = 86.
    m_header->setStretchLastSection(true);
    for (int i = 0; i < 4; ++i)
        m_header->resizeSection(i, int(QNTextMeasure::width(loc(titles[i]), headerFont)) + 16 + 30);
    connect(m_header, &QHeaderView::sectionClicked, this, [this](int column) { sortByColumn(column); });
    layout->addWidget(m_header);

    m_table = new DeviceListView(this);
    m_table->setObjectName(QStringLiteral("DeviceListTableView"));
    layout->addWidget(m_table, 1);
    connect(m_table, &QAbstractItemView::clicked, this, [this] { doSingleClickAction(); });
    connect(m_table, &QAbstractItemView::doubleClicked, this, [this] { doDoubleClickAction(); });
    // Keyboard moves change the selection too; the marks and buttons follow it.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { storeSelectionSnapshot(); });
    // Holds a pointer to the member, not the function itself: setActions runs after this
    // constructor, so the callback has to be looked up when the signal arrives. An unset callback
    // is skipped.
    auto forward = [this](std::function<void()> Actions::*member) {
        return [this, member] {
            if (m_actions.*member)
                (m_actions.*member)();
        };
    };
    connect(m_table, &DeviceListView::connectFromMenu, this, forward(&Actions::connectFromMenu));
    connect(m_table, &DeviceListView::disconnectFromMenu, this, forward(&Actions::disconnectFromMenu));
    connect(m_table, &DeviceListView::requestUseFromMenu, this, forward(&Actions::requestUseFromMenu));
    connect(m_table, &DeviceListView::refreshFromMenu, this, forward(&Actions::refreshFromMenu));
    connect(m_table, &DeviceListView::devicePropertiesFromMenu, this, forward(&Actions::properties));

    // The size comes from the string table; text that is no number, or is zero or negative, falls
    // back to 11 points.
    bool ok = false;
    qreal fontSize = loc("MAIN_BUTTON_FONT_SIZE").toDouble(&ok);
    if (!ok || fontSize <= 0)
        fontSize = 11.0;
    auto makeButton = [&](const char* name, const char* key, std::function<void()> Actions::*member) {
        auto* b = new QPushButton(loc(key), this);
        b->setObjectName(QString::fromLatin1(name));
        QFont f = b->font();
        f.setPointSizeF(fontSize);
        b->setFont(f);
        // Stays off until a reload or a click finds a selection that allows the action.
        b->setEnabled(false);
        connect(b, &QPushButton::clicked, this, forward(member));
        return b;
    };
    m_connect = makeButton("ConnectButton", "BUTTON_CONNECT", &Actions::connect);
    m_disconnect = makeButton("DisconnectButton", "BUTTON_DISCONNECT", &Actions::disconnect);
    m_property = makeButton("PropertyButton", "BUTTON_PROPERTY", &Actions::properties);
    m_request = makeButton("RequestButton", "BUTTON_REQUEST", &Actions::request);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("ConnectNotice"));
    m_notice->setWordWrap(true);
    m_notice->hide();
    layout->addWidget(m_notice);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_connect);
    buttons->addStretch(1);
    buttons->addWidget(m_request);
    buttons->addWidget(m_property);
    buttons->addWidget(m_disconnect);
    layout->addLayout(buttons);

    if (m_data) {
        // Emitted on the reloading thread: the queued connection brings it to the main thread.
        connect(m_data, &DeviceListController::deviceListDidChange, this, &DeviceListTab::reloadFromController,
                Qt::QueuedConnection);
    }
    // Fills the table once without waiting for a signal; with a null controller it shows the blank
    // row's list of no entries.
    reloadFromController();
}

void DeviceListTab::reloadFromController()
{
    // A refresh pass must not move the list under the user: the scroll position stays too.
    const int scrolled = m_table->verticalScrollBar()->value();
    QList<DeviceListEntry> list = m_data ? m_data->deviceArrayCopy() : QList<DeviceListEntry>();
    // Without a callback the count is inferred: an empty list counts as 0 searched, any other as
    // 1.
    const int searched = m_actions.searchedServers ? m_actions.searchedServers() : (list.isEmpty() ? 0 : 1);
    // The marks of the selected entries are kept on the entries; the copy keeps the order the
    // controller gives, and the same selection by identity.
    QSet<QString> selected;
    // Read while the table still holds the old entries; the model reset in setEntries drops the
    // selection, so this can't move below it.
    for (const DeviceListEntry& e : selectedDevices())
        selected.insert(DeviceListRules::entryIdentity(e));
    for (const DeviceListEntry& e : list) {
        const bool mark = selected.contains(DeviceListRules::entryIdentity(e));
        DeviceListRules::setEntrySelected(e, mark);
    }
    m_table->deviceModel()->setEntries(list, DeviceListRules::blankDisplayType(searched, int(list.size())));
    // Selects the rows whose entries were marked above. It blocks the selection model's signals,
    // which is why the snapshot is stored by hand afterwards.
    m_table->adjustSelectedRow();
    m_table->verticalScrollBar()->setValue(scrolled);
    storeSelectionSnapshot();
    updateActionButtonEnabled();
}

void DeviceListTab::redrawDeviceListView()
{
    // The tab may be destroyed before the posted call runs; the pointer is then null and the
    // reload is dropped.
    QPointer<DeviceListTab> self(this);
    MainThread::post([self] {
        if (self)
            self->reloadFromController();
    });
}

void DeviceListTab::sortByColumn(int column)
{
    if (column < 0 || column > 4)
        return;
    // A new column starts ascending and a repeated one flips. From the initial -1, clicking column
    // 1 three times gives ascending, descending, ascending; a click on column 3 then starts
    // ascending again.
    const bool ascending = column != m_sortColumn || !m_sortAscending;
    m_sortColumn = column;
    m_sortAscending = ascending;
    m_header->setSortIndicatorShown(true);
    m_header->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);

    // The controller's list itself is sorted, so the order holds through later reloads; the
    // selection follows its entries by their identity.
    if (m_data) {
        m_data->sortDeviceArray(ascending, column);
        reloadFromController();
        return;
    }
    // With no controller the shown copy is sorted instead. The marks go onto the entries first
    // because row numbers mean nothing after the sort; adjustSelectedRow then finds the entries in
    // their new places.
    const QList<int> rows = m_table->selectedRows();
    QList<DeviceListEntry> list = entries();
    for (int i = 0; i < list.size(); ++i) {
        const bool mark = rows.contains(i);
        DeviceListRules::setEntrySelected(list[i], mark);
    }
    DeviceListRules::sortDeviceList(list, ascending, column);
    // Sorting doesn't change the number of entries, so the blank type is carried over.
    m_table->deviceModel()->setEntries(list, m_table->deviceModel()->blankType());
    m_table->adjustSelectedRow();
    storeSelectionSnapshot();
}

void DeviceListTab::setIgnoreAction(bool ignore)
{
    // Set before the buttons are touched, since updateActionButtonEnabled returns early while the
    // flag is on. Leaving the busy state works the buttons out afresh from the selection instead
    // of restoring their earlier state.
    m_ignoreAction = ignore;
    m_table->setContextMenuEnabled(!ignore);
    if (ignore)
        disableAllActionButton();
    else
        updateActionButtonEnabled();
}

void DeviceListTab::updateActionButtonEnabled()
{
    // Reloads still run while the flag is set; returning here keeps them from switching the
    // buttons back on.
    if (m_ignoreAction)
        return;
    const QList<DeviceListEntry> list = entries();
    if (list.isEmpty() || m_table->deviceModel()->blankDisplay()) {
        disableAllActionButton();
        return;
    }
    const QList<int> rows = m_table->selectedRows();
    const int selectedRow = rows.isEmpty() ? -1 : m_table->selectedRow();
    // Here the marks follow the selection, the opposite direction to adjustSelectedRow, so the
    // rules below see marks that match the table.
    for (int i = 0; i < list.size(); ++i) {
        DeviceListRules::setEntrySelected(list[i], rows.contains(i));
    }
    const DeviceListRules::ActionFlags f =
        DeviceListRules::actionFlags(list, [&](int i) { return rows.contains(i); }, selectedRow);
    // Connect needs both a suitable selection and an empty reason; the other three buttons ignore
    // the reason.
    m_connect->setEnabled(f.connect && m_connectUnavailable.isEmpty());
    m_disconnect->setEnabled(f.disconnect);
    m_property->setEnabled(f.properties);
    m_request->setEnabled(f.request);
}

void DeviceListTab::setConnectUnavailableReason(const QString& reason)
{
    // Stored before the buttons are updated, as that update reads it. An empty reason hides the
    // line, clears the tool tip and lets Connect follow the selection again.
    m_connectUnavailable = reason;
    m_notice->setText(reason);
    m_notice->setVisible(!reason.isEmpty());
    m_connect->setToolTip(reason);
    updateActionButtonEnabled();
}

void DeviceListTab::disableAllActionButton()
{
    for (QPushButton* b : {m_connect, m_disconnect, m_property, m_request})
        b->setEnabled(false);
}

int DeviceListTab::selectedRowIndex() const
{
    // Asks selectedRows first because it leaves out the blank row, so a click on the message
    // counts as no selection.
    return m_table->selectedRows().isEmpty() ? -1 : m_table->selectedRow();
}

QList<DeviceListEntry> DeviceListTab::selectedDevices() const
{
    QList<DeviceListEntry> out;
    const QList<DeviceListEntry> list = entries();
    // The rows come sorted, so the result keeps the list's order; a row past the end of the list
    // is skipped.
    for (int row : m_table->selectedRows())
        if (row < list.size())
            out.append(list[row]);
    return out;
}

QList<DeviceListEntry> DeviceListTab::selectedDevicesSnapshot() const
{
    std::lock_guard lock(m_snapshotLock);
    return m_selectedSnapshot;
}

int DeviceListTab::selectedRowSnapshot() const
{
    std::lock_guard lock(m_snapshotLock);
    return m_selectedRowSnapshot;
}

void DeviceListTab::storeSelectionSnapshot()
{
    // Both values are read from the widgets before the lock is taken, so a reader on another
    // thread waits only for the two assignments.
    const QList<DeviceListEntry> selected = selectedDevices();
    const int row = selectedRowIndex();
    std::lock_guard lock(m_snapshotLock);
    m_selectedSnapshot = selected;
    m_selectedRowSnapshot = row;
}

void DeviceListTab::doSingleClickAction()
{
    if (m_ignoreAction)
        return;
    updateActionButtonEnabled();
}

void DeviceListTab::doDoubleClickAction()
{
    // The clicked row isn't passed on; the callback has to ask the tab for the selection.
    if (m_ignoreAction)
        return;
    if (m_actions.doubleClick)
        m_actions.doubleClick();
}
