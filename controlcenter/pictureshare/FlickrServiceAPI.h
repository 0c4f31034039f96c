#pragma once

#include "PhotoServiceSettings.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// Flickr sign-in: a frob, the user's grant in the browser, then the account's write token.
// Main thread; every request waits for its answer (60 s at most).
class FlickrServiceAPI
{
public:
    // Opens a page in the user's browser; answers whether the browser could be asked.
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit FlickrServiceAPI(const PhotoServiceSettings& settings = PhotoServiceSettings::load());

    // The shell's URL opener; without one the authorisation page cannot be shown.
    void setUrlOpener(UrlOpener opener) { m_opener = std::move(opener); }

    QString methodA() const { return m_settings.apiKey; }
    QString methodB() const { return m_settings.sharedSecret; }

    // The signature of name+value strings: MD5 of the secret and the strings sorted without
    // regard to case, as 32 lower-case hexadecimal digits.
    static QString getFlickrMD5Hash(const QString& secret, const QStringList& keys);

    // Opens the authorisation page for the current frob.
    bool feedAuthenticationURL(const QString& apiKey, const QString& secretKey);
    // Asks for a frob and opens the authorisation page. NO, sending nothing, without an API key
    // and secret or with an endpoint that would carry them in the clear.
    bool getFrob();
    // The token of the authorised frob; NO, sending nothing, without a frob.
    bool getToken(QString* token);

    QString frob() const { return _frob; }

private:
    bool usable() const;
    QUrl endpoint(const char* leaf, const QList<QPair<QString, QString>>& query) const;

    PhotoServiceSettings m_settings;
    UrlOpener m_opener;
    QString _frob;
};
