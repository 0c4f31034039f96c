#pragma once

// The contextual-menu plug-in model shared by ContextMenuHost and its plug-ins: a factory
// function named in the bundle's Info.plist, reference-counted instances chosen by interface
// UUID, and the descriptors the host passes (the selected items; the command list the plug-in
// fills). Plain C layout: host and plug-in meet only through these records.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PluginUUID {
    uint8_t bytes[16];
} PluginUUID;

// Four-character codes.
#define CM_FOURCC(a, b, c, d) \
    ((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d)))
enum : uint32_t {
    kDescAlias = CM_FOURCC('a', 'l', 'i', 's'),
    kDescList = CM_FOURCC('l', 'i', 's', 't'),
    kKeyName = CM_FOURCC('p', 'n', 'a', 'm'),
    kKeyCommand = CM_FOURCC('c', 'm', 'c', 'd'),
    kTypeText = CM_FOURCC('c', 'f', 's', 't'),
    kTypeLong = CM_FOURCC('l', 'o', 'n', 'g'),
};

// One selected item ('alis', path) or a list of them ('list', items).
typedef struct ContextDescriptor {
    uint32_t type;
    const char* path;                       // 'alis': the item's absolute path
    const struct ContextDescriptor* items;  // 'list'
    int32_t count;
} ContextDescriptor;

// One added menu item: its title under 'pnam' ('cfst') and its command number under 'cmcd'
// ('long').
typedef struct CommandRecord {
    uint32_t nameKey;
    uint32_t nameType;
    char title[256];
    uint32_t commandKey;
    uint32_t commandType;
    int32_t commandID;
} CommandRecord;

// The command list: storage owned by the host.
typedef struct CommandList {
    CommandRecord* records;
    int32_t count;
    int32_t capacity;
} CommandList;

// Status codes.
enum { kPluginNoErr = 0, kPluginNoInterface = (int32_t)0x80000004, kPluginListFull = -108 };

typedef struct ContextualMenuInterface {
    void* reserved;
    int32_t (*queryInterface)(void* self, PluginUUID iid, void** out);
    uint32_t (*addRef)(void* self);
    uint32_t (*release)(void* self);
    int32_t (*examineContext)(void* self, const ContextDescriptor* context, CommandList* commands);
    int32_t (*handleSelection)(void* self, const ContextDescriptor* context, int32_t commandID);
    void (*postMenuCleanup)(void* self);
} ContextualMenuInterface;

typedef void* (*PluginFactoryFunction)(void* allocator, const PluginUUID* typeID);

// The host's instance registry, looked up by the plug-in in the running program (optional).
typedef void (*PlugInInstanceRegistryFunction)(const PluginUUID* factoryID);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
namespace cmplugin {
// "2F6522E9-3E66-11D5-80A7-003065B300BC" form; false when the text is not one.
bool parseUUID(const std::string& text, PluginUUID& out);
std::string uuidText(const PluginUUID& id);
bool sameUUID(const PluginUUID& a, const PluginUUID& b);
inline constexpr const char* kContextualMenuTypeID = "2F6522E9-3E66-11D5-80A7-003065B300BC";
inline constexpr const char* kContextualMenuInterfaceID = "32997B62-3E66-11D5-BEAB-003065B300BC";
inline constexpr const char* kBaseInterfaceID = "00000000-0000-0000-C000-000000000046";
// Whether nobody but root or this user may change path (a file or folder), links not followed.
bool ownedAndClosed(const std::string& path);
} // namespace cmplugin
#endif
