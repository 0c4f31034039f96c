#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class QNNASInfo;

// One share of a disk on an appliance. The devices list shows these objects as rows beside its
// devices (the storage database's own objects, not copies). Sizes are in megabytes.
class QNVolumeInfo
{
public:
    QNVolumeInfo() = default;
    // A share with the label, share name, sizes and status of other; no parent.
    static std::shared_ptr<QNVolumeInfo> initWithCopy(const QNVolumeInfo& other);

    void setLabel(const QString& label) { _label = label; }
    void setLabelWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    // The stored label, or the strings table's default name when it is empty or not valid text.
    QString label() const;

    void setSharedPath(const QString& path) { _sharedPath = path; }
    void setSharedPathWithCString(const char* bytes, size_t maxLength = SIZE_MAX);
    QString sharedPath() const { return _sharedPath; }

    void setVolumeSize(uint32_t megabytes) { _volumeSize = megabytes; }
    uint32_t volumeSize() const { return _volumeSize; }
    void setUsedSize(uint32_t megabytes) { _usedSize = megabytes; }
    uint32_t usedSize() const { return _usedSize; }
    // 1: available (the appliance shares it); any other value: not.
    void setStatus(uint8_t status) { _status = status; }
    uint8_t status() const { return _status; }
    void setSelected(bool selected) { _selected = selected; }
    bool isSelected() const { return _selected; }
    void setBackupRunning(bool running) { _isBackupRunning = running; }
    bool isBackupRunning() const { return _isBackupRunning; }

    // Replaces the label when other's differs; copies the sizes and the status.
    void updateVolumeInfo(const QNVolumeInfo& other);

    // The disk that holds the share; not owned, so it is none once the disk has gone.
    void setParent(const std::shared_ptr<QNNASInfo>& parent) { _parent = parent; }
    std::shared_ptr<QNNASInfo> parent() const { return _parent.lock(); }

    // The appliance's host name and dotted address through the disk; " " when there is none.
    QString serverHostName() const;
    QString serverIpAddressString() const;
    // The appliance's MAC address, or nothing.
    std::optional<std::array<uint8_t, 6>> serverEthAddress() const;

private:
    QString _label;
    QString _sharedPath;
    uint32_t _volumeSize = 0;
    uint32_t _usedSize = 0;
    uint8_t _status = 0;
    bool _selected = false;
    bool _isBackupRunning = false;
    std::weak_ptr<QNNASInfo> _parent;
};
