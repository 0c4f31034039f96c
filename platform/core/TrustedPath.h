#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

// Whether a file may be trusted as code to run or load for a user: nobody but root or that user
// may own or write it or the folder holding it, and every folder above is root's or the user's
// and writable by others only when sticky, so that nobody else can rename what lies below.
namespace TrustedPath {

// Why the file at real (an absolute path without links), whose status is st, may not be trusted
// for uid; empty when it may. *at receives the path at fault.
QString problem(const QByteArray& real, const struct stat& st, uid_t uid, QByteArray* at);

} // namespace TrustedPath
