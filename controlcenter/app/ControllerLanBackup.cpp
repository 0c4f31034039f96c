// The LAN backup tab's part in the wiring: its shares for the other lists, and safe removal of a
// share's disk.
#include "ControllerWiring.h"

#include "LANBackupController.h"
#include "MainThread.h"
#include "PictureShareJobController.h"
#include "QNVolumeInfo.h"

#include <QPointer>

VolumeList Controller::Wiring::availableVolumes()
{
    LANBackupController* backup = c.m_tabs->lanBackupController();
    return backup ? backup->availableVolumes() : VolumeList();
}

void Controller::Wiring::handVolumesToPictureShare(const VolumeList& volumes)
{
    QList<QNVolumeInfo> copies;
    copies.reserve(volumes.size());
    for (const auto& v : volumes)
        if (v)
            copies.append(*v);
    QPointer<Controller> self(&c);
    MainThread::post([self, copies] {
        PictureShareJobController* pictures = self ? self->m_tabs->pictureShareJobController() : nullptr;
        if (!pictures)
            return;
        // The tab's folder choosers list the shares from the LAN backup tab's storage database.
        if (LANBackupController* backup = self->m_tabs->lanBackupController())
            pictures->setStorageDB(backup->storageDB());
        pictures->setVolumeList(copies);
    });
}

bool Controller::Wiring::removeVolumeSafely(const QNVolumeInfo& volume)
{
    LANBackupController* backup = c.m_tabs->lanBackupController();
    if (!backup)
        return false;
    // The device list hands over its row; the tab removes the disk of the model's own share,
    // found by appliance and share name.
    for (const auto& v : backup->availableVolumes())
        if (v.get() == &volume ||
            (v->sharedPath() == volume.sharedPath() && v->serverEthAddress() &&
             v->serverEthAddress() == volume.serverEthAddress()))
            return backup->safeRemoveVolume(v);
    return false;
}
