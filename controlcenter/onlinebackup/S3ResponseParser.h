#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

// Reads the XML reply of a bucket listing: the objects ("Key" and "Size" of each "Contents"),
// the truncation mark and an error code. A reply with a document type declaration is refused, so
// no entity is ever expanded.
class S3ResponseParser
{
public:
    // Keys longer than this (in UTF-8 bytes) and objects whose size is not a decimal number are
    // left out; a page may add at most kMaxObjects objects.
    static constexpr int kMaxKeyBytes = 1024;
    static constexpr int kMaxObjects = 100000;

    // Appends the reply's objects to dictArray (in reply order) and stores the truncation flag
    // in *more. True when the reply was read whole and held no error code; *errorCode gets the
    // codes found.
    bool parseObjectList(const QByteArray& data, QList<QVariantMap>* dictArray, bool* more, QString* errorCode);
};
