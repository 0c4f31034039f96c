#pragma once

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// What DiskEvents and Volumes share of the udisks2 D-Bus interface.
namespace UDisks {

inline const QString kService = QStringLiteral("org.freedesktop.UDisks2");
inline const QString kRoot = QStringLiteral("/org/freedesktop/UDisks2");
inline const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
inline const QString kPartition = QStringLiteral("org.freedesktop.UDisks2.Partition");
inline const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
inline const QString kJob = QStringLiteral("org.freedesktop.UDisks2.Job");

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

// Registers the container types of GetManagedObjects and InterfacesAdded with QtDBus.
void registerTypes();

// An "ay" text (udisks ends them with a NUL).
QString byteString(const QVariant& v);
// An "aay" list of texts, as a plain list or still marshalled.
QStringList byteStringList(const QVariant& v);
// An "ao" list, as a plain list or still marshalled.
QStringList objectPathList(const QVariant& v);
// An "a{sv}" value, as a plain map or still marshalled.
QVariantMap toMap(const QVariant& v);
InterfaceMap toInterfaceMap(const QVariant& v);

} // namespace UDisks

Q_DECLARE_METATYPE(UDisks::InterfaceMap)
Q_DECLARE_METATYPE(UDisks::ManagedObjects)
