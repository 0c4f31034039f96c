#pragma once

// ZrTimeline: the file-manager menu item "History" that opens the version browser for one file
// or folder with backed-up versions.

#include "ContextMenuPlugin.h"

#include <optional>
#include <string>

extern "C" {
// The factory named in the bundle's Info.plist: an instance for the contextual-menu type only.
__attribute__((visibility("default"))) void* pluginFactory(void* allocator, const PluginUUID* typeID);
}

namespace zrtimeline {

// Path buffers hold this many bytes, the ending zero included; longer paths are refused.
constexpr size_t kPathBuffer = 1024;

inline constexpr const char* kFactoryID = "15C4E747-89F5-46AE-89FB-8E4BB65180B7";

// The path in the volumes-root form: kept when it already starts with volumesRoot; else the
// entry of volumesRoot that links to bootRoot (same inode, first in directory order) is put in
// front. nullopt when the result does not fit kPathBuffer.
std::optional<std::string> volumesPrefixPath(const std::string& path, const std::string& volumesRoot,
                                             const std::string& bootRoot = "/");
// The same against "<OMBREL_ROOT>/Volumes" and "/".
std::optional<std::string> GetVolumesPrefixPath(const std::string& path);

// The text of key in a UTF-8 ".strings" file; nullopt when the file or the key is missing.
std::optional<std::string> stringsText(const std::string& file, const std::string& key);
// The item's title from the plug-in bundle: "History"'s text, the key when the table lacks it,
// "History..." when the bundle cannot be opened.
std::string menuTitle(const std::string& bundlePath);
// "<OMBREL_ROOT>/Library/Contextual Menu Items/ZrTimeline.plugin".
std::string bundlePath();
// The backup library: OMBREL_BACKUP_LIBRARY, else the installed one.
std::string libraryPath();
// Whether the library and its folder belong to root or this user and nobody else may write them.
bool isTrustedLibrary(const std::string& path);

// Instances alive in this process (for the host's checks and the tests).
int liveInstances();

} // namespace zrtimeline
