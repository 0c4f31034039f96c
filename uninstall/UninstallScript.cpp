/*
 * Keeps the uninstall script as one table of numbered keys and turns it into steps, lists and a
 * progress range. Lookups go through value(), so a key it calls missing ends a series for step(),
 * series() and progressMaximum() alike. usePackage() rewrites the loaded table in place: it has to
 * run after load(), which replaces the whole table, and before steps are read by number, since it
 * renumbers them. The static functions hold the fixed paths and the bounded file reading that
 * load() and readPackageName() share.
 */
#include "UninstallScript.h"

#include "Strings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// The table is a few kilobytes; anything far larger is not ours.
constexpr qint64 kMaxScriptSize = 1024 * 1024;
// A package name is short.
constexpr qint64 kMaxPackageNameSize = 256;

QString numbered(const char* format, int n)
{
    return QString::asprintf(format, n);
}

} // namespace

QString UninstallScript::bundleSystemPath()
{
    return QStringLiteral("/Applications/Uninstaller.app");
}

QString UninstallScript::scriptFileName()
{
    return QStringLiteral("UninstScript.strings");
}

QString UninstallScript::receiptSystemPath()
{
    return QStringLiteral("/Library/Receipts/OmbrelCC_app.pkg");
}

QString UninstallScript::manifestSystemPath()
{
    return receiptSystemPath() + QStringLiteral("/Contents/Resources/InstalledFiles");
}

QString UninstallScript::packageSystemPath()
{
    return receiptSystemPath() + QStringLiteral("/Contents/Resources/Package");
}

QString UninstallScript::menuEntryName()
{
    return QStringLiteral("com.torvak.Uninstaller.desktop");
}

// The bundle and the receipt match by their exact path only, so
// "/Applications/Uninstaller.app/Contents" answers false. The menu entry and the icons match under
// whatever data folder they were installed in.
bool UninstallScript::isOwnPart(const QString& systemPath)
{
    if (systemPath == bundleSystemPath() || systemPath == receiptSystemPath())
        return true;
    const QString name = systemPath.section(QLatin1Char('/'), -1);
    if (systemPath.endsWith(QStringLiteral("/applications/") + menuEntryName()))
        return true;
    return systemPath.contains(QLatin1String("/icons/"))
           && (name == QLatin1String("ombrel-uninstaller.svg") || name == QLatin1String("ombrel-uninstaller.png"));
}

QString UninstallScript::packageToolSystemPath()
{
    return QStringLiteral("/usr/bin/dpkg");
}

std::optional<QString> UninstallScript::readPackageName(const QString& file)
{
    // exists() follows links and answers false for a dangling one. The isSymLink() test sends such
    // a link on to the read, which fails and gives nullopt, so it does not pass for an install
    // without a package.
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink())
        return QString();
    QByteArray data;
    if (!readBounded(file, kMaxPackageNameSize, &data))
        return std::nullopt;
    // A Debian package name: it goes to the package manager as one argument, never an option.
    static const QRegularExpression name(QStringLiteral("^[a-z0-9][a-z0-9+.-]+$"));
    // Trimming drops the newline that usually ends the file. The pattern then wants at least two
    // characters and a letter or digit first, so "-r" and an empty file both give nullopt.
    const QString text = QString::fromUtf8(data).trimmed();
    if (!name.match(text).hasMatch())
        return std::nullopt;
    return text;
}

void UninstallScript::usePackage(const QString& packageName)
{
    for (const char* format : {"COMMAND_%02d", "LEGACY_%02d"}) {
        QStringList kept;
        int n = 1;
        for (;; ++n) {
            const QString key = numbered(format, n);
            const std::optional<QString> line = value(key);
            if (!line)
                break;
            // Each line is taken out as it is read, so that dropped lines do not linger behind the
            // shorter, renumbered series. Five lines of which three are dropped become 01 and 02
            // with the kept ones and 03 with the package step.
            m_table.remove(key);
            const QString type = line->section(QLatin1Char(';'), 0, 0);
            // CHECK_APP lines go together with the removals; lines of other types keep their
            // relative order.
            if (type != QLatin1String("NORMAL_DEL") && type != QLatin1String("CHECK_APP"))
                kept << *line;
        }
        if (n == 1)
            continue; // a series the script does not have stays empty
        // The package step comes last, after the kept commands. Its fields are joined with the
        // semicolon that step() splits on, which a name accepted by readPackageName() cannot
        // contain.
        kept << QStringLiteral("PACKAGE_DEL;") + packageToolSystemPath() + QLatin1Char(';') + packageName;
        for (int i = 1; i <= kept.size(); ++i)
            m_table.insert(numbered(format, i), kept[i - 1]);
    }
}

bool UninstallScript::readBounded(const QString& file, qint64 max, QByteArray* out, QString* error)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file + QStringLiteral(": ") + f.errorString();
        return false;
    }
    *out = f.read(max + 1);
    // One byte more than max was asked for, which tells a file of exactly max bytes from a larger
    // one without reading the rest: with max 256, a result of 257 bytes is refused. On that
    // refusal *out still holds the bytes read.
    if (out->size() > max) {
        if (error)
            *error = file + QStringLiteral(": too large");
        return false;
    }
    return true;
}

bool UninstallScript::load(const QString& file, QString* error)
{
    QByteArray data;
    if (!readBounded(file, kMaxScriptSize, &data, error))
        return false;
    // Parsed into a local table first, so a malformed file leaves the table loaded before as it
    // was.
    QHash<QString, QString> table;
    QString why;
    if (!Strings::parse(data, &table, &why)) {
        if (error)
            *error = file + QStringLiteral(": ") + why;
        return false;
    }
    m_table = table;
    return true;
}

std::optional<QString> UninstallScript::value(const QString& key) const
{
    const auto it = m_table.constFind(key);
    if (it == m_table.constEnd() || *it == key)
        return std::nullopt;
    return *it;
}

// A number without a line answers nullopt, so n needs no range check. The format pads to two
// digits: step 7 reads "COMMAND_07", or "LEGACY_07" in legacy mode.
std::optional<ProcessInfo> UninstallScript::step(int n) const
{
    const std::optional<QString> line = value(numbered(m_legacy ? "LEGACY_%02d" : "COMMAND_%02d", n));
    if (!line)
        return std::nullopt;
    ProcessInfo info;
    analysisUninstallScript(line->split(QLatin1Char(';')), &info);
    return info;
}

int UninstallScript::progressMaximum() const
{
    // Starting at -10 makes the first counted step bring the total to 0: three counted steps give
    // 20, one gives 0 and none leaves -10.
    int total = -10;
    for (int n = 1; n <= 99; ++n) {
        const std::optional<ProcessInfo> info = step(n);
        if (!info)
            break;
        const QString type = info->typeText();
        if (type == QLatin1String("CHECK_APP") || type == QLatin1String("NORMAL_DEL")
            || type == QLatin1String("PACKAGE_DEL"))
            total += 10;
    }
    return total;
}

QString UninstallScript::identifier() const
{
    return value(QStringLiteral("IDENTIFIER")).value_or(QString());
}

// A negative last means no upper bound. Keys 01, 02 and 04 give two entries, because the gap at 03
// ends the list.
QStringList UninstallScript::series(const char* format, int last) const
{
    QStringList out;
    for (int n = 1; last < 0 || n <= last; ++n) {
        const std::optional<QString> v = value(numbered(format, n));
        if (!v)
            break;
        out << *v;
    }
    return out;
}

QStringList UninstallScript::launchedChecks() const
{
    return series("LAUNCHED_CHECK_%02d", -1);
}

QStringList UninstallScript::deviceApps() const
{
    return series("DEVICEAPP_%02d", 98);
}

QStringList UninstallScript::oemFolders() const
{
    return series("OEM_FOLDER_%02d", 100);
}
