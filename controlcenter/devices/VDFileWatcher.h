#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// Follows the Desktop launchers: a move within the Desktop or a rewritten Name= is a rename; a
// delete or a move out of the Desktop ends the watch of that launcher. One inotify instance and
// one thread serve every launcher, however many there are (a user has few inotify instances, and
// other programs need theirs). Each finding is handed to the launcher's report function on the
// watcher's thread (the owner posts it on).
class VDFileWatcher
{
public:
    enum class Event { Renamed, NameEdited, Gone };
    // path: where the file now is; name: its Name= (NameEdited) or file name without ".desktop".
    using Report = std::function<void(Event event, const QString& path, const QString& name)>;

    // Settling time after an event before the file is looked at.
    static constexpr int kSettleMs = 250;

    explicit VDFileWatcher(QString desktop);
    ~VDFileWatcher();
    VDFileWatcher(const VDFileWatcher&) = delete;
    VDFileWatcher& operator=(const VDFileWatcher&) = delete;

    // Starts following the launcher at path (the thread starts with the first one). An id for
    // unwatch, or 0 when the file could not be watched.
    uint64_t watch(const QString& path, Report report);
    // Stops following it. A report of it already under way may still arrive.
    void unwatch(uint64_t id);
    // Ends the thread and forgets every launcher. Safe to repeat.
    void stop();

private:
    struct Watch {
        int wd = -1;
        int file = -1; // O_PATH descriptor: where the file is now, through renames
        QString known;
        std::optional<QString> name;
        Report report;
    };
    struct Finding {
        Report report;
        Event event;
        QString path;
        QString name;
    };
    bool startThread();
    void run();
    // Looks at one watch after its file changed; callers hold m_lock. False when it ended.
    bool examine(Watch& w, QList<Finding>* findings);
    void forget(std::map<uint64_t, Watch>::iterator it);

    const QString m_desktop;
    mutable std::mutex m_lock;
    std::map<uint64_t, Watch> m_watches;
    uint64_t m_nextId = 1;
    int m_inotify = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};
