#pragma once

#include <QString>

// Which of this user's programs use a mounted share, so that a mount one of them made is given
// back by the last of them to go, never under another that still reads from it. Each user of a
// share holds a shared lock on a file of its own for that share (in a folder of this user's,
// only they can change); the mount's maker marks the file as its kind's. At the end the user
// that gets the lock alone is the last: when the mark is there, it gives the mount back and
// clears the mark. A program that dies lets go of its lock with its descriptor.
class ShareUse
{
public:
    // share: "smb://host/share" (any case); the volumes root the mount lies under is part of
    // what names it.
    explicit ShareUse(const QString& share);
    ~ShareUse();
    ShareUse(const ShareUse&) = delete;
    ShareUse& operator=(const ShareUse&) = delete;

    // Becomes one of the share's users; waits (a bounded while) for a last user giving the mount
    // back. False when the register cannot be used (the caller then goes by what it mounted).
    bool hold();
    bool isHeld() const { return m_fd >= 0; }
    // The mount now there was made by one of us.
    void markMountedByUs();
    // At the end: true when no other user is left and the mount is one of ours; the caller
    // then gives it back and calls mountGivenBack(). The register is left on release().
    bool isLastOfOurs();
    void mountGivenBack();
    void release();

    // The register's file for share (tests).
    static QString registerPath(const QString& share);

private:
    QString m_path;
    int m_fd = -1;
    bool m_exclusive = false;
};
