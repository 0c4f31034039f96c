/*
 * Loads, checks and saves the online storage settings as a property list. load() starts from the
 * defaults and replaces only what the file gives in the right type, so a result must pass
 * isUsable() before it is relied on: the defaults have no host and fail it.
 */
#include "OnlineStorageSettings.h"

#include "Log.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

bool OnlineStorageSettings::isUsable() const
{
    // The comparison is case-sensitive; load() has already put the file's scheme in lower case.
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return false;
    // Port -1, the scheme's own, passes this test; 0 and 65536 do not.
    if (host.isEmpty() || productToken.isEmpty() || port == 0 || port > 65535)
        return false;
    // Strict parsing refuses a host with a slash or a space in it.
    QUrl probe;
    probe.setHost(host, QUrl::StrictMode);
    return probe.isValid() && !probe.host().isEmpty();
}

QString OnlineStorageSettings::filePath()
{
    return SystemPaths::configurationFolder() + QLatin1Char('/') + QLatin1String(kFileName);
}

OnlineStorageSettings OnlineStorageSettings::load(const QString& path)
{
    OnlineStorageSettings s;
    QString why;
    const QByteArray data = PropertyList::readTrusted(path, &why);
    if (!why.isEmpty()) {
        // The file says where the storage account's keys are sent, with the product's token: one
        // that others may have written is not followed.
        Log::write(QStringLiteral("The online storage settings %1 are ignored (%2); online storage is not set up.")
                       .arg(path, why));
        return s;
    }
    const QVariant v = PropertyList::fromData(data);
    if (v.typeId() != QMetaType::QVariantMap)
        return s;
    const QVariantMap d = v.toMap();
    auto text = [&d](const char* key, QString* out) {
        const QVariant v = d.value(QLatin1String(key));
        if (v.typeId() == QMetaType::QString)
            *out = v.toString();
    };
    text("StorageScheme", &s.scheme);
    s.scheme = s.scheme.toLower();
    text("StorageHost", &s.host);
    text("ProductToken", &s.productToken);
    // Only integer types count, so a port written as the text "443" leaves -1. Clamping comes
    // before the narrowing to int: 4294967739 would wrap to 443, but becomes 70000, which
    // isUsable() refuses.
    const QVariant port = d.value(QStringLiteral("StoragePort"));
    if (port.typeId() == QMetaType::Int || port.typeId() == QMetaType::LongLong || port.typeId() == QMetaType::UInt
        || port.typeId() == QMetaType::ULongLong)
        s.port = int(std::clamp<qlonglong>(port.toLongLong(), -1, 70000));
    return s;
}

bool OnlineStorageSettings::save(const QString& path) const
{
    QVariantMap d;
    d.insert(QStringLiteral("StorageScheme"), scheme);
    d.insert(QStringLiteral("StorageHost"), host);
    d.insert(QStringLiteral("StoragePort"), port);
    d.insert(QStringLiteral("ProductToken"), productToken);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    return PropertyList::write(path, d, 0600);
}
