/*
 * Keeps the photo services' addresses and Flickr credentials in a property list and decides which
 * addresses may carry secrets. load starts from the defaults built into the struct and lets usable
 * entries of the file replace them one by one, so a partial file gives a mix of both. save writes
 * the same six keys that load reads, so a key renamed in one must be renamed in the other.
 */
#include "PhotoServiceSettings.h"

#include "Http.h"
#include "Log.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

namespace {

void readText(const QVariantMap& d, const char* key, QString* out)
{
    // A missing key gives an invalid variant, so *out keeps its default. An empty text does count
    // and replaces it.
    const QVariant v = d.value(QLatin1String(key));
    if (v.typeId() == QMetaType::QString)
        *out = v.toString();
}

void readUrl(const QVariantMap& d, const char* key, QUrl* out)
{
    // Stays empty for a missing or non-text key, which the test below turns into "keep the
    // default".
    QString text;
    readText(d, key, &text);
    const QUrl url(text, QUrl::StrictMode);
    if (!text.isEmpty() && url.isValid())
        *out = url;
}

} // namespace

QString PhotoServiceSettings::filePath()
{
    return SystemPaths::configurationFolder() + QLatin1Char('/') + QLatin1String(kFileName);
}

PhotoServiceSettings PhotoServiceSettings::load(const QString& path)
{
    PhotoServiceSettings s;
    QString why;
    const QByteArray data = PropertyList::readTrusted(path, &why);
    if (!why.isEmpty()) {
        // The file says where account passwords and tokens go: one that others may have written
        // is not followed.
        Log::write(QStringLiteral("The photo-service settings %1 are ignored (%2); the built-in endpoints are used.")
                       .arg(path, why));
        return s;
    }
    const QVariant v = PropertyList::fromData(data);
    // A file whose top level is not a dictionary changes nothing.
    if (v.typeId() != QMetaType::QVariantMap)
        return s;
    const QVariantMap d = v.toMap();
    readText(d, "FlickrAPIKey", &s.apiKey);
    readText(d, "FlickrSharedSecret", &s.sharedSecret);
    readUrl(d, "FlickrAPIBase", &s.flickrApiBase);
    readUrl(d, "AccountLoginURL", &s.accountLogin);
    readUrl(d, "AccountBase", &s.accountBase);
    readUrl(d, "AlbumServiceBase", &s.albumServiceBase);
    return s;
}

bool PhotoServiceSettings::save(const QString& path) const
{
    QVariantMap d;
    d.insert(QStringLiteral("FlickrAPIKey"), apiKey);
    d.insert(QStringLiteral("FlickrSharedSecret"), sharedSecret);
    d.insert(QStringLiteral("FlickrAPIBase"), flickrApiBase.toString());
    d.insert(QStringLiteral("AccountLoginURL"), accountLogin.toString());
    d.insert(QStringLiteral("AccountBase"), accountBase.toString());
    d.insert(QStringLiteral("AlbumServiceBase"), albumServiceBase.toString());
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    return PropertyList::write(path, d, 0600);
}

bool PhotoServiceSettings::maySendSecrets(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // An empty or relative address has no scheme and is refused.
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && Http::isLoopback(url));
}
