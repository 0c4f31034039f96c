/*
 * Locates a program's bundle on disk and answers questions about its contents. An object holds
 * just a cleaned path; the other paths are built from it as text, and the property list is read
 * again on each request, so nothing goes stale. The main bundle's path is shared by the whole
 * process and guarded by a mutex.
 */
#include "Bundle.h"

#include "PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace {
std::mutex g_mainMutex;
QString g_mainPath;
} // namespace

// Cleaning drops a trailing slash, which executablePath() relies on: the base name of
// "/x/Foo.app/" would be empty.
Bundle::Bundle(const QString& path) : m_path(QDir::cleanPath(path)) {}

Bundle Bundle::main()
{
    {
        std::lock_guard<std::mutex> lock(g_mainMutex);
        if (!g_mainPath.isEmpty())
            return Bundle(g_mainPath);
    }
    const QString env = qEnvironmentVariable("OMBREL_MAIN_BUNDLE");
    if (!env.isEmpty())
        return Bundle(env);
    // Without an application object Qt cannot tell the executable's path, so this step is skipped
    // and the result is an invalid bundle.
    if (QCoreApplication::instance()) {
        const QString p = bundlePathContaining(QCoreApplication::applicationFilePath());
        if (!p.isEmpty())
            return Bundle(p);
    }
    return Bundle();
}

// An empty path sends main() back to the environment variable and the executable.
void Bundle::setMainPath(const QString& path)
{
    std::lock_guard<std::mutex> lock(g_mainMutex);
    g_mainPath = path;
}

QString Bundle::bundlePathContaining(const QString& filePath)
{
    QString p = QDir::cleanPath(QFileInfo(filePath).absoluteFilePath());
    const QString marker = QStringLiteral("/Contents/");
    // The last marker picks the innermost bundle: "/A.app/Contents/B.app/Contents/MacOS/B" gives
    // "/A.app/Contents/B.app". An index of 0 would leave an empty bundle path.
    const int i = p.lastIndexOf(marker);
    if (i <= 0)
        return {};
    const QString candidate = p.left(i);
    if (!QFileInfo(candidate + QStringLiteral("/Contents")).isDir())
        return {};
    return candidate;
}

bool Bundle::isValid() const
{
    // An empty path has to be refused first, since contentsPath() would then name "/Contents" at
    // the root.
    return !m_path.isEmpty() && QFileInfo(contentsPath()).isDir();
}

QString Bundle::contentsPath() const
{
    return m_path + QStringLiteral("/Contents");
}

QString Bundle::resourcePath() const
{
    return contentsPath() + QStringLiteral("/Resources");
}

QString Bundle::infoPlistPath() const
{
    return contentsPath() + QStringLiteral("/Info.plist");
}

QString Bundle::executablePath() const
{
    QString name = infoDictionary().value(QStringLiteral("CFBundleExecutable")).toString();
    // A slash or ".." would lead out of the MacOS folder. The fallback is the bundle's own name,
    // so "Foo.app" runs "Foo".
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..")) {
        name = QFileInfo(m_path).completeBaseName();
    }
    return contentsPath() + QStringLiteral("/MacOS/") + name;
}

QVariantMap Bundle::infoDictionary(QString* error) const
{
    QVariantMap info;
    PropertyList::readDictionary(infoPlistPath(), &info, error);
    return info;
}

QString Bundle::version() const
{
    const QVariant v = infoDictionary().value(QStringLiteral("CFBundleVersion"));
    // A value of another type, such as a number, counts as absent and is not converted.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QString Bundle::identifier() const
{
    const QVariant v = infoDictionary().value(QStringLiteral("CFBundleIdentifier"));
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QString Bundle::pathForResource(const QString& name, const QString& type) const
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || type.contains(QLatin1Char('/')))
        return {};
    QString file = name;
    if (!type.isEmpty())
        file += QLatin1Char('.') + type;
    const QString p = resourcePath() + QLatin1Char('/') + file;
    return QFileInfo::exists(p) ? p : QString();
}

QString Bundle::pathForAuxiliaryExecutable(const QString& name) const
{
    if (!isValid() || name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    const QString path = contentsPath() + QStringLiteral("/MacOS/") + name;
    return QFileInfo::exists(path) ? path : QString();
}
