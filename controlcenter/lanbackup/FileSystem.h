#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>
#include <vector>

// What the folder tree needs to know of the volume that holds a path.
struct VolumeFacts
{
    bool known = false;    // a mounted file system holds the path
    QString mountPoint;    // where that file system is mounted
    QString mountSource;   // what it is mounted from ("/dev/sdb1", "//host/share", ...)
    QString urlHost;       // host of the volume's URL ("localhost" for a local disk); empty: none
    bool removable = false;
    bool readOnly = false; // the file system takes no writes
};

// The volumes service as the folder tree asks it; tests replace the shared instance.
class FileSystemVolumes
{
public:
    virtual ~FileSystemVolumes() = default;
    // The file system holding path, links followed.
    virtual VolumeFacts volumeOf(const QString& path) const;
    // Whether backups walk this entry of the volumes root (the storage layer's one rule).
    virtual bool isBackedUpVolume(const QString& entry) const;
    // Whether backups read folders on the file system that holds path.
    virtual bool isBackupFileSystem(const QString& path) const;

    static const FileSystemVolumes& shared();
    // Replaces the shared instance (not owned); none restores the mount table's.
    static void setShared(const FileSystemVolumes* volumes);
};

// One folder (or the root) of the tree of local disks under the volumes root, loaded lazily,
// with a check mark: -1 mixed, 0 unchecked, 1 checked.
class FileSystem
{
public:
    FileSystem(const QString& path, FileSystem* parent);
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // A fresh root for the volumes root.
    static std::unique_ptr<FileSystem> newRootItem();

    // The children, listed on first use (sorted by name); none for a path that is not a folder.
    const std::vector<std::unique_ptr<FileSystem>>& children();
    bool isChildrenLoaded() const { return m_loaded; }
    // Whether at least one entry would be listed, without listing them all.
    bool isExistChildren();
    int numberOfChildren() { return int(children().size()); }
    FileSystem* childAtIndex(int index);
    int indexOfChild(const FileSystem* child) const;

    FileSystem* parentOfItem() const { return m_parent; }
    const QString& filePath() const { return m_path; }
    QString filename() const;
    int status() const { return m_status; }
    // 2 and above are stored as 1, below -1 as -1.
    void setStatus(int status);
    // Sets every loaded descendant.
    void setChildrenStatus(int status);
    // This path when checked, else the loaded children's checked paths in order.
    QStringList checkedFile() const;

    // Whether the tree leaves out the entry name of folder dir; rootPath is the tree's root.
    // The tree shows what the backups walk, so that any of it can be left out: the volumes they
    // back up, and inside them the folders (never links) on file systems they read.
    static bool isSkipFile(const QString& name, const QString& dir, const QString& rootPath);

    // Whether an entry of the volumes root is a local disk: the boot volume's link to "/", a
    // disk's link to where it is mounted or its mount point there, from a disk device, not
    // removable and not on the network. The volumes a restore may go to.
    static bool isLocalDiskVolume(const QString& entry);
    // Whether a folder lies on a local, fixed disk (not a share or removable medium mounted
    // inside a volume).
    static bool isOnLocalDisk(const QString& path);

private:
    const QString& rootPath() const;

    QString m_path;
    FileSystem* m_parent = nullptr;
    std::vector<std::unique_ptr<FileSystem>> m_children;
    bool m_loaded = false;
    int m_status = 0;
};
