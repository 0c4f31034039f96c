#pragma once

#include <QString>
#include <QUrl>

// Where the photo services are and the Flickr application credentials. They live in a property
// list of their own ("com.torvak.photoservices.plist" in the configuration folder, mode 0600),
// never shown or logged. No key ships: without one the Flickr sign-in sends nothing.
struct PhotoServiceSettings {
    static constexpr const char* kFileName = "com.torvak.photoservices.plist";

    QString apiKey;       // "FlickrAPIKey"
    QString sharedSecret; // "FlickrSharedSecret"
    QUrl flickrApiBase{QStringLiteral("https://api.flickr.com/services/")};                  // "FlickrAPIBase"
    QUrl accountLogin{QStringLiteral("https://www.google.com/accounts/ClientLogin")};      // "AccountLoginURL"
    QUrl accountBase{QStringLiteral("https://www.google.com/accounts/")};                  // "AccountBase"
    QUrl albumServiceBase{QStringLiteral("https://picasaweb.google.com/")};                // "AlbumServiceBase"

    static QString filePath();
    // The settings of the file; the defaults for keys that are missing or not texts. The file
    // names where account passwords and tokens are sent, so it is read only when it belongs to
    // root or this user and nobody else may write it; otherwise the defaults, with a log line.
    static PhotoServiceSettings load(const QString& path = filePath());
    bool save(const QString& path = filePath()) const;

    // Whether a request that sends or receives a secret may go to url: HTTPS, or plain HTTP to
    // this machine only.
    static bool maySendSecrets(const QUrl& url);
};
