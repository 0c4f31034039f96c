#pragma once

#include <QString>

// Mounting of appliance shares for every program, over the storage layer's share mounter
// (one implementation for backupd, the version browser and the control center's tabs): folder
// shares when OMBREL_SHARE_FOLDERS is set, else mount.cifs in the volumes root.
class ShareMounter
{
public:
    virtual ~ShareMounter() = default;

    // The volume (an entry of the volumes root, or another mount point) where this user has
    // smb://host/share mounted, host matched against address or hostName; null when none is.
    // Whose mount counts and how names compare: mountinfo::findMountedShare.
    virtual QString findMountedPath(const QString& share, const QString& address,
                                    const QString& hostName);
    // Mounts the share of the appliance hostName that answered from address. The credential
    // goes to address only; host and share names must be single safe path components.
    virtual bool mount(const QString& address, const QString& hostName, const QString& share);
    // Mounts the backup destination's share smb://hostName/share with the backup share's own
    // credential (the one the backup daemon uses), never an appliance's.
    virtual bool mountBackupShare(const QString& hostName, const QString& share);
    // Whether anything here can mount a share at all (folder shares, the share-mount helper and
    // its administrator prompt, or mount.cifs for root): a mount that failed although it can was
    // a share that could not be reached.
    virtual bool canMountShares();
    // This user's read-only view of the backup set on the local disk the catalogue names as
    // destination (made by the helper after an administrator's consent, or one already there);
    // null when there is none, errno as for a mount.
    virtual QString mountBackupView();
    // One try at unmounting the volume at path.
    virtual bool unmount(const QString& path);

    static ShareMounter& shared();
    // Replaces the shared instance (tests); none restores the default.
    static void setShared(ShareMounter* mounter);
};
