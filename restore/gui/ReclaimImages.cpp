/*
 * Turns a short image name into an icon through a fixed table, taking the desktop theme's icon or,
 * where the theme has none, the style's standard one.
 */
#include "ReclaimImages.h"

#include <QApplication>
#include <QStyle>

#include <cstring>

namespace ReclaimImages {

QIcon image(const char* name)
{
    struct Entry { const char* name; const char* theme; QStyle::StandardPixmap fallback; };
    static const Entry entries[] = {
        {"Device", "drive-harddisk", QStyle::SP_DriveHDIcon},
        {"Err", "dialog-error", QStyle::SP_MessageBoxCritical},
        {"Folder", "folder", QStyle::SP_DirIcon},
    };
    for (const Entry& e : entries)
        if (std::strcmp(e.name, name) == 0)
            return QIcon::fromTheme(QString::fromLatin1(e.theme),
                                    QApplication::style()->standardIcon(e.fallback));
    // Names are compared exactly, case included; an unknown one gives a null icon.
    return {};
}

} // namespace ReclaimImages
