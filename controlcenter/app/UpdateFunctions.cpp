/*
 * Compares dotted version strings and derives local names from update URLs. compareVersions cuts
 * both strings into runs with splitVersionString, classes each run with getCharType and lets the
 * first unequal pair decide. The splitter uses the same getCharType on single characters, so a
 * change to the classes alters both the cutting and the ordering. The functions keep no state of
 * their own.
 */
#include "UpdateFunctions.h"

#include "Bundle.h"


namespace {

// The leading decimal digits (after an optional sign), without leading zeros; empty when there
// are none or they are all zeros.
QString leadingNumber(const QString& text)
{
    qsizetype i = 0;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    const qsizetype start = i;
    while (i < text.size() && text.at(i).isDigit() && text.at(i).unicode() < 128)
        ++i;
    QString digits = text.mid(start, i - start);
    while (digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits;
}

// Numbers of any length compare by their digits.
int compareNumbers(const QString& a, const QString& b)
{
    // With the leading zeros gone, the longer digit string is the larger number, and equal lengths
    // compare correctly as text. "10" against "9" is decided by 2 digits against 1, and nothing is
    // converted to an integer that could overflow.
    const QString x = leadingNumber(a);
    const QString y = leadingNumber(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    const int r = x.compare(y);
    return r == 0 ? 0 : (r < 0 ? -1 : 1);
}

} // namespace

QString HostAppVersion()
{
    return Bundle::main().version();
}

int getCharType(const QString& component)
{
    if (component == QStringLiteral("."))
        return kVersionPeriod;
    // The lone "0" needs its own test because leadingNumber strips it to nothing. Without it the
    // splitter would class the 0 of "10" as text and break the number in two.
    if (component == QStringLiteral("0") || !leadingNumber(component).isEmpty())
        return kVersionNumber;
    return kVersionText;
}

QStringList splitVersionString(const QString& version)
{
    QStringList parts;
    // -1 matches no class, so the first character always opens a part and parts.last() is valid.
    // "1.0b2" becomes "1", ".", "0", "b", "2"; an empty string gives an empty list.
    int previous = -1;
    for (const QChar c : version) {
        const int type = getCharType(QString(c));
        if (type != previous || type == kVersionPeriod)
            parts.append(QString());
        parts.last() += c;
        previous = type;
    }
    return parts;
}

int compareVersions(const QString& a, const QString& b)
{
    const QStringList pa = splitVersionString(a);
    const QStringList pb = splitVersionString(b);
    const qsizetype n = std::min(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int ta = getCharType(pa[i]);
        const int tb = getCharType(pb[i]);
        // Differing classes settle the order at once: "1.0" is newer than "1.b" because a number
        // outranks text. Two periods are equal and the loop moves on.
        if (ta != tb) {
            if (ta == kVersionText)
                return -1;
            if (tb == kVersionText)
                return 1;
            return ta == kVersionNumber ? 1 : -1;
        }
        if (ta == kVersionNumber) {
            if (const int r = compareNumbers(pa[i], pb[i]))
                return r;
        } else if (ta == kVersionText) {
            const int r = pa[i].compare(pb[i]);
            if (r != 0)
                return r < 0 ? -1 : 1;
        }
    }
    if (pa.size() == pb.size())
        return 0;
    const bool aLonger = pa.size() > pb.size();
    // All shared parts were equal, so index n exists only in the longer list. For "1.0" against
    // "1.0b2", next is "b", aLonger and longerIsNewer are both false, and the result is 1.
    const QString next = aLonger ? pa[n] : pb[n];
    // 1.0 is newer than 1.0b2, 1.0.1 newer than 1.0.
    const bool longerIsNewer = getCharType(next) != kVersionText;
    return (aLonger == longerIsNewer) ? 1 : -1;
}

std::optional<QString> lastURLComponent(const QString& url)
{
    const qsizetype slash = url.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    return url.mid(slash + 1);
}

QString updateFileName(const QString& url)
{
    QString name = lastURLComponent(url).value_or(url);
    // A query or fragment is no part of the name.
    name = name.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    name.remove(QChar(0));
    // The extension goes before the test for empty and dot names, since removing it can produce
    // one: ".txt" becomes empty and ends as "update".
    if (name.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive))
        name.chop(4);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        name = QStringLiteral("update");
    return name;
}

QString archiveKey(const QString& fileName)
{
    const auto extension = [](const QString& name) {
        const QString base = name.section(QLatin1Char('/'), -1);
        const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
        // A dot in first place marks a hidden file, not an extension. A name without any
        // extension, such as "README", therefore yields the key ".".
        return dot <= 0 ? QString() : base.mid(dot + 1);
    };
    const QString last = extension(fileName);
    QString stem = fileName;
    if (!last.isEmpty())
        stem.chop(last.size() + 1);
    return extension(stem) + QLatin1Char('.') + last;
}
