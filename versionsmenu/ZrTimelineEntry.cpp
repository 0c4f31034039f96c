// The plug-in's shared object: its one exported entry, pluginFactory, comes from the core.
#include "ZrTimeline.h"

// Keeps the factory in the module when the core is linked as a static library.
__attribute__((used)) static void* (*const keepFactory)(void*, const PluginUUID*) = &pluginFactory;
