#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

// The Desktop launchers of shared disks, as files: their names, who may delete them, their
// identity, writing and renaming them. A launcher path can come from a session-bus message, which
// any program of the session may send, so nothing here deletes or rewrites a file before it has
// been checked to be one of ours, directly in the Desktop folder.
class VDLauncherFiles
{
public:
    static constexpr int kMaxNumber = 99;
    static constexpr const char* kSuffix = ".desktop";

    // The device identity of a file, kept through renames.
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
    };

    // desktop: the folder; bundleId: the control center's identifier; notifier: the notifier
    // executable every launcher of ours runs.
    VDLauncherFiles(QString desktop, QString bundleId, QString notifier);

    const QString& desktop() const { return m_desktop; }
    const QString& notifier() const { return m_notifier; }
    const QString& bundleId() const { return m_bundleId; }

    // The first path among "N.desktop", "N 2.desktop" … "N 99.desktop" that nothing in the
    // Desktop has (N from the display name, made safe); empty when all are taken.
    QString freeLauncherPath(const QString& displayName) const;

    // Writes a new launcher at path (never over an existing file), owner-executable, and marks it
    // trusted for the desktop. False when it could not be written.
    bool writeLauncher(const QString& path, const QString& name, const QVariantMap& storageInfo) const;

    // The dictionary of a launcher at path when it is one of ours: a regular file (not a link)
    // directly in the Desktop folder, named "*.desktop", whose dictionary carries our bundle
    // identifier and whose Exec runs our notifier.
    std::optional<QVariantMap> ownLauncherInfo(const QString& path) const;
    bool isOwnLauncher(const QString& path) const { return ownLauncherInfo(path).has_value(); }

    // Unlinks path when it is one of ours (never recursing); otherwise logs and keeps it.
    bool deleteLauncher(const QString& path) const;

    // Deletes every launcher of ours in the Desktop folder: at start-up they are all left from an
    // earlier run (one that ended without its quit), and a new one beside them would get a number.
    // How many went.
    int removeEarlierLaunchers() const;

    static std::optional<Identity> identity(const QString& path);

    // Renames the launcher at path to newName (file name and Name=), replacing nothing. The new
    // path, or empty when it was not renamed. The file keeps its identity.
    QString renameLauncher(const QString& path, const QString& newName) const;

    // The launcher's shown name (Name=), or none when unreadable.
    static std::optional<QString> launcherName(const QString& path);

    // How a new launcher is marked trusted (default: "gio set <path> metadata::trusted true" when
    // gio exists). Tests put their own in place; none restores the default.
    static void setTrustHandler(std::function<void(const QString& path)> handler);

private:
    bool directlyInDesktop(const QString& path) const;
    QString m_desktop;
    QString m_bundleId;
    QString m_notifier;
};
