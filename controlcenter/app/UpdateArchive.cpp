/*
 * Unpacks a tar or zip package through libarchive in two passes over the same file. The first
 * walks the headers alone and checks kinds, names, entry count and declared sizes, so a refusal
 * there leaves the disk untouched. The second opens the package afresh, repeats the entry checks
 * through admit, and writes block by block while counting real bytes. A failure in the second pass
 * leaves the entries already written in place. Readers and writers are held in unique_ptr, so an
 * early return frees them.
 */
#include "UpdateArchive.h"

#include <QDir>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <unistd.h>

namespace UpdateArchive {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Returns false in all cases, so it can stand after || as the failing branch. A null error drops
// the reason.
bool refuse(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}

ReadArchive openArchive(const QString& path, Kind kind)
{
    ReadArchive a(archive_read_new(), archive_read_free);
    if (!a)
        return a;
    // Only the chosen format and filter are enabled, so the content has to match the kind: gzip
    // data passed as Kind::Tar is not unpacked.
    switch (kind) {
    case Kind::Tar: archive_read_support_format_tar(a.get()); break;
    case Kind::TarGzip:
        archive_read_support_format_tar(a.get());
        archive_read_support_filter_gzip(a.get());
        break;
    case Kind::TarBzip2:
        archive_read_support_format_tar(a.get());
        archive_read_support_filter_bzip2(a.get());
        break;
    case Kind::Zip: archive_read_support_format_zip(a.get()); break;
    case Kind::Unknown: return ReadArchive(nullptr, archive_read_free);
    }
    if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK)
        return ReadArchive(nullptr, archive_read_free);
    return a;
}

// The entry's name as a relative path of plain components, or empty when it is refused.
QString checkedName(archive_entry* entry, QString* why)
{
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const QString name = utf8 ? QString::fromUtf8(utf8) : QFile::decodeName(raw ? raw : "");
    if (name.isEmpty()) {
        *why = QStringLiteral("an entry without a name");
        return {};
    }
    if (name.startsWith(QLatin1Char('/'))) {
        *why = QStringLiteral("absolute name %1").arg(name);
        return {};
    }
    // Rebuilds the name without empty and "." parts: "./a//b" becomes "a/b". A ".." yields an
    // empty name even where the path would stay inside, as in "a/../b".
    QStringList parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QStringLiteral(".."))  {
            *why = QStringLiteral("name leaving the folder %1").arg(name);
            return {};
        }
        if (part != QStringLiteral("."))
            parts.append(part);
    }
    // A folder entry such as "./" has no parts left and stands for the target folder itself; a
    // file with no parts has nothing to be written as.
    if (parts.isEmpty() && archive_entry_filetype(entry) != AE_IFDIR) {
        *why = QStringLiteral("an entry without a name");
        return {};
    }
    return parts.join(QLatin1Char('/'));
}

// Checks one entry's kind and name; the name it is written under.
bool checkEntry(archive_entry* entry, const QString& folder, QString* relative, QString* why)
{
    // Asked before the type, because a tar hard link can carry the type of a regular file and
    // would pass the test below.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
        *why = QStringLiteral("link entry");
        return false;
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
        *why = QStringLiteral("entry of a special kind");
        return false;
    }
    *relative = checkedName(entry, why);
    if (relative->isEmpty() && type != AE_IFDIR)
        return false;
    // The slash in the prefix matters: with folder "/tmp/a", the target "/tmp/ab/x" starts with
    // "/tmp/a" but not with "/tmp/a/".
    const QString target = QDir::cleanPath(folder + QLatin1Char('/') + *relative);
    if (target != folder && !target.startsWith(folder + QLatin1Char('/'))) {
        *why = QStringLiteral("name leaving the folder");
        return false;
    }
    return true;
}

// Whether the walk may go on with this entry, and the name it is written under.
bool admit(archive_entry* entry, const QString& folder, const std::atomic<bool>& stop, QString* relative, QString* error)
{
    // Polled once per entry, so a stop during the second pass takes effect after the entry being
    // written is complete.
    if (stop.load())
        return refuse(error, QStringLiteral("stopped"));
    QString why;
    return checkEntry(entry, folder, relative, &why) || refuse(error, why);
}

} // namespace

Kind kindForKey(const QString& key)
{
    if (key == QStringLiteral(".tar"))
        return Kind::Tar;
    if (key == QStringLiteral(".tgz") || key == QStringLiteral("tar.gz"))
        return Kind::TarGzip;
    if (key == QStringLiteral(".tbz") || key == QStringLiteral("tar.bz2"))
        return Kind::TarBzip2;
    if (key == QStringLiteral(".zip"))
        return Kind::Zip;
    return Kind::Unknown;
}

bool extract(const QString& archivePath, Kind kind, const QString& folderPath, const std::atomic<bool>& stop,
             const std::function<void(const QString&)>& output, QString* error, Limits limits)
{
    if (kind == Kind::Unknown)
        return refuse(error, QStringLiteral("unknown archive kind"));
    // Absolute and clean, so the prefix test in checkEntry compares like with like: "/tmp/x/../y/"
    // becomes "/tmp/y".
    const QString folder = QDir::cleanPath(QDir(folderPath).absolutePath());

    // First pass: every entry is checked before anything is written.
    {
        ReadArchive a = openArchive(archivePath, kind);
        if (!a)
            return refuse(error, QStringLiteral("unreadable archive"));
        archive_entry* entry = nullptr;
        int count = 0;
        qint64 declared = 0;
        int r;
        while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
            QString relative;
            if (!admit(entry, folder, stop, &relative, error))
                return false;
            // A negative size counts as 0 and cannot lower the sum. An entry without a stated size
            // adds nothing here; the second pass counts its bytes.
            declared += std::max<la_int64_t>(archive_entry_size(entry), 0);
            // Both limits are inclusive: with the defaults the 10000th entry passes and the
            // 10001st is refused.
            if (++count > limits.maxEntries || declared > limits.maxBytes)
                return refuse(error, QStringLiteral("archive too large"));
        }
        // The loop stops on anything but ARCHIVE_OK, warnings included; only the end of the
        // archive counts as a complete walk.
        if (r != ARCHIVE_EOF)
            return refuse(error, QStringLiteral("corrupt archive: %1").arg(QString::fromUtf8(archive_error_string(a.get()))));
    }

    // Second pass: write, checking again and counting what really comes out.
    ReadArchive a = openArchive(archivePath, kind);
    WriteArchive disk(archive_write_disk_new(), archive_write_free);
    if (!a || !disk)
        return refuse(error, QStringLiteral("unreadable archive"));
    // The second guard: no ".." and no writing through a link. Absolute names were refused above;
    // the targets are absolute paths under the folder by construction, so libarchive's own
    // absolute-path refusal cannot be asked for as well.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                                   | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    archive_entry* entry = nullptr;
    qint64 written = 0;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        QString relative;
        if (!admit(entry, folder, stop, &relative, error))
            return false;
        const QString target = relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
        // The rebuilt name replaces the archive's own, so the path written is the one that was
        // checked.
        archive_entry_set_pathname(entry, QFile::encodeName(target).constData());
        // The mask drops set-id and sticky bits, then the owner gets back the rights needed to
        // read, change and remove the result: a file with 04444 ends as 0644, a folder with 0555
        // as 0755.
        const mode_t perm = archive_entry_perm(entry) & 0777;
        archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? (perm | 0700) : (perm | 0600));
        archive_entry_set_uid(entry, getuid());
        archive_entry_set_gid(entry, getgid());
        if (archive_write_header(disk.get(), entry) != ARCHIVE_OK)
            return refuse(error, QStringLiteral("cannot write %1: %2").arg(relative, QString::fromUtf8(archive_error_string(disk.get()))));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int d;
        while ((d = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            written += qint64(size);
            // Tested before the write, so the block that crosses the limit never reaches the disk.
            if (written > limits.maxBytes)
                return refuse(error, QStringLiteral("archive too large"));
            if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK)
                return refuse(error, QStringLiteral("cannot write %1").arg(relative));
        }
        if (d != ARCHIVE_EOF)
            return refuse(error, QStringLiteral("corrupt archive: %1").arg(QString::fromUtf8(archive_error_string(a.get()))));
        if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK)
            return refuse(error, QStringLiteral("cannot write %1").arg(relative));
        if (output)
            output(relative);
    }
    if (r != ARCHIVE_EOF)
        return refuse(error, QStringLiteral("corrupt archive: %1").arg(QString::fromUtf8(archive_error_string(a.get()))));
    // libarchive puts off some folder permissions and times until the close, so its result decides
    // the outcome too.
    return archive_write_close(disk.get()) == ARCHIVE_OK || refuse(error, QStringLiteral("cannot finish writing"));
}

} // namespace UpdateArchive
