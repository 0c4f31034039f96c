#pragma once

#include <string>

// The one rule naming the interface whose hardware address identifies this machine (the backup
// folder of this machine and its first-backup marker depend on it, so it must not change with
// link or address state): the first physical Ethernet interface by name (a device behind it,
// type 1, not wireless), else the first physical interface. Plain POSIX so the backup engine can
// link it. The sysfs root is OMBREL_SYSFS_ROOT (default /sys).
namespace PrimaryInterface {

enum class Result { Found, NotFound, Malformed };

// The interface's name and its six address bytes, from sysfs.
Result fromSysfs(std::string* name, unsigned char mac[6]);

// The first OMBREL_INTERFACES entry with an address ("name,address,netmask,broadcast[,mac]"
// entries separated by ';') when the variable is set, else fromSysfs. Malformed when an entry of
// the variable is.
Result macAddress(unsigned char mac[6]);

} // namespace PrimaryInterface
