/*
 * Builds folder paths from the environment, reading it anew at each call. System folders pass
 * through resolve, which puts them under root. Per-user folders come from HOME and the XDG
 * variables instead, so OMBREL_ROOT does not move them. No folder is created or checked for
 * existence.
 */
#include "SystemPaths.h"

#include <QDir>
#include <QProcessEnvironment>

namespace {

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

} // namespace

QString SystemPaths::root()
{
    QString r = env("OMBREL_ROOT");
    if (r.isEmpty())
        return QStringLiteral("/");
    // Drops a trailing slash and double separators, so "/tmp/t/" becomes "/tmp/t" and "/" stays as
    // it is.
    r = QDir::cleanPath(r);
    return r;
}

QString SystemPaths::resolve(const QString& systemPath)
{
    const QString r = root();
    if (r == QLatin1String("/"))
        return QDir::cleanPath(systemPath);
    QString p = systemPath;
    // Without the slash, "Volumes" under "/tmp/t" would become "/tmp/tVolumes" instead of
    // "/tmp/t/Volumes".
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return QDir::cleanPath(r + p);
}

QString SystemPaths::configurationFolder()
{
    return resolve(QStringLiteral("/Library/Preferences/Torvak/OmbrelControlCenter"));
}

QString SystemPaths::vendorPreferencesFolder()
{
    return resolve(QStringLiteral("/Library/Preferences/Torvak"));
}

QString SystemPaths::volumesRoot()
{
    return resolve(QStringLiteral("/Volumes"));
}

QString SystemPaths::receiptsFolder()
{
    return resolve(QStringLiteral("/Library/Receipts"));
}

QString SystemPaths::applicationsFolder()
{
    return resolve(QStringLiteral("/Applications"));
}

QString SystemPaths::homeFolder()
{
    QString h = env("HOME");
    // An unset and an empty HOME are treated alike: both fall back to Qt's own idea of the home
    // folder.
    return h.isEmpty() ? QDir::homePath() : QDir::cleanPath(h);
}

QString SystemPaths::desktopFolder()
{
    QString d = env("XDG_DESKTOP_DIR");
    if (!d.isEmpty())
        return QDir::cleanPath(d);
    return homeFolder() + QStringLiteral("/Desktop");
}

QString SystemPaths::userLibraryFolder()
{
    return homeFolder() + QStringLiteral("/Library");
}

QString SystemPaths::cacheFolder()
{
    QString c = env("XDG_CACHE_HOME");
    if (!c.isEmpty())
        return QDir::cleanPath(c);
    return homeFolder() + QStringLiteral("/.cache");
}

QString SystemPaths::autostartFolder()
{
    QString c = env("XDG_CONFIG_HOME");
    // The XDG variable replaces only the ".config" part; "/autostart" is appended either way.
    if (c.isEmpty())
        c = homeFolder() + QStringLiteral("/.config");
    return QDir::cleanPath(c) + QStringLiteral("/autostart");
}
