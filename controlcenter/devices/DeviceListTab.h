#pragma once

#include "DeviceListController.h"
#include "DeviceListView.h"

#include <QWidget>

#include <functional>
#include <mutex>

class QHeaderView;
class QPushButton;
class QStandardItemModel;

// The devices tab's window: the header strip with the sort keys, the table and the four buttons.
// It draws a main-thread copy of the controller's list, handed over after each reload, in the
// list's own order: a header sort sorts the controller's list, so reloads keep it. Commands go to
// the application delegate through Actions.
class QLabel;

class DeviceListTab : public QWidget
{
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> connect, disconnect, request, refresh, doubleClick;
        std::function<void()> connectFromMenu, disconnectFromMenu, requestUseFromMenu, refreshFromMenu;
        // Opens the properties window for the selected device (when the busy flag allows).
        std::function<void()> properties;
        // How many appliances are searched for devices.
        std::function<int()> searchedServers;
    };

    explicit DeviceListTab(DeviceListController* data, QWidget* parent = nullptr);

    void setActions(Actions actions) { m_actions = std::move(actions); }
    DeviceListView* tableView() const { return m_table; }
    QHeaderView* headerView() const { return m_header; }
    QPushButton* connectButton() const { return m_connect; }
    QPushButton* disconnectButton() const { return m_disconnect; }
    QPushButton* requestButton() const { return m_request; }
    QPushButton* propertyButton() const { return m_property; }

    // Main thread: takes the controller's current list; the selection and the scroll position
    // follow its entries.
    void reloadFromController();
    // Any thread: a reload on the main thread, not waited for.
    void redrawDeviceListView();

    // Header click on column (0 Device .. 4 Hub): sorts the controller's list in place,
    // alternating the direction.
    void sortByColumn(int column);
    int sortColumn() const { return m_sortColumn; }
    bool sortAscending() const { return m_sortAscending; }

    void setIgnoreAction(bool ignore);
    bool ignoreAction() const { return m_ignoreAction; }
    // Sets the entries' selected marks and the buttons from the selection.
    void updateActionButtonEnabled();
    // Why no device can be connected here (no USB driver), shown in one line over the buttons and
    // as the Connect button's tool tip, which stays off; empty when connecting works.
    void setConnectUnavailableReason(const QString& reason);
    QString connectUnavailableReason() const { return m_connectUnavailable; }
    QLabel* noticeLine() const { return m_notice; }
    void disableAllActionButton();

    // Main thread: the shown entries, the selected row (-1) and the selected entries in order.
    QList<DeviceListEntry> entries() const { return m_table->deviceModel()->entries(); }
    int selectedRowIndex() const;
    QList<DeviceListEntry> selectedDevices() const;
    // Any thread: a copy of the selected entries as last seen on the main thread.
    QList<DeviceListEntry> selectedDevicesSnapshot() const;
    int selectedRowSnapshot() const;

private:
    void doSingleClickAction();
    void doDoubleClickAction();
    void storeSelectionSnapshot();

    DeviceListController* m_data;
    Actions m_actions;
    QHeaderView* m_header = nullptr;
    QStandardItemModel* m_headerModel = nullptr;
    DeviceListView* m_table = nullptr;
    QPushButton* m_connect = nullptr;
    QLabel* m_notice = nullptr;
    QString m_connectUnavailable;
    QPushButton* m_disconnect = nullptr;
    QPushButton* m_request = nullptr;
    QPushButton* m_property = nullptr;
    int m_sortColumn = -1;
    bool m_sortAscending = true;
    bool m_ignoreAction = false;
    mutable std::mutex m_snapshotLock;
    QList<DeviceListEntry> m_selectedSnapshot;
    int m_selectedRowSnapshot = -1;
};
