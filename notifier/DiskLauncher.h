#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

// The Desktop item of a shared disk: a launcher file "N.desktop" whose Exec runs the notifier with
// the launcher's own path (%k), and whose "X-Ombrel-StorageInfo" holds the disk's dictionary (an
// XML property list in base64). The control center writes it; the notifier reads it back.
class DiskLauncher
{
public:
    static constexpr const char* kStorageInfoKey = "X-Ombrel-StorageInfo";
    static constexpr const char* kApplicationPathKey = "VD Application Path";
    static constexpr const char* kLaunchedNotification = "VDChildApplicationLaunchedNotification";
    // A launcher is small; anything larger is not ours.
    static constexpr qint64 kMaxSize = 64 * 1024;

    // The launcher text: Name printable and escaped, Exec only the quoted notifier and %k.
    static QByteArray make(const QString& name, const QString& notifierPath, const QVariantMap& storageInfo);
    // The dictionary of a launcher's text, or none when it holds no readable one.
    static std::optional<QVariantMap> storageInfo(const QByteArray& text);
    // A key's value in the "[Desktop Entry]" group, unescaped; none when absent.
    static std::optional<QString> entryValue(const QByteArray& text, const QString& key);
    // The Exec value's arguments, unquoted (the desktop's own reading of it, without expanding
    // field codes).
    static QStringList execArguments(const QByteArray& text);

    // The launcher path a desktop passes for %k: a path or a file: URI.
    static QString pathFromArgument(const QString& argument);
    // Reads a launcher, at most kMaxSize bytes; none when it cannot be read or is larger.
    static std::optional<QByteArray> readBounded(const QString& path);

    // The file name (without ".desktop") for a display name: printable, "/" replaced, no leading
    // "." however many dots and spaces lead, at most 255 bytes with the suffix; "Disk" when nothing
    // is left.
    static QString safeFileName(const QString& displayName);
    // A name as shown in a list or on the Desktop: control characters, line breaks and direction
    // overrides become spaces, and the ends are trimmed.
    static QString printableName(const QString& name);

    // Desktop Entry string escaping of a value (\s \n \t \r \\).
    static QString escapeValue(const QString& value);
    static QString unescapeValue(const QString& value);
    // One Exec argument, quoted where needed ("%" doubled).
    static QString quoteExecArgument(const QString& argument);
};
