/*
 * Points the process environment at folders inside a temporary directory and puts it back on
 * destruction. setEnv() records what each variable held, and the destructor replays those records.
 * The socket folder lies outside m_dir, so the destructor removes it itself.
 */
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

TempRoot::TempRoot()
{
    QDir().mkpath(root());
    QDir().mkpath(home() + QStringLiteral("/Desktop"));
    setEnv("OMBREL_ROOT", root());
    setEnv("HOME", home());
    setEnv("XDG_DESKTOP_DIR", home() + QStringLiteral("/Desktop"));
    setEnv("XDG_CONFIG_HOME", home() + QStringLiteral("/.config"));
    setEnv("XDG_CACHE_HOME", home() + QStringLiteral("/.cache"));
    setEnv("XDG_STATE_HOME", home() + QStringLiteral("/.local/state"));
}

TempRoot::~TempRoot()
{
    if (!m_socketFolder.isEmpty())
        QDir(m_socketFolder).removeRecursively();
    for (auto& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->constData(), 1);
        else
            unsetenv(name.c_str());
    }
}

void TempRoot::setEnv(const char* name, const QString& value)
{
    // Only the first call for a name saves the old value: setting HOME to a and then to b still
    // restores what it held before a. nullopt stands for a variable that was not set, which is
    // then unset again, not left empty.
    if (m_saved.find(name) == m_saved.end()) {
        const char* old = std::getenv(name);
        m_saved[name] = old ? std::optional<QByteArray>(QByteArray(old)) : std::nullopt;
    }
    setenv(name, value.toLocal8Bit().constData(), 1);
}

QString TempRoot::socketPath(const QString& name)
{
    if (m_socketFolder.isEmpty()) {
        // mkdtemp() overwrites the X's in place, so it needs this writable array. It makes the
        // folder with mode 0700, hence the chmod.
        QByteArray pattern("/tmp/ombrel-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            ADD_FAILURE() << "cannot make a socket folder under /tmp: " << strerror(errno);
            return path() + QLatin1Char('/') + name;
        }
        // Children that a test starts as another user still reach the sockets inside.
        chmod(pattern.constData(), 0755);
        m_socketFolder = QString::fromLocal8Bit(pattern);
    }
    return m_socketFolder + QLatin1Char('/') + name;
}

bool writeTestFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

QByteArray readTestFile(const QString& path)
{
    // A file that cannot be opened and an empty file both give an empty array.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}
