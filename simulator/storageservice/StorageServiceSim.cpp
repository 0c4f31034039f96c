/*
 * Serves a small bucket store over HTTP, with signed requests, paged listings and faults on
 * demand. onReadable() gathers the bytes of a connection until the headers are complete and turns
 * them into a Request. serve() then checks bucket, method and signature before listing() or
 * object() builds an Answer, and send() writes it and closes the connection. Some faults shape the
 * Answer, others only act in send(). Stalled answers wait in m_stalled until releaseStalls(). The
 * request record has its own lock, whereas the buckets and fault settings have none and belong to
 * the thread that serves.
 */
#include "StorageServiceSim.h"

#include "Clock.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>

namespace {

// Upper limit for what one connection may have buffered; beyond it the connection is aborted
// without an answer.
constexpr qsizetype kMaxRequest = 64 * 1024;
constexpr qsizetype kWritePiece = 16 * 1024;

// Escapes the markup characters so that a key such as a&b goes into the XML as a&amp;b.
QByteArray xmlText(const QByteArray& s)
{
    return QString::fromUtf8(s).toHtmlEscaped().toUtf8();
}

QByteArray reason(int status)
{
    static const QHash<int, QByteArray> reasons = {{200, "OK"},         {401, "Unauthorized"}, {403, "Forbidden"},
                                                   {404, "Not Found"},  {405, "Method Not Allowed"},
                                                   {500, "Internal Server Error"}};
    // A status missing from the table still gets a reason phrase, so the status line stays well
    // formed.
    return reasons.value(status, "Status");
}

// "Thu, 01 Jan 1970 00:00:00 GMT" and nothing else: English names, GMT.
bool parseAmzDate(const QByteArray& text, qint64* seconds)
{
    static const QRegularExpression form(QStringLiteral(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d\\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\\d{4}) "
        "(\\d\\d):(\\d\\d):(\\d\\d) GMT$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(text));
    if (!m.hasMatch())
        return false;
    static const QStringList months = {QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                       QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                       QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                       QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    // The name's index counts from 0, so "Mar" gives 2 + 1 = 3. The pattern accepts impossible
    // dates such as 31 Feb; they end up as an invalid QDateTime and are refused below. The weekday
    // isn't compared with the date.
    const QDate date(m.captured(4).toInt(), int(months.indexOf(m.captured(3))) + 1, m.captured(2).toInt());
    const QTime time(m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7).toInt());
    const QDateTime dt(date, time, QTimeZone::utc());
    if (!dt.isValid())
        return false;
    *seconds = dt.toSecsSinceEpoch();
    return true;
}

} // namespace

// Names compare without regard to case and the first match wins. A missing header and an empty one
// look the same to the caller.
QByteArray StorageServiceSim::Request::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return QByteArray();
}

// The endpoint is lowered here because serve() lowers the host before comparing the two. The
// server object is a child of this one and is deleted with it.
StorageServiceSim::StorageServiceSim(const QString& endpoint, const QString& productToken, QObject* parent)
    : QObject(parent)
    , m_endpoint(endpoint.toLower())
    , m_productToken(productToken)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &StorageServiceSim::onConnection);
}

StorageServiceSim::~StorageServiceSim() = default;

bool StorageServiceSim::listen(const QHostAddress& address, quint16 port, QString* error)
{
    // Any other address is refused before a socket is opened, so the service can't be reached from
    // the network. error must not be null.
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

quint16 StorageServiceSim::port() const
{
    return m_server->serverPort();
}

void StorageServiceSim::putObject(const QString& bucket, const QString& key, const QByteArray& body)
{
    // Creates the bucket when it doesn't exist yet and replaces an object that has the same key.
    m_buckets[bucket.toUtf8()].insert(key.toUtf8(), body);
}

// Byte i is i % 251, so the pattern doesn't line up with power-of-two blocks: byte 256 is 5, not
// 0. A piece of a download that was repeated or misplaced by such a block therefore shows up in a
// comparison.
QByteArray StorageServiceSim::patternBody(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(i % 251);
    return out;
}

// The fault is tied to the key alone, so it applies to that key in every bucket.
void StorageServiceSim::setObjectFault(const QString& key, Fault fault, qint64 stallAfter)
{
    m_objectFaults.insert(key.toUtf8(), {fault, stallAfter});
}

void StorageServiceSim::setListFault(Fault fault, int fromRequest)
{
    m_listFault = fault;
    m_listFaultFrom = fromRequest;
    // Restarting the count makes fromRequest relative to this call: with 2, the next listing is
    // normal and the ones after it are faulty.
    m_listRequests = 0;
}

void StorageServiceSim::releaseStalls()
{
    // The list is emptied before anything is written, so a second call can't send the same
    // remainder twice.
    const QList<Pending> stalled = std::exchange(m_stalled, {});
    for (const Pending& p : stalled) {
        if (!p.socket)
            continue;
        for (qsizetype at = 0; at < p.rest.size(); at += kWritePiece)
            p.socket->write(p.rest.mid(at, kWritePiece));
        // Closes only after the queued bytes have gone out, so the client gets the whole
        // remainder.
        p.socket->disconnectFromHost();
    }
}

bool StorageServiceSim::parseFault(const QString& name, Fault* out)
{
    static const QHash<QString, Fault> names = {
        {QStringLiteral("none"), Fault::None},           {QStringLiteral("403"), Fault::Status403},
        {QStringLiteral("404"), Fault::Status404},       {QStringLiteral("500"), Fault::Status500},
        {QStringLiteral("401"), Fault::Unauthorized},    {QStringLiteral("nolength"), Fault::NoLength},
        {QStringLiteral("short"), Fault::ShortBody},     {QStringLiteral("stall"), Fault::Stall},
        {QStringLiteral("emptytruncated"), Fault::EmptyTruncated},
        {QStringLiteral("alwaystruncated"), Fault::AlwaysTruncated},
        {QStringLiteral("errorpage"), Fault::ErrorPage}, {QStringLiteral("badxml"), Fault::BadXml},
        {QStringLiteral("dtd"), Fault::Dtd}};
    // An unknown name leaves *out as it was.
    if (!names.contains(name))
        return false;
    *out = names.value(name);
    return true;
}

// Entries take effect as they are read. When a bad one stops the load, *why tells the reason and
// whatever came before it stays loaded.
bool StorageServiceSim::loadState(const QJsonObject& state, QString* why)
{
    for (const QJsonValue& v : state.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject o = v.toObject();
        Account a{o.value(QStringLiteral("accessKey")).toString(), o.value(QStringLiteral("secretKey")).toString(),
                  o.value(QStringLiteral("userToken")).toString()};
        if (a.accessKey.isEmpty() || a.secretKey.isEmpty() || a.userToken.isEmpty()) {
            *why = QStringLiteral("an account needs accessKey, secretKey and userToken");
            return false;
        }
        addAccount(a);
    }
    const QJsonObject buckets = state.value(QStringLiteral("buckets")).toObject();
    for (auto it = buckets.begin(); it != buckets.end(); ++it) {
        // Done before the objects are read, so a bucket with an empty array is added too.
        addBucket(it.key());
        for (const QJsonValue& v : it.value().toArray()) {
            const QJsonObject o = v.toObject();
            const QString key = o.value(QStringLiteral("key")).toString();
            if (key.isEmpty()) {
                *why = QStringLiteral("bucket %1: an object without a key").arg(it.key());
                return false;
            }
            // "text" wins over "size". With neither, the size is 0 and the body empty.
            QByteArray body = o.contains(QStringLiteral("text")) ? o.value(QStringLiteral("text")).toString().toUtf8()
                                                                  : patternBody(qint64(o.value(QStringLiteral("size")).toDouble(0)));
            putObject(it.key(), key, body);
            const QString fault = o.value(QStringLiteral("fault")).toString(QStringLiteral("none"));
            Fault f = Fault::None;
            if (!parseFault(fault, &f)) {
                *why = QStringLiteral("unknown fault \"%1\"").arg(fault);
                return false;
            }
            if (f != Fault::None)
                setObjectFault(key, f, qint64(o.value(QStringLiteral("stallAfter")).toDouble(0)));
        }
    }
    // At least 1, because a page of 0 would report more keys without ever delivering one.
    if (state.contains(QStringLiteral("pageSize")))
        m_pageSize = std::max(1, state.value(QStringLiteral("pageSize")).toInt(1000));
    if (state.contains(QStringLiteral("listFault"))) {
        Fault f = Fault::None;
        if (!parseFault(state.value(QStringLiteral("listFault")).toString(), &f)) {
            *why = QStringLiteral("unknown listFault");
            return false;
        }
        setListFault(f, std::max(1, state.value(QStringLiteral("listFaultFrom")).toInt(1)));
    }
    return true;
}

QList<StorageServiceSim::Request> StorageServiceSim::requests()
{
    std::lock_guard<std::mutex> lock(m_requestsLock);
    return m_requests;
}

void StorageServiceSim::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_requestsLock);
    m_requests.clear();
}

void StorageServiceSim::log(const QString& line)
{
    if (m_sink)
        m_sink(line);
}

void StorageServiceSim::onConnection()
{
    // Takes all waiting connections, as one signal may find several queued.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The buffer goes with the connection, so a later socket at the same address can't
            // inherit old bytes. deleteLater() is needed because the socket is still emitting this
            // signal.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void StorageServiceSim::onReadable(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > kMaxRequest) {
        // abort() emits disconnected, whose handler removes this entry from m_buffers. The buffer
        // reference is dead after that, hence the immediate return.
        socket->abort();
        return;
    }
    // A request may arrive in several pieces; until the blank line is there, they just collect in
    // the buffer.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    // Splitting at '\n' leaves a '\r' on the lines, which the trimmed() calls below remove.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QByteArray rest = buffer.mid(end + 4);
    buffer.clear();
    Request r;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) {
        socket->abort();
        return;
    }
    r.method = first[0];
    r.target = first[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or with nothing before it, are skipped rather than refused.
        if (colon > 0)
            r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    r.bodyBytes = rest.size() + r.header("Content-Length").toLongLong();
    QByteArray target = r.target;
    if (target.startsWith("http://") || target.startsWith("https://")) {
        // Absolute form: the request came through us as a proxy.
        const qsizetype hostAt = target.indexOf("//") + 2;
        qsizetype pathAt = target.indexOf('/', hostAt);
        if (pathAt < 0)
            pathAt = target.size();
        r.host = target.mid(hostAt, pathAt - hostAt);
        target = target.mid(pathAt);
        if (target.isEmpty())
            target = "/";
    } else {
        r.host = r.header("Host");
    }
    const qsizetype q = target.indexOf('?');
    // The path stays percent-encoded, since the signature is computed over it as sent; object()
    // decodes it for the lookup.
    r.path = q < 0 ? target : target.left(q);
    if (q >= 0) {
        // Split first, decode afterwards: an encoded & or = inside a value would otherwise be
        // taken for a separator. A parameter without "=" gets an empty value.
        for (const QByteArray& part : target.mid(q + 1).split('&')) {
            const qsizetype eq = part.indexOf('=');
            const QByteArray name = eq < 0 ? part : part.left(eq);
            const QString value = QString::fromUtf8(QByteArray::fromPercentEncoding(eq < 0 ? QByteArray() : part.mid(eq + 1)));
            r.query.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)), value);
            if (name == "max-keys")
                r.hasMaxKeys = true;
        }
    }
    Answer a = serve(r);
    r.status = a.status;
    {
        // Recorded before the answer is sent, so a test that has its response also finds the
        // request in requests().
        std::lock_guard<std::mutex> lock(m_requestsLock);
        m_requests.append(r);
    }
    log(QStringLiteral("%1 %2 host %3 -> %4").arg(QString::fromLatin1(r.method), QString::fromUtf8(r.path),
                                                 QString::fromUtf8(r.host))
            .arg(a.status));
    send(socket, a);
}

StorageServiceSim::Answer StorageServiceSim::error(int status, const QByteArray& code)
{
    Answer a;
    a.status = status;
    a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + code
        + "</Message><RequestId>SIM</RequestId></Error>";
    return a;
}

// Returns the error code of the first check that fails, or an empty array when the request is
// accepted. The order decides which code a client sees: a stale date is reported before an unknown
// key, and a wrong token before a wrong signature.
QByteArray StorageServiceSim::authError(const QByteArray& bucket, const Request& r) const
{
    const QByteArray date = r.header("x-amz-date");
    const QByteArray token = r.header("x-amz-security-token");
    const QByteArray auth = r.header("Authorization");
    if (date.isEmpty() || token.isEmpty() || auth.isEmpty())
        return "AccessDenied";
    qint64 when = 0;
    if (!parseAmzDate(date, &when))
        return "AccessDenied";
    // The limit works in both directions: with 900, a clock 900 seconds off passes and one 901 off
    // fails. A limit of 0 turns the check off.
    if (m_maxSkew > 0 && std::llabs(when - qint64(Clock::current().wallSeconds())) > m_maxSkew)
        return "RequestTimeTooSkewed";
    if (!auth.startsWith("AWS ") || auth.indexOf(':') < 0)
        return "AccessDenied";
    // In "AWS k1:abc=" the colon is at 6, so the key id is the 6 - 4 = 2 characters "k1", and the
    // signature is what follows the colon.
    const QString akid = QString::fromUtf8(auth.mid(4, auth.indexOf(':') - 4));
    const auto account = m_accounts.constFind(akid);
    if (account == m_accounts.constEnd())
        return "InvalidAccessKeyId";
    if (token != (account->userToken + QLatin1Char(',') + m_productToken).toUtf8())
        return "InvalidToken";
    // The bucket comes from the host name and is put back in front of the path: bucket pics with
    // path /a/b gives /pics/a/b. The query isn't part of the signed text.
    const QByteArray resource = '/' + bucket + '/' + r.path.mid(1);
    // The four newlines end the method line and leave the Content-MD5, Content-Type and Date lines
    // empty; the date is signed as x-amz-date instead. A client that signs other values there
    // fails the comparison.
    const QByteArray toSign = r.method + "\n\n\n\nx-amz-date:" + date + "\nx-amz-security-token:" + token + '\n' + resource;
    const QByteArray expected =
        QMessageAuthenticationCode::hash(toSign, account->secretKey.toUtf8(), QCryptographicHash::Sha1).toBase64();
    if (auth.mid(auth.indexOf(':') + 1) != expected)
        return "SignatureDoesNotMatch";
    return QByteArray();
}

StorageServiceSim::Answer StorageServiceSim::serve(Request& r)
{
    QByteArray host = r.host.toLower();
    const qsizetype colon = host.lastIndexOf(':');
    if (colon > 0)
        host = host.left(colon);
    const QByteArray suffix = '.' + m_endpoint.toUtf8();
    // With endpoint s3.test, the host pics.s3.test:8080 loses its port and yields bucket pics. The
    // bare endpoint lacks the leading dot and is refused, and the size check refuses a host with
    // nothing before that dot.
    if (!host.endsWith(suffix) || host.size() == suffix.size())
        return error(404, "NoSuchBucket");
    const QByteArray bucket = host.left(host.size() - suffix.size());
    // Must come before listing() and object(): they use m_buckets[bucket], which would create a
    // missing bucket.
    if (!m_buckets.contains(bucket))
        return error(404, "NoSuchBucket");
    if (r.method != "GET")
        return error(405, "MethodNotAllowed");
    if (const QByteArray why = authError(bucket, r); !why.isEmpty())
        return error(403, why);
    if (r.path == "/")
        return listing(bucket, r);
    return object(bucket, r);
}

StorageServiceSim::Answer StorageServiceSim::listing(const QByteArray& bucket, const Request& r)
{
    // Requests refused in serve() never get here, so only authorised listings count towards the
    // fault's start.
    ++m_listRequests;
    const Fault fault = m_listRequests >= m_listFaultFrom ? m_listFault : Fault::None;
    const QByteArray prefix = r.query.value(QStringLiteral("prefix")).toUtf8();
    const QByteArray marker = r.query.value(QStringLiteral("marker")).toUtf8();
    const QString maxKeys = r.query.value(QStringLiteral("max-keys"));
    // The client's max-keys overrides the configured page size. Zero, negative or unreadable
    // values become 1.
    const int page = maxKeys.isEmpty() ? m_pageSize : std::max(1, maxKeys.toInt());
    Answer a;
    switch (fault) {
    case Fault::ErrorPage: return error(200, "InternalError");
    case Fault::BadXml: a.body = "<?xml version=\"1.0\"?><ListBucketResult><Contents><Key>x"; return a;
    case Fault::Dtd:
        a.body = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"boom\">]><ListBucketResult><IsTruncated>false"
                 "</IsTruncated><Contents><Key>&e;</Key><Size>1</Size></Contents></ListBucketResult>";
        return a;
    case Fault::EmptyTruncated:
        a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>" + xmlText(bucket)
            + "</Name><IsTruncated>true</IsTruncated></ListBucketResult>";
        return a;
    // AlwaysTruncated is applied after the normal page is built; faults without a case here leave
    // the listing normal.
    default: break;
    }
    const QMap<QByteArray, QByteArray>& objects = m_buckets[bucket];
    QByteArray contents;
    int n = 0;
    bool truncated = false;
    // The map is sorted by key bytes and upperBound() starts after the marker, so passing the last
    // key of a page as marker continues without a repeat.
    for (auto it = objects.upperBound(marker); it != objects.end(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        // Truncation is reported only once a further matching key turns up. With a page of 2, keys
        // a, b and c give a and b, truncated; marker b then gives c, not truncated. Exactly two
        // keys give one complete page.
        if (n == page) {
            truncated = true;
            break;
        }
        ++n;
        contents += "<Contents><Key>" + xmlText(it.key()) + "</Key><LastModified>2009-01-01T00:00:00.000Z</LastModified>"
                    "<ETag>&quot;" + QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex()
            + "&quot;</ETag><Size>" + QByteArray::number(it.value().size())
            + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    if (fault == Fault::AlwaysTruncated)
        truncated = true;
    a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
             "<Name>" + xmlText(bucket) + "</Name><Prefix>" + xmlText(prefix) + "</Prefix><Marker>" + xmlText(marker)
        + "</Marker><MaxKeys>" + QByteArray::number(page) + "</MaxKeys><IsTruncated>"
        + (truncated ? "true" : "false") + "</IsTruncated>" + contents + "</ListBucketResult>";
    return a;
}

StorageServiceSim::Answer StorageServiceSim::object(const QByteArray& bucket, const Request& r)
{
    const QByteArray key = QByteArray::fromPercentEncoding(r.path.mid(1));
    const auto fault = m_objectFaults.value(key, {Fault::None, 0});
    // These faults answer before the lookup, so they work even for a key that has no object. The
    // others need a stored object and take effect in send().
    switch (fault.first) {
    case Fault::Status403: return error(403, "AccessDenied");
    case Fault::Status404: return error(404, "NoSuchKey");
    case Fault::Status500: return error(500, "InternalError");
    case Fault::Unauthorized: {
        Answer a = error(401, "Unauthorized");
        a.extraHeaders.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"storage\"")));
        return a;
    }
    default: break;
    }
    const auto& objects = m_buckets[bucket];
    const auto it = objects.constFind(key);
    if (it == objects.constEnd())
        return error(404, "NoSuchKey");
    Answer a;
    a.contentType = "application/octet-stream";
    a.body = it.value();
    // Carried along for send(), which acts on NoLength, ShortBody and Stall.
    a.fault = fault.first;
    a.stallAfter = fault.second;
    return a;
}

void StorageServiceSim::send(QTcpSocket* socket, const Answer& a)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason(a.status) + "\r\nContent-Type: "
        + a.contentType + "\r\n";
    for (const auto& [n, v] : a.extraHeaders)
        head += n + ": " + v + "\r\n";
    // Without the length, the client can recognise the end of the body only by the connection
    // closing.
    if (a.fault != Fault::NoLength)
        head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    QByteArray body = a.body;
    // The header above already promised the full size: a 10-byte body is announced as 10, but only
    // 5 bytes follow before the close.
    if (a.fault == Fault::ShortBody)
        body = body.left(body.size() / 2);
    if (a.fault == Fault::Stall) {
        // Capped at the body size: stallAfter 100 with a 40-byte body sends all 40 and keeps an
        // empty remainder. Even then the connection stays open until releaseStalls().
        const qint64 first = std::min<qint64>(a.stallAfter, body.size());
        socket->write(body.left(first));
        m_stalled.append({socket, body.mid(first)});
        return;
    }
    for (qsizetype at = 0; at < body.size(); at += kWritePiece)
        socket->write(body.mid(at, kWritePiece));
    // Lets the queued pieces drain before closing; abort() here would discard them.
    socket->disconnectFromHost();
}
