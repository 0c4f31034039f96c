#pragma once

// For the folder outlines: the named folders answer as fixed local disks mounted where they lie
// (from /dev/sdb1 on), the shares as network volumes of the host "nas", everything else as the
// boot disk at "/". Installed while it lives.
#include "FileSystem.h"

#include <QFileInfo>
#include <QStringList>

struct LocalDisks : FileSystemVolumes
{
    explicit LocalDisks(const QStringList& folders, const QStringList& networkShares = {})
    {
        for (const QString& f : folders)
            disks << QFileInfo(f).canonicalFilePath();
        for (const QString& f : networkShares)
            shares << QFileInfo(f).canonicalFilePath();
        FileSystemVolumes::setShared(this);
    }
    ~LocalDisks() override { FileSystemVolumes::setShared(nullptr); }
    LocalDisks(const LocalDisks&) = delete;
    LocalDisks& operator=(const LocalDisks&) = delete;

    VolumeFacts volumeOf(const QString& path) const override
    {
        const QString c = QFileInfo(path).canonicalFilePath();
        for (const QString& share : shares)
            if (c == share || c.startsWith(share + QLatin1Char('/')))
                return {true, share, QStringLiteral("//nas/share"), QStringLiteral("nas"), false};
        for (int i = 0; i < disks.size(); ++i)
            if (c == disks[i] || c.startsWith(disks[i] + QLatin1Char('/')))
                return {true, disks[i], QStringLiteral("/dev/sd%11").arg(QChar('b' + i)),
                        QStringLiteral("localhost"), false, readOnly.contains(disks[i])};
        return {true, QStringLiteral("/"), QStringLiteral("/dev/sda1"), QStringLiteral("localhost"),
                false};
    }

    // Disks among the folders given whose file system takes no writes (canonical paths).
    void setReadOnly(const QString& folder) { readOnly << QFileInfo(folder).canonicalFilePath(); }

    QStringList disks;
    QStringList shares;
    QStringList readOnly;
};
