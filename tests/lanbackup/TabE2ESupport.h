#pragma once

// Pieces the LAN backup tab's end-to-end tests share: a free local port for the daemon, an
// application delegate, and the appliances as the discovery list gives them.
#include "LANBackupController.h"
#include "LANBackupListView.h"
#include "Loopback.h"
#include "MainThread.h"
#include "QNListControllerDelegate.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tabe2e {

inline int freePort()
{
    return freeLoopbackTcpPort();
}

inline bool accepts(int port)
{
    return loopbackTcpAccepts(port);
}

struct Shell : QNListControllerDelegate
{
    QString folder;
    QString cfgFileDirectoryPath() const override { return folder; }
    bool shouldOpenSubwindow(QNListController*) override { return true; }
    void willOpenSubwindow(QWidget*) override {}
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget*) override {}
    // The progress windows the tab asked for, in order.
    QStringList progress;
    void connectWindowOpen(const QString& name, bool disconnect) override
    {
        progress << QStringLiteral("open %1%2").arg(name, disconnect ? " (release)" : "");
    }
    void connectWindowClose() override { progress << QStringLiteral("close"); }
};

inline std::shared_ptr<ServerObject> appliance(int n)
{
    auto s = std::make_shared<ServerObject>();
    const uint8_t mac[6] = {0x00, 0x1d, 0x73, 0x00, 0x00, uint8_t(n)};
    s->setHardwareAddress(mac);
    s->setIPAddress(loopbackAddress(n));
    s->setHostName(QStringLiteral("OMBREL-%1").arg(n));
    s->setMachineType(QStringLiteral("Ombrel"));
    s->setDeviceSearchEnable(true);
    s->setImplementedCommand(ServerObject::kCommandLanBackup);
    return s;
}

// One refresh pass on a thread of its own, then its window work.
inline void refresh(LANBackupController& tab)
{
    std::atomic<bool> done{false};
    std::thread pass([&] {
        tab.reloadDataList(false);
        done = true;
    });
    EXPECT_TRUE(MainThread::wait([&] { return done.load(); }, 10, 30000));
    pass.join();
    MainThread::wait([] { return false; }, 10, 30);
}

// Selects the listed share in the tab's view.
inline void select(QWidget* view, const QString& share)
{
    auto* list = view->findChild<LANBackupListView*>();
    auto* model = list->findChild<LANBackupListModel*>();
    for (int i = 0; i < model->volumes().size(); ++i)
        if (model->volumes()[i]->sharedPath() == share)
            list->setCurrentIndex(model->index(i));
}

} // namespace tabe2e
