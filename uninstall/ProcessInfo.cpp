/*
 * Turns the split fields of one uninstall-script line into a fixed-size record, and gives step
 * result codes their words and their verdict as failure or not. Field 0 is the type, field 1 the
 * tool, and the next two are sorted by their first character. A text that outgrows its slot is
 * dropped whole, not shortened.
 */
#include "ProcessInfo.h"

#include <cstring>

namespace {

// Longest text taken from one field before the record's own limits apply.
constexpr int kFieldMax = 1023;

QByteArray fieldBytes(const QString& field)
{
    // The cut may fall inside a UTF-8 character, but 1023 bytes already outgrow the largest slot
    // of 512, so no cut text gets stored.
    return field.toUtf8().left(kFieldMax);
}

// Copies text into a fixed field; a text that does not fit leaves the field empty.
template <size_t N>
void putField(char (&dst)[N], const QByteArray& text)
{
    std::memset(dst, 0, N);
    // Strictly less keeps room for the ending NUL: 31 bytes fit a 32-byte tool, 32 leave it empty.
    if (size_t(text.size()) < N)
        std::memcpy(dst, text.constData(), size_t(text.size()));
}

} // namespace

void analysisUninstallScript(const QStringList& fields, ProcessInfo* info)
{
    *info = ProcessInfo{};
    for (int i = 0; i < fields.size() && i < 4; ++i) {
        const QByteArray text = fieldBytes(fields.at(i));
        if (i == 0) {
            if (size_t(text.size()) < sizeof info->type)
                putField(info->type, text);
            else
                putField(info->type, QByteArrayLiteral("ERROR"));
        } else if (i == 1) {
            putField(info->tool, text);
        } else if (text.startsWith('/')) {
            putField(info->path, text);
        } else {
            putField(info->option, text);
        }
    }
}

QString UninstallResult::word(int code)
{
    switch (code) {
    case Deleted:
        return QStringLiteral("Deleted.");
    case InUse:
        return QStringLiteral("Use other applications.");
    case Ok:
        return QStringLiteral("OK.");
    case Kept:
        return QStringLiteral("Kept to remove what is left.");
    case ScriptError:
        return QStringLiteral("Error of Script");
    case NotFile:
        return QStringLiteral("Error of Remove.(Not file)");
    case RemoveError:
        return QStringLiteral("Error of Remove.");
    default:
        return QStringLiteral("Other error.");
    }
}

bool UninstallResult::isFailure(int code)
{
    // Lists the non-failures, so an unknown code counts as a failure.
    return code != Deleted && code != InUse && code != Ok && code != NotFile && code != Kept;
}
