/*
 * Converts property lists to QVariant trees and back through libplist, and moves the bytes to and
 * from disk. Reading goes from read() through fromData() to the recursive toVariant(); writing
 * goes through the recursive fromVariant() to XML and then to writeFileAtomically(). Failure
 * travels up as an invalid QVariant, a null node or an empty byte array, with the text in the
 * optional error string. readTrusted() stands beside this path: it checks the opened file, returns
 * raw bytes and parses nothing.
 */
#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>

namespace {

// Property list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 kAppleEpochOffset = 978307200;
// Bounds the recursion in both directions so that deep nesting ends in an error and not in a stack
// overflow. The root has depth 0, so a value at depth 256 is accepted and one at 257 is refused.
constexpr int kMaxDepth = 256;

// Freeing the root frees its whole tree, so a holder belongs on roots only, not on nodes that a
// container already owns.
struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Copies everything out of the node, so the result outlives the tree. One bad element makes the
// whole conversion invalid, while an empty string, array or dictionary is still a valid value.
QVariant toVariant(plist_t node, int depth, QString* error)
{
    if (depth > kMaxDepth) {
        setError(error, QStringLiteral("property list nested too deeply"));
        return {};
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        uint64_t len = 0;
        // This pointer belongs to the node and must not be freed, unlike the copy that
        // plist_get_key_val() hands out below.
        const char* s = plist_get_string_ptr(node, &len);
        return QVariant(QString::fromUtf8(s ? s : "", s ? static_cast<qsizetype>(len) : 0));
    }
    case PLIST_KEY: {
        char* s = nullptr;
        plist_get_key_val(node, &s);
        QString out = QString::fromUtf8(s ? s : "");
        free(s);
        return QVariant(out);
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char* d = plist_get_data_ptr(node, &len);
        return QVariant(QByteArray(d ? d : "", d ? static_cast<qsizetype>(len) : 0));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Half a second past the 2001 epoch has sec 0 and usec 500000, giving 978307200 * 1000 +
        // 500 = 978307200500 ms.
        qint64 ms = (static_cast<qint64>(sec) + kAppleEpochOffset) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            QVariant v = toVariant(plist_array_get_item(node, i), depth + 1, error);
            if (!v.isValid())
                return {};
            list.append(v);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return QVariant(map);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                free(key);
                break;
            }
            QVariant v = toVariant(val, depth + 1, error);
            QString k = QString::fromUtf8(key ? key : "");
            free(key);
            if (!v.isValid()) {
                // The iterator is a separate allocation that freeing the tree does not release.
                free(it);
                return {};
            }
            map.insert(k, v);
        }
        free(it);
        return QVariant(map);
    }
    default:
        setError(error, QStringLiteral("property list holds an unknown value type"));
        return {};
    }
}

// Builds a new node that the caller owns. Adding a child to an array or dictionary hands it over,
// so on failure freeing the container also frees the children added so far.
plist_t fromVariant(const QVariant& v, int depth, QString* error)
{
    if (depth > kMaxDepth) {
        setError(error, QStringLiteral("value nested too deeply"));
        return nullptr;
    }
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::Char:
    case QMetaType::SChar:
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::UChar:
        return plist_new_uint(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString:
        return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kAppleEpochOffset * 1000;
        qint64 sec = ms / 1000;
        qint64 rem = ms % 1000;
        // Division truncates toward zero, so times before 2001 need a borrow: -1 ms gives sec 0
        // and rem -1, which becomes sec -1 and rem 999, stored as 999000 microseconds.
        if (rem < 0) {
            rem += 1000;
            sec -= 1;
        }
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(rem * 1000));
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        plist_t arr = plist_new_array();
        const QVariantList list = v.toList();
        for (const QVariant& item : list) {
            plist_t child = fromVariant(item, depth + 1, error);
            if (!child) {
                plist_free(arr);
                return nullptr;
            }
            plist_array_append_item(arr, child);
        }
        return arr;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            plist_t child = fromVariant(it.value(), depth + 1, error);
            if (!child) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, it.key().toUtf8().constData(), child);
        }
        return dict;
    }
    default:
        // An invalid variant ends here too, even as one entry of a map, and fails the whole value.
        setError(error, QStringLiteral("value of type %1 cannot be stored in a property list")
                            .arg(QString::fromLatin1(v.typeName() ? v.typeName() : "invalid")));
        return nullptr;
    }
}

} // namespace

QVariant PropertyList::fromData(const QByteArray& data, QString* error, qint64 maxSize)
{
    if (data.isEmpty()) {
        setError(error, QStringLiteral("property list is empty"));
        return {};
    }
    // libplist takes a 32-bit length, so the second limit holds even when a caller raises maxSize;
    // without it the cast below would cut the length.
    if (data.size() > maxSize || data.size() > qint64(UINT32_MAX)) {
        setError(error, QStringLiteral("property list is too large"));
        return {};
    }
    plist_t root = nullptr;
    const auto len = static_cast<uint32_t>(data.size());
    if (plist_is_binary(data.constData(), len))
        plist_from_bin(data.constData(), len, &root);
    else
        plist_from_xml(data.constData(), len, &root);
    PlistPtr holder(root);
    if (!root) {
        setError(error, QStringLiteral("property list is malformed"));
        return {};
    }
    return toVariant(root, 0, error);
}

QVariant PropertyList::read(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, f.errorString()));
        return {};
    }
    if (f.size() > kMaxSize) {
        setError(error, QStringLiteral("%1 is too large").arg(path));
        return {};
    }
    // One byte past the limit is requested on purpose: a file that grew after the size check
    // yields 16777217 bytes, which fromData() refuses, instead of being parsed cut short.
    const QByteArray data = f.read(kMaxSize + 1);
    QString why;
    QVariant v = fromData(data, &why);
    if (!v.isValid())
        setError(error, QStringLiteral("%1: %2").arg(path, why));
    return v;
}

bool PropertyList::readDictionary(const QString& path, QVariantMap* out, QString* error)
{
    QVariant v = read(path, error);
    if (!v.isValid()) {
        if (out)
            out->clear();
        return false;
    }
    if (v.typeId() != QMetaType::QVariantMap) {
        setError(error, QStringLiteral("%1: top level is not a dictionary").arg(path));
        if (out)
            out->clear();
        return false;
    }
    if (out)
        *out = v.toMap();
    return true;
}

QByteArray PropertyList::toXml(const QVariant& value, QString* error)
{
    PlistPtr root(fromVariant(value, 0, error));
    if (!root)
        return {};
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(static_cast<plist_t>(root.get()), &xml, &len);
    if (!xml) {
        setError(error, QStringLiteral("cannot serialise property list"));
        return {};
    }
    QByteArray out(xml, static_cast<qsizetype>(len));
    plist_to_xml_free(xml);
    return out;
}

QByteArray PropertyList::toBinary(const QVariant& value, QString* error)
{
    PlistPtr root(fromVariant(value, 0, error));
    if (!root)
        return {};
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &bin, &len);
    if (!bin) {
        setError(error, QStringLiteral("cannot serialise property list"));
        return {};
    }
    QByteArray out(bin, static_cast<qsizetype>(len));
    plist_to_bin_free(bin);
    return out;
}

bool PropertyList::write(const QString& path, const QVariant& value, mode_t mode, QString* error)
{
    // Serialising comes first, so a value that cannot be stored leaves the existing file
    // untouched.
    const QByteArray xml = toXml(value, error);
    if (xml.isEmpty())
        return false;
    return writeFileAtomically(path, xml, mode, error);
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode, QString* error)
{
    const QByteArray target = QFile::encodeName(path);
    // The temporary file must be in the target's folder because rename() works only within one
    // file system. mkstemp() overwrites the six X characters, so tmpl then holds the real name.
    QByteArray tmpl = target + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create a temporary file beside %1: %2")
                            .arg(path, QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    auto fail = [&](const char* what) {
        // Saved first, since close() and unlink() may change errno before the message is built.
        const int e = errno;
        ::close(fd);
        ::unlink(tmpl.constData());
        setError(error, QStringLiteral("cannot %1 %2: %3")
                            .arg(QString::fromLatin1(what), path, QString::fromLocal8Bit(strerror(e))));
        return false;
    };
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        p += n;
        left -= n;
    }
    // mkstemp() creates the file for its owner alone. The wanted mode is set before the rename so
    // that the new content never appears under path with another one, and the umask plays no part.
    if (::fchmod(fd, mode) != 0)
        return fail("set the mode of");
    // Flushed before the rename, or a crash could leave the new name on incomplete content.
    if (::fsync(fd) != 0)
        return fail("flush");
    // fail() is not used from here on because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        setError(error, QStringLiteral("cannot close %1: %2").arg(path, QString::fromLocal8Bit(strerror(e))));
        return false;
    }
    // Readers see either the old file or the whole new one. If path is a symbolic link, the link
    // itself is replaced and not the file it leads to.
    if (::rename(tmpl.constData(), target.constData()) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        setError(error, QStringLiteral("cannot replace %1: %2").arg(path, QString::fromLocal8Bit(strerror(e))));
        return false;
    }
    // The rename is durable only once the folder is flushed.
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

QByteArray PropertyList::readTrusted(const QString& path, QString* why)
{
    // Unlike the error parameters, why must not be null. Its being empty also serves below as the
    // sign that the checks passed.
    why->clear();
    // O_NOFOLLOW makes a link in the last component fail, and O_NONBLOCK keeps the open from
    // hanging on a FIFO with no writer before the type check can refuse it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    struct stat st {};
    QByteArray data;
    // The checks use the open descriptor, so they apply to the very file that is read even if the
    // path is renamed meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSize)
        *why = QStringLiteral("not a readable file");
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        *why = QStringLiteral("owned by another user");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        *why = QStringLiteral("writable by others");
    if (why->isEmpty()) {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            data = file.read(kMaxSize);
    }
    ::close(fd);
    return data;
}
