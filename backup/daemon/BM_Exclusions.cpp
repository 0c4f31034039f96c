/*
 * Turns the user's backup options into lists of paths and tests single paths against them. build()
 * fills the lists once per set of options, and the const queries then only read them, so it must
 * run before reason(), inExclusionList() or holdsHome(). Matching is by whole path after trailing
 * slashes are cut: a child of an excluded folder does not match by itself, so the folder's result
 * has to stop the descent. The static checks at the end use no lists and work without build().
 */
#include "BM_Exclusions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

// Cuts trailing slashes so that both sides of a comparison have the same form: "/a/b//" becomes
// "/a/b", while "/" and an empty string stay as they are.
std::string trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A folder that cannot be opened gives an empty list, so the loops in build() simply add nothing
// for it.
std::vector<std::string> entries_of(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    return names;
}

// The home folders of the system's people (uid 1000 and up, and root's), as paths in the boot
// volume.
std::vector<std::string> homes_in(const std::string& bootRoot)
{
    std::vector<std::string> homes;
    FILE* f = std::fopen("/etc/passwd", "re");
    if (!f)
        return homes;
    passwd pw;
    passwd* entry = nullptr;
    std::vector<char> buf(16384);
    // The strings in pw point into buf and are overwritten by the next call, so each home is
    // copied into a new string within its pass.
    while (fgetpwent_r(f, &pw, buf.data(), buf.size(), &entry) == 0 && entry) {
        // Uid 0 passes, 1 to 999 and 65534 do not. A home of "/" is skipped because it would enter
        // the boot volume itself as a home.
        if ((pw.pw_uid != 0 && pw.pw_uid < 1000) || pw.pw_uid == 65534 || !pw.pw_dir
            || pw.pw_dir[0] != '/' || std::strcmp(pw.pw_dir, "/") == 0)
            continue;
        homes.push_back(trimmed(bootRoot + pw.pw_dir));
    }
    std::fclose(f);
    return homes;
}

bool listed(const std::vector<std::string>& paths, const std::string& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

} // namespace

// Starts from an empty object, so a second call replaces the earlier lists instead of adding to
// them.
void BM_Exclusions::build(const sUserBackupOptions& options, const std::string& destPath)
{
    *this = BM_Exclusions();
    char volumes[OS_PATH_SIZE];
    char boot[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(volumes, sizeof volumes) != 0)
        volumes[0] = '\0';
    if (OS_GetRootVolumeName(boot) != 0)
        boot[0] = '\0';
    const std::string bootRoot = std::string(volumes) + "/" + boot;

    if (options.iExcludeApplications)
        m_applications.push_back(bootRoot + "/Applications");
    if (options.iExcludeSystemFiles) {
        m_system.push_back(bootRoot + "/System");
        // The boot volume may turn up here again; a duplicate changes nothing, since the list is
        // only searched for a match.
        for (const std::string& name : entries_of(volumes))
            m_system.push_back(std::string(volumes) + "/" + name + "/System");
    }
    if (options.iExcludeLogs)
        for (const char* suffix : {"/var/log", "/Library/Logs", "/tmp"})
            m_logs.push_back(bootRoot + suffix);
    if (options.iExcludeCaches) {
        for (int kind : {OS_CACHE_SAFARI_DB, OS_CACHE_SAFARI, OS_CACHE_FIREFOX}) {
            // Starts empty so that a kind for which no path is written is skipped below.
            char path[OS_PATH_SIZE] = "";
            OS_GetDoNotBkupFolderPath(kind, path);
            if (path[0])
                m_caches.push_back(trimmed(path));
        }
        // The cache folders lie two levels down, as in folders/ab/xyz/-Caches-, so both levels are
        // listed and the last part is added without checking that it exists.
        const std::string folders = bootRoot + "/private/var/folders";
        for (const std::string& a : entries_of(folders))
            for (const std::string& b : entries_of(folders + "/" + a))
                m_caches.push_back(folders + "/" + a + "/" + b + "/-Caches-");
    }
    // The array ends at a null pointer. Empty entries are passed over, and strnlen limits how far
    // an entry is read, so a longer one is cut to OS_PATH_SIZE - 1 characters.
    if (options.iUseExclusionList && options.ppExclusionList)
        for (char** p = options.ppExclusionList; *p; ++p)
            if ((*p)[0])
                m_list.push_back(trimmed(std::string(*p, strnlen(*p, OS_PATH_SIZE - 1))));
    // The system's own folders, and its runtime and virtual file systems (session tokens,
    // credential caches and kernel views are never backed up).
    for (const char* suffix : {"/dev", "/bin", "/automount", "/sbin", "/etc", "/cores", "/usr",
                               "/net", "/Network", "/private", "/mach", "/var", "/Volumes",
                               "/run", "/proc", "/sys"})
        m_fixed.push_back(bootRoot + suffix);
    m_catalogue = bootRoot + OS_CATALOGUE_FOLDER;
    m_destination = trimmed(destPath);
    m_homes = homes_in(bootRoot);
}

bool BM_Exclusions::inExclusionList(const std::string& path) const
{
    return listed(m_list, trimmed(path));
}

// The lists come first, so a path that is both listed and on a file system not backed up gives
// Excluded. The file system is asked about folders only; an unlisted file is Kept.
BM_Exclusions::Reason BM_Exclusions::reason(const std::string& rawPath, bool folder) const
{
    const std::string path = trimmed(rawPath);
    if (listed(m_list, path) || listed(m_system, path) || listed(m_applications, path)
        || listed(m_logs, path) || listed(m_caches, path) || path == m_catalogue
        || listed(m_fixed, path))
        return Excluded;
    if (!m_destination.empty() && path == m_destination)
        return Excluded;
    return folder && !isBackupFileSystem(path) ? FileSystem : Kept;
}

// True for a home itself and for each folder above it. The slash test keeps to whole path parts:
// for the home "/v/home/ann", "/v/home" matches but "/v/ho" does not.
bool BM_Exclusions::holdsHome(const std::string& rawPath) const
{
    const std::string path = trimmed(rawPath);
    for (const std::string& home : m_homes)
        if (home == path || (home.size() > path.size() && home.compare(0, path.size(), path) == 0
                             && home[path.size()] == '/'))
            return true;
    return false;
}

// Apart from the trash path, the tests look at the bare name, so they match at any depth in the
// tree.
bool BM_Exclusions::isSystemItem(const std::string& path, const char* name)
{
    static const char* const kNames[] = {".cache", ".thumbnails", "lost+found"};
    for (const char* n : kNames)
        if (std::strcmp(name, n) == 0)
            return true;
    if (std::strncmp(name, ".Trash-", 7) == 0 || std::strcmp(name, ".Trash") == 0)
        return true;
    constexpr std::string_view kTrash = "/.local/share/Trash";
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    // The size test must come first: with a shorter path the subtraction would wrap around and
    // substr would throw.
    if (p.size() >= kTrash.size() && p.substr(p.size() - kTrash.size()) == kTrash)
        return true;
    static const char* const kCatalogue[] = {OS_BACKUP_OPTIONS_FILE, OS_SCHEDULE_FILE,
                                             OS_LAST_STATUS_FILE,    OS_VERSION_LIST_FILE,
                                             OS_DISCARD_LIST_FILE,   OS_TRANSACTION_FILE,
                                             OS_TRANSACTION_CHECK_FILE, OS_CATALOGUE_LOCK_FILE,
                                             OS_DEST_CHOSEN_FILE};
    for (const char* n : kCatalogue) {
        const size_t len = std::strlen(n);
        if (std::strcmp(name, n) == 0)
            return true;
        // "." + name + ".XXXXXX": the temporary file of an interrupted atomic write.
        if (name[0] == '.' && std::strncmp(name + 1, n, len) == 0 && name[len + 1] == '.')
            return true;
    }
    return false;
}

bool BM_Exclusions::isRuntimeFileSystem(const std::string& path)
{
    return OS_IsRuntimeFileSystem(path.c_str()) == 1;
}

// Any result other than 1 counts as no, which makes reason() return FileSystem for an unlisted
// folder.
bool BM_Exclusions::isBackupFileSystem(const std::string& path)
{
    return OS_IsBackupFileSystem(path.c_str()) == 1;
}

bool BM_Exclusions::isWalkableVolume(const std::string& volumePath)
{
    return OS_IsBackedUpVolume(volumePath.c_str()) == 1;
}
