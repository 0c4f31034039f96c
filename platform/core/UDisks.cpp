/*
 * Turns the variants that udisks2 sends over D-Bus into Qt strings, lists and maps. A nested
 * container can arrive as a QDBusArgument, still to be unpacked, or as a ready Qt value, so the
 * list and map converters test for the first form and otherwise take the second.
 */
#include "UDisks.h"

#include <QDBusMetaType>

namespace UDisks {

// To be called before such containers are exchanged, as QtDBus can only unpack custom types it
// knows.
void registerTypes()
{
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjects>();
    qDBusRegisterMetaType<QByteArrayList>();
}

QString byteString(const QVariant& v)
{
    QByteArray b = v.toByteArray();
    const int nul = int(b.indexOf('\0'));
    // Cuts at the first NUL: the ten bytes of "/dev/sda1" and its NUL give nine characters.
    // Without a NUL the whole array is text.
    if (nul >= 0)
        b.truncate(nul);
    return QString::fromLocal8Bit(b);
}

QStringList byteStringList(const QVariant& v)
{
    QStringList out;
    if (v.canConvert<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        arg.beginArray();
        // Each extraction moves the argument on by one element, which is what ends the loop.
        while (!arg.atEnd()) {
            QByteArray b;
            arg >> b;
            out.append(byteString(b));
        }
        arg.endArray();
    } else {
        for (const QVariant& item : v.toList())
            out.append(byteString(item));
    }
    return out;
}

QStringList objectPathList(const QVariant& v)
{
    QStringList out;
    if (v.canConvert<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            QDBusObjectPath p;
            arg >> p;
            out.append(p.path());
        }
        arg.endArray();
    } else {
        for (const QVariant& item : v.toList())
            out.append(item.value<QDBusObjectPath>().path());
    }
    return out;
}

QVariantMap toMap(const QVariant& v)
{
    if (v.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
}

InterfaceMap toInterfaceMap(const QVariant& v)
{
    if (v.canConvert<QDBusArgument>())
        return qdbus_cast<InterfaceMap>(v.value<QDBusArgument>());
    return v.value<InterfaceMap>();
}

} // namespace UDisks
