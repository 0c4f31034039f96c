#include "InstallRoot.h"

#include "Privileges.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <sys/stat.h>
#include <unistd.h>

InstallRoot::InstallRoot(const QString& root, uid_t uid)
    : m_root(root.isEmpty() || QDir::cleanPath(root) == QLatin1String("/") ? QStringLiteral("/")
                                                                          : QDir::cleanPath(root)),
      m_uid(uid)
{
}

QString InstallRoot::processRoot()
{
    // pkexec hands over a cleaned environment; the root is never taken from the caller then.
    if (::geteuid() == 0 && qEnvironmentVariableIsSet("PKEXEC_UID"))
        return QStringLiteral("/");
    const QString r = qEnvironmentVariable("OMBREL_ROOT");
    return r.isEmpty() ? QStringLiteral("/") : r;
}

QString InstallRoot::resolve(const QString& systemPath) const
{
    return m_root == QLatin1String("/") ? systemPath : m_root + systemPath;
}

bool InstallRoot::isCleanSystemPath(const QString& p)
{
    // Checked part by part: "/../x" is what cleaning leaves of "/../x", yet it leaves the root.
    if (!p.startsWith(QLatin1Char('/')) || p.contains(QChar(0)))
        return false;
    const QStringList parts = p.mid(1).split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool InstallRoot::noLinkOnTheWay(const QString& systemPath) const
{
    const QStringList parts = systemPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString cur;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        cur += QLatin1Char('/') + parts.at(i);
        struct stat st{};
        if (::lstat(QFile::encodeName(resolve(cur)).constData(), &st) != 0)
            return true; // nothing there: nothing below can exist either
        if (S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

bool InstallRoot::exists(const QString& systemPath) const
{
    struct stat st{};
    return !systemPath.isEmpty() && ::lstat(QFile::encodeName(resolve(systemPath)).constData(), &st) == 0;
}

QString InstallRoot::trustedTool(const QString& tool, QString* why) const
{
    if (!isCleanSystemPath(tool)) {
        if (why)
            *why = tool + QStringLiteral(": not an absolute path");
        return {};
    }
    const QString resolved = resolve(tool);
    if (!Privileges::isTrustedFile(resolved, m_root, m_uid, why))
        return {};
    return resolved;
}

QStringList InstallRoot::toolEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList path;
    for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        path << resolve(QString::fromLatin1(d));
    env.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));
    // The steps' scripts work on the same root as the helper, whatever the caller's variable said.
    env.insert(QStringLiteral("OMBREL_ROOT"), m_root);
    return env.toStringList();
}
