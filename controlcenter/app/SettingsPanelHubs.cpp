// The connected hubs pane of the settings window and the broadcast-address window.
#include "SettingsPanel.h"

#include "DeviceListController.h"
#include "OptionState.h"
#include "QNCommonWidgets.h"
#include "RefreshCycle.h"
#include "SettingRules.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "SubwindowHost.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

#include <algorithm>

namespace {

// One MAC's device-search switch, on the discovered appliance and on its saved record alike.
void setSearchSwitch(ServerList& list, const QString& mac, bool enable)
{
    // The loop doesn't stop at the first match, so duplicate entries with the same MAC all change
    // together. Null entries are skipped, and an unknown MAC changes nothing.
    for (const std::shared_ptr<ServerObject>& server : std::as_const(list))
        if (server && server->hardwareAddressString() == mac)
            server->setDeviceSearchEnable(enable);
}

// Copies only the MAC and the switch: restoreDeviceSearchSwitches needs the one to find the
// appliance and the other to put back.
ServerObject backupRecord(const ServerObject& saved)
{
    ServerObject record;
    record.setHardwareAddress(saved.hardwareAddress().data());
    record.setDeviceSearchEnable(saved.isDeviceSearchEnable());
    return record;
}

} // namespace

// Must run only once for a given pair of windows. Connections to lambdas can't be recognised as
// duplicates, so a second call would make one click on the add button append twice.
void SettingsPanel::connectHubControls()
{
    SettingWindow* w = windows().setting;
    OptionWindow* o = windows().option;
    // Only column 0 carries a check box. Code that fills or ticks the table blocks its signals, so
    // what arrives here comes from the user's edits, not from a reload.
    connect(w->SettingHubList, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() != 0)
            return;
        setHubSearchEnable(item->row(), item->checkState() == Qt::Checked);
    });
    connect(w->SettingHubList, &QTableWidget::itemSelectionChanged, this, [w] {
        w->SettingHubProperties->setEnabled(!w->SettingHubList->selectionModel()->selectedRows().isEmpty());
    });
    connect(w->SettingHubList->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { tableViewDidClickTableColumn(column); });
    connect(w->SettingHubOption, &QPushButton::clicked, this, [this] { SettingHubOption(); });
    connect(w->SettingHubProperties, &QPushButton::clicked, this, [this] { SettingHubProperties(); });
    connect(w->SettingHubRefresh, &QPushButton::clicked, this, [this] { SettingHubRefresh(); });

    // Connected to clicked, not toggled: Option and broadcastWindowShouldClose set this box from
    // code, and that must not count as a change by the user.
    connect(o->OptionBroadcastEnable, &QCheckBox::clicked, this, [this] { OptionBroadcastEnable(); });
    connect(o->OptionAddressAddition, &QPushButton::clicked, this, [this] { OptionAddressAddition(); });
    connect(o->OptionAddressDelete, &QPushButton::clicked, this, [this] { OptionAddressDelete(); });
    connect(o->OptionOK, &QPushButton::clicked, this, [this] { OptionOK(); });
    connect(o->OptionCancel, &QPushButton::clicked, this, [this] { OptionCancel(); });
    // The list's enabled state is tested too, so a selection change while broadcasting is switched
    // off can't turn the delete button on.
    connect(o->OptionAddressList, &QTableWidget::itemSelectionChanged, this, [o] {
        o->OptionAddressDelete->setEnabled(o->OptionAddressList->isEnabled()
                                           && !o->OptionAddressList->selectedItems().isEmpty());
    });
}

// ---------------------------------------------------------------------------------------------
// The hub list

QList<ServerObject> SettingsPanel::settingServerRows() const
{
    QList<ServerObject> rows;
    for (const QVariant& v : m_OptServerArray)
        rows.append(v.value<ServerObject>());
    return rows;
}

// Pairs the two lists by MAC, and only appliances present in both get a row. With A and B
// discovered and B and C saved, the list shows B alone. The backup is taken from the saved records
// in the same pass, so switches changed before this call become the state that a later restore
// returns to.
void SettingsPanel::refreshSettingDeviceServerList()
{
    m_OptServerArray.clear();
    m_OptServerArrayBackUp.clear();
    m_refreshCycle.withServers([this](ServerList& serverArray, ServerList& fileArray) {
        for (const std::shared_ptr<ServerObject>& server : std::as_const(serverArray)) {
            for (const std::shared_ptr<ServerObject>& saved : std::as_const(fileArray)) {
                if (saved->hardwareAddressString() != server->hardwareAddressString())
                    continue;
                // What discovery says now, with the switch the user keeps.
                ServerObject row = *server;
                // row is a copy, so the discovered appliance itself keeps its own switch value.
                row.setDeviceSearchEnable(saved->isDeviceSearchEnable());
                m_OptServerArray.append(QVariant::fromValue(row));
                m_OptServerArrayBackUp.append(QVariant::fromValue(backupRecord(*saved)));
            }
        }
    });
    reloadHubTable();
}

void SettingsPanel::reloadHubTable()
{
    SettingWindow* w = settingWindow();
    if (!w)
        return;
    QTableWidget* table = w->SettingHubList;
    // Without the blocker, filling in the check boxes would raise itemChanged and reach
    // setHubSearchEnable, marking the settings as changed merely by showing them.
    const QSignalBlocker block(table);
    table->clearSelection();
    table->setRowCount(int(m_OptServerArray.size()));
    for (int row = 0; row < m_OptServerArray.size(); ++row) {
        const ServerObject server = m_OptServerArray.at(row).value<ServerObject>();
        auto* name = new QTableWidgetItem(server.hostName());
        // The first case wins when an appliance is both unreadable and silent. Before the devices
        // tab is made there is no list to ask, and the plain host name stays.
        if (const DeviceListController* list = m_app.deviceList();
            list && list->isDeviceListUnreadable(server.hardwareAddressString())) {
            name->setText(Strings::format(Strings::localized(QStringLiteral("HUB_LIST_UNREADABLE")), {server.hostName()}));
            name->setToolTip(Strings::localized(QStringLiteral("HUB_LIST_UNREADABLE_HELP")));
        } else if (list && list->isApplianceSilent(server.hardwareAddressString())) {
            name->setText(Strings::format(Strings::localized(QStringLiteral("HUB_NOT_ANSWERING")), {server.hostName()}));
            name->setToolTip(Strings::localized(QStringLiteral("HUB_NOT_ANSWERING_HELP")));
        }
        // Qt::ItemIsEditable is left out, so the user can tick the row but not retype the name.
        name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        name->setCheckState(server.isDeviceSearchEnable() ? Qt::Checked : Qt::Unchecked);
        // The table takes ownership of the item and deletes the one it replaces, so reloading
        // needs no clean-up of its own.
        table->setItem(row, 0, name);
        const QString cells[] = {server.hardwareAddressString(), server.versionString(), server.ipAddressString()};
        for (int column = 1; column < 4; ++column) {
            auto* item = new QTableWidgetItem(cells[column - 1]);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            table->setItem(row, column, item);
        }
    }
    // Clearing the selection above sent no signal because of the blocker, so the button has to be
    // switched off by hand.
    w->SettingHubProperties->setEnabled(false);
    w->fitHubList();
}

// A tick takes effect at once in the row, the discovered appliance and the saved record, all in
// memory. Nothing is written to disk here; restoreDeviceSearchSwitches can take it back as long as
// the backup still holds the earlier value.
void SettingsPanel::setHubSearchEnable(int row, bool enable)
{
    if (row < 0 || row >= m_OptServerArray.size())
        return;
    ServerObject server = m_OptServerArray.at(row).value<ServerObject>();
    server.setDeviceSearchEnable(enable);
    // The value taken out of the QVariant is a copy, so the changed one must be stored back or the
    // next reload would show the old tick.
    m_OptServerArray[row] = QVariant::fromValue(server);
    const QString mac = server.hardwareAddressString();
    m_refreshCycle.withServers([&mac, enable](ServerList& serverArray, ServerList& fileArray) {
        setSearchSwitch(serverArray, mac, enable);
        setSearchSwitch(fileArray, mac, enable);
    });
    m_settingSearchFlag = true;
    m_settingChangeSearchEnableFlag = true;
    if (SettingWindow* w = settingWindow()) {
        if (QTableWidgetItem* item = w->SettingHubList->item(row, 0)) {
            // The call may come from elsewhere than the check box, so the tick is set here too;
            // the blocker keeps that from calling this method again through itemChanged.
            const QSignalBlocker block(w->SettingHubList);
            item->setCheckState(enable ? Qt::Checked : Qt::Unchecked);
        }
        w->SettingApply->setEnabled(true);
    }
}

// Undoes ticks by writing the backed-up switches into both lists. An appliance that is no longer
// among the discovered ones is skipped entirely, its saved record included. The rows in
// m_OptServerArray are not touched, so a caller that keeps the window open must reload them.
void SettingsPanel::restoreDeviceSearchSwitches()
{
    m_refreshCycle.withServers([this](ServerList& serverArray, ServerList& fileArray) {
        for (const QVariant& v : std::as_const(m_OptServerArrayBackUp)) {
            const ServerObject record = v.value<ServerObject>();
            const QString mac = record.hardwareAddressString();
            const bool found = std::any_of(serverArray.cbegin(), serverArray.cend(), [&mac](const auto& s) {
                return s && s->hardwareAddressString() == mac;
            });
            if (!found)
                continue;
            setSearchSwitch(serverArray, mac, record.isDeviceSearchEnable());
            setSearchSwitch(fileArray, mac, record.isDeviceSearchEnable());
        }
    });
}

// Makes the present saved switches the new state to go back to, using the same pairing as
// refreshSettingDeviceServerList but leaving the displayed rows and their sort order alone.
void SettingsPanel::rebuildHubBackups()
{
    m_OptServerArrayBackUp.clear();
    m_refreshCycle.withServers([this](ServerList& serverArray, ServerList& fileArray) {
        for (const std::shared_ptr<ServerObject>& server : std::as_const(serverArray))
            for (const std::shared_ptr<ServerObject>& saved : std::as_const(fileArray))
                if (saved->hardwareAddressString() == server->hardwareAddressString())
                    m_OptServerArrayBackUp.append(QVariant::fromValue(backupRecord(*saved)));
    });
}

void SettingsPanel::tableViewDidClickTableColumn(int column)
{
    SettingWindow* w = settingWindow();
    if (!w || isOptionWindowOpen() || column < 0 || column > 3)
        return;
    // The first click on a column sorts ascending, each further one flips the direction.
    const bool ascending = !(serverSortPreviousSortedColumn == column && m_serverSortAscending);
    // Starting from -1, clicks on columns 1, 1, 1, 2 give ascending, descending, ascending,
    // ascending: moving to another column starts over.
    serverSortPreviousSortedColumn = column;
    m_serverSortAscending = ascending;
    QHeaderView* header = w->SettingHubList->horizontalHeader();
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);

    // The sort key comes from the identifier stored in the header item, not from the column's
    // position.
    const int number =
        SettingRules::sortColumnNumber(w->SettingHubList->horizontalHeaderItem(column)->data(Qt::UserRole).toString());
    QList<ServerObject> rows = settingServerRows();
    // A stable sort keeps rows that compare equal in the order they already had.
    std::stable_sort(rows.begin(), rows.end(), [ascending, number](const ServerObject& a, const ServerObject& b) {
        return SettingRules::serverListSort(a, b, ascending, number) < 0;
    });
    // The sorted order is stored, not just shown, because ticks and the properties button use the
    // table row as an index into m_OptServerArray. The backup needs no sorting, as it is matched
    // by MAC.
    m_OptServerArray.clear();
    for (const ServerObject& row : std::as_const(rows))
        m_OptServerArray.append(QVariant::fromValue(row));
    reloadHubTable();
}

void SettingsPanel::SettingHubProperties()
{
    SettingWindow* w = settingWindow();
    if (!w)
        return;
    QList<int> rows;
    for (const QModelIndex& index : w->SettingHubList->selectionModel()->selectedRows())
        rows.append(index.row());
    // selectedRows promises no particular order; sorting opens the pages from top to bottom as
    // listed.
    std::sort(rows.begin(), rows.end());
    for (int row : std::as_const(rows))
        if (row < m_OptServerArray.size())
            QNCommonWidgets::openURLEx(QStringLiteral("http://") + m_OptServerArray.at(row).value<ServerObject>().ipAddressString());
}

void SettingsPanel::SettingHubRefresh()
{
    // Must come before the backup is cleared, since that is where the old switches are read from.
    // Ticks not yet applied are therefore dropped by a refresh.
    restoreDeviceSearchSwitches();
    m_OptServerArray.clear();
    m_OptServerArrayBackUp.clear();
    reloadHubTable();
    // Discovery turns the event loop while it waits; nothing in the window may start meanwhile.
    disableSettingWindowControls();
    // The hub list isn't among the controls that disableSettingWindowControls handles, so it is
    // locked separately.
    if (SettingWindow* w = settingWindow())
        w->SettingHubList->setEnabled(false);
    // Set before the search, so that findServers runs with the list as it now stands.
    m_refreshCycle.setBroadcastList(m_BroadcastList);
    m_refreshCycle.findServers();
    // The window is fetched again rather than kept from before, because events were handled during
    // the search.
    if (SettingWindow* w = settingWindow())
        w->SettingHubList->setEnabled(true);
    enableSettingWindowControls();
    refreshSettingDeviceServerList();
}

void SettingsPanel::disableSettingWindowControls()
{
    SettingWindow* w = settingWindow();
    if (!w)
        return;
    // Remembered for enableSettingWindowControls, so the two calls must alternate: a second
    // disable in a row would record the button as already off, and Apply would stay off
    // afterwards.
    m_settingApplyWasEnabled = w->SettingApply->isEnabled();
    for (QWidget* c : {static_cast<QWidget*>(w->SettingOK), static_cast<QWidget*>(w->SettingCancel),
                       static_cast<QWidget*>(w->SettingApply), static_cast<QWidget*>(w->SettingHelp),
                       static_cast<QWidget*>(w->SettingHubOption), static_cast<QWidget*>(w->SettingHubProperties),
                       static_cast<QWidget*>(w->SettingHubRefresh)})
        c->setEnabled(false);
}

void SettingsPanel::enableSettingWindowControls()
{
    SettingWindow* w = settingWindow();
    if (!w)
        return;
    // Apply and the properties button are left out because they don't simply come back on: one
    // returns to its remembered state, the other follows the selection.
    for (QWidget* c : {static_cast<QWidget*>(w->SettingOK), static_cast<QWidget*>(w->SettingCancel),
                       static_cast<QWidget*>(w->SettingHelp), static_cast<QWidget*>(w->SettingHubOption),
                       static_cast<QWidget*>(w->SettingHubRefresh)})
        c->setEnabled(true);
    w->SettingApply->setEnabled(m_settingApplyWasEnabled);
    w->SettingHubProperties->setEnabled(!w->SettingHubList->selectionModel()->selectedRows().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// The broadcast-address window

void SettingsPanel::SettingHubOption()
{
    // Running Option again while the window is open would replace the backups with half-edited
    // values, and Cancel could no longer undo them.
    if (isOptionWindowOpen())
        return;
    Option();
}

void SettingsPanel::Option()
{
    SettingWindow* w = windows().setting;
    OptionWindow* o = windows().option;
    const QRect s = w->frameGeometry();
    const QSize size = o->frameGeometry().size();
    // Centres the window over the settings window: with that one at x 100 and 800 wide, a 400 wide
    // window goes to 100 + (800 - 400) / 2 = 300.
    o->move(s.x() + (s.width() - size.width()) / 2, s.y() + (s.height() - size.height()) / 2);

    // The window edits m_BroadcastList directly, so these copies are what Cancel restores.
    m_useBroadcastAddressBackup = m_optionState.UseBroadcastAddress;
    m_BroadcastListBackup = m_BroadcastList;
    for (QLineEdit* field : {o->OptionIP1, o->OptionIP2, o->OptionIP3, o->OptionIP4})
        field->clear();
    // Set before the table is reloaded, which picks its text colour from this box.
    o->OptionBroadcastEnable->setChecked(m_optionState.UseBroadcastAddress == 1);
    reloadBroadcastTable();
    setBroadcastControlsEnabled(m_optionState.UseBroadcastAddress == 1);
    o->OptionAddressDelete->setEnabled(false);

    m_settingOptionChanged = false;
    o->show();
    o->raise();
    o->activateWindow();
    m_host.adoptChildWindow(o, true);
    disableSettingWindowControls();
}

void SettingsPanel::setBroadcastControlsEnabled(bool on)
{
    OptionWindow* o = windows().option;
    // The check box, OK and Cancel are not in this list, so the user can always switch
    // broadcasting back on or leave.
    for (QWidget* c : {static_cast<QWidget*>(o->OptionAddressAddition), static_cast<QWidget*>(o->OptionIP1),
                       static_cast<QWidget*>(o->OptionIP2), static_cast<QWidget*>(o->OptionIP3),
                       static_cast<QWidget*>(o->OptionIP4), static_cast<QWidget*>(o->OptionAddressList)})
        c->setEnabled(on);
    o->OptionAddressList->verticalScrollBar()->setEnabled(on);
    if (!on)
        o->OptionAddressList->clearSelection();
    o->OptionAddressDelete->setEnabled(on && !o->OptionAddressList->selectedItems().isEmpty());
    for (QLabel* label : {o->OptionIPLabel, o->OptionIPPt1, o->OptionIPPt2, o->OptionIPPt3, o->OptionAddressListLabel})
        label->setEnabled(on);
}

// Changes only the window's appearance and the changed mark; the option itself is written by
// OptionOK.
void SettingsPanel::OptionBroadcastEnable()
{
    OptionWindow* o = windows().option;
    setBroadcastControlsEnabled(o->OptionBroadcastEnable->isChecked());
    reloadBroadcastTable();
    m_settingOptionChanged = true;
}

void SettingsPanel::reloadBroadcastTable()
{
    OptionWindow* o = optionWindow();
    if (!o)
        return;
    QTableWidget* list = o->OptionAddressList;
    const QSignalBlocker block(list);
    // The item colour is set explicitly, so the list has to be reloaded whenever the check box
    // changes for the rows to look enabled or greyed.
    const QColor colour = o->palette().color(o->OptionBroadcastEnable->isChecked() ? QPalette::Active : QPalette::Disabled,
                                             QPalette::Text);
    list->setRowCount(int(m_BroadcastList.size()));
    for (int row = 0; row < m_BroadcastList.size(); ++row) {
        auto* item = new QTableWidgetItem(m_BroadcastList.at(row));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setForeground(colour);
        list->setItem(row, 0, item);
    }
}

void SettingsPanel::OptionAddressAddition()
{
    OptionWindow* o = windows().option;
    const QStringList octets = {o->OptionIP1->text(), o->OptionIP2->text(), o->OptionIP3->text(), o->OptionIP4->text()};
    QString address;
    const QString refusal = SettingRules::checkBroadcastAddress(m_BroadcastList, octets, &address);
    // An empty refusal means the address was accepted; otherwise it is the key of the alert text,
    // and the list stays as it was.
    if (!refusal.isEmpty()) {
        settingAlert(o, refusal);
        return;
    }
    m_settingOptionChanged = true;
    m_BroadcastList.append(address);
    reloadBroadcastTable();
}

void SettingsPanel::OptionAddressDelete()
{
    OptionWindow* o = windows().option;
    const QList<QTableWidgetItem*> selected = o->OptionAddressList->selectedItems();
    if (selected.isEmpty())
        return;
    // Row numbers match positions in m_BroadcastList because reloadBroadcastTable fills them in
    // that order. Only the first selected row is removed.
    const int row = selected.first()->row();
    if (row < 0 || row >= m_BroadcastList.size())
        return;
    m_BroadcastList.removeAt(row);
    reloadBroadcastTable();
    // Another address may have moved into the removed row's place; clearing the selection makes
    // the user choose again before the next delete.
    o->OptionAddressList->clearSelection();
    o->OptionAddressDelete->setEnabled(false);
    m_settingOptionChanged = true;
}

void SettingsPanel::OptionOK()
{
    OptionWindow* o = windows().option;
    m_settingSearchFlag = true;
    const uint8_t use = o->OptionBroadcastEnable->isChecked() ? 1 : 0;
    m_optionState.UseBroadcastAddress = use;
    // The backup follows the accepted value, so a later undo would not bring back the earlier one.
    m_useBroadcastAddressBackup = use;
    QVariantMap list;
    // Each address is keyed by its position as text, so two addresses are stored under "0" and
    // "1". The map orders its keys as strings, with "10" before "2", so the order lies in the
    // key's number, not in the map's sequence.
    for (int i = 0; i < m_BroadcastList.size(); ++i)
        list.insert(QString::number(i), m_BroadcastList.at(i));
    // Written at once, whatever the settings window does next.
    writeOwnConfiguration({{QStringLiteral("Use Broadcast Address"), int(use)}, {QStringLiteral("Broadcast List"), list}});
    m_refreshCycle.setBroadcastList(m_BroadcastList);
    enableSettingWindowControls();
    // Has to follow enableSettingWindowControls, which resets Apply to its state before the window
    // opened. The refresh below then remembers it as enabled and keeps it so.
    if (m_settingOptionChanged)
        windows().setting->SettingApply->setEnabled(true);
    closeBroadcastWindow();
    o->hide();
    // Comes last, once the window is released and hidden and the controls are back, because the
    // refresh locks and unlocks the same controls itself.
    SettingHubRefresh();
}

void SettingsPanel::OptionCancel()
{
    broadcastWindowShouldClose();
    windows().option->hide();
}

// The undo shared by Cancel and the close button. It doesn't hide the window: OptionCancel does
// that itself, and the close button's caller gets true as permission to close.
bool SettingsPanel::broadcastWindowShouldClose()
{
    m_optionState.UseBroadcastAddress = m_useBroadcastAddressBackup;
    m_BroadcastList = m_BroadcastListBackup;
    // The switch goes back too, or the next OK of the settings would take the cancelled state.
    if (OptionWindow* o = optionWindow())
        o->OptionBroadcastEnable->setChecked(m_optionState.UseBroadcastAddress == 1);
    // Follows the restored list, so the refresh cycle doesn't search with addresses that were
    // cancelled.
    m_refreshCycle.setBroadcastList(m_BroadcastList);
    reloadBroadcastTable();
    enableSettingWindowControls();
    closeBroadcastWindow();
    return true;
}

// Ends the child-window tie that Option set up with adoptChildWindow; hiding the window is left to
// the callers.
void SettingsPanel::closeBroadcastWindow()
{
    if (OptionWindow* o = optionWindow())
        m_host.adoptChildWindow(o, false);
}
