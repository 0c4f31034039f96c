#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One mounted file system.
struct MountEntry {
    QString mountPoint;
    QString fsType;
    QString source;
};

// The mounted file systems, in the kernel's order (/proc/self/mountinfo). Tests inject a list.
class MountTable
{
public:
    static QList<MountEntry> entries();
    static void inject(const QList<MountEntry>& entries);
    static void clearInjection();

    // Parses mountinfo text; malformed lines are skipped.
    static QList<MountEntry> parse(const QByteArray& mountinfo);
};
