/*
 * Opens files and URLs, starts programs and finds out which ones run, leaving the desktop side to
 * Qt and xdg-open and reading processes from /proc. Callers go through shared(), which gives the
 * replacement when one is set and the built-in instance otherwise. A launch by name resolves the
 * name to a file, checks who may write it and its folders, starts it detached and polls its pid
 * until it has ended, when the terminate handler is told. The replacement pointer, the injected
 * application list and the handler are process-wide state: the first is atomic, the other two sit
 * behind a mutex each.
 */
#include "Workspace.h"

#include "Bundle.h"
#include "Log.h"
#include "MainThread.h"
#include "SystemPaths.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

#include <atomic>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<Workspace*> g_shared{nullptr};
} // namespace

Workspace& Workspace::shared()
{
    // Built on the first call and kept until the process exits, so it is still there when a
    // replacement is taken out again.
    static Workspace desktop;
    Workspace* w = g_shared.load();
    return w ? *w : desktop;
}

void Workspace::setShared(Workspace* workspace)
{
    // Just the pointer is stored. The caller must put nullptr back before deleting workspace, or
    // shared() hands out a dangling reference.
    g_shared.store(workspace);
}

bool Workspace::openURL(const QUrl& url)
{
    if (!url.isValid())
        return false;
    return QDesktopServices::openUrl(url);
}

bool Workspace::openFileAndWait(const QString& path, int boundMs)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // There is no process to watch on this path, so boundMs plays no part and the answer is
    // openURL's.
    if (opener.isEmpty())
        return openURL(QUrl::fromLocalFile(path));
    auto* process = new QProcess;
    process->setProgram(opener);
    process->setArguments({path});
    // The child writes straight to our own stdout and stderr, so its output does not pile up in a
    // buffer here.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start();
    if (!process->waitForStarted()) {
        delete process;
        return false;
    }
    MainThread::wait([process] { return process->state() == QProcess::NotRunning; }, 20, boundMs);
    // The wait can end by the bound as well as by the process ending, so the state is asked again
    // before any exit code is read.
    if (process->state() != QProcess::NotRunning) {
        // Still running: xdg-open waits for the program it started. Left to end on its own.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        return true;
    }
    // The exit code means something only after a normal exit; a crashed xdg-open counts as a
    // failure whatever its code.
    const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (!ok)
        Log::write(QStringLiteral("xdg-open %1 ended with status %2").arg(path).arg(process->exitCode()));
    delete process;
    return ok;
}

bool Workspace::launchApplication(const QString& path, const QStringList& arguments)
{
    const Bundle bundle(path);
    const QString program = bundle.isValid() ? bundle.executablePath() : path;
    const QFileInfo info(program);
    if (!info.isFile() || !info.isExecutable())
        return false;
    // Whoever may write the file decides what we run. Mode 0755 passes, 0775 and 0757 are refused.
    if (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
        Log::write(QStringLiteral("Not starting %1: others may write it").arg(program));
        return false;
    }
    return QProcess::startDetached(program, arguments);
}

QIcon Workspace::iconForFile(const QString& path)
{
    static QFileIconProvider provider;
    return provider.icon(QFileInfo(path));
}

// Running applications

namespace {

// A std::mutex, whose locking ThreadSanitizer sees (QMutex locks with futexes it does not).
std::mutex g_appsMutex;
// An empty list is a real answer here (nothing runs); nullopt is what sends runningApplications()
// to /proc.
std::optional<QList<Workspace::RunningApplication>> g_injected;

} // namespace

QList<Workspace::RunningApplication> Workspace::runningApplications()
{
    {
        // The lock covers only the copy of the injected list, so the walk through /proc below does
        // not hold up the setter.
        std::lock_guard<std::mutex> lock(g_appsMutex);
        if (g_injected)
            return *g_injected;
    }
    QList<RunningApplication> apps;
    QSet<QString> seen;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool ok = false;
        pid.toInt(&ok);
        // /proc also holds folders that are no processes, such as "sys"; only numeric names are
        // pids.
        if (!ok)
            continue;
        const QString dir = QStringLiteral("/proc/") + pid;
        QString program = QFile::symLinkTarget(dir + QStringLiteral("/exe"));
        // Another user's executable link is closed to us; the path it was started by is not.
        if (program.isEmpty())
            program = startedAs(dir);
        if (program.isEmpty())
            continue;
        const QString bundlePath = Bundle::bundlePathContaining(program);
        // A program outside any bundle is left out, and several processes of one bundle give a
        // single entry.
        if (bundlePath.isEmpty() || seen.contains(bundlePath))
            continue;
        seen.insert(bundlePath);
        apps.append({bundlePath, Bundle(bundlePath).identifier()});
    }
    return apps;
}

QString Workspace::startedAs(const QString& procDir)
{
    QFile f(procDir + QStringLiteral("/cmdline"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray argv = f.read(4096);
    // The kernel separates the arguments with NUL bytes, so everything before the first one is
    // argv[0], spaces included.
    const QByteArray first = argv.left(argv.indexOf('\0'));
    // Only an absolute path says where the program lies; a bare name says nothing.
    if (!first.startsWith('/'))
        return {};
    return QDir::cleanPath(QFile::decodeName(first));
}

void Workspace::setRunningApplicationsForTesting(std::optional<QList<RunningApplication>> apps)
{
    std::lock_guard<std::mutex> lock(g_appsMutex);
    g_injected = std::move(apps);
}

// Programs named by a device

namespace {

std::mutex g_terminateMutex;
std::function<void(const QString&)> g_terminateHandler;

// Writable by group or others, unless root owns it with the sticky bit (as /tmp).
bool othersMayWrite(const QString& path)
{
    struct stat st{};
    // A path that cannot be examined counts as writable, so a launch is refused rather than let
    // through unchecked. Links are followed: the mode judged is the target's.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true;
    if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    // In a sticky folder users cannot replace each other's files. Root's /tmp with mode 1777
    // therefore gives false, while the same folder with 0777 gives true.
    return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0);
}

QString baseName(const QString& path)
{
    return QFileInfo(path).fileName();
}

// The names a process runs under: its executable, argv[0] and, for an interpreter, argv[1].
QStringList processNames(const QString& dir)
{
    QStringList names;
    const QString exe = QFile::symLinkTarget(dir + QStringLiteral("/exe"));
    if (!exe.isEmpty()) {
        names << baseName(exe);
        const QString bundle = Bundle::bundlePathContaining(exe);
        if (!bundle.isEmpty())
            names << baseName(bundle);
    }
    QFile cmd(dir + QStringLiteral("/cmdline"));
    if (cmd.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> args = cmd.read(8192).split('\0');
        // For "python3 /opt/tool.py -v" this adds "python3" and "tool.py"; later arguments are
        // ignored.
        for (int i = 0; i < std::min<qsizetype>(2, args.size()); ++i)
            if (!args.at(i).isEmpty())
                names << baseName(QFile::decodeName(args.at(i)));
    }
    return names;
}

// Alive and not a zombie.
bool processRuns(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The line reads like "123 (name) S 1 ...", and the name may itself contain parentheses and
    // spaces. The last ")" is thus the one sure landmark, with the state letter two characters
    // after it.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

} // namespace

QString Workspace::resolveApplicationName(const QString& stored)
{
    // Folders in the stored value are dropped, so "/some/where/Foo" is looked up as "Foo" and
    // cannot point to a file of its own choosing.
    const QString name = baseName(stored);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return QString();
    const QString apps = SystemPaths::applicationsFolder();
    if (name.endsWith(QStringLiteral(".app"))) {
        const QString bundle = apps + QLatin1Char('/') + name;
        return QFileInfo::exists(bundle) ? bundle : QString();
    }
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty())
        return onPath;
    const QString bundle = apps + QLatin1Char('/') + name + QStringLiteral(".app");
    return QFileInfo::exists(bundle) ? bundle : QString();
}

bool Workspace::launchApplicationByName(const QString& name)
{
    const QString path = resolveApplicationName(name);
    if (path.isEmpty()) {
        Log::write(QStringLiteral("No program named %1").arg(name));
        return false;
    }
    const Bundle bundle(path);
    const QString program = bundle.isValid() ? bundle.executablePath() : path;
    const QFileInfo info(program);
    if (!info.isFile() || !info.isExecutable())
        return false;
    // A writable folder lets others swap a file that is itself closed to them. For a bundle the
    // two folders are the one around its executable and the one holding the bundle; for a program
    // found on PATH they are the same.
    for (const QString& p : {program, info.absolutePath(), QFileInfo(path).absolutePath()}) {
        if (othersMayWrite(p)) {
            Log::write(QStringLiteral("Not starting %1: others may write %2").arg(program, p));
            return false;
        }
    }
    qint64 pid = 0;
    if (!QProcess::startDetached(program, {}, QString(), &pid))
        return false;
    // The program outlives a quit of ours, so it is detached and watched through /proc.
    auto* watch = new QTimer(QCoreApplication::instance());
    // The timer is a child of the application object, so this method must be called on the main
    // thread, and the timeouts arrive there too.
    QObject::connect(watch, &QTimer::timeout, watch, [watch, pid, name] {
        if (processRuns(pid))
            return;
        watch->deleteLater();
        std::function<void(const QString&)> handler;
        {
            // The handler is copied under the lock and called after it is released, so it may
            // itself call setApplicationTerminatedHandler without a deadlock.
            std::lock_guard lock(g_terminateMutex);
            handler = g_terminateHandler;
        }
        if (handler)
            handler(name);
    });
    watch->start(250);
    return true;
}

bool Workspace::isApplicationRunning(const QString& stored)
{
    const QString name = baseName(stored);
    if (name.isEmpty())
        return false;
    const uid_t me = ::getuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool ok = false;
        const qint64 n = pid.toLongLong(&ok);
        if (!ok || n == QCoreApplication::applicationPid())
            continue;
        const QString dir = QStringLiteral("/proc/") + pid;
        struct stat st{};
        // A process may end between the listing and this check; stat then fails and the entry is
        // skipped. Asking for the owner first also avoids reading the command lines of other
        // users' processes.
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != me || !processRuns(n))
            continue;
        if (processNames(dir).contains(name))
            return true;
    }
    return false;
}

void Workspace::setApplicationTerminatedHandler(std::function<void(const QString& name)> handler)
{
    // The handler is looked up when a program ends, so a new one also hears of programs started
    // before it was set. An empty function turns the reports off.
    std::lock_guard lock(g_terminateMutex);
    g_terminateHandler = std::move(handler);
}

bool Workspace::openPrinterSettings()
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("system-config-printer"));
    // A tool that is installed but does not start also falls through to the web page.
    if (!tool.isEmpty() && QProcess::startDetached(tool, {}))
        return true;
    return openURL(QUrl(QStringLiteral("http://localhost:631/admin")));
}

void Workspace::setApplicationIdentity(const QString& desktopFileName, const QString& iconName)
{
    QGuiApplication::setDesktopFileName(desktopFileName);
    QIcon icon = QIcon::fromTheme(iconName);
    if (icon.isNull()) {
        const QString art = Bundle::main().pathForResource(iconName + QStringLiteral(".svg"));
        if (!art.isEmpty())
            icon = QIcon(art);
    }
    // When neither the theme nor the bundle has the icon, the window icon stays as it was.
    if (!icon.isNull())
        QGuiApplication::setWindowIcon(icon);
}
