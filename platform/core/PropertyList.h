#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <sys/types.h>

// Property lists through libplist. Values map to QVariant as:
// dict <-> QVariantMap, array <-> QVariantList, string <-> QString, data <-> QByteArray,
// date <-> QDateTime (UTC), true/false <-> bool, integer <-> qint64, real <-> double.
class PropertyList
{
public:
    // Largest file or buffer accepted; property lists of this system are small.
    static constexpr qint64 kMaxSize = 16 * 1024 * 1024;

    // Parses XML or binary data of at most maxSize bytes. An invalid value and *error set on
    // failure.
    static QVariant fromData(const QByteArray& data, QString* error = nullptr, qint64 maxSize = kMaxSize);
    // Reads a file in XML or binary form. An invalid value and *error set on failure.
    static QVariant read(const QString& path, QString* error = nullptr);
    // Reads a file whose top level must be a dictionary; an empty map and false on failure.
    static bool readDictionary(const QString& path, QVariantMap* out, QString* error = nullptr);
    // The bytes of a file that says where secrets go or holds them: only when it is a regular
    // file (not a link) of root or this user that nobody else may write. A missing file gives
    // nothing and leaves *why empty; a refused one gives nothing and says why.
    static QByteArray readTrusted(const QString& path, QString* why);

    // Serialises to XML. Values of unsupported types are an error.
    static QByteArray toXml(const QVariant& value, QString* error = nullptr);
    static QByteArray toBinary(const QVariant& value, QString* error = nullptr);

    // Writes XML atomically (temp file in the same folder, fsync, rename) with the given mode.
    static bool write(const QString& path, const QVariant& value, mode_t mode = 0644,
                      QString* error = nullptr);
};

// Atomic replacement of a whole file: temp file beside it, fsync, chmod, rename, fsync folder.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode,
                         QString* error = nullptr);
