#pragma once

#include "DeviceListTab.h"
#include "DeviceListView.h"
#include "Loopback.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QPoint>
#include <QTest>

// Helpers of the end-to-end tests of the devices tab.
namespace DeviceTabTest {

// The row of the device with that name, scrolled into view, after the tab took the list as it is
// now; -1 when it is not listed. *centre: the row's centre in the table's viewport.
inline int rowOf(DeviceListTab* tab, const QString& name, QPoint* centre = nullptr)
{
    tab->reloadFromController();
    const QList<DeviceListEntry> rows = tab->entries();
    for (int i = 0; i < rows.size(); ++i)
        if (auto d = deviceOf(rows.at(i)); d && d->displayName() == name) {
            DeviceListView* t = tab->tableView();
            t->scrollTo(t->deviceModel()->index(i, 0));
            if (centre)
                *centre = t->visualRect(t->deviceModel()->index(i, 0)).center();
            return i;
        }
    return -1;
}

// Selects the device's row as a click does; whether it is selected now.
inline bool selectRow(DeviceListTab* tab, const QString& name)
{
    QPoint centre;
    const int row = rowOf(tab, name, &centre);
    if (row < 0)
        return false;
    QTest::mouseClick(tab->tableView()->viewport(), Qt::LeftButton, {}, centre);
    return tab->selectedRowIndex() == row;
}

// Starts the simulated driver (its socket in root, named by OMBREL_DRIVER_SOCKET) and appliances
// from state (a control socket in root when control is given; applianceArguments added, such as
// "--no-driver"). Records a test failure and returns false when one does not start.
inline bool startSimulators(TempRoot& root, TestProcess& driver, TestProcess& sim, const QByteArray& state,
                            QString* control = nullptr, const QStringList& applianceArguments = {})
{
    const QString driverSocket = root.socketPath(QStringLiteral("driver.sock"));
    root.setEnv("OMBREL_DRIVER_SOCKET", driverSocket);
    if (!driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), driverSocket})
        || !driver.waitForOutput(QStringLiteral("listening"), 30000)) {
        ADD_FAILURE() << driver.output().constData();
        return false;
    }
    const QString stateFile = root.path() + QStringLiteral("/state.json");
    QStringList arguments = QStringList{QStringLiteral("--state"), stateFile, QStringLiteral("--driver-socket"), driverSocket}
        + applianceArguments;
    if (control) {
        *control = root.socketPath(QStringLiteral("control.sock"));
        arguments << QStringLiteral("--control") << *control;
    }
    if (!writeTestFile(stateFile, state) || !sim.start(QStringLiteral(APPLIANCE_SIM), arguments)
        || !sim.waitForOutput("ready")) {
        ADD_FAILURE() << sim.output().constData();
        return false;
    }
    return true;
}

} // namespace DeviceTabTest
