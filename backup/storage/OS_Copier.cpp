// The pausable, abortable copier: 1 MiB chunks through the caller's buffer, with progress.
#include "OSAL.h"
#include "OS_CatalogueIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies a path of the copy block (at most OS_LONG_PATH_SIZE bytes, always ended).
void copyPath(char* out, const char* in)
{
    const size_t n = strnlen(in, OS_LONG_PATH_SIZE - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// The effective user and group, asked once: a copy per file need not ask again.
uid_t processUser()
{
    static const uid_t uid = ::geteuid();
    return uid;
}

gid_t processGroup()
{
    static const gid_t gid = ::getegid();
    return gid;
}

// Progress arguments are 32-bit: a whole-file amount is reported in pieces of at most this.
constexpr int64_t kProgressPiece = int64_t(1) << 30;

void reportBytes(OSCopyProgress progress, int64_t bytes)
{
    if (!progress)
        return;
    while (bytes > 0) {
        int64_t piece = std::min(bytes, kProgressPiece);
        progress(int32_t(piece));
        bytes -= piece;
    }
}

// An open by name failed because the open folder is no longer the one its path names (it was
// removed or replaced): the whole path is looked up instead. Any other failure is the copy's.
bool folderWentAway(int err)
{
    return err == ENOENT || err == ESTALE || err == EBADF;
}

// The copy block's pause gate, held only while the copy is pausable; released on every return.
class PauseGate
{
public:
    explicit PauseGate(OsCopyFile* copy) : m_copy(copy), m_on(copy->iPausable != 0) {}
    ~PauseGate() { release(); }
    void take()
    {
        if (m_on && !m_held) {
            OS_AcquireMutex(&m_copy->stLock);
            m_held = true;
        }
    }
    void release()
    {
        if (m_held) {
            int saved = errno;
            OS_ReleaseMutex(&m_copy->stLock);
            errno = saved;
            m_held = false;
        }
    }

private:
    OsCopyFile* m_copy;
    bool m_on;
    bool m_held = false;
};

// The file being written: the target itself when it did not exist, else a temporary file in
// its folder that replaces it on success. Whatever was written is removed on failure, and an
// existing target stays as it was until the new copy is complete.
class Target
{
public:
    ~Target() { discard(); }

    // dirFd and nameInDir: the target's folder, already open, and its name in it (null: the
    // whole path is looked up). A target deeper than one system call reaches is only made by
    // name in its open folder.
    int open(const char* path, mode_t mode, int dirFd = -1, const char* nameInDir = nullptr)
    {
        m_path = path;
        m_mode = mode;
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
        m_dirFd = nameInDir ? dirFd : -1;
        m_fd = nameInDir ? ::openat(dirFd, nameInDir, flags, mode) : -1;
        if (m_fd < 0 && (!nameInDir || folderWentAway(errno))) {
            m_dirFd = -1;
            m_fd = ::open(path, flags, mode);
        }
        m_name = m_dirFd >= 0 ? std::string(nameInDir) : m_path;
        if (m_fd >= 0) {
            m_written = m_name;
            m_needChmod = (mode & catalogue::processUmask()) != 0;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        const size_t slash = m_name.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : m_name.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? m_name : m_name.substr(slash + 1);
        if (name.size() > 200)
            name.resize(200);
        if (m_dirFd >= 0) {
            // A temporary name of its own in the open folder.
            static std::atomic<unsigned> serial{0};
            for (int tries = 0; tries < 100 && m_fd < 0; ++tries) {
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "%06x",
                              (unsigned(::getpid()) * 2654435761u + serial++) & 0xffffffu);
                m_written = "." + name + "." + suffix;
                m_fd = ::openat(m_dirFd, m_written.c_str(), flags, 0600);
                if (m_fd < 0 && errno != EEXIST)
                    break;
            }
        } else {
            m_written = dir + "." + name + ".XXXXXX";
            m_fd = ::mkostemp(m_written.data(), O_CLOEXEC);
        }
        if (m_fd >= 0) {
            m_replace = true;
            m_needChmod = true;
            return 0;
        }
        // No temporary file beside it (a folder that takes no new files): the existing file is
        // never written in place, since a stopped or failed copy would leave it cut.
        m_written.clear();
        return -1;
    }

    int fd() const { return m_fd; }

    // Owner first: a change of owner clears the set-id bits that the mode then puts back. A
    // file that already has the owner (the common case) is left alone: both calls would change
    // nothing and cost an inode update each.
    // plainGroup: the folder is known to have no set-group-ID bit, so a file made new there has
    // this process's user and group, which need not be looked up.
    void setOwner(uid_t uid, gid_t gid, bool plainGroup)
    {
        if (!m_replace && plainGroup && uid == processUser() && gid == processGroup())
            return;
        struct stat now;
        if (::fstat(m_fd, &now) == 0 && now.st_uid == uid && now.st_gid == gid)
            return;
        (void)::fchown(m_fd, uid, gid);
        m_needChmod = true;
    }

    int writeAll(const char* data, size_t len)
    {
        while (len > 0) {
            ssize_t n = ::write(m_fd, data, len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            data += n;
            len -= size_t(n);
        }
        return 0;
    }

    // The copy's modification time, set as it is finished (writing would change it again).
    void setModTime(const struct timespec& when)
    {
        m_times[1] = when;
        m_setTimes = true;
    }

    int finish()
    {
        int err = 0;
        if (m_needChmod && ::fchmod(m_fd, m_mode) < 0)
            err = errno;
        if (!err && m_setTimes && ::futimens(m_fd, m_times) < 0)
            err = errno;
        if (::close(m_fd) < 0 && !err)
            err = errno;
        m_fd = -1;
        if (!err && m_replace &&
            (m_dirFd >= 0 ? ::renameat(m_dirFd, m_written.c_str(), m_dirFd, m_name.c_str())
                          : ::rename(m_written.c_str(), m_name.c_str())) < 0)
            err = errno;
        if (err) {
            errno = err;
            return -1;
        }
        m_written.clear();
        return 0;
    }

private:
    void discard()
    {
        int saved = errno;
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_written.empty()) {
            if (m_dirFd >= 0)
                ::unlinkat(m_dirFd, m_written.c_str(), 0);
            else
                ::unlink(m_written.c_str());
        }
        errno = saved;
    }

    std::string m_path;
    std::string m_name;      // in m_dirFd when that is open, else the whole path
    int m_dirFd = -1;
    std::string m_written;
    mode_t m_mode = 0600;
    int m_fd = -1;
    bool m_replace = false;
    bool m_needChmod = false;
    bool m_setTimes = false;
    struct timespec m_times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
};

// Reads up to size bytes: one read, continued only while the file is known to hold more.
ssize_t readChunk(int fd, char* buf, size_t size, int64_t offset, int64_t expected)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
        if (offset + int64_t(got) >= expected)
            break;
    }
    return ssize_t(got);
}

// Moves up to size bytes from in to out inside the kernel (no copy through the buffer), in the
// same steps as readChunk. -2 when this pair of files does not allow it (another file system,
// an old kernel): the caller then reads and writes.
ssize_t kernelChunk(int in, int out, size_t size, int64_t offset, int64_t expected)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Refused before anything moved, at any offset (a file that starts with a hole
            // asks first past it): both files still stand at offset, ready to read and write.
            if (got == 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                 errno == EBADF))
                return -2;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
        if (offset + int64_t(got) >= expected)
            break;
    }
    return ssize_t(got);
}

// Moves both files past a hole that starts at offset and limits the next chunk to the data
// before the following hole. 1 to go on, 2 when only a hole is left (the target is extended
// to the source's length), 0 when the file system cannot say where holes are (copy it all),
// -1 with errno on a failure.
int skipHole(int in, int out, int64_t& offset, size_t& want, OSCopyProgress progress)
{
    const off_t data = ::lseek(in, off_t(offset), SEEK_DATA);
    if (data < 0) {
        if (errno != ENXIO)
            return 0;
        struct stat now;
        if (::fstat(in, &now) != 0)
            return -1;
        if (now.st_size > offset) {
            if (::ftruncate(out, now.st_size) != 0)
                return -1;
            reportBytes(progress, now.st_size - offset);
            offset = now.st_size;
        }
        return 2;
    }
    if (data > offset) {
        reportBytes(progress, data - offset);
        offset = data;
    }
    const off_t hole = ::lseek(in, off_t(offset), SEEK_HOLE);
    if (hole > offset && uint64_t(hole - offset) < want)
        want = size_t(hole - offset);
    if (::lseek(in, off_t(offset), SEEK_SET) < 0 || ::lseek(out, off_t(offset), SEEK_SET) < 0)
        return -1;
    return 1;
}

int copyData(int in, int out, char* buf, size_t size)
{
    for (;;) {
        ssize_t n = ::read(in, buf, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            done += w;
        }
    }
}

void copyAttributes(const char* path, const struct stat& st, bool isLink)
{
    (void)::lchown(path, st.st_uid, st.st_gid);
    if (!isLink)
        (void)::chmod(path, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

// Copies an item whole: a link stays a link, a folder is copied with everything in it, modes,
// times and (when permitted) owners are kept. Other special files are passed over.
int copyItem(const std::string& src, const std::string& dst, char* buf, size_t size)
{
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0)
        return -1;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = ::readlink(src.c_str(), target, sizeof target - 1);
        if (n < 0)
            return -1;
        target[n] = '\0';
        if (::symlink(target, dst.c_str()) != 0)
            return -1;
        copyAttributes(dst.c_str(), st, true);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(dst.c_str(), 0700) != 0)
            return -1;
        DIR* dir = ::opendir(src.c_str());
        if (!dir)
            return -1;
        int result = 0;
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            if (copyItem(src + "/" + e->d_name, dst + "/" + e->d_name, buf, size) != 0) {
                result = -1;
                break;
            }
        }
        int err = errno;
        ::closedir(dir);
        errno = err;
        if (result == 0)
            copyAttributes(dst.c_str(), st, false);
        return result;
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return -1;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        errno = err;
        return -1;
    }
    int result = copyData(in, out, buf, size);
    int err = errno;
    ::close(in);
    if (::close(out) != 0 && result == 0) {
        result = -1;
        err = errno;
    }
    if (result == 0)
        copyAttributes(dst.c_str(), st, false);
    errno = err;
    return result;
}

} // namespace

int OS_CopyFile(OsCopyFile* pCopy)
{
    if (!pCopy || !pCopy->pcBuffer) {
        errno = EINVAL;
        return -1;
    }
    OsCopyFile& c = *pCopy;
    PauseGate gate(&c);
    auto aborted = [&c] {
        if (c.iAbort.load() != OS_ABORT_VALUE)
            return false;
        errno = ECANCELED;
        return true;
    };
    const int64_t size = c.stSrcStat.st_size;
    const bool isLink = S_ISLNK(c.stSrcStat.st_mode);

    gate.take();
    static thread_local char src[OS_LONG_PATH_SIZE], dst[OS_LONG_PATH_SIZE];
    copyPath(src, c.aSrcPath);
    copyPath(dst, c.aDestPath);
    // The ticket gate hands a waiting controller the gate at this release, so the copy pauses
    // here when asked without the short sleeps a plain mutex needed.
    gate.release();
    gate.take();
    if (aborted())
        return -1;

    int in = -1;
    if (!isLink) {
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
        const bool byName = c.iSrcNameAt > 0 && c.iSrcNameAt < OS_LONG_PATH_SIZE;
        if (byName)
            in = ::openat(c.iSrcDirFd, src + c.iSrcNameAt, flags);
        if (in < 0 && (!byName || folderWentAway(errno)))
            in = ::open(src, flags);
        if (in < 0) {
            gate.release();
            reportBytes(c.pfnProgress, size);
            return -1;
        }
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0) {
                int saved = errno;
                ::close(fd);
                errno = saved;
            }
        }
    } closeIn{in};

    Target target;
    const bool destByName = c.iDestNameAt > 0 && c.iDestNameAt < OS_LONG_PATH_SIZE;
    if (target.open(dst, c.stSrcStat.st_mode & 07777, c.iDestDirFd,
                    destByName ? dst + c.iDestNameAt : nullptr) != 0) {
        // Also EACCES: a target that cannot be written is a failed copy, never one "done".
        gate.release();
        reportBytes(c.pfnProgress, size);
        return -1;
    }

    gate.release();
    gate.take();
    // The daemon keeps every owner; a restore keeps them when it may (as root).
    if (c.iPausable || processUser() == 0)
        target.setOwner(c.stSrcStat.st_uid, c.stSrcStat.st_gid, c.iDestDirPlainGroup != 0);
    if (!isLink)
        target.setModTime(c.stSrcStat.st_mtim);
    if (aborted())
        return -1;
    gate.release();

    int64_t offset = 0;
    bool linkRead = false;
    // Regular files with content move inside the kernel; a file that reports no size (or a
    // pair of files that does not allow it) goes through the buffer, where a read of 0 is the
    // only end of file.
    bool inKernel = !isLink && size > 0;
    // Holes of a sparse file are skipped, so the copy takes no more room than the original. A
    // file whose blocks cover its length has none worth looking for, which saves the seeks.
    bool holes = !isLink && size > 0 && int64_t(c.stSrcStat.st_blocks) * 512 < size;
    for (;;) {
        gate.take();
        if (aborted())
            return -1;
        size_t want = OS_COPY_CHUNK;
        if (holes) {
            const int r = skipHole(in, target.fd(), offset, want, c.pfnProgress);
            if (r < 0)
                return -1;
            if (r == 0)
                holes = false;
            else if (r == 2)
                break;
        }
        ssize_t n;
        bool written = false;
        if (isLink) {
            n = linkRead ? 0 : ::readlink(src, c.pcBuffer, OS_COPY_CHUNK);
            linkRead = true;
        } else if (inKernel) {
            n = kernelChunk(in, target.fd(), want, offset, size);
            if (n == -2 || (n == 0 && offset < size)) {
                inKernel = false;
                n = readChunk(in, c.pcBuffer, want, offset, size);
            } else {
                written = true;
            }
        } else {
            n = readChunk(in, c.pcBuffer, want, offset, size);
        }
        if (aborted())
            return -1;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        gate.release();
        gate.take();
        if (aborted())
            return -1;
        int result = written ? 0 : target.writeAll(c.pcBuffer, size_t(n));
        int writeErr = errno;
        if (aborted())
            return -1;
        if (c.pfnProgress)
            c.pfnProgress(int32_t(n));
        if (aborted())
            return -1;
        if (result != 0) {
            errno = writeErr;
            return -1;
        }
        offset += n;
        gate.release();
        if (size_t(n) < want)
            break;
    }
    gate.release();
    // A source rewritten while it was read would be stored as a mix of two contents, under the
    // time from before: the copy fails and is made again.
    if (c.iVerifySource && !isLink) {
        struct stat after;
        if (::fstat(in, &after) != 0)
            return -1;
        if (after.st_size != c.stSrcStat.st_size ||
            after.st_mtim.tv_sec != c.stSrcStat.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != c.stSrcStat.st_mtim.tv_nsec ||
            after.st_ctim.tv_sec != c.stSrcStat.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != c.stSrcStat.st_ctim.tv_nsec) {
            errno = EAGAIN;
            return -1;
        }
    }
    return target.finish();
}

int OS_CopyFileSYMLink(OsCopyFile* pCopy)
{
    if (!pCopy) {
        errno = EINVAL;
        return -1;
    }
    OsCopyFile& c = *pCopy;
    static thread_local char src[OS_LONG_PATH_SIZE], dst[OS_LONG_PATH_SIZE];
    copyPath(src, c.aSrcPath);
    copyPath(dst, c.aDestPath);

    OS_RemoveDirectory(dst);
    char local[65536];
    char* buf = c.pcBuffer ? c.pcBuffer : local;
    size_t bufSize = c.pcBuffer ? size_t(OS_COPY_CHUNK) : sizeof local;
    int result = copyItem(src, dst, buf, bufSize);
    int err = errno;
    if (result != 0)
        OS_RemoveDirectory(dst);
    reportBytes(c.pfnProgress, c.stSrcStat.st_size);
    errno = err;
    return result;
}
