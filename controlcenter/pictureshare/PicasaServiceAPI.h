#pragma once

#include "PhotoServiceSettings.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// Picasa Web Albums: sign-in (with the captcha retry), the album list and album creation.
// Main thread; every request waits for its answer (60 s at most). The sign-in's tokens are
// kept for the next calls.
class PicasaServiceAPI
{
public:
    static constexpr const char* kSource = "Olbpqkncbh-Tuu-0";
    static constexpr const char* kService = "lh2";
    static constexpr qint64 kMaxCaptchaImage = 256 * 1024;

    explicit PicasaServiceAPI(const PhotoServiceSettings& settings = PhotoServiceSettings::load());
    ~PicasaServiceAPI();

    // Signs in; YES when the provider accepted. Otherwise NO with the provider's answer in
    // *error ("Error", "CaptchaToken", "CaptchaUrl", ...), or {"Error": "NetworkError"} when no
    // answer came.
    bool loginServer(const QString& email, const QString& password, const QString& captcha, QVariantMap* error);
    // Appends the user's albums. NO with {"Error": the body} for an error status,
    // {"Error": "NetworkError"} without an answer, {"Error": "BadResponse"} for a feed that does
    // not parse.
    bool getAlbumList(QVariantList* albums, const QString& userName, QVariantMap* error);
    // Creates the album of album["title"] and album["gphoto:access"], copying "title",
    // "gphoto:id" and "gphoto:access" of the created album back; always YES: a missing
    // "gphoto:id" is the failure. An empty title sends nothing.
    bool addAlbum(QVariantMap* album, const QString& userName);
    // The captcha image at the account base's relative address; empty when it is not on the
    // account base's host or nothing came back.
    QByteArray getCaptchaImage(const QString& captchaUrl);
    bool confirmUserAccount(const QString& email, const QString& password, QVariantList* albums, QVariantMap* error);
    bool confirmUserAccount(const QString& email, const QString& password, const QString& captcha,
                            QVariantList* albums, QVariantMap* error);

    // name=value lines; a line without "=", name or value adds nothing; a later name wins.
    static QVariantMap dictionaryWithResponseString(const QString& text);

    bool hasAuthToken() const { return !_gAuthToken.isEmpty(); }
    bool hasCaptchaToken() const { return !_gCaptchaToken.isEmpty(); }

private:
    QUrl albumFeed(const QString& userName) const;
    bool secure(const QUrl& url) const;

    PhotoServiceSettings m_settings;
    QString _gAuthToken;
    QString _gCaptchaToken;
};
