#include "PhotoServiceSettings.h"

#include "Http.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

namespace {

void readText(const QVariantMap& d, const char* key, QString* out)
{
    const QVariant v = d.value(QLatin1String(key));
    if (v.typeId() == QMetaType::QString)
        *out = v.toString();
}

void readUrl(const QVariantMap& d, const char* key, QUrl* out)
{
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
    QVariantMap d;
    if (!PropertyList::readDictionary(path, &d))
        return s;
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
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    return PropertyList::write(path, d, 0600);
}

bool PhotoServiceSettings::maySendSecrets(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && Http::isLoopback(url));
}
