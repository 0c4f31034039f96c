// ContextMenuHost: the file manager's "History" action. Runs the contextual-menu plug-ins over
// the items it is given and, unless --examine, chooses the item a plug-in adds.
#include "ContextMenuHost.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

extern "C" {
// The platform's record of live plug-in instances.
__attribute__((visibility("default"))) void PlugInAddInstanceForFactory(const PluginUUID*) {}
__attribute__((visibility("default"))) void PlugInRemoveInstanceForFactory(const PluginUUID*) {}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool select = true;
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--examine") == 0 && arguments.isEmpty()) {
            select = false;
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 && arguments.isEmpty()) {
            std::printf("Usage: ContextMenuHost [--examine] PATH...\n"
                        "Runs the contextual-menu plug-ins for the items; without --examine the\n"
                        "item a plug-in adds is chosen.\n");
            return 0;
        }
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    if (arguments.isEmpty())
        return 2;
    const auto result =
        ContextMenuHost::run(ContextMenuHost::contextPaths(arguments, QDir::currentPath()), select);
    for (const QString& t : result.titles)
        std::printf("Added %s\n", qPrintable(t));
    if (result.selections)
        std::printf("Chose %s\n", qPrintable(result.titles.first()));
    return 0;
}
