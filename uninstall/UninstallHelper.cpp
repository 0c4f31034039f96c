/*
 * Carries out the privileged half of the uninstall, one text request at a time. load() must
 * succeed first: it checks and reads the script, the receipt and an optional package name, and the
 * receipt's paths become the set that limits what may be removed. serve() then maps "STEP n",
 * "CLEANUP" and "RECEIPT" to their methods and answers with a number. Steps are looked up by
 * number in the helper's own copy of the script, so a request carries no path or command.
 */
#include "UninstallHelper.h"

#include "Log.h"
#include "Privileges.h"
#include "PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kMaxManifestSize = 4 * 1024 * 1024;
// A receipt's driver list is tiny; anything larger is not one.
constexpr qint64 kMaxDriverPlistSize = 64 * 1024;
// How deep the receipts walk goes.
constexpr int kMaxReceiptDepth = 8;
// A privileged run passes at most this many arguments.
constexpr int kMaxToolArgs = 4;

// NSString-style integer reading: leading blanks, a sign, digits; anything else ends it.
qint64 intValue(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QString: {
        const QString s = v.toString().trimmed();
        int i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == QLatin1Char('-') || s[i] == QLatin1Char('+')))
            neg = s[i++] == QLatin1Char('-');
        qint64 n = 0;
        // The bound stops the loop before overflow: n is below 2^40 when multiplied, so the result
        // stays under about 1.1e13.
        for (; i < s.size() && s[i].isDigit() && n < (qint64(1) << 40); ++i)
            n = n * 10 + s[i].digitValue();
        return neg ? -n : n;
    }
    case QMetaType::Double:
        return qint64(v.toDouble());
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::LongLong:
    case QMetaType::Int:
        return v.toLongLong();
    default:
        return 0;
    }
}

bool driverPlistSaysInUse(const QString& file)
{
    // lstat() does not follow a link, and the regular-file test keeps a pipe or device from being
    // opened. The size is limited here and again while reading.
    struct stat st{};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > kMaxDriverPlistSize)
        return false;
    QByteArray data;
    if (!UninstallScript::readBounded(file, kMaxDriverPlistSize, &data))
        return false;
    const QVariant v = PropertyList::fromData(data);
    // A missing key or an unreadable list gives an invalid value, which counts as 0 and so as not
    // in use.
    return intValue(v.toMap().value(QStringLiteral("QNKRNX Driver Using"))) == 1;
}

// Walks dir without following links, looking at every "*.pkg" entry at any depth.
bool walkReceipts(const QString& dir, int depth)
{
    // The top folder is depth 0, so folders at depths 0 to 8 are read and deeper ones are ignored.
    if (depth > kMaxReceiptDepth)
        return false;
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& e : entries) {
        // Skipping links also keeps the walk from running in circles.
        if (e.isSymLink())
            continue;
        if (e.fileName().endsWith(QLatin1String(".pkg"))
            && driverPlistSaysInUse(e.filePath() + QStringLiteral("/Contents/Resources/QNKRNX.plist")))
            return true;
        if (e.isDir() && walkReceipts(e.filePath(), depth + 1))
            return true;
    }
    return false;
}

} // namespace

UninstallHelper::UninstallHelper(const InstallRoot& root, bool legacy) : m_root(root)
{
    m_script.setLegacy(legacy);
}

// Returns false, with a reason in error if given, as soon as one check or read fails. Both files
// pass the ownership check before either is read.
bool UninstallHelper::load(QString* error)
{
    const QString scriptFile = m_root.resolve(UninstallScript::bundleSystemPath()
                                              + QStringLiteral("/Contents/Resources/")
                                              + UninstallScript::scriptFileName());
    const QString manifest = m_root.resolve(UninstallScript::manifestSystemPath());
    QString why;
    for (const QString& f : {scriptFile, manifest}) {
        if (!Privileges::isTrustedFile(f, m_root.root(), m_root.uid(), &why)) {
            if (error)
                *error = QStringLiteral("refused: ") + why;
            return false;
        }
    }
    if (!m_script.load(scriptFile, error))
        return false;

    QByteArray data;
    if (!UninstallScript::readBounded(manifest, kMaxManifestSize, &data, error))
        return false;
    m_package.clear();
    const QString packageFile = m_root.resolve(UninstallScript::packageSystemPath());
    // exists() follows links and is false for a dangling one; the second test sends that link to
    // the check below instead of treating it as no package file.
    if (QFileInfo::exists(packageFile) || QFileInfo(packageFile).isSymLink()) {
        if (!Privileges::isTrustedFile(packageFile, m_root.root(), m_root.uid(), &why)) {
            if (error)
                *error = QStringLiteral("refused: ") + why;
            return false;
        }
        const std::optional<QString> name = UninstallScript::readPackageName(packageFile);
        if (!name || name->isEmpty()) {
            if (error)
                *error = QStringLiteral("refused: %1 names no package").arg(packageFile);
            return false;
        }
        // Set only after the name was read; removePackage() compares against it, and keepReceipt()
        // leaves the receipt alone while it is set.
        m_package = *name;
        m_script.usePackage(m_package);
    }
    m_listed.clear();
    // The list's final newline yields an empty last part, which is dropped without a log line.
    for (const QByteArray& line : data.split('\n')) {
        const QString p = QString::fromUtf8(line);
        if (InstallRoot::isCleanSystemPath(p))
            m_listed.insert(p);
        else if (!p.isEmpty())
            Log::write(QStringLiteral("Uninstaller: receipt line dropped, not a clean path: %1").arg(p));
    }
    return true;
}

// The receipt must hold this exact path: a listed "/a/b" permits neither "/a" nor "/a/b/c". The
// link test covers the parent folders, since a link there would lead the removal to another place.
bool UninstallHelper::mayTouch(const QString& systemPath) const
{
    return InstallRoot::isCleanSystemPath(systemPath) && m_listed.contains(systemPath)
           && m_root.noLinkOnTheWay(systemPath);
}

bool UninstallHelper::receiptsMarkDriverInUse() const
{
    return walkReceipts(m_root.resolve(QStringLiteral("/Library/Receipts")), 0);
}

// True means the step may go ahead. Only CHECK_APP steps can be held back, either by one of the
// script's device applications being present or by a receipt that marks the driver as used.
bool UninstallHelper::analysisProcess(const ProcessInfo& info) const
{
    if (info.typeText() != QLatin1String("CHECK_APP"))
        return true;
    for (const QString& app : m_script.deviceApps()) {
        if (InstallRoot::isCleanSystemPath(app) && m_root.exists(app))
            return false;
    }
    return !receiptsMarkDriverInUse();
}

int UninstallHelper::runStep(int n)
{
    const std::optional<ProcessInfo> info = m_script.step(n);
    if (!info)
        return UninstallResult::MissingStep;
    // Comes before the path tests, so a shared item in use is reported as InUse even when its path
    // is already gone.
    if (!analysisProcess(*info))
        return UninstallResult::InUse;

    const QString type = info->typeText();
    const QString path = info->pathText();
    if (type == QLatin1String("SCRIPT_COM"))
        return UninstallResult::OtherError; // the window runs these, without rights
    if (type == QLatin1String("PACKAGE_DEL"))
        return removePackage(*info);

    QStringList args;
    if (!info->optionText().isEmpty())
        args << info->optionText();
    if (!path.isEmpty()) {
        if (!InstallRoot::isCleanSystemPath(path)) {
            Log::write(QStringLiteral("Uninstaller: step %1 refused: %2 is not a clean path").arg(n).arg(path));
            return UninstallResult::OtherError;
        }
        args << m_root.resolve(path);
    }
    args = args.mid(0, kMaxToolArgs);

    const bool removal = type == QLatin1String("NORMAL_DEL") || type == QLatin1String("CHECK_APP");
    if (removal) {
        // Tested before the receipt, so an item that an earlier run removed gives NotFile, which
        // is no failure. An empty path also ends here, because exists() is false for it.
        if (!m_root.exists(path))
            return UninstallResult::NotFile;
        if (!mayTouch(path)) {
            Log::write(QStringLiteral("Uninstaller: step %1 refused: %2 was not installed by this software")
                           .arg(n)
                           .arg(path));
            return UninstallResult::OtherError;
        }
    }
    QString why;
    const QString tool = m_root.trustedTool(info->toolText(), &why);
    if (tool.isEmpty()) {
        Log::write(QStringLiteral("Uninstaller: step %1 refused: %2").arg(n).arg(why));
        return UninstallResult::OtherError;
    }
    const int status = Privileges::runTool(tool, args, m_root.toolEnvironment());
    // The path decides, not the exit status: a tool that ends with 1 but leaves nothing there
    // gives Deleted, one that ends with 0 but leaves the item gives RemoveError.
    if (removal)
        return m_root.exists(path) ? UninstallResult::RemoveError : UninstallResult::Deleted;
    if (status != 0) {
        Log::write(QStringLiteral("Uninstaller: step %1: %2 ended with status %3").arg(n).arg(tool).arg(status));
        return UninstallResult::OtherError;
    }
    // Ok makes the engine animate the bar without writing a line; Deleted writes one.
    return type == QLatin1String("NORMAL_COM") ? UninstallResult::Ok : UninstallResult::Deleted;
}

int UninstallHelper::removePackage(const ProcessInfo& info)
{
    // Only the receipt's own package, whatever a step line says.
    if (m_package.isEmpty() || info.optionText() != m_package) {
        Log::write(QStringLiteral("Uninstaller: package removal refused: %1 is not the installed package")
                       .arg(info.optionText()));
        return UninstallResult::OtherError;
    }
    QString why;
    const QString tool = m_root.trustedTool(info.toolText(), &why);
    if (tool.isEmpty()) {
        Log::write(QStringLiteral("Uninstaller: package removal refused: %1").arg(why));
        return UninstallResult::OtherError;
    }
    // The name comes from the package file read by load(), not from the step line. With no path to
    // look at afterwards, the exit status alone decides the result.
    const int status = Privileges::runTool(tool, {QStringLiteral("--remove"), m_package}, m_root.toolEnvironment());
    if (status != 0) {
        Log::write(QStringLiteral("Uninstaller: %1 --remove %2 ended with status %3").arg(tool, m_package).arg(status));
        return UninstallResult::RemoveError;
    }
    return UninstallResult::Deleted;
}

// Removes those of the script's OEM folders that are empty or hold only .DS_Store, and returns how
// many went. A folder holding .DS_Store and a.txt keeps both. A folder that cannot be opened is
// skipped, and the others still get their turn.
int UninstallHelper::cleanUp()
{
    int removed = 0;
    for (const QString& folder : m_script.oemFolders()) {
        if (!mayTouch(folder))
            continue;
        const QByteArray dir = QFile::encodeName(m_root.resolve(folder));
        // mayTouch() looks at the parents only, so O_NOFOLLOW refuses a link at the folder itself.
        // The listing and the unlink below both go through this descriptor and so act on the same
        // folder.
        const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // On success the stream owns fd and closedir() closes it; on failure it must be closed
        // here.
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        bool onlyDsStore = true;
        bool hasDsStore = false;
        while (dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
                continue;
            if (!std::strcmp(name, ".DS_Store"))
                hasDsStore = true;
            else
                onlyDsStore = false;
        }
        // Removed by name, then the folder by rmdir: a file that arrives meanwhile stays, and
        // so does its folder.
        if (onlyDsStore && hasDsStore)
            ::unlinkat(::dirfd(d), ".DS_Store", 0);
        ::closedir(d);
        // rmdir() refuses a folder that is not empty, so only folders really removed are counted.
        if (onlyDsStore && ::rmdir(dir.constData()) == 0)
            ++removed;
    }
    return removed;
}

// Cuts the receipt down to the listed paths that still exist and returns their number, 0 without a
// rewrite when a package owns the install, or -1 on failure. A receipt that is already gone is not
// created again.
int UninstallHelper::keepReceipt()
{
    if (!m_package.isEmpty())
        return 0;
    const QString manifest = UninstallScript::manifestSystemPath();
    if (!m_root.exists(manifest) || !m_root.noLinkOnTheWay(manifest))
        return -1;
    QStringList left;
    for (const QString& p : std::as_const(m_listed)) {
        if (m_root.exists(p))
            left << p;
    }
    // The set has no fixed order; sorting gives the same file for the same paths.
    left.sort();
    // Written beside the old list and renamed over it: a failed write leaves the old one.
    QSaveFile out(m_root.resolve(manifest));
    if (!out.open(QIODevice::WriteOnly))
        return -1;
    // With nothing left this writes a single newline, which load() reads as an empty list. A
    // failed write is remembered by QSaveFile and makes commit() fail.
    out.write(left.join(QLatin1Char('\n')).toUtf8() + '\n');
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                       | QFileDevice::ReadOther);
    if (!out.commit()) {
        Log::write(QStringLiteral("Uninstaller: the receipt could not be rewritten: %1").arg(out.errorString()));
        return -1;
    }
    // Follows the new file, so mayTouch() and a later rewrite work from the same list; on the
    // failure paths above the old set stays.
    m_listed = QSet<QString>(left.cbegin(), left.cend());
    return int(left.size());
}

// Every request gets a number as its answer. "STEP 12" runs step 12, while "STEP 0", "STEP x",
// "STEP 1000" and unknown words give OtherError.
QByteArray UninstallHelper::serve(const QByteArray& request)
{
    const QByteArray r = request.trimmed();
    if (r == "CLEANUP")
        return QByteArray::number(cleanUp());
    if (r == "RECEIPT")
        return QByteArray::number(keepReceipt());
    if (r.startsWith("STEP ")) {
        bool ok = false;
        const int n = r.mid(5).toInt(&ok);
        if (ok && n >= 1 && n <= 999)
            return QByteArray::number(runStep(n));
    }
    return QByteArray::number(UninstallResult::OtherError);
}
