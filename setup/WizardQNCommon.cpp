/*
 * Converts text to bytes in bounded buffers, resolves paths against the main bundle and strips
 * link markup from texts. The functions keep no state between calls, so they can be used in any
 * order. Both byte converters clamp to maxlen and to the span's size, so a small buffer shortens
 * the result instead of being overrun.
 */
#include "WizardQNCommon.h"

#include <QDir>

#include <algorithm>
#include <cstring>

#include "Bundle.h"
#include "ContextData.h"

namespace SetupWizard {

int QNCommon::HexBytes(std::span<uint8_t> buffer, const QString& string, int maxlen)
{
    const QByteArray text = string.toLatin1();
    // A maxlen of 14 leaves room for 13 bytes, just what 26 digits give. A maxlen of 0 makes room
    // negative: the loop is skipped and 0 returned.
    const qsizetype room = std::min<qsizetype>(maxlen - 1, qsizetype(buffer.size()));
    // An odd last character is dropped: "1A2" gives the single byte 0x1A.
    const qsizetype count = std::min(text.size() / 2, room);
    // A character that is no hexadecimal digit counts as 0.
    auto digit = [](char c) { return std::max(xtoc(c), 0); };
    for (qsizetype i = 0; i < count; ++i)
        buffer[size_t(i)] = uint8_t(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
    return count > 0 ? int(count) : 0;
}

int QNCommon::ASCIIString(std::span<char> buffer, const QString& string, int maxlen)
{
    // One place is kept for the NUL; without even that, nothing is written.
    const qsizetype room = std::min<qsizetype>(maxlen, qsizetype(buffer.size())) - 1;
    if (room < 0)
        return 0;
    // The whole text is checked before any copying, including a tail that would be cut off.
    for (QChar c : string) {
        if (c.unicode() > 0x7F) {
            buffer[0] = '\0';
            return 0;
        }
    }
    const QByteArray text = string.toLatin1();
    const qsizetype n = std::min(text.size(), room);
    std::memcpy(buffer.data(), text.constData(), size_t(n));
    buffer[size_t(n)] = '\0';
    return int(n);
}

QString QNCommon::getFullPathFromRelativePath(const QString& relativePath)
{
    QStringList base = Bundle::main().path().split(QLatin1Char('/'));
    QStringList rest = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    while (!rest.isEmpty() && rest.first() == QLatin1String("..")) {
        rest.removeFirst();
        // The first component of an absolute path is empty and stays, so surplus ".." stop at the
        // root: "/a" with "../../b" gives "/b".
        if (base.size() > 1)
            base.removeLast();
    }
    QString path = base.join(QLatin1Char('/'));
    if (path.isEmpty())
        path = QStringLiteral("/");
    for (const QString& part : rest)
        path += (path.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + part;
    return path;
}

QString QNCommon::parseStringWithLink(const QString& marked, QList<LinkRun>* runs)
{
    static const QString open = QStringLiteral("<a");
    static const QString hrefOpen = QStringLiteral("<a href='");
    static const QString hrefClose = QStringLiteral("'>");
    static const QString close = QStringLiteral("</a>");
    const auto ci = Qt::CaseInsensitive;
    QString s = marked;
    QList<std::pair<QString, QString>> recorded; // run text, link value
    // Each pass strips one run's tags, so the text shrinks until no complete run is left.
    for (;;) {
        const qsizetype a = s.indexOf(open, 0, ci);
        // The '>' that ends this run's opening tag: the first one after "<a".
        const qsizetype gt = a < 0 ? -1 : s.indexOf(QLatin1Char('>'), a);
        const qsizetype end = gt < 0 ? -1 : s.indexOf(close, gt, ci);
        if (a < 0 || gt < 0 || end < 0)
            break;
        const qsizetype h = s.indexOf(hrefOpen, 0, ci);
        const qsizetype q = h < 0 ? -1 : s.indexOf(hrefClose, h + hrefOpen.size(), ci);
        QString value;
        qsizetype textStart;
        qsizetype textLength;
        // The q < end test keeps a plain run from taking the link of a later one.
        if (h >= 0 && q >= 0 && q < end) {
            const qsizetype valueStart = h + hrefOpen.size();
            value = s.mid(valueStart, q - valueStart);
            textStart = h;
            textLength = end - (q + hrefClose.size());
            // From the back, so the earlier positions stay valid.
            s.remove(end, close.size());
            s.remove(q, hrefClose.size());
            s.remove(valueStart, value.size());
            s.remove(h, hrefOpen.size());
        } else {
            textStart = a;
            textLength = end - (gt + 1);
            s.remove(end, close.size());
            s.remove(gt, 1);
            s.remove(a, open.size() + (gt - a - open.size()));
        }
        if (textLength > 0)
            recorded.append({s.mid(textStart, textLength), value});
    }
    if (runs) {
        // Positions are looked up only now because they must refer to the finished text.
        runs->clear();
        for (const auto& [text, value] : recorded) {
            const qsizetype at = s.indexOf(text, 0, ci);
            if (at >= 0)
                runs->append(LinkRun{at, text.size(), value.isEmpty() ? text : value});
        }
    }
    return s;
}

} // namespace SetupWizard
