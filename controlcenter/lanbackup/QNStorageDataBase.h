#pragma once

#include <QList>
#include <QString>
#include <QVariantList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QNNASInfo;
class QNStorageServerInfo;
class QNVolumeInfo;
class ServerObject;

// Where the rebuild sends its mount and unmount requests (the share mounter's queue).
class QNMountRequestQueue
{
public:
    enum Command { Mount = 0, Unmount = 1 };
    virtual ~QNMountRequestQueue() = default;
    virtual void addRequestAsync(int command, const QString& serverIp, const QString& serverName,
                                 const QString& volumeName) = 0;
};

// Identity test for the share of the running backup (the chosen destination), or none.
using QNBackupVolumeMatch = std::function<bool(const QNVolumeInfo&)>;

// The appliances, their disks and shares, rebuilt on every refresh pass from the
// "GET STORAGE_LIST" replies. The refresh thread builds a fresh copy; readers on any thread get
// the last finished one, whose objects no rebuild changes.
class QNStorageDataBase
{
public:
    struct Snapshot
    {
        QList<std::shared_ptr<QNStorageServerInfo>> storageList;
        // Every share of every appliance, whatever its status.
        QList<std::shared_ptr<QNVolumeInfo>> availableVolumes;
    };

    explicit QNStorageDataBase(QNMountRequestQueue* mounter = nullptr);

    // ---- the rebuild (refresh thread) ----
    void startBuildDataBase();
    // Parses one appliance's reply. False when it held no complete disk (nothing recorded).
    bool addNasInfo(const uint8_t* bytes, size_t length, const ServerObject& server);
    void addQNStorageServer(const ServerObject& server);
    void addQNNasInfo(const QNNASInfo& reported, const ServerObject& server);
    // Sweeps what was not reported again, queues mounts and unmounts, marks the running
    // backup's share and publishes the result. The backup destination's share is never mounted
    // here: it holds every user's backups, and only root's daemon mounts it read-write.
    void endBuildDataBase(const QNBackupVolumeMatch& runningBackup = {},
                          const QNBackupVolumeMatch& destination = {});

    // ---- reads (any thread) ----
    std::shared_ptr<const Snapshot> snapshot() const;
    int numberOfStorage() const;
    std::shared_ptr<QNStorageServerInfo> storageAtIndex(int index) const;
    int numberOfVolumes() const;
    std::shared_ptr<QNVolumeInfo> volumeAtIndex(int index) const;
    QList<std::shared_ptr<QNVolumeInfo>> availableVolumes() const;
    // One entry per appliance ("relativePath", "alternatePath", "dummyDirs"), or with server
    // only its own; null when server is not known.
    QVariant availableVolumesByArray(const ServerObject* server = nullptr) const;
    static QVariantMap serverRootEntry(const QNStorageServerInfo& storage);

private:
    std::shared_ptr<QNStorageServerInfo> findStorage(const ServerObject& server) const;
    std::shared_ptr<QNStorageServerInfo> storageFor(const ServerObject& server);
    void queueVolumes(const QNNASInfo& nas, int command, const QNBackupVolumeMatch& destination = {});

    QNMountRequestQueue* m_mounter;
    // The working copy of a rebuild; only the refresh thread touches it.
    QList<std::shared_ptr<QNStorageServerInfo>> m_building;
    mutable std::mutex m_publishLock;
    std::shared_ptr<const Snapshot> m_published;
};
