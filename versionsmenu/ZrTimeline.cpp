/*
 * Offers a menu item for a file or folder that has stored versions, and starts the version browser
 * when it is chosen. pluginFactory hands out reference-counted instances that the host calls
 * through a function table. examineContext and handleSelection each get the backup library through
 * library(), take the single selected path, map it under the volumes root and pass it to a
 * function looked up by name. The library handle belongs to the instance: postMenuCleanup or the
 * last release closes it, and a later call opens it again.
 */
#include "ZrTimeline.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#ifndef OMBREL_BACKUP_LIBRARY_DEFAULT
#define OMBREL_BACKUP_LIBRARY_DEFAULT "/usr/local/lib/libZrLocalBackup.so"
#endif

namespace zrtimeline {
namespace {

std::atomic<int> g_live{0};

std::string rootPrefix()
{
    // The result never ends in a slash, so callers can append "/Volumes": "/srv/r//" becomes
    // "/srv/r", and "/" or an unset variable gives an empty prefix.
    const char* root = std::getenv("OMBREL_ROOT");
    std::string r = root && *root ? root : "/";
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r == "/" ? std::string() : r;
}

void logLine(const char* text, const std::string& detail)
{
    syslog(LOG_NOTICE, "%s%s", text, detail.c_str());
    std::fprintf(stderr, "%s%s\n", text, detail.c_str());
}

// A quoted text of a strings file at *p, with \" \\ \n escapes; advances p.
bool quoted(const char*& p, const char* end, std::string& out)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p >= end || *p != '"')
        return false;
    ++p;
    out.clear();
    while (p < end && *p != '"') {
        // Only \n is translated; after any other backslash the next character stands for itself,
        // so an escaped quote does not end the text.
        if (*p == '\\' && p + 1 < end) {
            ++p;
            out.push_back(*p == 'n' ? '\n' : *p);
        } else {
            out.push_back(*p);
        }
        ++p;
    }
    if (p >= end)
        return false;
    ++p;
    return true;
}

} // namespace

std::optional<std::string> volumesPrefixPath(const std::string& path, const std::string& volumesRoot,
                                             const std::string& bootRoot)
{
    std::string result = path;
    // The character after the prefix must be a slash or the end, so "/Volumes2/a" is not taken as
    // lying in "/Volumes".
    const bool inVolumes = path.compare(0, volumesRoot.size(), volumesRoot) == 0 &&
                           (path.size() == volumesRoot.size() || path[volumesRoot.size()] == '/');
    struct stat boot {};
    if (!inVolumes && ::stat(bootRoot.c_str(), &boot) == 0) {
        if (DIR* dir = ::opendir(volumesRoot.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                if (e->d_name[0] == '.')
                    continue;
                const std::string entry = volumesRoot + "/" + e->d_name;
                struct stat lst {}, st {};
                // lstat shows that the entry is a link and stat where it leads; equal device and
                // inode numbers identify the boot root. With a matching link Disk, "/home/a"
                // becomes "/Volumes/Disk/home/a".
                if (::lstat(entry.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
                    ::stat(entry.c_str(), &st) == 0 && st.st_ino == boot.st_ino &&
                    st.st_dev == boot.st_dev) {
                    result = path == "/" ? entry : entry + path;
                    break;
                }
            }
            ::closedir(dir);
        }
    }
    // A length equal to kPathBuffer is refused too, since the terminating NUL needs a byte.
    // Without a matching link the path comes back unchanged.
    if (result.size() >= kPathBuffer)
        return std::nullopt;
    return result;
}

std::optional<std::string> GetVolumesPrefixPath(const std::string& path)
{
    return volumesPrefixPath(path, rootPrefix() + "/Volumes", "/");
}

std::optional<std::string> stringsText(const std::string& file, const std::string& key)
{
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 20))
        data.append(buf, n);
    std::fclose(f);
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
        // Comments and blank space between entries.
        if (p + 1 < end && p[0] == '/' && p[1] == '*') {
            const char* close = std::strstr(p + 2, "*/");
            p = close ? close + 2 : end;
            continue;
        }
        if (p + 1 < end && p[0] == '/' && p[1] == '/') {
            while (p < end && *p != '\n')
                ++p;
            continue;
        }
        if (*p != '"') {
            ++p;
            continue;
        }
        std::string k, v;
        if (!quoted(p, end, k))
            break;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        // A quoted text with no equals sign is dropped, and the scan goes on from here.
        if (p >= end || *p != '=')
            continue;
        ++p;
        if (!quoted(p, end, v))
            break;
        if (k == key)
            return v;
    }
    return std::nullopt;
}

// Without a Contents folder the title carries dots; with one, it comes from the strings file, or
// is plain "History" when that has no entry.
std::string menuTitle(const std::string& bundle)
{
    struct stat st {};
    if (::stat((bundle + "/Contents").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "History...";
    return stringsText(bundle + "/Contents/Resources/Localizable.strings", "History")
        .value_or("History");
}

std::string bundlePath()
{
    return rootPrefix() + "/Library/Contextual Menu Items/ZrTimeline.plugin";
}

std::string libraryPath()
{
    const char* env = std::getenv("OMBREL_BACKUP_LIBRARY");
    return env && *env ? env : OMBREL_BACKUP_LIBRARY_DEFAULT;
}

bool isTrustedLibrary(const std::string& path)
{
    // Links are resolved first because ownedAndClosed turns down a link; the checks then apply to
    // the file the name leads to and to the folder that holds it.
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return false;
    const std::string file = real;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !cmplugin::ownedAndClosed(file))
        return false;
    const std::string folder = file.substr(0, file.rfind('/'));
    return cmplugin::ownedAndClosed(folder.empty() ? "/" : folder);
}

int liveInstances() { return g_live.load(); }

// ---- the plug-in instance ----

namespace {

// The host gets a pointer to this struct and reads a table pointer from its start, so table must
// stay the first member.
struct Instance {
    const ContextualMenuInterface* table;
    PluginUUID factoryID;
    bool hasFactory;
    std::atomic<uint32_t> refCount;
    void* pSDKHandle; // the backup library, loaded at most once per instance
};

Instance* self(void* p) { return static_cast<Instance*>(p); }

PluginUUID uuid(const char* text)
{
    PluginUUID id{};
    cmplugin::parseUUID(text, id);
    return id;
}

void registry(const char* name, const PluginUUID& id)
{
    if (auto fn = reinterpret_cast<PlugInInstanceRegistryFunction>(::dlsym(RTLD_DEFAULT, name)))
        fn(&id);
}

// Loads the library once per instance, from its trusted installed place only.
void* library(Instance* in)
{
    if (in->pSDKHandle)
        return in->pSDKHandle;
    const std::string path = libraryPath();
    if (!isTrustedLibrary(path)) {
        logLine("ZrTimeline: backup library missing or writable by others: ", path);
        return nullptr;
    }
    // RTLD_NODELETE keeps the library mapped after dlclose, so its static data survives from one
    // menu session to the next within the process.
    in->pSDKHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!in->pSDKHandle)
        logLine("ZrTimeline: cannot load the backup library: ", path);
    return in->pSDKHandle;
}

void unloadLibrary(Instance* in)
{
    if (in->pSDKHandle) {
        ::dlclose(in->pSDKHandle);
        // Cleared so that the last release after a cleanup does not close it twice, and library()
        // knows to open it again.
        in->pSDKHandle = nullptr;
    }
}

// The one item's path: one alias, or a list of exactly one alias. nullopt otherwise, or when
// it does not fit the path buffer.
std::optional<std::string> aliasPath(const ContextDescriptor* context)
{
    if (!context)
        return std::nullopt;
    const ContextDescriptor* alias = nullptr;
    if (context->type == kDescAlias)
        alias = context;
    else if (context->type == kDescList && context->count == 1 && context->items &&
             context->items[0].type == kDescAlias)
        alias = &context->items[0];
    if (!alias || !alias->path || !*alias->path || std::strlen(alias->path) >= kPathBuffer)
        return std::nullopt;
    return std::string(alias->path);
}

// The item's path under the volumes root as the backup library finds it (the volume that really
// holds it, as its history and restores take it); the plain mapping with a library that has none.
std::optional<std::string> itemPath(void* sdk, const std::string& path)
{
    auto map = reinterpret_cast<int (*)(const char*, char**)>(::dlsym(sdk, "QNBkup_GetVolumesPath"));
    auto freeMemory = reinterpret_cast<void (*)(void*)>(::dlsym(sdk, "QNBkup_FreeMemory"));
    // Both functions are needed, since the text that map returns is handed back to the library to
    // be freed. A mapping that fails gives nullopt and does not fall back to the plain one.
    if (!map || !freeMemory)
        return GetVolumesPrefixPath(path);
    char* mapped = nullptr;
    std::optional<std::string> out;
    if (map(path.c_str(), &mapped) == 0 && mapped && std::strlen(mapped) < kPathBuffer)
        out = std::string(mapped);
    freeMemory(mapped);
    return out;
}

int32_t Command_AddToAEDescList(const std::string& title, int32_t commandID, CommandList* commands)
{
    if (!commands || !commands->records || commands->count < 0 ||
        commands->count >= commands->capacity)
        return kPluginListFull;
    CommandRecord& r = commands->records[commands->count];
    std::memset(&r, 0, sizeof r);
    r.nameKey = kKeyName;
    r.nameType = kTypeText;
    std::snprintf(r.title, sizeof r.title, "%s", title.c_str());
    r.commandKey = kKeyCommand;
    r.commandType = kTypeLong;
    r.commandID = commandID;
    ++commands->count;
    return kPluginNoErr;
}

// Reset to 0 by each examination and never raised, as there is just one item; handleSelection
// therefore ignores the number it gets.
std::atomic<int32_t> gNumCommandIDs{0};

int32_t queryInterface(void* p, PluginUUID iid, void** out);
uint32_t addRef(void* p);
uint32_t release(void* p);

// A missing library, an unusable selection or an item with no history all return kPluginNoErr with
// the list untouched, so no item is added; a full list is the one error passed on.
int32_t examineContext(void* p, const ContextDescriptor* context, CommandList* commands)
{
    Instance* in = self(p);
    gNumCommandIDs = 0;
    const std::string title = menuTitle(bundlePath());
    void* sdk = library(in);
    if (!sdk)
        return kPluginNoErr;
    if (auto init = reinterpret_cast<int (*)()>(::dlsym(sdk, "QNBkup_InitXMLPath")))
        init();
    auto present = reinterpret_cast<int (*)(char*, int*)>(::dlsym(sdk, "QNBkup_IsFileHistoryPresent"));
    if (!present)
        return kPluginNoErr;
    const std::optional<std::string> path = aliasPath(context);
    if (!path)
        return kPluginNoErr;
    const std::optional<std::string> mapped = itemPath(sdk, *path);
    if (!mapped) {
        logLine("ZrTimeline: path too long: ", *path);
        return kPluginNoErr;
    }
    // The query takes a writable char pointer, so it gets a private copy, zero-filled to
    // kPathBuffer + 2 bytes and thus always terminated.
    std::vector<char> buffer(mapped->begin(), mapped->end());
    buffer.resize(kPathBuffer + 2, '\0');
    int has = 0;
    if (present(buffer.data(), &has) != 0 || !has)
        return kPluginNoErr;
    return Command_AddToAEDescList(title, gNumCommandIDs.load(), commands);
}

// Nothing is kept from examineContext but the library handle, so the path is worked out from the
// context anew.
int32_t handleSelection(void* p, const ContextDescriptor* context, int32_t)
{
    Instance* in = self(p);
    void* sdk = library(in);
    if (!sdk)
        return kPluginNoErr;
    if (auto init = reinterpret_cast<int (*)()>(::dlsym(sdk, "QNBkup_InitXMLPath")))
        init();
    auto invoke = reinterpret_cast<int (*)(const char*)>(::dlsym(sdk, "QNBkup_InvokeWq"));
    const std::optional<std::string> path = aliasPath(context);
    if (!invoke || !path)
        return kPluginNoErr;
    const std::optional<std::string> mapped = itemPath(sdk, *path);
    if (!mapped)
        return kPluginNoErr;
    if (invoke(mapped->c_str()) != 0)
        logLine("ZrTimeline: cannot start the version browser for ", *mapped);
    return kPluginNoErr;
}

void postMenuCleanup(void* p)
{
    unloadLibrary(self(p));
}

// Filled by position: the order must match the fields of ContextualMenuInterface.
const ContextualMenuInterface interfaceTable = {
    nullptr, queryInterface, addRef, release, examineContext, handleSelection, postMenuCleanup,
};

int32_t queryInterface(void* p, PluginUUID iid, void** out)
{
    if (!out)
        return kPluginNoInterface;
    if (cmplugin::sameUUID(iid, uuid(cmplugin::kContextualMenuInterfaceID)) ||
        cmplugin::sameUUID(iid, uuid(cmplugin::kBaseInterfaceID))) {
        // The caller gets its own reference: the factory's 1 becomes 2 here, the host's first
        // release makes it 1 and the one after cleanup 0.
        addRef(p);
        *out = p;
        return kPluginNoErr;
    }
    *out = nullptr;
    return kPluginNoInterface;
}

uint32_t addRef(void* p)
{
    return ++self(p)->refCount;
}

uint32_t release(void* p)
{
    Instance* in = self(p);
    const uint32_t left = --in->refCount;
    if (left == 0) {
        unloadLibrary(in);
        // Done while the instance still exists, since factoryID is read from it; left was saved in
        // a local for the same reason.
        if (in->hasFactory)
            registry("PlugInRemoveInstanceForFactory", in->factoryID);
        delete in;
        --g_live;
    }
    return left;
}

} // namespace
} // namespace zrtimeline

// C linkage keeps the exported name as written, so dlsym can find it. The new instance starts with
// one reference, owned by the caller; nullptr answers a foreign type or a failed allocation.
extern "C" void* pluginFactory(void*, const PluginUUID* typeID)
{
    using namespace zrtimeline;
    if (!typeID || !cmplugin::sameUUID(*typeID, uuid(cmplugin::kContextualMenuTypeID)))
        return nullptr;
    auto* in = new (std::nothrow) Instance{&interfaceTable, uuid(kFactoryID), true, {1}, nullptr};
    if (!in)
        return nullptr;
    ++g_live;
    registry("PlugInAddInstanceForFactory", in->factoryID);
    return in;
}
