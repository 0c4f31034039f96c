/*
 * Turns a disk's dictionary into Desktop Entry text and back. Writing applies the layers in order:
 * an Exec argument is quoted and then string-escaped, while the dictionary becomes XML and then
 * base64. Reading peels them off in reverse: entryValue finds the line and unescapes it, then
 * execArguments unquotes or storageInfo decodes, so a change to one side needs its match on the
 * other. The functions keep no state between calls, and the launcher readers report missing or
 * malformed data as none or an empty list.
 */
#include "DiskLauncher.h"

#include "PropertyList.h"

#include <QFile>
#include <QUrl>

namespace {
const QString kGroup = QStringLiteral("[Desktop Entry]");
} // namespace

// Escaped line breaks keep the value on one line, which entryValue relies on when it splits the
// text at newlines. The leading space is handled after the loop so that the backslash of its \s is
// not doubled; one is enough, since trimming stops at that backslash.
QString DiskLauncher::escapeValue(const QString& value)
{
    QString out;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    // A leading space would be dropped by readers.
    if (out.startsWith(QLatin1Char(' ')))
        out.replace(0, 1, QStringLiteral("\\s"));
    return out;
}

QString DiskLauncher::unescapeValue(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A lone backslash at the end is kept as it is, and so is an unknown pair such as \q.
        if (value[i] != QLatin1Char('\\') || i + 1 >= value.size()) {
            out += value[i];
            continue;
        }
        // Consuming both characters at once makes an escaped backslash followed by n come out as a
        // backslash and an n, not as a newline.
        const QChar n = value[++i];
        switch (n.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += QLatin1Char('\\'); out += n;
        }
    }
    return out;
}

QString DiskLauncher::quoteExecArgument(const QString& argument)
{
    QString arg = argument;
    arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument must become a pair of quotes, or it would vanish from the command line.
    bool quote = arg.isEmpty();
    for (const QChar c : arg)
        quote = quote || reserved.contains(c);
    if (!quote)
        return arg;
    QString out = QStringLiteral("\"");
    for (const QChar c : arg) {
        // Only these four stay special inside double quotes: /opt/My $App becomes "/opt/My \$App".
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

// The %k is added after quoting, so its percent sign is not doubled and the desktop still expands
// it. A backslash in notifierPath ends up as four: quoting doubles it and escaping doubles it
// again.
QByteArray DiskLauncher::make(const QString& name, const QString& notifierPath, const QVariantMap& storageInfo)
{
    const QByteArray plist = PropertyList::toXml(storageInfo);
    QString text = kGroup + QLatin1Char('\n');
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Version=1.0\n");
    const QString shown = printableName(name);
    text += QStringLiteral("Name=") + escapeValue(shown.isEmpty() ? safeFileName(shown) : shown) + QLatin1Char('\n');
    text += QStringLiteral("Icon=drive-harddisk\n");
    // The Exec value is string-escaped as well, after quoting.
    text += QStringLiteral("Exec=") + escapeValue(quoteExecArgument(notifierPath) + QStringLiteral(" %k")) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    // Base64 has no line breaks or backslashes, so the value needs no escaping. Its = padding
    // survives because entryValue splits at the first = only.
    text += QString::fromLatin1(kStorageInfoKey) + QLatin1Char('=') + QString::fromLatin1(plist.toBase64()) + QLatin1Char('\n');
    return text.toUtf8();
}

std::optional<QString> DiskLauncher::entryValue(const QByteArray& text, const QString& key)
{
    bool inGroup = false;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Any other header closes the group, so a key of the same name in another group is not
            // taken.
            inGroup = line == kGroup;
            continue;
        }
        if (!inGroup || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || line.left(eq).trimmed() != key)
            continue;
        // The first match wins. Trimming comes before unescaping, so a leading space stored as \s
        // is kept.
        return unescapeValue(line.mid(eq + 1).trimmed());
    }
    return std::nullopt;
}

QStringList DiskLauncher::execArguments(const QByteArray& text)
{
    const std::optional<QString> exec = entryValue(text, QStringLiteral("Exec"));
    QStringList args;
    if (!exec)
        return args;
    QString current;
    // have records that a quoted part was seen, so that "" still yields an empty argument; runs of
    // spaces yield none.
    bool inQuotes = false, have = false;
    const QString& e = *exec;
    for (qsizetype i = 0; i < e.size(); ++i) {
        const QChar c = e[i];
        if (inQuotes) {
            if (c == QLatin1Char('\\') && i + 1 < e.size()) {
                current += e[++i];
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            have = true;
        } else if (c == QLatin1Char(' ')) {
            if (have || !current.isEmpty())
                args << current;
            current.clear();
            have = false;
        } else {
            current += c;
        }
    }
    // The last argument has no space after it to end it.
    if (have || !current.isEmpty())
        args << current;
    // Undoes the doubling of quoteExecArgument; a single %k stays as it is.
    for (QString& a : args)
        a.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return args;
}

std::optional<QVariantMap> DiskLauncher::storageInfo(const QByteArray& text)
{
    const std::optional<QString> value = entryValue(text, QString::fromLatin1(kStorageInfoKey));
    if (!value)
        return std::nullopt;
    // Strict decoding: one invalid character gives none instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(value->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QVariant v = PropertyList::fromData(*decoded);
    // A property list may also hold an array or a plain value at its root, which toMap would turn
    // into an empty map.
    if (v.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return v.toMap();
}

QString DiskLauncher::pathFromArgument(const QString& argument)
{
    if (argument.startsWith(QLatin1String("file:"))) {
        const QUrl url(argument);
        return url.isLocalFile() ? url.toLocalFile() : QString();
    }
    return argument;
}

std::optional<QByteArray> DiskLauncher::readBounded(const QString& path)
{
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The extra byte tells a file of exactly kMaxSize, which is accepted, from a larger one
    // without reading the rest.
    const QByteArray bytes = f.read(kMaxSize + 1);
    if (bytes.size() > kMaxSize)
        return std::nullopt;
    return bytes;
}

QString DiskLauncher::printableName(const QString& name)
{
    QString out = name;
    for (QChar& c : out) {
        const auto category = c.category();
        // The direction characters are format characters, not controls, so they have to be tested
        // by number.
        const char16_t u = c.unicode();
        // Controls, line breaks, and the direction overrides that would show a name reversed.
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            c = QLatin1Char(' ');
    }
    return out.trimmed();
}

QString DiskLauncher::safeFileName(const QString& displayName)
{
    QString name = printableName(displayName);
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    // Until nothing changes: "  .. .hidden" must not become a hidden file after one pass.
    for (QString before; before != name;) {
        // ".. .hidden" loses its dots and then the space in the first pass, becomes "hidden" in
        // the second, and a third finds nothing to change.
        before = name;
        while (name.startsWith(QLatin1Char('.')))
            name.remove(0, 1);
        name = name.trimmed();
    }
    // Room for " 99" and ".desktop" within 255 bytes.
    const int limit = 255 - 3 - 8;
    // The limit of 244 counts UTF-8 bytes while chop removes UTF-16 units, so the size is measured
    // again after each cut: 100 characters of 3 bytes end as 81, or 243 bytes.
    while (name.toUtf8().size() > limit) {
        name.chop(1);
        // Never half a character.
        if (!name.isEmpty() && name.back().isHighSurrogate())
            name.chop(1);
    }
    // The cut may have left a space at the end.
    name = name.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Disk");
    return name;
}
