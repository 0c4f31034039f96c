/*
 * Plays two photo services over HTTP on a loopback address: a signed REST interface with a browser
 * grant, and an account login with an album feed. onReadable() collects bytes per socket until a
 * request is whole, records it, and sends back what serve() returns, one request per connection.
 * The REST side needs its steps in order: getFrob issues a frob, flickrAuth() grants it, getToken
 * exchanges it. On the other side, login() hands out the auth value that albumFeed() demands. The
 * selected fault can replace, damage or withhold answers along the way.
 */
#include "PhotoServiceSim.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>

namespace {

// Bounds the buffered head and body together as well as the declared body length, so a client
// can't make the buffer grow without end.
constexpr qsizetype kMaxRequest = 1024 * 1024;
constexpr char kAtomNs[] = "http://www.w3.org/2005/Atom";
constexpr char kPhotoNs[] = "http://schemas.google.com/photos/2007";
constexpr char kAlbumKind[] = "http://schemas.google.com/photos/2007#album";
constexpr char kKindScheme[] = "http://schemas.google.com/g/2005#kind";

// A 1 by 1 grey PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                              0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x77, 0xCD, 0x72, 0xB6, 0x00,
                              0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Splits at the first '=' only, so a value may contain more of them, and decodes after splitting,
// so an encoded '&' or '=' stays inside its item. Order and duplicates are kept: "a=1&&b" gives a
// with "1" and b with an empty value.
QList<QPair<QString, QString>> decodedItems(const QByteArray& encoded)
{
    QList<QPair<QString, QString>> items;
    for (const QByteArray& part : encoded.split('&')) {
        if (part.isEmpty())
            continue;
        const qsizetype eq = part.indexOf('=');
        const QByteArray name = eq < 0 ? part : part.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

// The first match wins. A missing item and an empty one both come back as an empty string, and
// callers treat them alike.
QString item(const QList<QPair<QString, QString>>& items, const char* name)
{
    for (const auto& [n, v] : items)
        if (n == QLatin1String(name))
            return v;
    return QString();
}

QByteArray rsp(const QByteArray& inner, bool ok)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><rsp stat=\"" + QByteArray(ok ? "ok" : "fail") + "\">" + inner
        + "</rsp>";
}

QByteArray escaped(const QString& s)
{
    return s.toHtmlEscaped().toUtf8();
}

// Reverses escaped(). The ampersand must come last: "&amp;lt;" has to become the text "&lt;", and
// replacing it first would turn that into "<".
QString unescaped(QString s)
{
    s.replace(QLatin1String("&lt;"), QLatin1String("<")).replace(QLatin1String("&gt;"), QLatin1String(">"));
    s.replace(QLatin1String("&quot;"), QLatin1String("\"")).replace(QLatin1String("&#39;"), QLatin1String("'"));
    return s.replace(QLatin1String("&amp;"), QLatin1String("&"));
}

} // namespace

// Header names are compared without regard to case and the first match wins; a missing header
// gives an empty value.
QByteArray PhotoServiceSim::Request::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return QByteArray();
}

PhotoServiceSim::PhotoServiceSim(const QString& apiKey, const QString& sharedSecret, QObject* parent)
    : QObject(parent)
    , m_apiKey(apiKey)
    , m_secret(sharedSecret)
    , m_server(new QTcpServer(this))
{
    // The entries differ on purpose of coverage: the second is a photo among the albums, and the
    // third has no access value, so its gphoto:access element is left out of the feed.
    m_albums.insert(QStringLiteral("alice@example.com"),
                    {{QStringLiteral("Trip"), QStringLiteral("5001"), QStringLiteral("public"), true},
                     {QStringLiteral("A photo"), QStringLiteral("7001"), QStringLiteral("public"), false},
                     {QStringLiteral("Family"), QStringLiteral("5002"), QString(), true}});
    connect(m_server, &QTcpServer::newConnection, this, &PhotoServiceSim::onConnection);
}

PhotoServiceSim::~PhotoServiceSim() = default;

// The last field decides whether login() asks for a captcha, so one account signs in directly and
// the other needs the extra step. The auth values must be distinct and not empty, as albumFeed()
// takes an empty one to mean an unknown user.
QList<PhotoServiceSim::Account> PhotoServiceSim::fixtureAccounts()
{
    return {{QStringLiteral("alice@example.com"), QStringLiteral("pw-alice-7"), QStringLiteral("AUTH-1"), false},
            {QStringLiteral("carol@example.com"), QStringLiteral("pw-carol-9"), QStringLiteral("AUTH-2"), true}};
}

// An unknown name returns false and leaves out unchanged.
bool PhotoServiceSim::parseFault(const QString& name, Fault* out)
{
    static const QHash<QString, Fault> names = {
        {QStringLiteral("none"), Fault::None},       {QStringLiteral("stall"), Fault::Stall},
        {QStringLiteral("drop"), Fault::Drop},       {QStringLiteral("500"), Fault::ServerError},
        {QStringLiteral("badxml"), Fault::BadXml},   {QStringLiteral("hugexml"), Fault::HugeXml},
        {QStringLiteral("dtd"), Fault::Dtd},         {QStringLiteral("foreigncaptcha"), Fault::ForeignCaptcha}};
    if (!names.contains(name))
        return false;
    *out = names.value(name);
    return true;
}

// Refuses any address that isn't loopback before opening a socket, so the service can't be reached
// from other machines. Port 0 lets the system choose; port() then tells which. error must not be
// null.
bool PhotoServiceSim::listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (!address.isLoopback()) {
        *error = QStringLiteral("the stand-in listens on loopback addresses only");
        return false;
    }
    if (!m_server->listen(address, port)) {
        *error = m_server->errorString();
        return false;
    }
    return true;
}

quint16 PhotoServiceSim::port() const
{
    return m_server->serverPort();
}

// Meaningful only after listen() has succeeded. It ends in a slash, so paths are appended without
// a leading one.
QString PhotoServiceSim::baseUrl() const
{
    return QStringLiteral("http://%1:%2/").arg(m_server->serverAddress().toString()).arg(port());
}

// Returns a copy taken under the lock, so a caller on another thread can look through it while new
// requests arrive.
QList<PhotoServiceSim::Request> PhotoServiceSim::requests()
{
    std::lock_guard<std::mutex> lock(m_requestsLock);
    return m_requests;
}

void PhotoServiceSim::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_requestsLock);
    m_requests.clear();
}

void PhotoServiceSim::log(const QString& line)
{
    if (m_sink)
        m_sink(line);
}

void PhotoServiceSim::onConnection()
{
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // The buffer is keyed by the socket pointer and has to go with it, or a later socket at
        // the same address would inherit old bytes. deleteLater() is used because the socket is
        // still emitting this signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// Runs for each arriving chunk and parses the head afresh until the whole request is there;
// nothing is recorded or answered before that.
void PhotoServiceSim::onReadable(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > kMaxRequest) {
        // abort() can emit disconnected at once, which removes the entry that buffer refers to, so
        // buffer must not be touched afterwards.
        socket->abort();
        return;
    }
    // The blank line ends the head. Without it, wait for the next chunk.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() takes off below.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    Request r;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3) {
        socket->abort();
        return;
    }
    r.method = first[0];
    const QByteArray target = first[1];
    const qsizetype q = target.indexOf('?');
    r.path = q < 0 ? target : target.left(q);
    r.query = q < 0 ? QByteArray() : target.mid(q + 1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon or with nothing before it.
        if (colon <= 0)
            continue;
        r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        // Without this header, or with a value that isn't a number, length is 0 and the request
        // has no body.
        if (line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    if (length < 0 || length > kMaxRequest) {
        socket->abort();
        return;
    }
    // The body starts 4 bytes after end, past the blank line. With end at 200 and a length of 50,
    // the buffer needs 254 bytes; until then, wait.
    if (buffer.size() - (end + 4) < length)
        return;
    r.body = buffer.mid(end + 4, length);
    // Anything after the body is discarded, which fits the one request per connection.
    buffer.clear();
    {
        // Recorded before the faults act, so requests that are stalled or dropped show up in
        // requests() too.
        std::lock_guard<std::mutex> lock(m_requestsLock);
        m_requests.append(r);
    }
    // Only the names of the query items and the body size are logged, so passwords, signatures and
    // tokens stay out of the log.
    QStringList names;
    for (const auto& [n, v] : decodedItems(r.query))
        names.append(n);
    log(QStringLiteral("%1 %2 [%3] %4 body bytes")
            .arg(QString::fromLatin1(r.method), QString::fromUtf8(r.path), names.join(QLatin1Char(',')))
            .arg(r.body.size()));

    // The socket stays open without an answer until the client gives up.
    if (m_fault == Fault::Stall)
        return;
    if (m_fault == Fault::Drop) {
        socket->abort();
        return;
    }
    // A server error bypasses serve(), so no frob is issued or granted and no album is added.
    Answer a = m_fault == Fault::ServerError ? Answer{500, "text/plain", "Internal error"} : serve(r);
    static const QHash<int, QByteArray> reasons = {{200, "OK"}, {201, "Created"}, {400, "Bad Request"},
                                                   {403, "Forbidden"}, {404, "Not Found"}, {500, "Internal Server Error"}};
    QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reasons.value(a.status, "Status")
        + "\r\nContent-Type: " + a.contentType + "\r\nContent-Length: " + QByteArray::number(a.body.size())
        + "\r\nConnection: close\r\n\r\n" + a.body;
    socket->write(out);
    // Closes only after the pending answer has been written, unlike abort(), which would discard
    // it.
    socket->disconnectFromHost();
}

// Paths are matched exactly and with case, and a known path with the wrong method gets 404. The
// album feed takes both methods and tells them apart itself.
PhotoServiceSim::Answer PhotoServiceSim::serve(const Request& r)
{
    if (r.path == "/services/rest/" && r.method == "GET")
        return flickrRest(r);
    if (r.path == "/services/auth/" && r.method == "GET")
        return flickrAuth(r);
    if (r.path == "/accounts/ClientLogin" && r.method == "POST")
        return login(r);
    if (r.path == "/accounts/Captcha" && r.method == "GET")
        return captchaImage(r);
    static const QByteArray feed = "/data/feed/api/user/";
    if (r.path.startsWith(feed)) {
        // Decoded before the slash check, so "alice%40example.com" names the account and an
        // encoded slash is refused like a plain one.
        const QString user = QString::fromUtf8(QByteArray::fromPercentEncoding(r.path.mid(feed.size())));
        if (!user.isEmpty() && !user.contains(QLatin1Char('/')))
            return albumFeed(r, user);
    }
    return {404, "text/plain", "Not found"};
}

// Joins name and value of each parameter except api_sig, sorts the pieces, puts the secret in
// front and takes the MD5 in lowercase hex. With secret S, method=m and api_key=K, the hashed text
// is "Sapi_keyKmethodm". A missing signature or a different api_key fails as well.
bool PhotoServiceSim::signatureOk(const QList<QPair<QString, QString>>& params) const
{
    QStringList parts;
    QString given;
    for (const auto& [n, v] : params) {
        if (n == QLatin1String("api_sig"))
            given = v;
        else
            parts.append(n + v);
    }
    std::sort(parts.begin(), parts.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    const QByteArray digest =
        QCryptographicHash::hash((m_secret + parts.join(QString())).toUtf8(), QCryptographicHash::Md5).toHex();
    return !given.isEmpty() && given.toLatin1() == digest && item(params, "api_key") == m_apiKey;
}

// Changes an XML answer as the selected fault asks; faults that act elsewhere leave it as it is.
QByteArray PhotoServiceSim::xmlFault(const QByteArray& normal) const
{
    switch (m_fault) {
    case Fault::BadXml:
        // Half of the text leaves elements unclosed, so a parser must report an error.
        return normal.left(normal.size() / 2);
    case Fault::HugeXml: {
        // Well-formed and marked ok, but 6 MiB long, to try a client's size limit. The normal
        // answer is not used.
        QByteArray huge = "<?xml version=\"1.0\"?><rsp stat=\"ok\"><pad>";
        huge += QByteArray(6 * 1024 * 1024, 'x');
        return huge + "</pad></rsp>";
    }
    case Fault::Dtd:
        // The text before the root element is cut off, because an XML declaration may stand only
        // at the very start and a new one is put there.
        return "<?xml version=\"1.0\"?><!DOCTYPE rsp [<!ENTITY f \"F-ENTITY\">]>" + normal.mid(normal.indexOf("<rsp") < 0 ? normal.indexOf("<feed") : normal.indexOf("<rsp"));
    default:
        return normal;
    }
}

// Service errors travel as status 200 with stat="fail" in the body, so a client has to read the
// XML to notice them.
PhotoServiceSim::Answer PhotoServiceSim::flickrRest(const Request& r)
{
    const auto params = decodedItems(r.query);
    if (!signatureOk(params))
        return {200, "text/xml", xmlFault(rsp("<err code=\"96\" msg=\"Invalid signature\"/>", false))};
    const QString method = item(params, "method");
    if (method == QLatin1String("flickr.auth.getFrob")) {
        const QString frob = QStringLiteral("F%1").arg(m_nextFrob++);
        // Remembered even when the answer below reports a failure, so a client that goes on with
        // that frob finds it valid.
        m_frobs.insert(frob);
        if (m_failWithFrob)
            return {200, "text/xml", xmlFault(rsp("<err code=\"105\" msg=\"Service unavailable\"/><frob>" + frob.toUtf8() + "</frob>", false))};
        return {200, "text/xml", xmlFault(rsp("<frob>" + frob.toUtf8() + "</frob>", true))};
    }
    if (method == QLatin1String("flickr.auth.getToken")) {
        const QString frob = item(params, "frob");
        // Only flickrAuth() puts a frob into m_granted, so asking before the user has agreed
        // fails. The frob isn't used up: asking again gives the same token.
        if (!m_granted.contains(frob) || item(params, "perms") != QLatin1String("write"))
            return {200, "text/xml", xmlFault(rsp("<err code=\"108\" msg=\"Invalid frob\"/>", false))};
        return {200, "text/xml",
                xmlFault(rsp("<auth><token>" + QByteArray(kToken) + "</token><perms>write</perms>"
                             "<user nsid=\"1@N00\" username=\"bob\"/></auth>",
                             true))};
    }
    return {200, "text/xml", rsp("<err code=\"112\" msg=\"Method not found\"/>", false)};
}

// The page a user opens in the browser to agree. It is signed like the REST calls and accepts only
// a frob that getFrob has issued.
PhotoServiceSim::Answer PhotoServiceSim::flickrAuth(const Request& r)
{
    const auto params = decodedItems(r.query);
    const QString frob = item(params, "frob");
    if (!signatureOk(params) || !m_frobs.contains(frob) || item(params, "perms") != QLatin1String("write"))
        return {400, "text/html", "<html><body>Invalid request</body></html>"};
    m_granted.insert(frob);
    return {200, "text/html", "<html><body>Access granted. You may close this window.</body></html>"};
}

PhotoServiceSim::Answer PhotoServiceSim::login(const Request& r)
{
    // A prefix test, so a charset after the type is accepted.
    if (!r.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return {400, "text/plain", "Error=BadRequest\n"};
    const auto params = decodedItems(r.body);
    if (item(params, "service") != QLatin1String("lh2") || item(params, "source").isEmpty())
        return {403, "text/plain", "Error=BadAuthentication\n"};
    const QString email = item(params, "Email");
    for (const Account& a : fixtureAccounts()) {
        if (a.email != email)
            continue;
        // Checked before the captcha, so a wrong password never leads to a challenge.
        if (a.password != item(params, "Passwd"))
            return {403, "text/plain", "Error=BadAuthentication\n"};
        // Both the token and the text have to match; either one missing or wrong brings the same
        // challenge again.
        if (a.captcha && (item(params, "logintoken") != QLatin1String(kCaptchaToken)
                          || item(params, "logincaptcha") != QLatin1String(kCaptchaText))) {
            // Normally the address is relative and the client resolves it. The fault gives an
            // absolute one on another host, to see whether the client follows it there.
            const QByteArray where = m_fault == Fault::ForeignCaptcha
                ? QByteArray("http://198.51.100.7/accounts/Captcha?ctoken=") + kCaptchaToken
                : QByteArray("Captcha?ctoken=") + kCaptchaToken;
            return {403, "text/plain",
                    "Error=CaptchaRequired\nCaptchaToken=" + QByteArray(kCaptchaToken) + "\nCaptchaUrl=" + where + "\n"};
        }
        return {200, "text/plain", "SID=x\nLSID=y\nAuth=" + a.auth.toUtf8() + "\n"};
    }
    return {403, "text/plain", "Error=No such user.\n"};
}

PhotoServiceSim::Answer PhotoServiceSim::captchaImage(const Request& r)
{
    if (item(decodedItems(r.query), "ctoken") != QLatin1String(kCaptchaToken))
        return {404, "text/plain", "Not found"};
    // The size is passed because the image contains zero bytes, at which a plain C string would
    // end.
    return {200, "image/png", QByteArray(reinterpret_cast<const char*>(kPng), sizeof kPng)};
}

PhotoServiceSim::Answer PhotoServiceSim::albumFeed(const Request& r, const QString& user)
{
    if (item(decodedItems(r.query), "kind") != QLatin1String("album"))
        return {400, "text/plain", "Unknown kind"};
    QString auth;
    // A user without an account leaves auth empty, which the next check refuses. One account's
    // auth value doesn't open another's feed.
    for (const Account& a : fixtureAccounts())
        if (a.email == user)
            auth = a.auth;
    if (auth.isEmpty() || r.header("Authorization") != "GoogleLogin auth=" + auth.toUtf8())
        return {403, "text/plain", "Token invalid"};
    // Makes an empty list for an account that has none yet. This comes after the auth check, so
    // refused users leave no entry behind.
    QList<Album>& albums = m_albums[user];
    auto entry = [](const Album& a) {
        // The category term is what tells an album from a photo; both kinds share the list.
        QByteArray e = "<entry><category scheme='" + QByteArray(kKindScheme) + "' term='"
            + (a.album ? QByteArray(kAlbumKind) : QByteArray("http://schemas.google.com/photos/2007#photo"))
            + "'/><title type='text'>" + escaped(a.title) + "</title><gphoto:id>" + escaped(a.id) + "</gphoto:id>";
        if (!a.access.isEmpty())
            e += "<gphoto:access>" + escaped(a.access) + "</gphoto:access>";
        return e + "</entry>";
    };
    const QByteArray open = "<feed xmlns='" + QByteArray(kAtomNs) + "' xmlns:gphoto='" + kPhotoNs
        + "' xmlns:media='http://search.yahoo.com/mrss/'>";
    if (r.method == "POST") {
        if (r.header("Content-type") != "application/atom+xml")
            return {400, "text/plain", "Content type not supported"};
        const QString body = QString::fromUtf8(r.body);
        // Found by plain text search, so the title element must be written exactly like this, with
        // single quotes.
        const qsizetype t0 = body.indexOf(QLatin1String("<title type='text'>"));
        const qsizetype t1 = body.indexOf(QLatin1String("</title>"));
        const qsizetype a0 = body.indexOf(QLatin1String("<gphoto:access>"));
        const qsizetype a1 = body.indexOf(QLatin1String("</gphoto:access>"));
        if (t0 < 0 || t1 < t0 || !body.contains(QLatin1String(kAlbumKind)))
            return {400, "text/plain", "Invalid entry"};
        Album a;
        // 19 is the length of the opening title tag and 15 that of the access tag. An empty title
        // gives t1 = t0 + 19 and so an empty string.
        a.title = unescaped(body.mid(t0 + 19, t1 - t0 - 19));
        // Without a non-empty access element the album becomes public.
        a.access = a0 >= 0 && a1 > a0 ? body.mid(a0 + 15, a1 - a0 - 15) : QStringLiteral("public");
        a.id = QString::number(m_nextAlbumId++);
        // Kept in m_albums, so the next GET for this user lists the new album.
        albums.append(a);
        QByteArray e = entry(a);
        // Inside a feed the root declares the namespaces; an entry sent alone has to declare them
        // itself, or its gphoto prefix would be unbound.
        e.replace("<entry>", "<entry xmlns='" + QByteArray(kAtomNs) + "' xmlns:gphoto='" + kPhotoNs + "'>");
        return {201, "application/atom+xml", e};
    }
    QByteArray feed = "<?xml version='1.0' encoding='UTF-8'?>" + open;
    for (const Album& a : albums)
        feed += entry(a);
    feed += "</feed>";
    return {200, "application/atom+xml", xmlFault(feed)};
}
