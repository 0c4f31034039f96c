/*
 * Keeps a three-line text note in a set folder: the kind, then two folder names, each ended by a
 * newline. Writing goes through a temporary file that is renamed over the note, so a reader meets
 * a whole old or new one. Writer and reader apply the same name check, and writing and removal
 * both end by syncing the folder, since its entry is what changed.
 */
#include "BM_FoldJournal.h"

#include "OS_CatalogueIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_JOURNAL_BYTES = 4096;

int sync_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int r = ::fsync(fd);
    // Saved because close() may overwrite the errno of a failed fsync.
    const int e = errno;
    ::close(fd);
    errno = e;
    return r;
}

} // namespace

bool BM_IsPlainName(const std::string& name)
{
    // A newline would shift the note's lines, and a NUL would cut the path short at c_str().
    return !name.empty() && name.size() < 256 && name != "." && name != ".."
        && name.find('/') == std::string::npos && name.find('\n') == std::string::npos
        && name.find('\0') == std::string::npos;
}

int BM_WriteFoldJournal(const std::string& setFolder, const BM_FoldJournal& journal)
{
    if (journal.kind == BM_FoldJournal::None || !BM_IsPlainName(journal.first)
        || !BM_IsPlainName(journal.second)) {
        errno = EINVAL;
        return -1;
    }
    const std::string text = std::string(journal.kind == BM_FoldJournal::Fold ? "fold" : "rename")
        + "\n" + journal.first + "\n" + journal.second + "\n";
    // Created in the set folder itself, because rename() cannot cross file systems; mkostemp()
    // fills in the X's in place.
    std::string tmp = setFolder + "/" + BM_FOLD_JOURNAL_FILE + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = OS_WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int e = errno;
    // close() stands first so that the descriptor is released even when the write failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), (setFolder + "/" + BM_FOLD_JOURNAL_FILE).c_str()) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = e ? e : EIO;
        return -1;
    }
    // Nothing may move before the note is on the disk.
    return sync_folder(setFolder);
}

int BM_ReadFoldJournal(const std::string& setFolder, BM_FoldJournal& journal)
{
    // Reset first and filled only after every check, so a failed read leaves kind None.
    journal = BM_FoldJournal{};
    const std::string path = setFolder + "/" + BM_FOLD_JOURNAL_FILE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    std::string text;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() + size_t(n) > MAX_JOURNAL_BYTES)
            break;
        text.append(buf, size_t(n));
    }
    ::close(fd);
    std::string lines[3];
    size_t pos = 0;
    for (std::string& line : lines) {
        // "fold\nA\nB\n" gives ends 4, 6 and 8; without the last newline the note is refused as
        // incomplete.
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            errno = EBADMSG;
            return -1;
        }
        line = text.substr(pos, end - pos);
        pos = end + 1;
    }
    if ((lines[0] != "fold" && lines[0] != "rename") || !BM_IsPlainName(lines[1])
        || !BM_IsPlainName(lines[2]) || lines[1] == lines[2]) {
        errno = EBADMSG;
        return -1;
    }
    journal.kind = lines[0] == "fold" ? BM_FoldJournal::Fold : BM_FoldJournal::Rename;
    journal.first = lines[1];
    journal.second = lines[2];
    return 0;
}

int BM_RemoveFoldJournal(const std::string& setFolder)
{
    const std::string path = setFolder + "/" + BM_FOLD_JOURNAL_FILE;
    // A note already gone counts as success, so removal can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return sync_folder(setFolder);
}
