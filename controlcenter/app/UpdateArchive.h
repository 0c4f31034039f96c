#pragma once

#include <QString>

#include <atomic>
#include <functional>

// Unpacking an update package in-process (no tar, unzip or shell runs). Only regular files and
// folders are taken: a link of either kind, a device, FIFO or socket, an absolute name, a ".."
// component or a name that resolves outside the folder fails the whole package, before anything
// is written. Set-id and sticky bits are dropped; entry count and unpacked bytes are bounded.
namespace UpdateArchive {

constexpr int kMaxEntries = 10000;
constexpr qint64 kMaxBytes = qint64(1) << 30;

enum class Kind { Unknown, Tar, TarGzip, TarBzip2, Zip };

// The kind for an archive key (UpdateFunctions' archiveKey); disk images have no reader here.
Kind kindForKey(const QString& key);

struct Limits {
    int maxEntries = kMaxEntries;
    qint64 maxBytes = kMaxBytes;
};

// Unpacks archive into folder (which must exist). False, with *error, when the archive is
// refused or cannot be read; what was written by then is the caller's to remove. stop ends it
// early (false); output gets one line per entry written.
bool extract(const QString& archive, Kind kind, const QString& folder, const std::atomic<bool>& stop,
             const std::function<void(const QString&)>& output, QString* error, Limits limits = {});

} // namespace UpdateArchive
