#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

class QNStorageServerInfo;
class QNVolumeInfo;

// One USB disk on an appliance port, with its shares in reply order.
class QNNASInfo : public std::enable_shared_from_this<QNNASInfo>
{
public:
    QNNASInfo() = default;
    // A disk with other's port name, serial number and ids, and a copy of each of its shares
    // whose parent is the new disk.
    static std::shared_ptr<QNNASInfo> initWithCopy(const QNNASInfo& other);

    void setPortName(const QString& name) { _portName = name; }
    void setPortNameWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString portName() const { return _portName; }
    void setSerialNo(const QString& serial) { _serialNo = serial; }
    void setSerialNoWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString serialNo() const { return _serialNo; }
    void setVID(uint32_t vid) { _vid = vid; }
    uint32_t VID() const { return _vid; }
    void setPID(uint32_t pid) { _pid = pid; }
    uint32_t PID() const { return _pid; }
    void setReloading(bool reloading) { _reloading = reloading; }
    bool isReloading() const { return _reloading; }

    const QList<std::shared_ptr<QNVolumeInfo>>& volumes() const { return _volumes; }
    // Appends volume and makes this disk its parent.
    void addVolume(const std::shared_ptr<QNVolumeInfo>& volume);

    // The appliance; not owned, so that appliance and disk do not keep each other alive.
    void setParent(const std::shared_ptr<QNStorageServerInfo>& parent) { _parent = parent; }
    std::shared_ptr<QNStorageServerInfo> parent() const { return _parent.lock(); }

    // Clears the mark; updates the shares reported again by share name and appends copies of
    // new ones. Shares no longer reported stay.
    void updateNasInfo(const QNNASInfo& reported);

private:
    QString _portName;
    QString _serialNo;
    uint32_t _vid = 0;
    uint32_t _pid = 0;
    QList<std::shared_ptr<QNVolumeInfo>> _volumes;
    std::weak_ptr<QNStorageServerInfo> _parent;
    bool _reloading = false;
};
