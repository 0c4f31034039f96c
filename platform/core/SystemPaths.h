#pragma once

#include <QString>

// Every fixed system location of the original design, resolved under one root, OMBREL_ROOT
// (default "/"), so tests and the demo never touch the real /Library or /Volumes.
class SystemPaths
{
public:
    // The root prefix, without a trailing slash unless it is "/" itself.
    static QString root();
    // A fixed system path ("/Library/Preferences/...") placed under the root.
    static QString resolve(const QString& systemPath);

    // "/Library/Preferences/Torvak/OmbrelControlCenter"
    static QString configurationFolder();
    // "/Library/Preferences/Torvak"
    static QString vendorPreferencesFolder();
    // "/Volumes": the folder whose entries are the mounted volumes.
    static QString volumesRoot();
    // "/Library/Receipts"
    static QString receiptsFolder();
    // "/Applications"
    static QString applicationsFolder();

    // Per-user places, from HOME and the XDG variables.
    static QString homeFolder();
    static QString desktopFolder();
    static QString userLibraryFolder();
    static QString cacheFolder();
    static QString autostartFolder();
};
