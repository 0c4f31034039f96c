#pragma once

#include "NotificationCenter.h"

#include <QObject>
#include <QDBusMessage>
#include <QVariantMap>

// Notifications between processes: one D-Bus session-bus signal carrying the name and a
// string-keyed dictionary. Observers are called on the main thread.
class DistributedNotificationCenter : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kPath = "/com/torvak/Ombrel";
    static constexpr const char* kInterface = "com.torvak.Ombrel.DistributedNotification";
    static constexpr const char* kMember = "Posted";

    // The process's center; created on first use, which must be on the main thread.
    static DistributedNotificationCenter& defaultCenter();

    // False when no session bus can be reached; posting then fails and nothing arrives.
    bool isConnected() const;

    // Sends the notification to every process on the session bus, this one included.
    bool post(const QString& name, const QVariantMap& userInfo = {});
    // Returns once what was posted before has left this process (post only queues it): a round
    // trip to the bus, which comes after it on the same connection. False without a bus.
    bool flush();

    int addObserver(const void* owner, const QString& name, NotificationCenter::Handler handler);
    void removeObserver(const void* owner);

    // Whether a received notification was posted by this process (its object is the sender's
    // unique bus name). Any program of the session can post any notification.
    bool isOwnPost(const Notification& notification) const;

    // Turns D-Bus containers in a received value back into plain QVariant maps and lists.
    static QVariant fromDBus(const QVariant& value);

private slots:
    void onPosted(const QString& name, const QVariantMap& userInfo, const QDBusMessage& message);

private:
    DistributedNotificationCenter();

    NotificationCenter m_local;
    bool m_connected = false;
};
