#pragma once

#include <QIcon>

// The wizard's images by the names its windows ask for: the desktop theme's icon, else the
// style's own drawing (a bundle on a backup disk carries no image files that could be swapped).
namespace ReclaimImages {

// "Device", "Err" or "Folder".
QIcon image(const char* name);

} // namespace ReclaimImages
