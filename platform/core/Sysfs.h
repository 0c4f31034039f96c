#pragma once

#include <string>

// Reading sysfs attributes. Plain POSIX so the backup engine can link it.
namespace Sysfs {

// OMBREL_SYSFS_ROOT (tests lay out a fake one), else /sys; no trailing separator.
std::string root();

// The first line of a small attribute file, without its line end or trailing blanks.
bool readLine(const std::string& path, std::string& out);

} // namespace Sysfs
