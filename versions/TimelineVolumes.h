#pragma once

#include <QString>

#include <functional>
#include <memory>

class ShareMounter;
class ShareUse;

// Where the version browser finds the backup destination: the share of the destination URL,
// mounted here already or mounted by the browser (and then unmounted by it at quit).
class TimelineVolumes
{
public:
    // mounter: the share mounter to use (the shared one when null).
    explicit TimelineVolumes(ShareMounter* mounter = nullptr);
    ~TimelineVolumes();

    // Finds the local path of the destination "smb://host/share/sub/..." (or cifs, any case)
    // and keeps it in mountedPath(): the share's volume plus the components after the share.
    // Mounts the share once when no volume holds it. A folder of this computer whose set this
    // user may not read is read through the user's view of it (see ShareMounter::mountBackupView),
    // mountedPath() then the folder itself. False for another scheme, a URL without a
    // share, a share that cannot be found or mounted, or a path that does not fit.
    bool checkMountedPath(const QString& destinationURL);

    // Why checkMountedPath failed, for the window to say.
    enum class Failure {
        None,
        NotAShare,     // no destination, another scheme, or no share in the URL
        Refused,       // the administrator's permission to mount was not given
        Unavailable,   // nothing here can mount shares (no helper, no mount program)
        Unreachable,   // the mount failed: the appliance did not answer or refused the share
        PathTooLong,
        AdminOnly,     // a destination on a local disk whose set only root may read (host(): its path)
    };
    Failure failure() const { return m_failure; }
    // The share and host of the last destination checked.
    QString share() const { return m_share; }
    QString host() const { return m_host; }

    QString mountedPath() const { return m_mountedPath; }
    bool mountMyself() const { return m_mountMyself; }

    // At quit: unmounts the volume of mountedPath() when one of this user's browsers or wizards
    // mounted it and none of them uses it any more (else when this program mounted it, should
    // that register be out of reach); two tries, 1 ms apart, then "UnmoutVolume Failed %d".
    // True when nothing is left to unmount.
    bool unmountIfMine();

private:
    ShareMounter& mounter() const;

    ShareMounter* m_mounter;
    std::unique_ptr<ShareUse> m_use;
    QString m_mountedPath;
    QString m_volume;   // the share's entry of the volumes root
    bool m_mountMyself = false;
    Failure m_failure = Failure::None;
    QString m_share;
    QString m_host;
};
