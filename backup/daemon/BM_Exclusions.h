#pragma once

// What a backup walk leaves out: the options' switches, the exclusion list, the fixed system
// folders of the boot volume, the catalogue folder and the destination; and which entries of the
// volumes folder are walked at all.

#include "OSAL.h"

#include <string>
#include <vector>

class BM_Exclusions
{
public:
    // Builds the paths of the table for these options; destPath is the destination's local path.
    void build(const sUserBackupOptions& options, const std::string& destPath);

    enum Reason { Kept, Excluded, FileSystem };
    // Whether a folder (or a link leading off its volume) is walked, and if not why: tested in
    // order the exclusion list, system, applications, logs, caches, catalogue, fixed paths and
    // the destination (Excluded), then (folders) a file system that is not backed up.
    Reason reason(const std::string& path, bool folder) const;
    bool leftOut(const std::string& path, bool folder) const { return reason(path, folder) != Kept; }
    // True when the folder is, or holds, the home folder of one of the system's users (as seen
    // in the boot volume): one that a file system the backup does not read must not hide.
    bool holdsHome(const std::string& path) const;
    // The home folders build() found, as paths in the boot volume; tests set their own.
    void setHomes(std::vector<std::string> homes) { m_homes = std::move(homes); }
    // True when the use-list switch is set and the list holds exactly this path.
    bool inExclusionList(const std::string& path) const;

    // A volumes-folder entry is walked when its file system is one the backup reads, it is not
    // removable, and it is a link (the boot volume's entry, a mount's link) or a mount point.
    static bool isWalkableVolume(const std::string& volumePath);
    // Local disk file systems (ext2/3/4, xfs, btrfs, f2fs, zfs, tmpfs); network and pseudo file
    // systems are never walked.
    static bool isBackupFileSystem(const std::string& path);
    // The system's runtime and virtual file systems (tmpfs below /run, devtmpfs, proc, sysfs,
    // cgroup...), by path and by the type of the mount: never walked.
    static bool isRuntimeFileSystem(const std::string& path);
    // True for the items a desktop keeps for itself, which no backup holds: caches, thumbnails,
    // trash folders, "lost+found" and the catalogue's own files (with their temporary files).
    // Every other name, dot-names included, is users' data.
    static bool isSystemItem(const std::string& path, const char* name);

private:
    std::vector<std::string> m_list;
    std::vector<std::string> m_system;
    std::vector<std::string> m_applications;
    std::vector<std::string> m_logs;
    std::vector<std::string> m_caches;
    std::vector<std::string> m_fixed;
    std::string m_catalogue;
    std::string m_destination;
    std::vector<std::string> m_homes;
};
