/*
 * Keeps the identity of the chosen backup share (share name, host name, IP and hardware address)
 * together with the last results per destination, and converts it to and from a dictionary.
 * Reading runs from load() through initWithDictionary() to updateFromDictionary(); writing runs
 * from save() through description(), so a value survives a restart only when both directions
 * handle its key. volumeSizeSort() uses the identity to put the destination at the head of a share
 * list.
 */
#include "QNBkupVolumeInfo.h"

#include "ConfigFolder.h"
#include "DestinationURL.h"
#include "PropertyList.h"
#include "QNVolumeInfo.h"

#include <QByteArray>
#include <QDir>

#include <cstring>

namespace {

// These keys are the file format itself: under a changed key, values in files already written are
// no longer found when they are read back.
const QString kVolumeName = QStringLiteral("Bkup Volume name");
const QString kIpAddr = QStringLiteral("Bkup IP addr");
const QString kHostName = QStringLiteral("Bkup Host name");
const QString kEthAddr = QStringLiteral("Bkup Eth addr");
const QString kShowsActivity = QStringLiteral("Bkup Shows activity");
const QString kStatusAtChoice = QStringLiteral("Bkup Status at choice");
const QString kResults = QStringLiteral("Bkup Results");
// How many destinations' last results are kept.
constexpr int kKeptResults = 32;

} // namespace

QNBkupVolumeInfo::QNBkupVolumeInfo(const QNVolumeInfo* volume)
{
    if (volume)
        updateFromVolumeInfo(*volume);
}

QNBkupVolumeInfo QNBkupVolumeInfo::initWithDictionary(const QVariantMap* dict)
{
    QNBkupVolumeInfo info;
    info._showBackupActivity = false;
    if (dict) {
        info.updateFromDictionary(*dict);
        info._showBackupActivity = dict->value(kShowsActivity).toBool();
        info._statusAtChoice = dict->value(kStatusAtChoice).toMap();
        // Entries without a "Last Backup Error" key are skipped and do not count towards the
        // limit. The map iterates in key order, so a longer list keeps its first 32 usable URLs in
        // that order.
        const QVariantMap results = dict->value(kResults).toMap();
        for (auto it = results.begin(); it != results.end() && info._results.size() < kKeptResults; ++it)
            if (it.value().toMap().contains(QStringLiteral("Last Backup Error")))
                info._results.insert(it.key(), it.value());
    }
    return info;
}

void QNBkupVolumeInfo::updateFromVolumeInfo(const QNVolumeInfo& volume)
{
    _volumeName = volume.sharedPath();
    // Without a hardware address only the share name is taken over. IP address, host name and
    // hardware address change together or not at all.
    if (const auto mac = volume.serverEthAddress()) {
        _ipAddress = volume.serverIpAddressString();
        _hostName = volume.serverHostName();
        _macAddress = *mac;
    }
}

// A key that is absent leaves its member as it was, so a partial dictionary updates only what it
// names.
void QNBkupVolumeInfo::updateFromDictionary(const QVariantMap& dict)
{
    if (dict.contains(kVolumeName))
        _volumeName = dict.value(kVolumeName).toString();
    if (dict.contains(kIpAddr))
        _ipAddress = dict.value(kIpAddr).toString();
    if (dict.contains(kHostName))
        _hostName = dict.value(kHostName).toString();
    if (dict.contains(kEthAddr)) {
        const QByteArray mac = dict.value(kEthAddr).toByteArray();
        // A short value leaves the bytes it does not hold zero.
        _macAddress.fill(0);
        std::memcpy(_macAddress.data(), mac.constData(), std::min<size_t>(6, size_t(mac.size())));
    }
}

// An empty url is ignored, and an empty status removes the entry. Replacing a known URL's result
// drops nothing; a new URL arriving at 32 entries first removes the one that sorts first, so the
// size stays 32.
void QNBkupVolumeInfo::setResultOf(const QString& url, const QVariantMap& status)
{
    if (url.isEmpty())
        return;
    if (status.isEmpty()) {
        _results.remove(url);
        return;
    }
    // A bounded list: one destination too many makes room by dropping another.
    if (!_results.contains(url) && _results.size() >= kKeptResults)
        _results.erase(_results.begin());
    _results.insert(url, status);
}

// Share name and hardware address decide, not IP address or host name, so the share is still
// recognised after its appliance got a new address. A volume without a hardware address matches
// nothing.
bool QNBkupVolumeInfo::isSameVolumeInfo(const QNVolumeInfo& volume) const
{
    const auto mac = volume.serverEthAddress();
    return mac && volume.sharedPath() == _volumeName && *mac == _macAddress;
}

bool QNBkupVolumeInfo::isSetVolumeInfo() const
{
    return !_volumeName.isEmpty() && !_ipAddress.isEmpty() && !_hostName.isEmpty();
}

QString QNBkupVolumeInfo::networkURL() const
{
    // As the storage layer writes URLs: only "%" is escaped, which its single decoding undoes
    // ("pct%41" stays that share, never "pctA").
    return DestinationURL::shareURL(_hostName, _volumeName);
}

QVariantMap QNBkupVolumeInfo::description() const
{
    // The hardware address is stored as six raw bytes, the form updateFromDictionary() copies
    // back. The two optional maps are written only when they hold something.
    QVariantMap out{{kVolumeName, _volumeName},
                    {kIpAddr, _ipAddress},
                    {kHostName, _hostName},
                    {kEthAddr, QByteArray(reinterpret_cast<const char*>(_macAddress.data()), 6)},
                    {kShowsActivity, _showBackupActivity}};
    if (!_statusAtChoice.isEmpty())
        out.insert(kStatusAtChoice, _statusAtChoice);
    if (!_results.isEmpty())
        out.insert(kResults, _results);
    return out;
}

QNBkupVolumeInfo QNBkupVolumeInfo::load(const QString& folder)
{
    // A failed read passes null on instead of an empty dictionary; both end in an empty identity.
    QVariantMap dict;
    if (!PropertyList::readDictionary(QDir(folder).filePath(QLatin1String(kFileName)), &dict))
        return initWithDictionary(nullptr);
    return initWithDictionary(&dict);
}

bool QNBkupVolumeInfo::save(const QString& folder) const
{
    return PropertyList::write(QDir(folder).filePath(QLatin1String(kFileName)), description(),
                               ConfigFolder::kFileMode);
}

// The destination test comes before any size comparison, so the destination leads even when it is
// full. Otherwise more free space wins: a with 100 total and 40 used has 60 free, b with 80 and 10
// has 70, so the result is 1 and b goes first.
int volumeSizeSort(const QNVolumeInfo& a, const QNVolumeInfo& b, const QNBkupVolumeInfo* context)
{
    if (context && context->isSameVolumeInfo(a))
        return -1;
    if (context && context->isSameVolumeInfo(b))
        return 1;
    const uint32_t freeA = a.volumeSize() - a.usedSize();
    const uint32_t freeB = b.volumeSize() - b.usedSize();
    if (freeA == freeB)
        return 0;
    return freeA > freeB ? -1 : 1;
}
