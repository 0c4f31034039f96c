// The LAN backup tab's part in the application delegate: its shares for the other lists, and
// safe removal of a share's disk.
#include "Controller.h"

#include "LANBackupController.h"
#include "MainThread.h"
#include "PictureShareJobController.h"
#include "QNVolumeInfo.h"

#include <QPointer>

VolumeList Controller::availableVolumes()
{
    return m_lanBackupController ? m_lanBackupController->availableVolumes() : VolumeList();
}

void Controller::handVolumesToPictureShare(const VolumeList& volumes)
{
    QList<QNVolumeInfo> copies;
    copies.reserve(volumes.size());
    for (const auto& v : volumes)
        if (v)
            copies.append(*v);
    QPointer<Controller> self(this);
    MainThread::post([self, copies] {
        if (!self || !self->m_psJobListController)
            return;
        // The tab's folder choosers list the shares from the LAN backup tab's storage database.
        if (self->m_lanBackupController)
            self->m_psJobListController->setStorageDB(self->m_lanBackupController->storageDB());
        self->m_psJobListController->setVolumeList(copies);
    });
}

bool Controller::removeVolumeSafely(const QNVolumeInfo& volume)
{
    if (!m_lanBackupController)
        return false;
    // The device list hands over its row; the tab removes the disk of the model's own share,
    // found by appliance and share name.
    for (const auto& v : m_lanBackupController->availableVolumes())
        if (v.get() == &volume ||
            (v->sharedPath() == volume.sharedPath() && v->serverEthAddress() &&
             v->serverEthAddress() == volume.serverEthAddress()))
            return m_lanBackupController->safeRemoveVolume(v);
    return false;
}
