#include "TrustedPath.h"

namespace {

// Why one file or folder is not safe; stickyWillDo: others may write it when it is sticky.
QString unsafe(const struct stat& st, uid_t uid, bool stickyWillDo)
{
    if (st.st_uid != 0 && st.st_uid != uid)
        return QStringLiteral("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(stickyWillDo && (st.st_mode & S_ISVTX)))
        return QStringLiteral("writable by others");
    return {};
}

} // namespace

namespace TrustedPath {

QString problem(const QByteArray& real, const struct stat& st, uid_t uid, QByteArray* at)
{
    *at = real;
    QString why = unsafe(st, uid, false);
    for (bool own = true; why.isEmpty() && *at != "/"; own = false) {
        const qsizetype slash = at->lastIndexOf('/');
        *at = slash <= 0 ? QByteArrayLiteral("/") : at->left(slash);
        struct stat folder {};
        if (::lstat(at->constData(), &folder) != 0 || !S_ISDIR(folder.st_mode))
            why = QStringLiteral("cannot be read");
        else
            why = unsafe(folder, uid, !own);
    }
    return why;
}

} // namespace TrustedPath
