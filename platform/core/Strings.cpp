/*
 * Looks up texts in ".strings" tables and fills in printf-like formats. text() builds the table's
 * path from a bundle, loads the table through a process-wide cache on first use and falls back to
 * the key when there is no entry. The parser is a hand-written scanner that reads a whole table in
 * one pass. format() works apart from the tables: it scans a format string and hands each
 * conversion with its argument to formatOne().
 */
#include "Strings.h"

#include "Bundle.h"
#include "Log.h"

#include <QFile>
#include <mutex>

namespace {

constexpr qint64 kMaxTableSize = 4 * 1024 * 1024;

// The mutex guards tables, which maps a file path to the entries read from that file.
struct Cache {
    std::mutex mutex;
    QHash<QString, QHash<QString, QString>> tables;
};

Cache& cache()
{
    static Cache c;
    return c;
}

// m_i is the next unread character and m_line the line used in messages. Each step returns false
// once it has failed, and run() stops there. For example, "a" = "b"; c; gives a with the value b,
// and c with the value c.
class Parser
{
public:
    explicit Parser(const QString& text) : m_s(text) {}

    bool run(QHash<QString, QString>* out, QString* error)
    {
        for (;;) {
            if (!skipSpace(error))
                return false;
            // The text may end only here, between entries; anywhere else the missing character is
            // an error.
            if (atEnd())
                return true;
            QString key, value;
            if (!readString(&key, error))
                return false;
            if (!skipSpace(error))
                return false;
            if (peek() == QLatin1Char(';')) {
                // "key"; means the value is the key itself.
                ++m_i;
                out->insert(key, key);
                continue;
            }
            if (peek() != QLatin1Char('='))
                return fail(error, QStringLiteral("expected '=' after a key"));
            ++m_i;
            if (!skipSpace(error))
                return false;
            if (!readString(&value, error))
                return false;
            if (!skipSpace(error))
                return false;
            if (peek() != QLatin1Char(';'))
                return fail(error, QStringLiteral("expected ';' after a value"));
            ++m_i;
            // Entries go into out as they are read: a later duplicate replaces the earlier one,
            // and after an error those already read remain.
            out->insert(key, value);
        }
    }

private:
    bool atEnd() const { return m_i >= m_s.size(); }
    // At the end this gives a null character, which matches none of the expected ones, so callers
    // need no end check of their own.
    QChar peek() const { return atEnd() ? QChar() : m_s.at(m_i); }

    bool fail(QString* error, const QString& what)
    {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(m_line).arg(what);
        return false;
    }

    bool skipSpace(QString* error)
    {
        while (!atEnd()) {
            const QChar c = m_s.at(m_i);
            if (c == QLatin1Char('\n')) {
                ++m_line;
                ++m_i;
            } else if (c.isSpace() || c == QChar(0xFEFF)) {
                ++m_i;
            } else if (c == QLatin1Char('/') && m_i + 1 < m_s.size() && m_s.at(m_i + 1) == QLatin1Char('/')) {
                // Stops on the newline, not after it, so that the next turn counts the line.
                while (!atEnd() && m_s.at(m_i) != QLatin1Char('\n'))
                    ++m_i;
            } else if (c == QLatin1Char('/') && m_i + 1 < m_s.size() && m_s.at(m_i + 1) == QLatin1Char('*')) {
                m_i += 2;
                bool closed = false;
                // The end mark is two characters long, so the scan stops where no pair is left.
                while (m_i + 1 < m_s.size()) {
                    if (m_s.at(m_i) == QLatin1Char('\n'))
                        ++m_line;
                    if (m_s.at(m_i) == QLatin1Char('*') && m_s.at(m_i + 1) == QLatin1Char('/')) {
                        m_i += 2;
                        closed = true;
                        break;
                    }
                    ++m_i;
                }
                if (!closed)
                    return fail(error, QStringLiteral("unterminated comment"));
            } else {
                break;
            }
        }
        return true;
    }

    bool readString(QString* out, QString* error)
    {
        if (peek() != QLatin1Char('"')) {
            // Unquoted words are allowed for keys and values made of plain characters.
            const qsizetype start = m_i;
            while (!atEnd() && (m_s.at(m_i).isLetterOrNumber() || m_s.at(m_i) == QLatin1Char('_')
                                || m_s.at(m_i) == QLatin1Char('.')))
                ++m_i;
            // An empty word must fail here; otherwise run() would accept an entry without a key or
            // value.
            if (m_i == start)
                return fail(error, QStringLiteral("expected a quoted string"));
            *out = m_s.mid(start, m_i - start);
            return true;
        }
        ++m_i;
        QString s;
        while (!atEnd()) {
            QChar c = m_s.at(m_i++);
            if (c == QLatin1Char('"')) {
                *out = s;
                return true;
            }
            // A string may run over several lines; the newline stays in its text.
            if (c == QLatin1Char('\n'))
                ++m_line;
            if (c != QLatin1Char('\\')) {
                s.append(c);
                continue;
            }
            if (atEnd())
                break;
            QChar e = m_s.at(m_i++);
            switch (e.unicode()) {
            case 'n': s.append(QLatin1Char('\n')); break;
            case 't': s.append(QLatin1Char('\t')); break;
            case 'r': s.append(QLatin1Char('\r')); break;
            case '"': s.append(QLatin1Char('"')); break;
            case '\\': s.append(QLatin1Char('\\')); break;
            case 'U':
            case 'u': {
                // The escape takes four hexadecimal digits: \U00e9 gives é. Each one adds a UTF-16
                // unit, so a character beyond 16 bits is written as two escapes, a surrogate pair.
                if (m_i + 4 > m_s.size())
                    return fail(error, QStringLiteral("truncated \\U escape"));
                bool ok = false;
                const uint code = m_s.mid(m_i, 4).toUInt(&ok, 16);
                if (!ok)
                    return fail(error, QStringLiteral("bad \\U escape"));
                m_i += 4;
                s.append(QChar(static_cast<char16_t>(code)));
                break;
            }
            default:
                // An unknown escape loses its backslash: \q becomes q.
                s.append(e);
            }
        }
        return fail(error, QStringLiteral("unterminated string"));
    }

    QString m_s;
    qsizetype m_i = 0;
    int m_line = 1;
};

// The reference points into the shared cache, so it may be used only while the caller still holds
// the mutex; clearCache() would destroy what it refers to.
const QHash<QString, QString>& loadTable(const QString& path)
{
    Cache& c = cache();
    // Callers hold the cache mutex.
    auto it = c.tables.find(path);
    if (it != c.tables.end())
        return *it;
    QHash<QString, QString> table;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        if (f.size() <= kMaxTableSize) {
            QString error;
            // After a syntax error the entries before it stay usable, and the message names the
            // line.
            if (!Strings::parse(f.read(kMaxTableSize), &table, &error))
                Log::write(QStringLiteral("Strings table %1: %2").arg(path, error));
        } else {
            Log::write(QStringLiteral("Strings table %1 is too large").arg(path));
        }
    }
    // The table is stored even when the file is missing, too large or broken, so a failed load is
    // neither repeated nor logged again until clearCache().
    return *c.tables.insert(path, table);
}

QString formatOne(QChar conv, const QString& flags, int width, int precision, const QVariant& arg)
{
    const bool left = flags.contains(QLatin1Char('-'));
    // Left alignment overrides zero padding, as zeros after a number would change its value.
    const bool zero = flags.contains(QLatin1Char('0')) && !left;
    const bool plus = flags.contains(QLatin1Char('+'));
    QString body;
    switch (conv.unicode()) {
    case '@':
    case 's':
        body = arg.toString();
        // For text the precision is a maximum length: %.3s turns "folder" into "fol".
        if (precision >= 0)
            body.truncate(precision);
        break;
    case 'd':
    case 'i': {
        const qlonglong v = arg.toLongLong();
        body = QString::number(v);
        if (plus && v >= 0)
            body.prepend(QLatin1Char('+'));
        break;
    }
    case 'u':
        body = QString::number(arg.toULongLong());
        break;
    case 'x':
        body = QString::number(arg.toULongLong(), 16);
        break;
    case 'X':
        body = QString::number(arg.toULongLong(), 16).toUpper();
        break;
    case 'c': {
        const uint c = arg.toUInt();
        body = c ? QString(QChar(static_cast<char16_t>(c))) : QString();
        break;
    }
    case 'f':
        // Without a precision six is used, as in printf; the cap of 64 bounds the length of the
        // result.
        body = QString::number(arg.toDouble(), 'f', precision < 0 ? 6 : qMin(precision, 64));
        break;
    case 'g':
        body = QString::number(arg.toDouble(), 'g', precision < 0 ? 6 : qMin(precision, 64));
        break;
    default:
        break;
    }
    // The cap keeps a huge width in a format from producing an equally huge text.
    width = qMin(width, 1024);
    if (body.size() < width) {
        const qsizetype pad = width - body.size();
        if (left)
            body.append(QString(pad, QLatin1Char(' ')));
        else if (zero && conv != QLatin1Char('@') && conv != QLatin1Char('s')) {
            // Zeros go between the sign and the digits: %05d with -42 has two places to fill and
            // gives "-0042".
            const bool sign = body.startsWith(QLatin1Char('-')) || body.startsWith(QLatin1Char('+'));
            body.insert(sign ? 1 : 0, QString(pad, QLatin1Char('0')));
        } else
            body.prepend(QString(pad, QLatin1Char(' ')));
    }
    return body;
}

} // namespace

// out must not be null; error may be, and then the message is dropped.
bool Strings::parse(const QByteArray& data, QHash<QString, QString>* out, QString* error)
{
    Parser p(QString::fromUtf8(data));
    return p.run(out, error);
}

QString Strings::text(const QString& table, const QString& key)
{
    return text(Bundle::main(), table, key);
}

QString Strings::text(const Bundle& bundle, const QString& table, const QString& key)
{
    // A table name with a slash could lead out of the resource folder, so it is answered with the
    // key like an unknown one.
    if (!bundle.isValid() || table.isEmpty() || table.contains(QLatin1Char('/')))
        return key;
    const QString path = bundle.resourcePath() + QLatin1Char('/') + table + QStringLiteral(".strings");
    Cache& c = cache();
    // The lock is held until the result has been copied out of the table.
    std::lock_guard<std::mutex> lock(c.mutex);
    const QHash<QString, QString>& t = loadTable(path);
    auto it = t.find(key);
    return it == t.end() ? key : *it;
}

void Strings::clearCache()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.tables.clear();
}

// Arguments are taken in order or by position: "%2$@ of %1$d" with 3 and "disk" gives "disk of 3".
QString Strings::format(const QString& fmt, const QVariantList& args)
{
    QString out;
    int next = 0;
    qsizetype i = 0;
    const qsizetype n = fmt.size();
    while (i < n) {
        const QChar c = fmt.at(i);
        if (c != QLatin1Char('%')) {
            out.append(c);
            ++i;
            continue;
        }
        const qsizetype start = i++;
        if (i < n && fmt.at(i) == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            ++i;
            continue;
        }
        // Optional "n$" position.
        int position = -1;
        {
            // Looks ahead without moving i, because the digits are a position only if "$" follows.
            // In "%05d" none does, so 0 is read again as a flag and 5 as the width.
            qsizetype j = i;
            int v = 0;
            while (j < n && fmt.at(j).isDigit() && v < 1000)
                v = v * 10 + fmt.at(j++).digitValue();
            if (j > i && j < n && fmt.at(j) == QLatin1Char('$') && v > 0) {
                position = v - 1;
                i = j + 1;
            }
        }
        QString flags;
        while (i < n && QStringLiteral("-+ 0#").contains(fmt.at(i)))
            flags.append(fmt.at(i++));
        int width = 0;
        // The bound is tested before each digit, so the width stays below 1000000 and cannot
        // overflow.
        while (i < n && fmt.at(i).isDigit() && width < 100000)
            width = width * 10 + fmt.at(i++).digitValue();
        int precision = -1;
        if (i < n && fmt.at(i) == QLatin1Char('.')) {
            ++i;
            precision = 0;
            while (i < n && fmt.at(i).isDigit() && precision < 100000)
                precision = precision * 10 + fmt.at(i++).digitValue();
        }
        // Length modifiers are skipped, because a QVariant knows the type of its value: %lld works
        // like %d.
        while (i < n && QStringLiteral("hlqzjL").contains(fmt.at(i)))
            ++i;
        if (i >= n) {
            // A format that ends inside a conversion is copied as written, from its "%" on.
            out.append(fmt.mid(start));
            break;
        }
        const QChar conv = fmt.at(i++);
        if (!QStringLiteral("@sdiuxXcfg").contains(conv)) {
            // An unknown conversion stays visible in the text and uses up no argument.
            out.append(fmt.mid(start, i - start));
            continue;
        }
        // A position does not move the counter: in "%2$@ %@" the second conversion takes the first
        // argument.
        const int index = position >= 0 ? position : next++;
        const QVariant arg = index < args.size() ? args.at(index) : QVariant();
        // A missing argument gives empty text, without padding even when a width is given.
        out.append(arg.isValid() ? formatOne(conv, flags, width, precision, arg) : QString());
    }
    return out;
}
