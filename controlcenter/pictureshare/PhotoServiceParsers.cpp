#include "PhotoServiceParsers.h"

#include <QXmlStreamReader>

bool FlickrGetAuthParser::parseXMLData(const QByteArray& data, QVariantMap* toDict, bool getFrob, bool getToken,
                                       QString* withErrorCode)
{
    if (withErrorCode)
        withErrorCode->clear();
    QXmlStreamReader xml(data);
    bool isErrorResponse = false;
    bool collecting = false;
    QString currentValue;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            return false;
        case QXmlStreamReader::StartElement: {
            const QStringView name = xml.qualifiedName();
            if (name == QLatin1String("rsp") && xml.attributes().value(QLatin1String("stat")) == QLatin1String("fail"))
                isErrorResponse = true;
            if (isErrorResponse && name == QLatin1String("err") && withErrorCode
                && xml.attributes().hasAttribute(QLatin1String("code")))
                withErrorCode->append(xml.attributes().value(QLatin1String("code")));
            if ((getFrob && name == QLatin1String("frob")) || (getToken && name == QLatin1String("token"))) {
                collecting = true;
                currentValue.clear();
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (collecting)
                currentValue += xml.text();
            break;
        case QXmlStreamReader::EndElement:
            if (collecting) {
                if (toDict)
                    toDict->insert(xml.qualifiedName().toString(), currentValue);
                collecting = false;
            }
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        return false;
    return !isErrorResponse;
}

bool PicasaGetAlbumsParser::parseXMLData(const QByteArray& data, QVariantList* toArray)
{
    QXmlStreamReader xml(data);
    bool inEntry = false, inAlbum = false, collecting = false;
    QVariantMap currentAlbum;
    bool haveAlbum = false;
    QString currentValue;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            return false;
        case QXmlStreamReader::StartElement: {
            const QStringView name = xml.qualifiedName();
            if (name == QLatin1String("entry")) {
                inEntry = true;
            } else if (inEntry && name == QLatin1String("category")) {
                if (xml.attributes().value(QLatin1String("term")) == QLatin1String(kAlbumKind)) {
                    currentAlbum.clear();
                    haveAlbum = true;
                    inAlbum = true;
                } else {
                    inAlbum = false;
                }
            } else if (inAlbum
                       && (name == QLatin1String("title") || name == QLatin1String("gphoto:id")
                           || name == QLatin1String("gphoto:access"))) {
                collecting = true;
                currentValue.clear();
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (collecting)
                currentValue += xml.text();
            break;
        case QXmlStreamReader::EndElement:
            if (xml.qualifiedName() == QLatin1String("entry")) {
                inEntry = inAlbum = collecting = false;
                if (haveAlbum && toArray)
                    toArray->append(currentAlbum);
                haveAlbum = false;
                currentAlbum.clear();
            } else if (collecting) {
                currentAlbum.insert(xml.qualifiedName().toString(), currentValue);
                collecting = false;
            }
            break;
        default:
            break;
        }
    }
    return !xml.hasError();
}
