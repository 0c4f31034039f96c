#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

// Follows one Desktop launcher on its own thread: a move within the Desktop or a rewritten Name=
// is a rename; a delete or a move out of the Desktop ends the watch. Each finding is handed to
// the report function on the watcher's thread (the owner posts it on).
class VDFileWatcher
{
public:
    enum class Event { Renamed, NameEdited, Gone };
    // path: where the file now is; name: its Name= (NameEdited) or file name without ".desktop".
    using Report = std::function<void(Event event, const QString& path, const QString& name)>;

    static constexpr int kWaitMs = 3000;
    // Settling time after an event before the file is looked at.
    static constexpr int kSettleMs = 250;

    VDFileWatcher(QString path, QString desktop, Report report);
    ~VDFileWatcher();
    VDFileWatcher(const VDFileWatcher&) = delete;
    VDFileWatcher& operator=(const VDFileWatcher&) = delete;

    // False when the file could not be watched (nothing runs then).
    bool start();
    // Asks the thread to end and joins it. Safe to repeat.
    void stop();
    bool isRunning() const { return m_running.load(); }

private:
    void run();
    QString m_path;
    QString m_desktop;
    Report m_report;
    std::optional<QString> m_name;
    int m_inotify = -1;
    int m_wake[2] = {-1, -1};
    int m_file = -1;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
