#pragma once

#include "QNServerInfo.h"

#include <QVariantMap>

// An appliance as the control center keeps it: the discovery record plus the user's
// device-search switch, the appliance's feature bits and the refresh pass's updating mark.
// Saved as one element of the server-list file (description / initWithDictionary).
class ServerObject : public QNServerInfo
{
public:
    // Feature bits of _implementedCommand.
    static constexpr uint8_t kCommandLanBackup = 0x01;
    static constexpr uint8_t kCommandWanBackup = 0x02;
    static constexpr uint8_t kCommandPictureShare = 0x04;

    ServerObject() = default;

    // Resets the record and loads it from a saved dictionary. Missing, short or mistyped values
    // leave their field as a new record has it.
    void initWithDictionary(const QVariantMap& dictionary);
    // The saved dictionary.
    QVariantMap description() const;

    bool isDeviceSearchEnable() const { return _searchEnable; }
    void setDeviceSearchEnable(bool enable) { _searchEnable = enable; }

    // "%d.%d.%d.%d", most significant octet first.
    QString ipAddressString() const;

    uint8_t implementedCommand() const { return _implementedCommand; }
    void setImplementedCommand(uint8_t bits) { _implementedCommand = bits; }
    bool lanBackupEnabled() const { return (_implementedCommand & kCommandLanBackup) != 0; }
    bool wanBackupEnabled() const { return (_implementedCommand & kCommandWanBackup) != 0; }
    bool pictureShareEnabled() const { return (_implementedCommand & kCommandPictureShare) != 0; }

    bool isUpdating() const { return _updating; }
    void setUpdating(bool updating) { _updating = updating; }

    bool operator==(const ServerObject&) const = default;

private:
    bool _searchEnable = false;
    uint8_t _implementedCommand = 0;
    bool _updating = false;
};
