/*
 * Keeps a table of observers and calls the matching ones on the main thread. post() delivers
 * directly when already there and otherwise queues a copy of the notification, so the caller's
 * arguments need not outlive the call. The mutex guards the table only and is never held while a
 * handler runs.
 */
#include "NotificationCenter.h"

#include "MainThread.h"

#include <vector>

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

int NotificationCenter::addObserver(const void* owner, const QString& name, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = m_nextId++;
    m_entries.emplace(id, Entry{owner, name, std::move(handler)});
    return id;
}

void NotificationCenter::removeObserver(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.owner == owner)
            it = m_entries.erase(it);
        else
            ++it;
    }
}

void NotificationCenter::removeObserver(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(id);
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    Notification n{name, object, userInfo};
    if (MainThread::isMainThread())
        deliver(n);
    else
        MainThread::post([this, n] { deliver(n); });
}

void NotificationCenter::deliver(const Notification& n)
{
    // Ids rise with registration and the map is sorted by them, so handlers run in that order.
    // Observers added during delivery miss this notification.
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, e] : m_entries)
            if (e.name.isEmpty() || e.name == n.name)
                ids.push_back(id);
    }
    // Handlers may add or remove observers; each is looked up again right before its call.
    for (int id : ids) {
        Handler h;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_entries.find(id);
            if (it == m_entries.end())
                continue;
            // The copy keeps the function alive if the handler removes itself.
            h = it->second.handler;
        }
        h(n);
    }
}
