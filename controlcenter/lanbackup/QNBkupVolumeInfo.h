#pragma once

#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>

class QNVolumeInfo;

// The identity of the share chosen as backup destination, kept in
// "com.torvak.curbkupvol.plist" in the configuration folder.
class QNBkupVolumeInfo
{
public:
    static constexpr const char* kFileName = "com.torvak.curbkupvol.plist";

    // Empty identity, show-activity on; then the share's identity when one is given.
    explicit QNBkupVolumeInfo(const QNVolumeInfo* volume = nullptr);
    // Empty identity, then the dictionary's keys; show-activity from "Bkup Shows activity" (off
    // when missing).
    static QNBkupVolumeInfo initWithDictionary(const QVariantMap* dict);

    void updateFromVolumeInfo(const QNVolumeInfo& volume);
    void updateFromDictionary(const QVariantMap& dict);
    bool isSameVolumeInfo(const QNVolumeInfo& volume) const;
    void setShownBackupActivity(bool shown) { _showBackupActivity = shown; }
    bool isShownBackupActivity() const { return _showBackupActivity; }
    // A destination has been chosen.
    bool isSetVolumeInfo() const;
    // "smb://host/share", as the names stand.
    QString networkURL() const;
    // The five keys of the file, and the status at the choice when one is kept.
    QVariantMap description() const;
    // The backup status as it stood when this destination was chosen: a last run's result that
    // still reads so is another destination's. Empty once a run has ended since.
    QVariantMap statusAtChoice() const { return _statusAtChoice; }
    void setStatusAtChoice(const QVariantMap& status) { _statusAtChoice = status; }
    // The last result of the runs that went to the destination at url while it was the chosen
    // one (empty: none known), kept for every destination chosen before.
    QVariantMap resultOf(const QString& url) const { return _results.value(url).toMap(); }
    void setResultOf(const QString& url, const QVariantMap& status);

    QString volumeName() const { return _volumeName; }
    QString ipAddress() const { return _ipAddress; }
    QString hostName() const { return _hostName; }
    const std::array<uint8_t, 6>& macAddress() const { return _macAddress; }

    // The file in folder; a missing or unreadable file gives an empty identity (show-activity off).
    static QNBkupVolumeInfo load(const QString& folder);
    // Writes the file whole and atomically, with the mode of the configuration folder's lists.
    bool save(const QString& folder) const;

private:
    QString _volumeName;
    QString _ipAddress;
    QString _hostName;
    std::array<uint8_t, 6> _macAddress{};
    bool _showBackupActivity = true;
    QVariantMap _statusAtChoice;
    QVariantMap _results;
};

// Share order of the LAN backup list: the destination first, then most free space (total minus
// used, as unsigned 32-bit) first. -1, 0 or 1.
int volumeSizeSort(const QNVolumeInfo& a, const QNVolumeInfo& b, const QNBkupVolumeInfo* context);
