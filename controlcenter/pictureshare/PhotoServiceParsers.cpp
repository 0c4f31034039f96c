/*
 * Reads the XML replies of the photo services without building a document tree. walkXmlDocument
 * drives the stream reader and hands elements and text to three callbacks; each parser supplies
 * callbacks that share a few local flags and a text buffer. A start tag of interest begins
 * collecting, text is added to the buffer, and an end tag stores it. Results are stored while the
 * walk is still running, so a false answer can leave some of them in the output.
 */
#include "PhotoServiceParsers.h"

#include <QXmlStreamReader>

// All three callbacks must be set, since they are called without a check and an empty
// std::function throws.
bool walkXmlDocument(const QByteArray& data, const std::function<void(const QXmlStreamReader&)>& started,
                     const std::function<void(QStringView)>& text,
                     const std::function<void(const QXmlStreamReader&)>& ended)
{
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            // A document type declaration ends the walk at once, so entities declared in one are
            // not expanded. It stands before the root element, so no callback has run by then.
            return false;
        case QXmlStreamReader::StartElement:
            started(xml);
            break;
        case QXmlStreamReader::Characters:
            // The text of one element may arrive in several pieces, for example around a CDATA
            // section, which is why the parsers append instead of assigning.
            text(xml.text());
            break;
        case QXmlStreamReader::EndElement:
            ended(xml);
            break;
        default:
            break;
        }
    }
    // The loop also ends on malformed or truncated input; only the error state tells that from a
    // proper end.
    return !xml.hasError();
}

bool FlickrGetAuthParser::parseXMLData(const QByteArray& data, QVariantMap* toDict, bool getFrob, bool getToken,
                                       QString* withErrorCode)
{
    if (withErrorCode)
        withErrorCode->clear();
    bool isErrorResponse = false;
    bool collecting = false;
    QString currentValue;
    const bool parsed = walkXmlDocument(
        data,
        [&](const QXmlStreamReader& xml) {
            const QStringView name = xml.qualifiedName();
            // The failure mark sits on the enclosing rsp element, so it is known before the err
            // element inside is reached. An err without it yields no code.
            if (name == QLatin1String("rsp") && xml.attributes().value(QLatin1String("stat")) == QLatin1String("fail"))
                isErrorResponse = true;
            if (isErrorResponse && name == QLatin1String("err") && withErrorCode
                && xml.attributes().hasAttribute(QLatin1String("code")))
                withErrorCode->append(xml.attributes().value(QLatin1String("code")));
            if ((getFrob && name == QLatin1String("frob")) || (getToken && name == QLatin1String("token"))) {
                collecting = true;
                currentValue.clear();
            }
        },
        [&](QStringView text) {
            if (collecting)
                currentValue += text;
        },
        [&](const QXmlStreamReader& xml) {
            if (collecting) {
                // The value is stored under the element's own name, "frob" or "token", which is
                // the key callers look up. A repeated element replaces the earlier value.
                if (toDict)
                    toDict->insert(xml.qualifiedName().toString(), currentValue);
                collecting = false;
            }
        });
    // A well-formed reply marked "fail" also gives false. A missing frob or token does not, so
    // callers check the value themselves.
    return parsed && !isErrorResponse;
}

bool PicasaGetAlbumsParser::parseXMLData(const QByteArray& data, QVariantList* toArray)
{
    bool inEntry = false, inAlbum = false, collecting = false, haveAlbum = false;
    QVariantMap currentAlbum;
    QString currentValue;
    return walkXmlDocument(
        data,
        [&](const QXmlStreamReader& xml) {
            const QStringView name = xml.qualifiedName();
            if (name == QLatin1String("entry")) {
                inEntry = true;
            } else if (inEntry && name == QLatin1String("category")) {
                // Fields are collected only after a category of the album kind has been seen in
                // the same entry; a title outside an entry is therefore ignored.
                inAlbum = xml.attributes().value(QLatin1String("term")) == QLatin1String(kAlbumKind);
                if (inAlbum) {
                    currentAlbum.clear();
                    // Kept apart from inAlbum: a later category of another kind in the entry stops
                    // collecting, yet the album found is still appended at the end.
                    haveAlbum = true;
                }
            } else if (inAlbum
                       && (name == QLatin1String("title") || name == QLatin1String("gphoto:id")
                           || name == QLatin1String("gphoto:access"))) {
                collecting = true;
                currentValue.clear();
            }
        },
        [&](QStringView text) {
            if (collecting)
                currentValue += text;
        },
        [&](const QXmlStreamReader& xml) {
            if (xml.qualifiedName() == QLatin1String("entry")) {
                // All flags are reset at the end of an entry so that the next one starts afresh
                // and must show its own category.
                inEntry = inAlbum = collecting = false;
                if (haveAlbum && toArray)
                    toArray->append(currentAlbum);
                haveAlbum = false;
                currentAlbum.clear();
            } else if (collecting) {
                // Keys keep their prefix: an album titled "Trip" with id 7 becomes {"title":
                // "Trip", "gphoto:id": "7"}.
                currentAlbum.insert(xml.qualifiedName().toString(), currentValue);
                collecting = false;
            }
        });
}
