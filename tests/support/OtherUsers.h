#pragma once

#include <QString>

// Whether this process can give a file to another user and run a process as one (uid and gid
// 65534), as tests standing in for a second user need. The machine's root can; root of a user
// namespace that maps no one else ("unshare --map-root-user") cannot, nor can any other user.
// Tried once per process; *why (may be null) says what was refused.
bool canActAsOtherUsers(QString* why = nullptr);
