/*
 * Loads contextual-menu plug-in bundles and takes each through one menu session. run() packs the
 * paths into one descriptor and calls runOne for the *.plugin folders in name order; runOne reads
 * the bundle's Info.plist, checks ownership and permissions, opens the program and drives the
 * instances its factories create. Results gather in one Result passed by reference, so a refused
 * plug-in does not stop the next. The descriptors hold bare pointers into run()'s local vectors
 * and are valid only during that call.
 */
#include "ContextMenuHost.h"

#include "Log.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

#include <dlfcn.h>

namespace ContextMenuHost {

namespace {

bool closed(const QString& path)
{
    return cmplugin::ownedAndClosed(QFile::encodeName(path).toStdString());
}

// Closes the library on every way out of runOne; declared outside the factory loop there, it
// outlives the last release call, whose code lives in that library.
struct Loaded {
    void* handle = nullptr;
    ~Loaded()
    {
        if (handle)
            ::dlclose(handle);
    }
};

void runOne(const QString& bundle, const std::vector<ContextDescriptor>& items,
            const ContextDescriptor& context, bool select, Result& result)
{
    QVariantMap info;
    if (!PropertyList::readDictionary(bundle + QStringLiteral("/Contents/Info.plist"), &info)) {
        result.refused << bundle + QStringLiteral(": no Info.plist");
        return;
    }
    const QString program = bundle + QStringLiteral("/Contents/MacOS/") +
                            info.value(QStringLiteral("CFBundleExecutable")).toString();
    if (info.value(QStringLiteral("CFBundleExecutable")).toString().contains(QLatin1Char('/')) ||
        !isTrustedPlugin(bundle, program)) {
        result.refused << bundle + QStringLiteral(": may be changed by others");
        return;
    }
    const QVariantMap factories = info.value(QStringLiteral("CFPlugInFactories")).toMap();
    const QVariantList ofType = info.value(QStringLiteral("CFPlugInTypes"))
                                    .toMap()
                                    .value(QString::fromLatin1(cmplugin::kContextualMenuTypeID))
                                    .toList();
    // A bundle that offers no contextual menu is passed over quietly and not listed as refused.
    if (ofType.isEmpty())
        return;
    Loaded lib;
    lib.handle = ::dlopen(QFile::encodeName(program).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        result.refused << bundle + QStringLiteral(": ") + QString::fromLocal8Bit(::dlerror());
        return;
    }
    PluginUUID type{}, iid{};
    cmplugin::parseUUID(cmplugin::kContextualMenuTypeID, type);
    cmplugin::parseUUID(cmplugin::kContextualMenuInterfaceID, iid);
    for (const QVariant& f : ofType) {
        // Info.plist links the two by factory UUID: the type lists UUIDs, and CFPlugInFactories
        // gives the function name for each.
        const QString function = factories.value(f.toString()).toString();
        auto factory = reinterpret_cast<PluginFactoryFunction>(
            ::dlsym(lib.handle, function.toLatin1().constData()));
        if (!factory)
            continue;
        void* instance = factory(nullptr, &type);
        if (!instance)
            continue;
        auto* unknown = *static_cast<ContextualMenuInterface**>(instance);
        void* menu = nullptr;
        if (unknown->queryInterface(instance, iid, &menu) != kPluginNoErr || !menu) {
            unknown->release(instance);
            continue;
        }
        unknown->release(instance); // the factory's reference; the interface holds its own
        auto* table = *static_cast<ContextualMenuInterface**>(menu);
        // Room for eight items per instance; capacity tells the plug-in where to stop. The records
        // start zeroed.
        std::vector<CommandRecord> records(8);
        CommandList commands{records.data(), 0, int32_t(records.size())};
        table->examineContext(menu, &context, &commands);
        for (int i = 0; i < commands.count; ++i)
            result.titles << QString::fromUtf8(records[size_t(i)].title);
        if (select && commands.count > 0) {
            table->handleSelection(menu, &context, records[0].commandID);
            ++result.selections;
        }
        // Cleanup comes before the release, which may destroy the instance.
        table->postMenuCleanup(menu);
        table->release(menu);
    }
    Q_UNUSED(items);
}

} // namespace

QString pluginFolder()
{
    return SystemPaths::resolve(QStringLiteral("/Library/Contextual Menu Items"));
}

bool isTrustedPlugin(const QString& bundle, const QString& program)
{
    const QFileInfo file(program);
    if (!file.isFile() || file.isSymLink() || !closed(program))
        return false;
    // Walks up from the program's folder: for X.plugin/Contents/MacOS/X it checks MacOS, Contents,
    // then X.plugin and stops there. A folder no longer than the bundle's path that is not the
    // bundle means the program lies outside it; this also keeps the walk from going on forever at
    // the root.
    for (QString dir = file.path(); ; dir = QFileInfo(dir).path()) {
        if (!closed(dir))
            return false;
        if (dir == bundle)
            break;
        if (dir.size() <= bundle.size())
            return false;
    }
    return closed(QFileInfo(bundle).path());
}

QStringList contextPaths(const QStringList& arguments, const QString& workingFolder)
{
    QStringList out;
    for (const QString& a : arguments) {
        const QString absolute = QDir::isAbsolutePath(a) ? a : workingFolder + QLatin1Char('/') + a;
        // Cleaned as text, without following links: "../b" from /home/u gives /home/b.
        out << QDir::cleanPath(absolute);
    }
    return out;
}

Result run(const QStringList& paths, bool select)
{
    Result result;
    std::vector<QByteArray> encoded;
    for (const QString& p : paths)
        encoded.push_back(QFile::encodeName(p));
    // Filled only once encoded is complete, since each descriptor keeps a pointer into its byte
    // arrays.
    std::vector<ContextDescriptor> items;
    for (const QByteArray& e : encoded)
        items.push_back(ContextDescriptor{kDescAlias, e.constData(), nullptr, 0});
    // One path is passed as a plain alias; none or several become a list, with count 0 for none.
    const ContextDescriptor context = items.size() == 1
                                          ? items[0]
                                          : ContextDescriptor{kDescList, nullptr, items.data(),
                                                              int32_t(items.size())};
    const QDir folder(pluginFolder());
    for (const QString& name : folder.entryList({QStringLiteral("*.plugin")}, QDir::Dirs, QDir::Name))
        runOne(folder.filePath(name), items, context, select, result);
    for (const QString& r : result.refused)
        Log::write(QStringLiteral("Contextual menu plug-in not loaded: %1").arg(r));
    return result;
}

} // namespace ContextMenuHost
