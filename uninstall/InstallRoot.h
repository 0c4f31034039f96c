#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// The root the installed software lives under and the rules every path and tool of the uninstall
// script must pass. Paths of the script are in system form ("/Applications/X.app") and are
// resolved under the root; tools too, so that a test root holds its own tools.
class InstallRoot
{
public:
    // root: "/" or a folder; uid: the user files may belong to besides root.
    InstallRoot(const QString& root, uid_t uid);

    // The root of this process: "/" under pkexec, else OMBREL_ROOT (default "/").
    static QString processRoot();

    QString root() const { return m_root; }
    uid_t uid() const { return m_uid; }
    QString resolve(const QString& systemPath) const;
    // An absolute system path none of whose parts is empty, "." or "..": "/" itself, a
    // trailing or doubled slash and "/../x" are not clean.
    static bool isCleanSystemPath(const QString& systemPath);
    // True when nothing below the root on the way to systemPath (the path itself aside) is a
    // symbolic link.
    bool noLinkOnTheWay(const QString& systemPath) const;
    // Something (even a dangling link) is at the resolved path.
    bool exists(const QString& systemPath) const;
    // The resolved tool, or an empty text when it is not a clean absolute path owned by root or
    // by uid and writable by no one else (the folders above it too).
    QString trustedTool(const QString& tool, QString* why = nullptr) const;
    // The environment for a step's tool: this one, with PATH made of the root's bin folders.
    QStringList toolEnvironment() const;

private:
    QString m_root;
    uid_t m_uid;
};
