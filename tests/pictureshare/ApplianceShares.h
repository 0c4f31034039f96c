#pragma once

#include "QNServerVolumeMounter.h"
#include "QNStorageDataBase.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "ZTLLibrary.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>

// The appliances' shares as the demo has them: plain folders under OMBREL_SHARE_FOLDERS (the
// simulator makes <shares>/<host>/<share> with --shares), listed from each appliance's
// GET STORAGE_LIST into the LAN backup tab's storage database and "mounted" by its share mounter
// as links in the volumes root.
class ApplianceShares
{
public:
    explicit ApplianceShares(TempRoot& root)
        : folder(root.path() + QStringLiteral("/shares")), volumes(root.resolve(QStringLiteral("/Volumes")))
    {
        root.setEnv("OMBREL_SHARE_FOLDERS", folder);
        QDir().mkpath(folder);
        QDir().mkpath(volumes);
    }
    ~ApplianceShares() { mounter.stop(); }

    // One refresh pass of the storage list, then waits until every available share is mounted.
    bool refresh(ZTLLibrary& ztl, const QList<ServerObject>& servers)
    {
        db.startBuildDataBase();
        for (const ServerObject& s : servers) {
            uint8_t* data = nullptr;
            int length = 0;
            if (ztl.ZTLGetStorageList(s.ipAddress(), &data, &length) && data && length > 0)
                db.addNasInfo(data, size_t(length), s);
            std::free(data);
        }
        db.endBuildDataBase();
        int available = 0;
        for (const auto& v : db.availableVolumes())
            available += v->status() == 1 ? 1 : 0;
        return waitUntil([&] { return QDir(volumes).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size() >= available; });
    }

    // The storage database's shares, as the shell hands them to the picture share tab.
    QList<QNVolumeInfo> volumeList() const
    {
        QList<QNVolumeInfo> out;
        for (const auto& v : db.availableVolumes())
            out.append(*v);
        return out;
    }

    // A folder inside a share: <shares>/<host>/<share>/<inside>.
    QString path(const QString& host, const QString& share, const QString& inside = QString()) const
    {
        return folder + QLatin1Char('/') + host + QLatin1Char('/') + share + (inside.isEmpty() ? QString() : QLatin1Char('/') + inside);
    }

    const QString folder;
    const QString volumes;
    QNServerVolumeMounter mounter;
    QNStorageDataBase db{&mounter};
};
