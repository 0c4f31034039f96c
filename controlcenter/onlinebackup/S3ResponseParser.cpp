/*
 * Turns one page of a bucket listing into Key/Size maps in a single forward pass over the XML.
 * Start tags decide whether text is gathered, text events build it up, and end tags store it or
 * close an object. Raising an error on the reader is how the pass stops early: atEnd() then turns
 * true, the loop ends and the result is false. Objects appended before that point stay in the
 * caller's list.
 */
#include "S3ResponseParser.h"

#include <QXmlStreamReader>

namespace {

bool isDecimal(const QString& s)
{
    // Twenty digits are enough for any unsigned 64-bit value, but 99999999999999999999 also passes
    // and exceeds that range, so code that converts Size must still check the conversion.
    if (s.isEmpty() || s.size() > 20)
        return false;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

bool S3ResponseParser::parseObjectList(const QByteArray& data, QList<QVariantMap>* dictArray, bool* more,
                                       QString* errorCode)
{
    QXmlStreamReader xml(data);
    bool inError = false, inObject = false, truncated = false, isError = false;
    bool collecting = false;
    QString value;
    QVariantMap current;
    int added = 0;
    if (errorCode)
        errorCode->clear();
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            xml.raiseError(QStringLiteral("document type declarations are not accepted"));
            break;
        case QXmlStreamReader::StartElement: {
            const QStringView name = xml.name();
            // Any start tag ends the gathering, so text around a child element is dropped instead
            // of being stored under the wrong name.
            collecting = false;
            if (name == QLatin1String("Error") || name == QLatin1String("ErrorResponse")) {
                inError = true;
            } else if (name == QLatin1String("Contents")) {
                inObject = true;
                current.clear();
            } else if ((name == QLatin1String("Code") && inError) || name == QLatin1String("IsTruncated")
                       || ((name == QLatin1String("Key") || name == QLatin1String("Size")) && inObject)) {
                collecting = true;
                value.clear();
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (collecting) {
                // Text can arrive in several events, so the sum is tested before each append. The
                // bound is 4 * 1024 = 4096 UTF-16 units.
                if (value.size() + xml.text().size() > 4 * kMaxKeyBytes)
                    xml.raiseError(QStringLiteral("element text too long"));
                else
                    value += xml.text();
            }
            break;
        case QXmlStreamReader::EndElement: {
            const QStringView name = xml.name();
            if (name == QLatin1String("Error") || name == QLatin1String("ErrorResponse")) {
                inError = false;
            } else if (name == QLatin1String("Contents")) {
                inObject = false;
                const QString key = current.value(QStringLiteral("Key")).toString();
                const bool good = !key.isEmpty() && key.toUtf8().size() <= kMaxKeyBytes
                    && isDecimal(current.value(QStringLiteral("Size")).toString());
                if (good && dictArray) {
                    if (++added > kMaxObjects)
                        xml.raiseError(QStringLiteral("too many objects"));
                    else
                        dictArray->append(current);
                }
                current.clear();
            } else if (collecting) {
                if (name == QLatin1String("Code")) {
                    // A flag of its own, because an empty Code element must fail the reply too and
                    // would leave errorCode empty.
                    isError = true;
                    if (errorCode)
                        errorCode->append(value);
                } else if (name == QLatin1String("IsTruncated")) {
                    truncated = value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
                } else if (inObject) {
                    current.insert(name.toString(), value);
                }
            }
            collecting = false;
            break;
        }
        default:
            break;
        }
    }
    if (more)
        *more = truncated;
    return !xml.hasError() && !isError;
}
