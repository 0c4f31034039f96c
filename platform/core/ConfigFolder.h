#pragma once

#include <sys/types.h>

// The configuration folder, which is also the backup catalogue folder, is shared by the control
// center, the backup daemon and the client library of every user. One policy for all three:
// owner root (when the creator may give it away), group a setting (OMBREL_GROUP, default
// "ombrel"), mode 2775 so new files take the group, files 0664. Whichever program needs the
// folder first makes it; none widens it. Plain POSIX so the backup engine can link it.
namespace ConfigFolder {

constexpr mode_t kFolderMode = 02775;
constexpr mode_t kFileMode = 0664;
// Folders above it (vendor and preferences folders) are the system's.
constexpr mode_t kParentMode = 0755;

// OMBREL_GROUP, or "ombrel".
const char* groupName();

// Makes sure path is a folder, creating missing parents (kParentMode) and the folder itself
// (kFolderMode, root or the creator, the group when it exists and may be given). An existing
// folder is never widened; one this process owns loses write access for others and the sticky
// bit, left there by older versions. 0, or -1 with errno.
int ensure(const char* path);

// Gives an open file of the folder its mode, when this process owns it. 0, or -1 with errno
// (EPERM, mode left alone, for anything but a regular file with one link).
int applyFileMode(int fd);

} // namespace ConfigFolder
