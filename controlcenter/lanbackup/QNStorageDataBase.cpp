/*
 * Maintains the list of appliances, their disks and shares, and queues mounts and unmounts as
 * these come and go. A rebuild starts with startBuildDataBase(), which copies the published
 * snapshot into m_building and marks everything as reloading; the add methods clear the mark on
 * what is reported, and endBuildDataBase() drops what is still marked and publishes the rest.
 * Readers work on a snapshot and see either the old list or the new one. m_building has no lock of
 * its own, so the calls of a rebuild must not overlap.
 */
#include "QNStorageDataBase.h"

#include "QNNASInfo.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"

#include <QStringList>
#include <QVariantMap>

#include <cstring>

namespace {

// A zero-ended string that lies wholly inside the reply; null (parse ends) when it does not.
const char* takeString(const uint8_t* bytes, size_t length, size_t& pos, size_t& stringLength)
{
    if (pos >= length)
        return nullptr;
    // The search stops at the end of the reply, so a string without its zero byte is refused. With
    // "sda" and its zero byte at position 1, stringLength becomes 3 and pos 5, just past the zero.
    const void* end = std::memchr(bytes + pos, 0, length - pos);
    if (!end)
        return nullptr;
    const char* s = reinterpret_cast<const char*>(bytes + pos);
    stringLength = static_cast<const uint8_t*>(end) - (bytes + pos);
    pos += stringLength + 1;
    return s;
}

// Reads size bytes, highest first: 00 00 01 2C gives 300. On failure pos and out stay unchanged.
bool takeNumber(const uint8_t* bytes, size_t length, size_t& pos, size_t size, uint32_t& out)
{
    // pos is compared first because length - pos is unsigned and would wrap to a huge number if
    // pos were past the end.
    if (pos > length || length - pos < size)
        return false;
    out = 0;
    for (size_t i = 0; i < size; ++i)
        out = (out << 8) | bytes[pos + i];
    pos += size;
    return true;
}

// A copy of a share with its marks, for the next rebuild's working copy.
std::shared_ptr<QNVolumeInfo> copyVolume(const QNVolumeInfo& v)
{
    auto copy = QNVolumeInfo::initWithCopy(v);
    copy->setSelected(v.isSelected());
    copy->setBackupRunning(v.isBackupRunning());
    return copy;
}

// Disks and shares are copied one by one, so that marks and updates made during the rebuild do not
// reach the objects in the published snapshot. Each copied disk gets the copied appliance as its
// parent, which queueVolumes() later needs for address and host name.
std::shared_ptr<QNStorageServerInfo> copyStorage(const QNStorageServerInfo& s)
{
    auto copy = std::make_shared<QNStorageServerInfo>(s);
    copy->clearNasList();
    for (const auto& nas : s.nasList()) {
        auto n = std::make_shared<QNNASInfo>();
        n->setPortName(nas->portName());
        n->setSerialNo(nas->serialNo());
        n->setVID(nas->VID());
        n->setPID(nas->PID());
        for (const auto& v : nas->volumes())
            n->addVolume(copyVolume(*v));
        n->setParent(copy);
        copy->addNas(n);
    }
    return copy;
}

} // namespace

// Publishes an empty snapshot from the start, so readers can use snapshot() without a null check
// before the first rebuild. Without a mounter the lists are still kept, but nothing is queued.
QNStorageDataBase::QNStorageDataBase(QNMountRequestQueue* mounter)
    : m_mounter(mounter), m_published(std::make_shared<Snapshot>())
{
}

// The lock covers only the copying of the pointer. The caller's copy keeps that snapshot alive
// even when a rebuild publishes a new one meanwhile.
std::shared_ptr<const QNStorageDataBase::Snapshot> QNStorageDataBase::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_publishLock);
    return m_published;
}

void QNStorageDataBase::startBuildDataBase()
{
    // Discards whatever an unfinished rebuild left behind.
    m_building.clear();
    for (const auto& storage : snapshot()->storageList) {
        auto copy = copyStorage(*storage);
        // The mark means "not reported yet in this rebuild"; what still bears it in
        // endBuildDataBase() is unmounted and dropped.
        copy->setReloading(true);
        for (const auto& nas : copy->nasList())
            nas->setReloading(true);
        m_building.append(copy);
    }
}

// The hardware address identifies an appliance, so it is found again after its IP address or name
// has changed.
std::shared_ptr<QNStorageServerInfo> QNStorageDataBase::findStorage(const ServerObject& server) const
{
    for (const auto& storage : m_building)
        if (storage->serverEthAddress() == server.hardwareAddress())
            return storage;
    return nullptr;
}

std::shared_ptr<QNStorageServerInfo> QNStorageDataBase::storageFor(const ServerObject& server)
{
    auto storage = findStorage(server);
    if (!storage) {
        storage = std::make_shared<QNStorageServerInfo>();
        m_building.append(storage);
    }
    // Address and name as the appliance answered this pass: after an address change, requests
    // go to where it is now.
    storage->setServerInformation(server);
    // Keeps the appliance in the list at the end of the rebuild. Its disks have marks of their own
    // and must each be reported too.
    storage->setReloading(false);
    return storage;
}

void QNStorageDataBase::addQNStorageServer(const ServerObject& server)
{
    storageFor(server);
}

void QNStorageDataBase::addQNNasInfo(const QNNASInfo& reported, const ServerObject& server)
{
    auto storage = storageFor(server);
    for (const auto& nas : storage->nasList()) {
        // Serial number and both ids must agree, the ids in their low 16 bits only: 0x10480 and
        // 0x0480 count as equal. A match is updated in place, which also clears its mark.
        if (nas->serialNo() == reported.serialNo() && uint16_t(nas->VID()) == uint16_t(reported.VID()) &&
            uint16_t(nas->PID()) == uint16_t(reported.PID())) {
            nas->updateNasInfo(reported);
            return;
        }
    }
    // A copy starts without the reloading mark, so a new disk passes endBuildDataBase() as
    // reported. Its parent has to be set here, since initWithCopy() leaves it empty.
    auto copy = QNNASInfo::initWithCopy(reported);
    copy->setParent(storage);
    storage->addNas(copy);
}

// Parses a reply: a disk count, then for each disk port name, serial number, two 2-byte ids and a
// share count, then for each share label, share name, total and used size in 4 bytes each and a
// status byte. A disk is recorded only once it has been read whole. Parsing ends at the first
// incomplete one; disks before it stay recorded, and the result is false only when none was.
bool QNStorageDataBase::addNasInfo(const uint8_t* bytes, size_t length, const ServerObject& server)
{
    if (!bytes || length == 0)
        return false;
    const unsigned diskCount = bytes[0];
    // An appliance without disks is still recorded; otherwise it would keep its mark and be
    // dropped. Its former disks stay marked and go.
    if (diskCount == 0) {
        addQNStorageServer(server);
        return true;
    }
    size_t pos = 1;
    bool recorded = false;
    // Running out of bytes between two disks ends the loop as well. For count 1, port "1", serial
    // "A7", two ids and share count 0, pos goes 1, 3, 6, 8, 10, 11.
    for (unsigned d = 0; d < diskCount && pos < length; ++d) {
        auto nas = std::make_shared<QNNASInfo>();
        size_t n = 0;
        const char* port = takeString(bytes, length, pos, n);
        if (!port)
            break;
        nas->setPortNameWithCString(port, n);
        const char* serial = takeString(bytes, length, pos, n);
        if (!serial)
            break;
        nas->setSerialNoWithCString(serial, n);
        uint32_t vid = 0, pid = 0, volumeCount = 0;
        if (!takeNumber(bytes, length, pos, 2, vid) || !takeNumber(bytes, length, pos, 2, pid) ||
            !takeNumber(bytes, length, pos, 1, volumeCount))
            break;
        nas->setVID(vid);
        nas->setPID(pid);
        bool complete = true;
        for (uint32_t v = 0; v < volumeCount && complete; ++v) {
            auto volume = std::make_shared<QNVolumeInfo>();
            const char* label = takeString(bytes, length, pos, n);
            complete = label != nullptr;
            if (!complete)
                break;
            volume->setLabelWithCString(label, n);
            const char* share = takeString(bytes, length, pos, n);
            complete = share != nullptr;
            if (!complete)
                break;
            volume->setSharedPathWithCString(share, n);
            uint32_t total = 0, used = 0, status = 0;
            complete = takeNumber(bytes, length, pos, 4, total) &&
                       takeNumber(bytes, length, pos, 4, used) &&
                       takeNumber(bytes, length, pos, 1, status);
            if (!complete)
                break;
            volume->setVolumeSize(total);
            volume->setUsedSize(used);
            volume->setStatus(uint8_t(status));
            nas->addVolume(volume);
        }
        if (!complete)
            break;
        // Reached only with every announced share read, so a cut-off reply cannot add half a disk.
        addQNNasInfo(*nas, server);
        recorded = true;
    }
    return recorded;
}

void QNStorageDataBase::queueVolumes(const QNNASInfo& nas, int command, const QNBackupVolumeMatch& destination)
{
    if (!m_mounter)
        return;
    // The parent supplies address and host name for the requests; a disk without one queues
    // nothing.
    const auto storage = nas.parent();
    if (!storage)
        return;
    for (const auto& v : nas.volumes()) {
        // Only shares with status 1 are mounted, and the one that destination picks out is left
        // alone. Neither condition applies to unmounting.
        if (command == QNMountRequestQueue::Mount && (v->status() != 1 || (destination && destination(*v))))
            continue;
        // The running backup's destination stays mounted: losing it would end the run.
        if (command == QNMountRequestQueue::Unmount && v->isBackupRunning())
            continue;
        m_mounter->addRequestAsync(command, storage->serverIpAddressString(),
                                   storage->serverHostName(), v->sharedPath());
    }
}

// Unmounts for vanished appliances and disks are queued before this rebuild's backup marks are
// set, so queueVolumes() goes by the marks copied from the last snapshot. Every kept disk has its
// mounts queued again in each rebuild, which brings back a share that was lost in between.
void QNStorageDataBase::endBuildDataBase(const QNBackupVolumeMatch& runningBackup,
                                         const QNBackupVolumeMatch& destination)
{
    auto next = std::make_shared<Snapshot>();
    for (const auto& storage : std::as_const(m_building)) {
        if (storage->isReloading()) {
            for (const auto& nas : storage->nasList())
                queueVolumes(*nas, QNMountRequestQueue::Unmount);
            continue;
        }
        QList<std::shared_ptr<QNNASInfo>> kept;
        for (const auto& nas : storage->nasList()) {
            if (nas->isReloading())
                queueVolumes(*nas, QNMountRequestQueue::Unmount);
            else
                kept.append(nas);
        }
        storage->clearNasList();
        for (const auto& nas : kept) {
            storage->addNas(nas);
            queueVolumes(*nas, QNMountRequestQueue::Mount, destination);
        }
        next->storageList.append(storage);
    }
    for (const auto& storage : std::as_const(next->storageList))
        for (const auto& nas : storage->nasList())
            for (const auto& v : nas->volumes()) {
                // Set anew for each share before publishing; without a runningBackup function all
                // marks are cleared.
                v->setBackupRunning(runningBackup && runningBackup(*v));
                next->availableVolumes.append(v);
            }
    m_building.clear();
    // Everything is prepared before the lock is taken, so readers wait only for the exchange of
    // the pointer.
    std::lock_guard<std::mutex> lock(m_publishLock);
    m_published = std::move(next);
}

int QNStorageDataBase::numberOfStorage() const { return int(snapshot()->storageList.size()); }

// Gives null for an index out of range. Check and access use the same snapshot, as the list may
// have become shorter since the caller asked numberOfStorage().
std::shared_ptr<QNStorageServerInfo> QNStorageDataBase::storageAtIndex(int index) const
{
    const auto s = snapshot();
    return index >= 0 && index < s->storageList.size() ? s->storageList.at(index) : nullptr;
}

int QNStorageDataBase::numberOfVolumes() const { return int(snapshot()->availableVolumes.size()); }

std::shared_ptr<QNVolumeInfo> QNStorageDataBase::volumeAtIndex(int index) const
{
    const auto s = snapshot();
    return index >= 0 && index < s->availableVolumes.size() ? s->availableVolumes.at(index) : nullptr;
}

QList<std::shared_ptr<QNVolumeInfo>> QNStorageDataBase::availableVolumes() const
{
    return snapshot()->availableVolumes;
}

// Describes one appliance as a folder named by its IP address, whose subfolders are its shares
// with status 1. An appliance without such shares still gets an entry, with an empty list.
QVariantMap QNStorageDataBase::serverRootEntry(const QNStorageServerInfo& storage)
{
    QStringList dirs;
    for (const auto& nas : storage.nasList())
        for (const auto& v : nas->volumes())
            if (v->status() == 1)
                dirs.append(v->sharedPath());
    QVariantMap entry{{QStringLiteral("relativePath"), storage.serverIpAddressString()},
                      {QStringLiteral("dummyDirs"), dirs}};
    // No host name: no alternate path (an empty one would name the browser's root).
    if (!storage.serverHostName().isEmpty())
        entry.insert(QStringLiteral("alternatePath"), storage.serverHostName());
    return entry;
}

// Without a server, every appliance is listed and the list may be empty. With one, only the
// appliance with its hardware address is listed, and an unknown one gives an invalid QVariant,
// which callers can tell from an empty list.
QVariant QNStorageDataBase::availableVolumesByArray(const ServerObject* server) const
{
    const auto s = snapshot();
    QVariantList out;
    for (const auto& storage : s->storageList) {
        if (server && storage->serverEthAddress() != server->hardwareAddress())
            continue;
        out.append(serverRootEntry(*storage));
    }
    if (server && out.isEmpty())
        return {};
    return out;
}
