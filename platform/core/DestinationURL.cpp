/*
 * Splits destination URLs into decoded parts and builds share URLs, escaping "%" so that parse()
 * gives the share name back.
 */
#include "DestinationURL.h"

#include <QUrl>

namespace DestinationURL {

Parts parse(const QString& url)
{
    Parts parts;
    const qsizetype sep = url.indexOf(QLatin1String("://"));
    if (sep <= 0)
        return parts;
    parts.scheme = url.left(sep);
    const qsizetype start = sep + 3;
    const qsizetype slash = url.indexOf(QLatin1Char('/'), start);
    QString authority = url.mid(start, slash < 0 ? -1 : slash - start);
    // Without an "@" the index is -1, and adding 1 keeps the whole authority.
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    // Decoded once, as UTF-8, like the storage layer: "%2541" stays "%41".
    const auto decode = [](const QString& s) { return QUrl::fromPercentEncoding(s.toUtf8()); };
    parts.host = decode(authority);
    if (slash >= 0) {
        // Splitting comes before decoding, so a "%2F" stays inside its component. "/bak%231//a"
        // gives "bak#1" and "a".
        for (const QString& c : url.mid(slash + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts))
            parts.components << decode(c);
    }
    return parts;
}

QString shareURL(const QString& host, const QString& share)
{
    QString escaped = share;
    escaped.replace(QLatin1Char('%'), QLatin1String("%25"));
    // Both values go in with one arg() call, so a "%2" inside the host is not taken for a
    // placeholder.
    return QStringLiteral("smb://%1/%2").arg(host, escaped);
}

bool isShareScheme(const QString& scheme)
{
    return scheme.compare(QLatin1String("smb"), Qt::CaseInsensitive) == 0 ||
           scheme.compare(QLatin1String("cifs"), Qt::CaseInsensitive) == 0;
}

} // namespace DestinationURL
