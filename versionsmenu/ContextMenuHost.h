#pragma once

#include "ContextMenuPlugin.h"

#include <QString>
#include <QStringList>

#include <functional>

// Drives the contextual-menu plug-ins installed in "Library/Contextual Menu Items" (under the
// root) for the items a file manager passes: examine, then the selection of the item a plug-in
// added, then cleanup and release.
namespace ContextMenuHost {

struct Result {
    QStringList titles;   // items the plug-ins added
    int selections = 0;   // selections handled
    QStringList refused;  // plug-ins not loaded, with the reason
};

// The plug-in folder under the root.
QString pluginFolder();
// Whether the bundle, every folder down to its program and the program itself may be changed
// by nobody but root or this user (and the plug-in folder too).
bool isTrustedPlugin(const QString& bundle, const QString& program);
// Absolute paths, "." and ".." removed, links kept (they carry the volume the user chose).
QStringList contextPaths(const QStringList& arguments, const QString& workingFolder);
// Runs every plug-in over paths; with select, the first item a plug-in added is chosen.
Result run(const QStringList& paths, bool select);

} // namespace ContextMenuHost
