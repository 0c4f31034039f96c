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

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tabe2e {

inline int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct Shell : QNListControllerDelegate
{
    QString folder;
    QString cfgFileDirectoryPath() const override { return folder; }
    bool shouldOpenSubwindow(QNListController*) override { return true; }
    void willOpenSubwindow(QWidget*) override {}
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget*) override {}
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
