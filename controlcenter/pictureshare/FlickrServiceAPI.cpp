/*
 * Signs in to Flickr in two requests with the user's approval between them. getFrob fetches a
 * frob, keeps it and opens the authorisation page; once the user has agreed there, getToken trades
 * that same frob for a token. Each request is signed with the shared secret, which goes into the
 * hash but is not itself a query parameter. The frob is the only state carried from one step to
 * the next, so the calls must be made in that order on one object.
 */
#include "FlickrServiceAPI.h"

#include "HashFunc.h"
#include "Http.h"
#include "Log.h"
#include "PhotoServiceParsers.h"

#include <algorithm>

namespace {

// Used in the signatures and in the queries alike; the two must agree or the signature will not
// match the request.
constexpr char kPerms[] = "write";

} // namespace

FlickrServiceAPI::FlickrServiceAPI(const PhotoServiceSettings& settings) : m_settings(settings) {}

QString FlickrServiceAPI::getFlickrMD5Hash(const QString& secret, const QStringList& keys)
{
    QStringList sorted = keys;
    // Sorting here lets callers list the strings in any order. With secret "S" and the strings
    // "permswrite" and "api_keyK", the hashed text is "Sapi_keyKpermswrite".
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return HashFunc::hexString(HashFunc::dataHashedWithMD5(secret + sorted.join(QString())));
}

bool FlickrServiceAPI::usable() const
{
    // Both values are needed: the key is sent with each request and the secret signs it.
    if (methodA().isEmpty() || methodB().isEmpty()) {
        Log::write(QStringLiteral("Flickr sign-in is not possible: no API key is set."));
        return false;
    }
    if (!PhotoServiceSettings::maySendSecrets(m_settings.flickrApiBase)) {
        Log::write(QStringLiteral("Flickr sign-in is not possible: the service address is not HTTPS."));
        return false;
    }
    return true;
}

QUrl FlickrServiceAPI::endpoint(const char* leaf, const QList<QPair<QString, QString>>& query) const
{
    // The leaf is appended as plain text, so the base address has to end with a slash for "rest/"
    // to become a path segment of its own.
    QByteArray text = m_settings.flickrApiBase.toEncoded() + leaf;
    char separator = '?';
    for (const auto& [name, value] : query) {
        // Names and values are encoded separately, so an '&' or '=' inside a value cannot split
        // the query. The first pair follows '?', later ones '&': a="x y", b="1" gives
        // "?a=x%20y&b=1".
        text += separator + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        separator = '&';
    }
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

bool FlickrServiceAPI::feedAuthenticationURL(const QString& apiKey, const QString& secretKey)
{
    // Signs the same three parameters that go into the address below; adding one to the query
    // means adding it here as well.
    const QString sig = getFlickrMD5Hash(secretKey, {QStringLiteral("api_key") + apiKey,
                                                     QStringLiteral("frob") + _frob,
                                                     QStringLiteral("perms") + QLatin1String(kPerms)});
    const QUrl url = endpoint("auth/", {{QStringLiteral("api_key"), apiKey},
                                        {QStringLiteral("perms"), QLatin1String(kPerms)},
                                        {QStringLiteral("frob"), _frob},
                                        {QStringLiteral("api_sig"), sig}});
    // Without an opener the answer is false and nothing is called.
    return m_opener && m_opener(url);
}

bool FlickrServiceAPI::getFrob()
{
    if (!usable())
        return false;
    const QString method = QStringLiteral("flickr.auth.getFrob");
    const QString sig = getFlickrMD5Hash(methodB(), {QStringLiteral("api_key") + methodA(),
                                                     QStringLiteral("method") + method});
    HttpRequest req;
    req.url = endpoint("rest/", {{QStringLiteral("api_key"), methodA()},
                                 {QStringLiteral("method"), method},
                                 {QStringLiteral("api_sig"), sig}});
    const HttpResponse reply = Http::request(req);
    if (!reply.answered()) {
        Log::write(QStringLiteral("getFrob failed: %1").arg(reply.error));
        return false;
    }
    QVariantMap dict;
    QString errorCode;
    // The parser also answers true for a well-formed reply with no frob element, hence the
    // separate check for an empty value.
    if (!FlickrGetAuthParser().parseXMLData(reply.body, &dict, true, false, &errorCode)
        || dict.value(QStringLiteral("frob")).toString().isEmpty()) {
        Log::write(QStringLiteral("getFrob failed"));
        return false;
    }
    // Stored before the page is opened, because feedAuthenticationURL reads the frob from the
    // member. A failed request returns earlier and leaves the previous frob in place.
    _frob = dict.value(QStringLiteral("frob")).toString();
    feedAuthenticationURL(methodA(), methodB());
    return true;
}

bool FlickrServiceAPI::getToken(QString* token)
{
    // An empty frob means getFrob has not succeeded yet, so there is nothing to exchange.
    if (_frob.isEmpty() || !token || !usable())
        return false;
    const QString method = QStringLiteral("flickr.auth.getToken");
    const QString sig = getFlickrMD5Hash(methodB(), {QStringLiteral("api_key") + methodA(),
                                                     QStringLiteral("method") + method,
                                                     QStringLiteral("frob") + _frob,
                                                     QStringLiteral("perms") + QLatin1String(kPerms)});
    HttpRequest req;
    req.url = endpoint("rest/", {{QStringLiteral("frob"), _frob},
                                 {QStringLiteral("api_key"), methodA()},
                                 {QStringLiteral("method"), method},
                                 {QStringLiteral("perms"), QLatin1String(kPerms)},
                                 {QStringLiteral("api_sig"), sig}});
    const HttpResponse reply = Http::request(req);
    QVariantMap dict;
    QString errorCode;
    // The body is parsed only if an answer came. The flags are the reverse of getFrob's, so just
    // the token element is collected.
    if (!reply.answered() || !FlickrGetAuthParser().parseXMLData(reply.body, &dict, false, true, &errorCode)
        || dict.value(QStringLiteral("token")).toString().isEmpty()) {
        Log::write(QStringLiteral("getToken failed"));
        return false;
    }
    // Records the success only; the token itself stays out of the log.
    Log::write(QStringLiteral("getToken success"));
    *token = dict.value(QStringLiteral("token")).toString();
    return true;
}
