/*
 * Supplies the list of mounted file systems, either from the kernel or from a list injected
 * beforehand. A request first checks the injected list under its mutex; if none is set, it reads
 * /proc/self/mountinfo afresh and parses the bytes line by line. Nothing read from the kernel is
 * cached, so each such call sees the current mounts.
 */
#include "MountTable.h"

#include <QFile>

#include <mutex>
#include <optional>

namespace {

struct Injection {
    std::mutex mutex;
    // Optional, so that an injected empty list still replaces the system's, while no value means
    // the kernel is asked.
    std::optional<QList<MountEntry>> list;
};

Injection& injection()
{
    static Injection i;
    return i;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
QString unescape(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // An escape needs three octal digits after the backslash: \040 is 4 * 8 = 32, a blank.
        // Anything else is copied as it stands.
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char d : digits)
                ok = ok && d >= '0' && d <= '7';
            if (ok) {
                out.append(static_cast<char>(digits.toInt(nullptr, 8) & 0xFF));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return QString::fromUtf8(out);
}

} // namespace

QList<MountEntry> MountTable::parse(const QByteArray& mountinfo)
{
    QList<MountEntry> out;
    const QList<QByteArray> lines = mountinfo.split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.split(' ');
        // id parent major:minor root mount-point options [optional...] - type source super-options
        qsizetype sep = -1;
        // Six fixed fields come first and the optional ones vary in number, so the type and source
        // can only be found relative to the "-".
        for (qsizetype i = 6; i < f.size(); ++i) {
            if (f.at(i) == "-") {
                sep = i;
                break;
            }
        }
        // A separator found at index 6 or later also guarantees that field 4 exists. The empty
        // piece after the last newline is dropped here too.
        if (sep < 0 || sep + 2 >= f.size() || f.at(4).isEmpty() || !f.at(4).startsWith('/'))
            continue;
        out.append({unescape(f.at(4)), unescape(f.at(sep + 1)), unescape(f.at(sep + 2))});
    }
    return out;
}

QList<MountEntry> MountTable::entries()
{
    {
        Injection& inj = injection();
        std::lock_guard<std::mutex> lock(inj.mutex);
        if (inj.list)
            return *inj.list;
    }
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parse(file.readAll());
}

void MountTable::inject(const QList<MountEntry>& entries)
{
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.list = entries;
}

void MountTable::clearInjection()
{
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.list.reset();
}
