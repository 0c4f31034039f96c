// The menu plug-in as a host loads it: the plug-in model, examine and select over the real
// library, the volumes-root mapping, and the host's loading rules.
#include "ClientTestUtil.h"

#include "ContextMenuHost.h"
#include "ContextMenuPlugin.h"
#include "ZrTimeline.h"

#include "TestProcess.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <dlfcn.h>
#include <sys/stat.h>

using namespace clienttest;

namespace {
// Both counters run for the whole process and are never reset, so a test reads them first and
// checks the difference. Only calls that carry the plug-in's own factory ID move them.
std::atomic<int> g_added{0};
std::atomic<int> g_removed{0};

// How often the backup library was opened and closed. This program's dlopen and dlclose come
// first in the lookup, so the plug-in's calls pass through them on their way to the next ones.
std::atomic<int> g_libraryOpens{0};
// Counts closes of the handle in g_libraryHandle, the one from the latest counted open; closing
// other handles leaves it alone.
std::atomic<int> g_libraryCloses{0};
std::atomic<void*> g_libraryHandle{nullptr};

// RTLD_NEXT searches the objects after this one in lookup order. A plain lookup of "dlopen" could
// find the definition below, which would then call itself without end. F restores the function
// type that dlsym loses by returning void*.
template <typename F>
F nextSymbol(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {
__attribute__((visibility("default"))) void* dlopen(const char* file, int mode)
{
    // Static, so the lookup runs once, on the first call.
    static const auto next = nextSymbol<void* (*)(const char*, int)>("dlopen");
    void* h = next(file, mode);
    // Only a successful open of exactly this path counts. A null file is a valid argument, meaning
    // the main program, and must not reach strcmp. A copy of the library under another path passes
    // through uncounted.
    if (h && file && std::strcmp(file, ZRLOCALBACKUP_PATH) == 0) {
        g_libraryHandle = h;
        ++g_libraryOpens;
    }
    return h;
}
__attribute__((visibility("default"))) int dlclose(void* h)
{
    static const auto next = nextSymbol<int (*)(void*)>("dlclose");
    // Until the first counted open the stored handle is null, so without the second test a
    // dlclose(nullptr) would count as a close.
    if (h == g_libraryHandle.load() && g_libraryHandle.load() != nullptr)
        ++g_libraryCloses;
    return next(h);
}
}

extern "C" {
// Default visibility lets a library loaded at run time bind to this definition, which is how an
// instance's announcement reaches the counter.
__attribute__((visibility("default"))) void PlugInAddInstanceForFactory(const PluginUUID* id)
{
    if (id && cmplugin::uuidText(*id) == zrtimeline::kFactoryID)
        ++g_added;
}
__attribute__((visibility("default"))) void PlugInRemoveInstanceForFactory(const PluginUUID* id)
{
    if (id && cmplugin::uuidText(*id) == zrtimeline::kFactoryID)
        ++g_removed;
}
}

namespace {

// Uses EXPECT because ASSERT needs a function returning void. A malformed text therefore fails the
// test but still returns an ID.
PluginUUID uuid(const char* text)
{
    PluginUUID id{};
    EXPECT_TRUE(cmplugin::parseUUID(text, id));
    return id;
}

// Gives each test its own temporary tree: the plug-in loaded and its factory found, a private copy
// of the bundle, a backup destination and one file to ask about. Tests add versions themselves, so
// at the start the item has none.
class PluginTest : public ClientTest
{
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // The same path that dlopen above compares with, so loads of the backup library through
        // this setting are counted.
        tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH);
        // RTLD_NOW resolves functions at once, so a missing one fails here with a dlerror text and
        // not in the middle of a test.
        handle = ::dlopen(ZRTIMELINE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle) << ::dlerror();
        factory = reinterpret_cast<PluginFactoryFunction>(::dlsym(handle, "pluginFactory"));
        ASSERT_TRUE(factory);
        installBundle();
        backup.emplace(volumes + "/Backup");
        ASSERT_EQ(OS_SetDestinationPath(backup->destinationURL().c_str()), 0);
        item = volumes + "/Data/Users/joe/notes.txt";
        writeFile(item, "now");
    }
    // Runs even when SetUp stopped at an ASSERT, hence the null check. Instances must be released
    // before this point, because their code lives in the library being closed.
    void TearDown() override
    {
        if (handle)
            ::dlclose(handle);
        ClientTest::TearDown();
    }

    // Works on a copy, since tests delete parts of the bundle and change its modes.
    void installBundle()
    {
        bundle = root + "/Library/Contextual Menu Items/ZrTimeline.plugin";
        std::filesystem::create_directories(root + "/Library/Contextual Menu Items");
        std::filesystem::copy(ZRTIMELINE_BUNDLE, bundle, std::filesystem::copy_options::recursive);
    }

    // A fresh instance through its menu interface (the factory's reference dropped).
    void* instance()
    {
        // The factory hands over one reference and queryInterface adds a second. Dropping the
        // first leaves the caller with exactly one, to be given back with release.
        void* unknown = factory(nullptr, &type);
        EXPECT_TRUE(unknown);
        void* menu = nullptr;
        EXPECT_EQ(table(unknown)->queryInterface(unknown, uuid(cmplugin::kContextualMenuInterfaceID), &menu), 0);
        table(unknown)->release(unknown);
        return menu;
    }
    // An instance begins with a pointer to its function table, so the instance pointer is read as
    // a pointer to that pointer.
    static ContextualMenuInterface* table(void* p) { return *static_cast<ContextualMenuInterface**>(p); }

    // Runs one examination with room for four commands and returns the titles added. An empty
    // result means the plug-in succeeded but offered nothing.
    QStringList examine(void* menu, const ContextDescriptor& context)
    {
        std::vector<CommandRecord> records(4);
        CommandList list{records.data(), 0, 4};
        EXPECT_EQ(table(menu)->examineContext(menu, &context, &list), 0);
        QStringList out;
        for (int i = 0; i < list.count; ++i) {
            EXPECT_EQ(records[size_t(i)].nameKey, kKeyName);
            EXPECT_EQ(records[size_t(i)].nameType, kTypeText);
            EXPECT_EQ(records[size_t(i)].commandKey, kKeyCommand);
            EXPECT_EQ(records[size_t(i)].commandType, kTypeLong);
            // The same ID is handed to handleSelection when a test picks the command.
            EXPECT_EQ(records[size_t(i)].commandID, 0);
            out << QString::fromUtf8(records[size_t(i)].title);
        }
        return out;
    }
    // The descriptor keeps only the pointer from c_str(), so the string must outlive it. A
    // temporary is fine inside a single examine call; a descriptor kept in a variable needs a
    // named string.
    static ContextDescriptor alias(const std::string& path)
    {
        return ContextDescriptor{kDescAlias, path.c_str(), nullptr, 0};
    }

    void* handle = nullptr;
    PluginFactoryFunction factory = nullptr;
    PluginUUID type = uuid(cmplugin::kContextualMenuTypeID);
    std::string bundle;
    std::string item;
    // Empty until SetUp, because its path depends on the volumes folder. It outlives TearDown and
    // goes with the fixture object.
    std::optional<BackupFixture> backup;
};

TEST_F(PluginTest, FactoryInterfacesAndReferenceCounts)
{
    // A missing type gives no instance, and neither does an interface ID passed where the type ID
    // belongs.
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    PluginUUID other = uuid(cmplugin::kContextualMenuInterfaceID);
    EXPECT_EQ(factory(nullptr, &other), nullptr);
    const int added = g_added, removed = g_removed;
    void* p = factory(nullptr, &type);
    ASSERT_TRUE(p);
    EXPECT_EQ(g_added, added + 1);
    ContextualMenuInterface* t = table(p);
    EXPECT_EQ(t->reserved, nullptr);

    struct Case { const char* iid; int32_t status; bool same; };
    const Case cases[] = {
        {cmplugin::kContextualMenuInterfaceID, 0, true},
        {cmplugin::kBaseInterfaceID, 0, true},
        {"11111111-2222-3333-4444-555555555555", int32_t(0x80000004), false},
        {cmplugin::kContextualMenuTypeID, int32_t(0x80000004), false},
    };
    // The factory's reference makes 1 and the two successful queries make 3. addRef then returns
    // 4, the loop's releases return 3, 2 and 1, and the final one returns 0.
    uint32_t expectedCount = 1;
    for (const Case& c : cases) {
        // Starts non-null, so a null afterwards proves that a failed query clears the result.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(t->queryInterface(p, uuid(c.iid), &out), c.status) << c.iid;
        EXPECT_EQ(out, c.same ? p : nullptr) << c.iid;
        if (c.same)
            ++expectedCount;
    }
    EXPECT_EQ(t->addRef(p), expectedCount + 1);
    for (uint32_t left = expectedCount + 1; left > 1; --left)
        EXPECT_EQ(t->release(p), left - 1);
    // Dropping to one reference must not report the instance as removed; only the release that
    // reaches 0 does.
    EXPECT_EQ(g_removed, removed);
    EXPECT_EQ(t->release(p), 0u);
    EXPECT_EQ(g_removed, removed + 1);
}

TEST_F(PluginTest, ExamineAddsTheItemOnlyForOneItemWithVersions)
{
    void* menu = instance();
    const int opens = g_libraryOpens, closes = g_libraryCloses;
    // No versions yet.
    EXPECT_TRUE(examine(menu, alias(item)).isEmpty());
    // The library is opened even though the answer turns out empty.
    EXPECT_EQ(g_libraryOpens, opens + 1);
    table(menu)->postMenuCleanup(menu);
    EXPECT_EQ(g_libraryCloses, closes + 1);
    backup->addVersion("v1", {{"Data/Users/joe/notes.txt", "first"}});

    const QString title = "Browse Backed-up Versions...";
    EXPECT_EQ(examine(menu, alias(item)), QStringList{title});
    const ContextDescriptor one[] = {alias(item)};
    EXPECT_EQ(examine(menu, ContextDescriptor{kDescList, nullptr, one, 1}), QStringList{title});
    const std::string other = volumes + "/Data/Users/joe";
    const ContextDescriptor two[] = {alias(item), alias(other)};
    // Two items give no command, although the first alone has just produced one.
    EXPECT_TRUE(examine(menu, ContextDescriptor{kDescList, nullptr, two, 2}).isEmpty());
    EXPECT_TRUE(examine(menu, alias(volumes + "/Data/none.txt")).isEmpty());
    // A link is looked up as itself, also when its target is gone.
    backup->addVersion("v2", {{"Data/Users/joe/notes.txt", "first", '-'}, {"Data/Users/joe/broken", "gone.txt", '?'}});
    std::filesystem::create_symlink("gone.txt", volumes + "/Data/Users/joe/broken");
    EXPECT_EQ(examine(menu, alias(volumes + "/Data/Users/joe/broken")), QStringList{title});
    // Too long for the path buffer: refused, not cut.
    const std::string longPath = volumes + "/Data/" + std::string(1100, 'a');
    EXPECT_TRUE(examine(menu, alias(longPath)).isEmpty());
    // Repeated examinations load the library once; cleanup closes it once.
    EXPECT_EQ(g_libraryOpens, opens + 2);
    // One open served all six examinations since the first cleanup, and none of them closed it.
    EXPECT_EQ(g_libraryCloses, closes + 1);
    table(menu)->postMenuCleanup(menu);
    table(menu)->postMenuCleanup(menu);
    // The second cleanup finds nothing open and adds no close.
    EXPECT_EQ(g_libraryCloses, closes + 2);

    // Without a strings table the key shows; without the bundle, "History...".
    std::filesystem::remove(bundle + "/Contents/Resources/Localizable.strings");
    EXPECT_EQ(examine(menu, alias(item)), QStringList{"History"});
    std::filesystem::remove_all(bundle);
    EXPECT_EQ(examine(menu, alias(item)), QStringList{"History..."});
    // Both examinations after the cleanup share a third open, which no cleanup follows.
    EXPECT_EQ(g_libraryOpens, opens + 3);
    // The last reference closes what is still open.
    table(menu)->release(menu);
    EXPECT_EQ(g_libraryCloses, closes + 3);
}

TEST_F(PluginTest, ALibraryOthersMayWriteIsNotLoaded)
{
    backup->addVersion("v1", {{"Data/Users/joe/notes.txt", "first"}});
    const std::string copy = root + "/lib/ZrLocalBackup.so";
    std::filesystem::create_directories(root + "/lib");
    std::filesystem::copy_file(ZRLOCALBACKUP_PATH, copy);
    ::chmod((root + "/lib").c_str(), 0777);
    // Replaces the path from SetUp before the instance exists. The copy has the same content, so
    // what differs is its place and the folder's mode.
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", QString::fromStdString(copy));
    void* menu = instance();
    EXPECT_TRUE(examine(menu, alias(item)).isEmpty());
    table(menu)->release(menu);
}

TEST_F(PluginTest, SelectionStartsTheBrowserWithTheMappedPath)
{
    backup->addVersion("v1", {{"Data/Users/joe/notes.txt", "first"}});
    // A stand-in browser that records its arguments.
    const std::string browser = root + "/bin/browser";
    const std::string record = root + "/browser-args";
    // Each argument is followed by a bar, which shows where it ends and how many there are. The
    // text goes to a .tmp file that is then renamed, so the waiting test never reads a
    // half-written record.
    writeFile(browser, "#!/bin/sh\nprintf '%s|' \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n");
    ::chmod(browser.c_str(), 0755);
    tempRoot.setEnv("OMBREL_VERSION_BROWSER", QString::fromStdString(browser));
    void* menu = instance();
    const ContextDescriptor context = alias(item);
    EXPECT_EQ(examine(menu, context).size(), 1);
    EXPECT_EQ(table(menu)->handleSelection(menu, &context, 0), 0);
    table(menu)->postMenuCleanup(menu);
    table(menu)->release(menu);
    // The browser is a separate process and may still be running after the instance is gone.
    ASSERT_TRUE(waitUntil([&] { return exists(record); }, 10000));
    // One path and one bar: a single argument, unchanged because the item already lies under the
    // volumes folder.
    EXPECT_EQ(readFile(record), item + "|");
}

TEST(ZrTimelinePrefix, MapsToTheVolumesRoot)
{
    TempRoot temp;
    const std::string base = temp.path().toStdString();
    const std::string vols = base + "/Volumes";
    // Plays the part of "/", so the mapping can be tested without the machine's real volumes.
    const std::string fakeRoot = base + "/slash";
    std::filesystem::create_directories(vols);
    std::filesystem::create_directories(fakeRoot);
    std::filesystem::create_directories(base + "/other");
    // Directory order decides between two links to "/": only links count, dot-names never.
    std::filesystem::create_directory_symlink(base + "/other", vols + "/Other");
    std::filesystem::create_directory(vols + "/Plain");
    std::filesystem::create_directory_symlink(fakeRoot, vols + "/.hidden");
    std::filesystem::create_directory_symlink(fakeRoot, vols + "/Disk");

    struct Case { std::string path; std::optional<std::string> mapped; };
    // The root itself maps to the link without a trailing slash. A path that merely starts with
    // the same letters as the volumes folder, such as "/VolumesX/a" beside "/Volumes", is not
    // inside it and gets the prefix.
    const Case cases[] = {
        {"/Users/x/file", vols + "/Disk/Users/x/file"},
        {"/", vols + "/Disk"},
        {vols + "/Stick/a.txt", vols + "/Stick/a.txt"},
        {vols, vols},
        {vols + "X/a", vols + "/Disk" + vols + "X/a"},
        {"/" + std::string(1100, 'a'), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zrtimeline::volumesPrefixPath(c.path, vols, fakeRoot), c.mapped) << c.path;
    // No link to "/" (or no volumes folder): the path as it is.
    EXPECT_EQ(zrtimeline::volumesPrefixPath("/a/b", vols, base + "/other-root"), std::string("/a/b"));
    EXPECT_EQ(zrtimeline::volumesPrefixPath("/a/b", base + "/none", fakeRoot), std::string("/a/b"));
}

TEST(ZrTimelineStrings, ReadsTheTable)
{
    TempRoot temp;
    const QString file = temp.path() + "/Localizable.strings";
    ASSERT_TRUE(writeTestFile(file, "/* c */\n\"Other\" = \"x\";\n// line\n\"History\" = \"Say \\\"hi\\\"\";\n"));
    EXPECT_EQ(zrtimeline::stringsText(file.toStdString(), "History"), std::string("Say \"hi\""));
    // A missing key and a missing file give the same empty result.
    EXPECT_EQ(zrtimeline::stringsText(file.toStdString(), "None"), std::nullopt);
    EXPECT_EQ(zrtimeline::stringsText(file.toStdString() + "x", "History"), std::nullopt);
}

// The host over the installed plug-in folder: the same item, and the rules for loading code.
TEST_F(PluginTest, HostRunsTrustedPlugInsOnly)
{
    backup->addVersion("v1", {{"Data/Users/joe/notes.txt", "first"}});
    // A relative name is joined to the given folder, and "." and ".." are resolved, so both
    // spellings end as the same path.
    const QStringList paths = ContextMenuHost::contextPaths(
        {"notes.txt", QString::fromStdString(volumes) + "/Data/./Users/../Users/joe/notes.txt"},
        QString::fromStdString(volumes) + "/Data/Users/joe");
    EXPECT_EQ(paths[0], QString::fromStdString(item));
    EXPECT_EQ(paths[1], QString::fromStdString(item));
    auto result = ContextMenuHost::run({paths[0]}, false);
    EXPECT_EQ(result.titles, QStringList{"Browse Backed-up Versions..."});
    EXPECT_EQ(result.selections, 0);
    // The same path twice still counts as two items, so no command appears.
    EXPECT_TRUE(ContextMenuHost::run(paths, false).titles.isEmpty());

    ::chmod((bundle + "/Contents/MacOS").c_str(), 0777);
    result = ContextMenuHost::run({paths[0]}, false);
    EXPECT_TRUE(result.titles.isEmpty());
    // The plug-in left out is reported, not silently dropped.
    EXPECT_EQ(result.refused.size(), 1);
    ::chmod((bundle + "/Contents/MacOS").c_str(), 0755);
    ::chmod((root + "/Library/Contextual Menu Items").c_str(), 0777);
    // The bundle's mode was put back first, so only the open plug-in folder can cause the empty
    // result.
    EXPECT_TRUE(ContextMenuHost::run({paths[0]}, false).titles.isEmpty());
}

} // namespace
