#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class QXmlStreamReader;

// Walks a document as an event-driven reader would: start of an element, its text, its end.
// A document type declaration (and with it any entity) is refused. Answers whether the whole
// document parsed; what the callbacks saw before a fault stays seen.
bool walkXmlDocument(const QByteArray& data, const std::function<void(const QXmlStreamReader&)>& started,
                     const std::function<void(QStringView)>& text,
                     const std::function<void(const QXmlStreamReader&)>& ended);

// Reader of the Flickr authorisation replies: `rsp stat="fail"` marks a failure, `err code`
// attributes of a failure are collected, and the text of `frob` or `token` is taken.
class FlickrGetAuthParser
{
public:
    // YES when the document parsed and did not report a failure. A document type declaration
    // (and with it any entity) is refused.
    bool parseXMLData(const QByteArray& data, QVariantMap* toDict, bool getFrob, bool getToken,
                      QString* withErrorCode);
};

// Reader of the album feed: one dictionary per entry of the album kind, with "title",
// "gphoto:id" and "gphoto:access" where present.
class PicasaGetAlbumsParser
{
public:
    // The album kind's category term.
    static constexpr const char* kAlbumKind = "http://schemas.google.com/photos/2007#album";

    // Whether the document parsed; a document type declaration is refused.
    bool parseXMLData(const QByteArray& data, QVariantList* toArray);
};
