#pragma once

#include "Volumes.h"

// The mounted file systems, as the `Volumes` service reads them (tests inject a list).
class MountTable
{
public:
    static QList<MountEntry> entries() { return Volumes::mountTable(); }
    static void inject(const QList<MountEntry>& entries) { Volumes::injectMountTable(entries); }
    static void clearInjection() { Volumes::clearMountTableInjection(); }
    static QList<MountEntry> parse(const QByteArray& mountinfo)
    {
        return Volumes::parseMountTable(mountinfo);
    }
};
