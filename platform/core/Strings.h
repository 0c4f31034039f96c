#pragma once

#include <QHash>
#include <QString>
#include <QVariantList>

class Bundle;

// Localised strings tables: UTF-8 ".strings" files ("key" = "value"; with comments and
// escapes) in a bundle's Resources. A missing key or table yields the key itself.
class Strings
{
public:
    // The text for key in table ("Localizable", "Lanbackup", ...) of the main bundle.
    static QString text(const QString& table, const QString& key);
    // The same, in the given bundle.
    static QString text(const Bundle& bundle, const QString& table, const QString& key);
    // The text for key in "Localizable".
    static QString localized(const QString& key) { return text(QStringLiteral("Localizable"), key); }

    // Parses a table. Returns false and sets *error ("line N: problem") on malformed input;
    // entries before the fault are kept in *out.
    static bool parse(const QByteArray& data, QHash<QString, QString>* out, QString* error = nullptr);

    // printf-style substitution: %@ and %s take any argument as text; %d %i %u %ld %lu %x %X
    // %c %f %g with flags, width and precision; %% is a percent sign; "%n$" picks argument n.
    // A missing argument yields an empty text, a surplus one is ignored; never crashes.
    static QString format(const QString& fmt, const QVariantList& args);

    // Forgets loaded tables (tests that rewrite a table).
    static void clearCache();
};
