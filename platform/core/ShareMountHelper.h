#pragma once

// Starting the root helper that mounts and unmounts SMB shares for a user (mount.cifs needs
// root, and the share credentials stay readable by root only). No Qt: the storage layer, backupd
// and the `Volumes` service all use it.

#include <string>
#include <vector>

namespace sharehelper {

// The helper: OMBREL_SHARE_MOUNT_HELPER, else the installed "ombrel-share-mount".
std::string helperPath();

// Whether the helper can be started here: a trusted helper, and pkexec unless OMBREL_PRIVILEGES
// is "direct".
bool available();

// Runs the helper with args through pkexec (the shipped polkit action), or directly when
// OMBREL_PRIVILEGES is "direct" (tests, the demo), and waits for it. out receives the first line
// it prints. 0 when it succeeded; else -1 with errno: EINVAL (arguments refused), EPERM (not
// this user's mount, or not authorised), ENOENT (no trusted helper), EIO (it failed).
int run(const std::vector<std::string>& args, std::string& out);

// The helper's exit statuses.
constexpr int kExitRefused = 64;    // bad arguments
constexpr int kExitNotYours = 77;   // not permitted: another user's mount, an address off this
                                    // machine's networks, not the backup destination, or no
                                    // credential usable
constexpr int kExitFailed = 1;

} // namespace sharehelper
