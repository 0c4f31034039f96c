#pragma once

#include <QString>
#include <QStringList>

// Backup destination URLs in the storage layer's form: "smb://host/share/folder..." where only
// "%" is escaped ("%25"), so a share may be named "bak#1", "pct%41" or "My Share". Read as the
// storage layer reads them: no fragment, query or user part, each "%XX" decoded once.
namespace DestinationURL {

struct Parts
{
    QString scheme;
    QString host;
    // The decoded components of the path: the share first, then the folders below it.
    QStringList components;
};

// The parts of url; an empty scheme when it has no "scheme://".
Parts parse(const QString& url);
// "smb://host/share" for a share named as it stands.
QString shareURL(const QString& host, const QString& share);
// Whether url names an SMB share ("smb" or "cifs", any case).
bool isShareScheme(const QString& scheme);

} // namespace DestinationURL
