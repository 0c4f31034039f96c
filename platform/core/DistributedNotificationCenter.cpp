/*
 * Carries notifications between processes as one D-Bus signal and passes received ones to
 * observers in this process. Outgoing data goes through toDBus, which rewrites values such as
 * dates, and is then queued on the session bus. An incoming signal enters at onPosted, where
 * demarshalValue and demarshal turn wire containers back into plain maps and lists before m_local
 * calls the observers. A post is not handed to m_local directly: it returns by way of the bus, and
 * the sender's bus name stored with it lets isOwnPost recognise it.
 */
#include "DistributedNotificationCenter.h"

#include "Log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDateTime>

namespace {

constexpr int kMaxDepth = 64;

// Recurses through maps and lists, one depth level per container. An invalid result, from an
// invalid entry or from nesting past kMaxDepth, is left out by the loops below, so a list can
// shrink: [1, invalid, 3] is sent as [1, 3].
QVariant toDBus(const QVariant& v, int depth)
{
    if (depth > kMaxDepth)
        return {};
    switch (v.typeId()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const QVariantMap in = v.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it) {
            QVariant c = toDBus(it.value(), depth + 1);
            if (c.isValid())
                out.insert(it.key(), c);
        }
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        const QVariantList in = v.toList();
        for (const QVariant& item : in) {
            QVariant c = toDBus(item, depth + 1);
            if (c.isValid())
                out.append(c);
        }
        return out;
    }
    // Travels as ISO text with milliseconds; nothing on the receiving side turns it back into a
    // QDateTime.
    case QMetaType::QDateTime:
        return v.toDateTime().toString(Qt::ISODateWithMs);
    // QtDBus has no mapping for the C++ long types, so they are widened to the 64-bit types it can
    // send.
    case QMetaType::Long:
        return QVariant(static_cast<qlonglong>(v.toLongLong()));
    case QMetaType::ULong:
        return QVariant(static_cast<qulonglong>(v.toULongLong()));
    default:
        return v;
    }
}

QVariant demarshal(const QDBusArgument& arg, int depth);

// Unwraps one received value, whether still in wire form, wrapped in a variant or already a plain
// container. Unlike toDBus, it keeps entries nested too deeply, as invalid values, so lists keep
// their length.
QVariant demarshalValue(const QVariant& v, int depth)
{
    if (depth > kMaxDepth)
        return {};
    if (v.userType() == qMetaTypeId<QDBusArgument>())
        return demarshal(v.value<QDBusArgument>(), depth + 1);
    if (v.userType() == qMetaTypeId<QDBusVariant>())
        return demarshalValue(v.value<QDBusVariant>().variant(), depth + 1);
    if (v.typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap in = v.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it)
            out.insert(it.key(), demarshalValue(it.value(), depth + 1));
        return out;
    }
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        const QVariantList in = v.toList();
        for (const QVariant& item : in)
            out.append(demarshalValue(item, depth + 1));
        return out;
    }
    return v;
}

// Reads a value still in wire form. The argument works as a cursor, so elements are read in order
// and each begin call needs its matching end. It and demarshalValue call each other, and the
// shared depth ends the recursion: a wire container met at depth 0 is opened at 1 and its elements
// are handled at 2.
QVariant demarshal(const QDBusArgument& arg, int depth)
{
    if (depth > kMaxDepth)
        return {};
    switch (arg.currentType()) {
    case QDBusArgument::MapType: {
        QVariantMap out;
        arg.beginMap();
        while (!arg.atEnd()) {
            QString key;
            QVariant value;
            arg.beginMapEntry();
            arg >> key;
            QDBusVariant dv;
            // In an a{sv} dictionary each value is wrapped in a variant and is read through
            // QDBusVariant; a dictionary such as a{ss} holds its values bare.
            if (arg.currentType() == QDBusArgument::VariantType) {
                arg >> dv;
                value = dv.variant();
            } else {
                value = arg.asVariant();
            }
            arg.endMapEntry();
            out.insert(key, demarshalValue(value, depth + 1));
        }
        arg.endMap();
        return out;
    }
    case QDBusArgument::ArrayType: {
        // A byte array is taken whole; the loop below would give a list with one number per byte.
        if (arg.currentSignature() == QLatin1String("ay")) {
            QByteArray b;
            arg >> b;
            return b;
        }
        QVariantList out;
        arg.beginArray();
        while (!arg.atEnd())
            out.append(demarshalValue(arg.asVariant(), depth + 1));
        arg.endArray();
        return out;
    }
    default:
        return demarshalValue(arg.asVariant(), depth + 1);
    }
}

} // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter()
{
    // Allocated once and never deleted, so no destructor runs at exit.
    static DistributedNotificationCenter* center = new DistributedNotificationCenter;
    return *center;
}

// Subscribes with an empty service name, which matches the signal from any sender. Without a bus,
// m_connected keeps its initial false. The slot is named in a string, so a change to onPosted's
// name or parameters must be repeated there; the compiler won't notice a mismatch.
DistributedNotificationCenter::DistributedNotificationCenter()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Log::write(QStringLiteral("Could not connect to the session bus: %1").arg(bus.lastError().message()));
        return;
    }
    // QtDBus binds signals by signature, so this one connect is string-based.
    m_connected = bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                              QString::fromLatin1(kMember), this,
                              SLOT(onPosted(QString, QVariantMap, QDBusMessage)));
}

bool DistributedNotificationCenter::isConnected() const
{
    return m_connected;
}

// Tests the bus itself, not m_connected, so posting doesn't depend on the subscription having
// succeeded.
bool DistributedNotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage msg = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                  QString::fromLatin1(kMember));
    msg << name << toDBus(userInfo, 0).toMap();
    return bus.send(msg);
}

bool DistributedNotificationCenter::flush()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // Blocks the calling thread until the bus answers; an error reply, a time-out included, gives
    // false.
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    return reply.type() == QDBusMessage::ReplyMessage;
}

int DistributedNotificationCenter::addObserver(const void* owner, const QString& name,
                                               NotificationCenter::Handler handler)
{
    return m_local.addObserver(owner, name, std::move(handler));
}

void DistributedNotificationCenter::removeObserver(const void* owner)
{
    m_local.removeObserver(owner);
}

QVariant DistributedNotificationCenter::fromDBus(const QVariant& value)
{
    return demarshalValue(value, 0);
}

void DistributedNotificationCenter::onPosted(const QString& name, const QVariantMap& userInfo, const QDBusMessage& message)
{
    // The sender's unique bus name becomes the notification's object, which isOwnPost reads back.
    m_local.post(name, message.service(), fromDBus(userInfo).toMap());
}

bool DistributedNotificationCenter::isOwnPost(const Notification& notification) const
{
    const QString sender = notification.object.toString();
    // The test for an empty sender keeps a notification without one from matching an empty base
    // service name.
    return m_connected && !sender.isEmpty() && sender == QDBusConnection::sessionBus().baseService();
}
