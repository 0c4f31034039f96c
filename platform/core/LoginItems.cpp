/*
 * Lists, adds and removes login items directly as files in the autostart folder, keeping no list
 * in memory. Listing and removal number the files through the same sorted folder scan, so a
 * position holds only until the folder changes. Reading an entry undoes the string escapes first
 * and the Exec quoting second; adding applies the two layers in the opposite order. An added entry
 * takes its name, icon and comment from the program's own desktop entry when one is found.
 */
#include "LoginItems.h"

#include "Bundle.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <optional>

namespace LoginItemsAE {

namespace {

constexpr qint64 kMaxEntryBytes = 64 * 1024;
const QString kHiddenKey = QStringLiteral("X-Ombrel-Hidden");

// The string escapes of a Desktop Entry value.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash that ends the value has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar n = value.at(++i);
        switch (n.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        default: out += n; break; // "\\" and anything else keep the character
        }
    }
    return out;
}

// Keeps a value on one line, so that a line break inside a name cannot start a new key in the
// entry. unescapeValue() undoes each of these escapes.
QString escapeValue(const QString& value)
{
    QString out;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c; break;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group, values unescaped; nullopt when the file is unreadable.
std::optional<QHash<QString, QString>> readDesktopEntry(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than the limit is asked for, to tell a file of exactly 65536 bytes, which is
    // accepted, from a longer one, which is refused rather than cut short.
    const QByteArray bytes = file.read(kMaxEntryBytes + 1);
    if (bytes.size() > kMaxEntryBytes)
        return std::nullopt;
    QHash<QString, QString> keys;
    bool inGroup = false;
    bool sawGroup = false;
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QStringLiteral("[Desktop Entry]");
            // Remembers the group even when it has no keys: such a file gives an empty table,
            // while a file without the group gives nullopt.
            sawGroup = sawGroup || inGroup;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Drops keys of other groups, lines without "=" and lines with nothing before it.
        if (!inGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first of two equal keys wins. A localised key such as "Name[de]" is a key of its own
        // and does not replace "Name".
        if (!keys.contains(key))
            keys.insert(key, unescapeValue(line.mid(eq + 1).trimmed()));
    }
    if (!sawGroup)
        return std::nullopt;
    return keys;
}

QVariantMap itemForEntry(const QString& path)
{
    const auto keys = readDesktopEntry(path);
    if (!keys)
        return {};
    const QString program = firstExecArgument(keys->value(QStringLiteral("Exec")));
    // A missing Exec gives an empty program and ends here too. A bare command name such as "foo"
    // is not looked up in PATH, so its entry also becomes an empty item.
    if (!QDir::isAbsolutePath(program))
        return {};
    const QString cleaned = QDir::cleanPath(program);
    const QString bundle = Bundle::bundlePathContaining(cleaned);
    QVariantMap item;
    item.insert(QStringLiteral("URL"), QUrl::fromLocalFile(bundle.isEmpty() ? cleaned : bundle));
    item.insert(QStringLiteral("Hidden"), keys->value(kHiddenKey).compare(QStringLiteral("true")) == 0);
    // Both values are compared exactly, so "True" or "1" does not count as "true". A missing key
    // reads as an empty string and leaves the entry enabled.
    const bool disabled = keys->value(QStringLiteral("Hidden")) == QStringLiteral("true")
        || keys->value(QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false");
    item.insert(QStringLiteral("Disabled"), disabled);
    return item;
}

// The ".desktop" files of the folder in name order; false when it exists and cannot be read.
bool entryPaths(QStringList* paths)
{
    const QString folder = SystemPaths::autostartFolder();
    QDir dir(folder);
    // No folder means no login items, which is a success with an empty list and not an error.
    if (!dir.exists())
        return true;
    if (!dir.isReadable())
        return false;
    // The name order defines the item positions. Files starting with a dot are included, so they
    // take up positions as well.
    const QStringList names = dir.entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names)
        paths->append(dir.filePath(name));
    return true;
}

// The desktop entry that presents the program: the installed one (the applications folders of
// the XDG data folders, named after the bundle, its identifier or the program), else the one the
// bundle carries. Its Name and Icon make the login item look as the program does in menus.
std::optional<QHash<QString, QString>> presentingEntry(const Bundle& bundle, const QString& program)
{
    // The order is one of preference, but only within a folder: any of the names in an earlier
    // folder wins over the best name in a later one. A file that exists but cannot be read as an
    // entry is passed over and the search goes on.
    QStringList names;
    if (bundle.isValid()) {
        names << QFileInfo(bundle.path()).completeBaseName() + QStringLiteral(".desktop");
        if (!bundle.identifier().isEmpty())
            names << bundle.identifier() + QStringLiteral(".desktop");
    }
    names << QFileInfo(program).fileName() + QStringLiteral(".desktop");
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation))
        for (const QString& name : std::as_const(names))
            if (QFileInfo::exists(folder + QLatin1Char('/') + name))
                if (auto entry = readDesktopEntry(folder + QLatin1Char('/') + name))
                    return entry;
    if (bundle.isValid())
        for (const QString& name : std::as_const(names))
            if (const QString path = bundle.pathForResource(name); !path.isEmpty())
                if (auto entry = readDesktopEntry(path))
                    return entry;
    return std::nullopt;
}

// A file name of one plain component.
QString entryFileName(const QString& base)
{
    // Replacing slashes keeps the file directly inside the autostart folder: "a/b" becomes
    // "a_b.desktop". An empty name and the two directory names get a fixed one.
    QString name = base;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        name = QStringLiteral("login-item");
    return name + QStringLiteral(".desktop");
}

} // namespace

// Puts the argument in double quotes when it is empty or holds a reserved character, and otherwise
// leaves it bare. For example /opt/My App/50% has a space, so it becomes "/opt/My App/50%%" with
// the quotes included.
QString quoteExecArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString body;
    bool quote = argument.isEmpty();
    for (const QChar c : argument) {
        if (reserved.contains(c))
            quote = true;
        // These four stay special inside double quotes and need a backslash; for the other
        // reserved characters the quotes are enough.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            body += QLatin1Char('\\');
        body += c;
    }
    if (!quote)
        body = argument;
    // A single percent sign starts a field code in Exec, so a literal one is doubled, whether
    // quoted or not.
    body.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quote ? QLatin1Char('"') + body + QLatin1Char('"') : body;
}

// Reverses quoteExecArgument() for the first argument and ignores the rest of the value. An empty
// value and one with an unclosed quote both give an empty string.
QString firstExecArgument(const QString& exec)
{
    qsizetype i = 0;
    while (i < exec.size() && exec.at(i).isSpace())
        ++i;
    QString arg;
    if (i < exec.size() && exec.at(i) == QLatin1Char('"')) {
        for (++i; i < exec.size(); ++i) {
            const QChar c = exec.at(i);
            if (c == QLatin1Char('"'))
                return arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the argument.
            if (c == QLatin1Char('\\') && i + 1 < exec.size())
                arg += exec.at(++i);
            else
                arg += c;
        }
        return QString(); // no closing quote
    }
    // A bare argument ends at the first white space: "/usr/bin/foo --login" gives "/usr/bin/foo".
    for (; i < exec.size() && !exec.at(i).isSpace(); ++i)
        arg += exec.at(i);
    return arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

int LIAECopyLoginItems(QList<QVariantMap>* itemsOut)
{
    if (!itemsOut)
        return kUnknownError;
    QStringList paths;
    if (!entryPaths(&paths))
        return kUnknownError;
    // The caller's list is assigned only after the whole scan, so it stays untouched when the
    // folder cannot be read.
    QList<QVariantMap> items;
    for (const QString& path : std::as_const(paths))
        items.append(itemForEntry(path));
    *itemsOut = items;
    return kNoErr;
}

int LIAEAddRefAtEnd(const QString& path, bool hideIt)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return kFileNotFound;
    const Bundle bundle(info.absoluteFilePath());
    QString program = info.absoluteFilePath();
    QString base = info.fileName();
    QString name = info.completeBaseName();
    // For a bundle with an executable, the entry starts that executable and not the bundle folder.
    // Anything else is started by the path given.
    if (bundle.isValid() && !bundle.executablePath().isEmpty()) {
        program = bundle.executablePath();
        if (!bundle.identifier().isEmpty())
            base = bundle.identifier();
    }
    QString icon;
    QString comment;
    if (const auto entry = presentingEntry(bundle, program)) {
        if (!entry->value(QStringLiteral("Name")).isEmpty())
            name = entry->value(QStringLiteral("Name"));
        icon = entry->value(QStringLiteral("Icon"));
        comment = entry->value(QStringLiteral("Comment"));
    }
    const QString folder = SystemPaths::autostartFolder();
    if (!QDir().mkpath(folder))
        return kWriteFailed;
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=") + escapeValue(name) + QLatin1Char('\n');
    if (!comment.isEmpty())
        text += QStringLiteral("Comment=") + escapeValue(comment) + QLatin1Char('\n');
    if (!icon.isEmpty())
        text += QStringLiteral("Icon=") + escapeValue(icon) + QLatin1Char('\n');
    // Quoting comes before escaping because a reader undoes them the other way round. For example
    // /opt/a$b is quoted as "/opt/a\$b" and then written as "/opt/a\\$b". The option is added
    // outside the quotes, so it stays a separate argument.
    text += QStringLiteral("Exec=") + escapeValue(quoteExecArgument(program)) + QStringLiteral(" --")
        + QString::fromLatin1(kStartedAtLoginOption) + QLatin1Char('\n');
    // Once the program is gone (the package removed), the desktop passes the entry over.
    text += QStringLiteral("TryExec=") + escapeValue(program) + QLatin1Char('\n');
    text += kHiddenKey + QLatin1Char('=') + (hideIt ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char('\n');
    // The same base gives the same file, so adding an item again replaces its entry. The text is
    // built afresh, which also drops any key that had disabled the old one.
    if (!writeFileAtomically(folder + QLatin1Char('/') + entryFileName(base), text.toUtf8(), 0644))
        return kWriteFailed;
    return kNoErr;
}

int LIAEAddURLAtEnd(const QUrl& url, bool hideIt)
{
    // A URL that is not a local file gives the same code as a file that does not exist.
    if (!url.isLocalFile() || !QFileInfo::exists(url.toLocalFile()))
        return kFileNotFound;
    return LIAEAddRefAtEnd(url.toLocalFile(), hideIt);
}

int LIAERemove(int itemIndex)
{
    QStringList paths;
    if (!entryPaths(&paths))
        return kUnknownError;
    // The position is checked against a new scan of the folder. Removing item 0 moves each later
    // item down by one, so several removals by position should go from the highest to the lowest.
    if (itemIndex < 0 || itemIndex >= paths.size())
        return kNoSuchItem;
    if (!QFile::remove(paths.at(itemIndex)))
        return kWriteFailed;
    return kNoErr;
}

} // namespace LoginItemsAE
