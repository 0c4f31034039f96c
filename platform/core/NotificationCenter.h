#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <map>
#include <mutex>

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

// In-process notifications. Observers are called on the main thread: at once when posted there,
// queued to it when posted from a worker.
class NotificationCenter
{
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // Registers handler for notifications called name (empty: every name) on behalf of owner.
    // Returns an id for removeObserver(int).
    int addObserver(const void* owner, const QString& name, Handler handler);
    // Removes every observer registered for owner.
    void removeObserver(const void* owner);
    void removeObserver(int id);

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

private:
    struct Entry {
        const void* owner;
        QString name;
        Handler handler;
    };
    void deliver(const Notification& n);

    std::mutex m_mutex;
    std::map<int, Entry> m_entries;
    int m_nextId = 1;
};
