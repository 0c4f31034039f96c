/*
 * Signs in to Picasa Web Albums with a form post, then lists and creates albums through an XML
 * feed. The Auth token of a sign-in stays in the object and goes out as a header with later list
 * and create requests, so those must use the same object after loginServer. A refused sign-in may
 * leave a captcha token here, which the next attempt with a captcha answer sends back. These three
 * requests pass secure() before anything is sent.
 */
#include "PicasaServiceAPI.h"

#include "Http.h"
#include "Log.h"
#include "PhotoServiceParsers.h"

namespace {

QVariantMap networkError()
{
    return {{QStringLiteral("Error"), QStringLiteral("NetworkError")}};
}

QByteArray formValue(const QString& value)
{
    // Encodes the characters that separate form fields, so a password "a&b" goes out as "a%26b"
    // and cannot start a new field.
    return QUrl::toPercentEncoding(value);
}

} // namespace

PicasaServiceAPI::PicasaServiceAPI(const PhotoServiceSettings& settings) : m_settings(settings) {}

PicasaServiceAPI::~PicasaServiceAPI()
{
    _gAuthToken.fill(QChar(0));
    _gCaptchaToken.fill(QChar(0));
}

bool PicasaServiceAPI::secure(const QUrl& url) const
{
    // The one gate for requests with a password or token. The caller still has to fill its own
    // error, since this only logs and answers.
    if (PhotoServiceSettings::maySendSecrets(url))
        return true;
    Log::write(QStringLiteral("Picasa request not sent: the service address is not HTTPS."));
    return false;
}

QVariantMap PicasaServiceAPI::dictionaryWithResponseString(const QString& text)
{
    QVariantMap dict;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Splits at the first "=", so a value may contain more of them: "Auth=ab=c" gives "Auth"
        // and "ab=c". No "=" gives -1 and an empty name gives 0, both skipped, as is "Auth=" where
        // the sign is the last character.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || eq == line.size() - 1)
            continue;
        dict.insert(line.left(eq), line.mid(eq + 1));
    }
    return dict;
}

bool PicasaServiceAPI::loginServer(const QString& email, const QString& password, const QString& captcha,
                                   QVariantMap* error)
{
    // Tested before the body is built, so a refused address never gets as far as formatting the
    // password.
    if (!secure(m_settings.accountLogin)) {
        if (error)
            *error = networkError();
        return false;
    }
    // The captcha retry carries the same secrets as the first try: in the body, never in the
    // address, which ends up in logs.
    QByteArray body;
    // A captcha answer means nothing without the token it belongs to; if either is empty, this is
    // an ordinary sign-in.
    if (!captcha.isEmpty() && !_gCaptchaToken.isEmpty())
        body = "accountType=GOOGLE&service=" + QByteArray(kService) + "&source=" + QByteArray(kSource)
            + "&Email=" + formValue(email) + "&Passwd=" + formValue(password)
            + "&logintoken=" + formValue(_gCaptchaToken) + "&logincaptcha=" + formValue(captcha);
    else
        body = "Email=" + formValue(email) + "&Passwd=" + formValue(password) + "&source=" + QByteArray(kSource)
            + "&service=" + QByteArray(kService) + "&accountType=HOSTED_OR_GOOGLE";
    HttpRequest req;
    req.method = "POST";
    req.url = m_settings.accountLogin;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = body;
    const HttpResponse reply = Http::request(req);
    body.fill('\0');
    if (!reply.answered()) {
        Log::write(QStringLiteral("Picasa sign-in got no answer: %1").arg(reply.error));
        if (error)
            *error = networkError();
        return false;
    }
    const QVariantMap dict = dictionaryWithResponseString(QString::fromUtf8(reply.body));
    // Refusals come as name=value lines too, so the same dictionary serves both outcomes. The
    // captcha token is kept here for the retry, and the caller gets the whole answer, including
    // "CaptchaUrl".
    if (reply.status >= 400) {
        if (dict.contains(QStringLiteral("CaptchaToken")))
            _gCaptchaToken = dict.value(QStringLiteral("CaptchaToken")).toString();
        if (error)
            *error = dict;
        return false;
    }
    if (dict.contains(QStringLiteral("Auth")))
        _gAuthToken = dict.value(QStringLiteral("Auth")).toString();
    return true;
}

QUrl PicasaServiceAPI::albumFeed(const QString& userName) const
{
    // Joined as encoded bytes, so a user name "a/b" stays one path segment, "a%2Fb". The service
    // base must end in "/", because nothing is inserted between it and the path.
    return QUrl::fromEncoded(m_settings.albumServiceBase.toEncoded() + "data/feed/api/user/"
                                 + QUrl::toPercentEncoding(userName) + "?kind=album",
                             QUrl::StrictMode);
}

bool PicasaServiceAPI::getAlbumList(QVariantList* albums, const QString& userName, QVariantMap* error)
{
    const QUrl url = albumFeed(userName);
    if (!secure(url)) {
        if (error)
            *error = networkError();
        return false;
    }
    HttpRequest req;
    req.url = url;
    if (!_gAuthToken.isEmpty())
        req.headers.append({"Authorization", "GoogleLogin auth=" + _gAuthToken.toUtf8()});
    const HttpResponse reply = Http::request(req);
    if (!reply.answered()) {
        Log::write(QStringLiteral("Picasa album list got no answer: %1").arg(reply.error));
        if (error)
            *error = networkError();
        return false;
    }
    if (reply.status >= 400) {
        // "Error" holds the body text itself; addJobPicasaSignIn compares it with a known message.
        if (error)
            *error = {{QStringLiteral("Error"), QString::fromUtf8(reply.body)}};
        return false;
    }
    // Read into a local list first: a parser that fails halfway has already collected entries, and
    // those must not reach the caller.
    QVariantList read;
    if (!PicasaGetAlbumsParser().parseXMLData(reply.body, &read)) {
        Log::write(QStringLiteral("The Picasa album list could not be read."));
        if (error)
            *error = {{QStringLiteral("Error"), QStringLiteral("BadResponse")}};
        return false;
    }
    // Adds to what the list holds, so a caller that wants just this user's albums must clear it
    // beforehand.
    if (albums)
        albums->append(read);
    return true;
}

bool PicasaServiceAPI::addAlbum(QVariantMap* album, const QString& userName)
{
    if (!album)
        return true;
    const QString title = album->value(QStringLiteral("title")).toString();
    if (title.isEmpty())
        return true;
    const QUrl url = albumFeed(userName);
    if (!secure(url))
        return true;
    const QString access = album->value(QStringLiteral("gphoto:access")).toString();
    // The three values are filled in by one arg call, so a title containing "%2" is not taken for
    // a placeholder. Escaping keeps "&" and "<" in a title from breaking the XML.
    const QString body = QStringLiteral("<entry xmlns='http://www.w3.org/2005/Atom' xmlns:media='http://search.yahoo.com/mrss/' "
                                        "xmlns:gphoto='http://schemas.google.com/photos/2007'>"
                                        "<title type='text'>%1</title><gphoto:access>%2</gphoto:access>"
                                        "<category scheme='http://schemas.google.com/g/2005#kind' term='%3'></category></entry>")
                             .arg(title.toHtmlEscaped(), access.toHtmlEscaped(),
                                  QLatin1String(PicasaGetAlbumsParser::kAlbumKind));
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    if (!_gAuthToken.isEmpty())
        req.headers.append({"Authorization", "GoogleLogin auth=" + _gAuthToken.toUtf8()});
    req.headers.append(qMakePair(QByteArray("Content-type"), QByteArray("application/atom+xml")));
    req.body = body.toUtf8();
    const HttpResponse reply = Http::request(req);
    // Success is judged by the entry that comes back, not by the status: without one, the caller's
    // album stays as it was and has no "gphoto:id".
    QVariantList created;
    PicasaGetAlbumsParser().parseXMLData(reply.body, &created);
    if (!created.isEmpty()) {
        const QVariantMap first = created.first().toMap();
        // Keys absent from the answer keep the values that were sent.
        for (const char* key : {"title", "gphoto:id", "gphoto:access"})
            if (first.contains(QLatin1String(key)))
                album->insert(QLatin1String(key), first.value(QLatin1String(key)));
    }
    return true;
}

QByteArray PicasaServiceAPI::getCaptchaImage(const QString& captchaUrl)
{
    // The address is parsed alone as well as joined to the base, because an absolute address would
    // be hidden inside the joined text. A form such as "//host/x" counts as relative but names a
    // host, hence the separate host and leading slash tests. After joining, scheme, host and port
    // must still be those of the base.
    const QUrl relative(captchaUrl, QUrl::StrictMode);
    const QUrl url = QUrl::fromEncoded(m_settings.accountBase.toEncoded() + captchaUrl.toUtf8(), QUrl::StrictMode);
    const QUrl& base = m_settings.accountBase;
    if (captchaUrl.isEmpty() || !relative.isValid() || !relative.isRelative() || !relative.host().isEmpty()
        || captchaUrl.startsWith(QLatin1Char('/')) || !url.isValid()
        || url.host().compare(base.host(), Qt::CaseInsensitive) != 0 || url.scheme() != base.scheme()
        || url.port() != base.port()) {
        Log::write(QStringLiteral("The captcha image is not fetched: its address is not on the account service."));
        return {};
    }
    HttpRequest req;
    req.url = url;
    req.maxBody = kMaxCaptchaImage;
    const HttpResponse reply = Http::request(req);
    // The status is not looked at, so the bytes may be something other than an image; the caller
    // must test that they decode.
    return reply.answered() ? reply.body : QByteArray();
}

bool PicasaServiceAPI::confirmUserAccount(const QString& email, const QString& password, QVariantList* albums,
                                          QVariantMap* error)
{
    return confirmUserAccount(email, password, QString(), albums, error);
}

bool PicasaServiceAPI::confirmUserAccount(const QString& email, const QString& password, const QString& captcha,
                                          QVariantList* albums, QVariantMap* error)
{
    if (!loginServer(email, password, captcha, error))
        return false;
    // The list is requested even when the caller wants no albums, because an account counts as
    // confirmed only if its albums can be read too.
    QVariantList scratch;
    return getAlbumList(albums ? albums : &scratch, email, error);
}
