#pragma once

#include "ConfigFolder.h"
#include "OptionState.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

#include <sys/types.h>

// The configuration folder shared by the users of the computer, its property lists, and the
// settings read from them. Every writer reads the file, changes only its own keys and writes the
// whole file back atomically, and only when the file exists.
//
// Settings that are one user's own (the selected tab, the broadcast addresses, the appliance list
// with its search switches) live in that user's own folder ($XDG_CONFIG_HOME/OmbrelControlCenter):
// a user outside the product's group can keep them. Only the machine-wide settings (the rest of
// the configuration, the device list) need the shared folder. A user without a file of their own
// yet starts from what the shared files hold.
class Configuration
{
public:
    static constexpr const char* kConfigurationFile = "com.torvak.configuration.plist";
    static constexpr const char* kServersListFile = "com.torvak.serverslist.plist";
    static constexpr const char* kDevicesListFile = "com.torvak.deviceslist.plist";

    // The shared folder's policy: root and the product's group write it, nobody else (a list
    // whose entries name programs to start must not be open to every local user).
    static constexpr mode_t kFolderMode = ConfigFolder::kFolderMode;
    static constexpr mode_t kFileMode = ConfigFolder::kFileMode;

    // Seconds before a device asked for by another computer is released, when unset.
    static constexpr int kDefaultAutoDisconnectTime = 20;

    // The configuration folder, without a trailing separator.
    static QString cfgFileDirectoryPath();
    static QString configurationFilePath();
    static QString serversListFilePath();
    static QString devicesListFilePath();
    // The user's own folder and configuration file (user keys only); serversListFilePath() is
    // in that folder too. sharedServersListFilePath() is where the list was kept before.
    static QString userFolderPath();
    static QString userConfigurationFilePath();
    static QString sharedServersListFilePath();
    // Whether a configuration key is one user's own.
    static bool isUserKey(const QString& key);
    // Whether path lies in the shared folder (a failed save there needs the group).
    static bool isSharedPath(const QString& path);

    // Makes sure the folders and their files exist; creates only what is missing, in the order
    // device list, configuration, server list, then the user's configuration. Existing files are
    // never rewritten. False when something could not be created (logged). What the shared
    // folder lacks is only logged: a user outside the group is told when a save needs it.
    static bool checkPlists();

    // Puts the default keys into dict. The flag is kept for callers and not used.
    static void setDefaultConfiguration(QVariantMap* dict, bool confirmAutoConnect);

    // Reads the configuration file into the settings record, the broadcast list and the saved
    // tab identifier. An unreadable file gives the defaults and is left as it is.
    // AutoConnectDefaultEnable keeps its value when the key is absent.
    static void loadOptions(OptionState* state, QStringList* broadcastList, QString* selectedTabID);
    // The same from an already read dictionary.
    static void applyOptions(const QVariantMap& dict, OptionState* state, QStringList* broadcastList,
                             QString* selectedTabID);

    // Sets the given keys in the configuration file, leaving every other key as it is.
    // Nothing is written (false) when the file is missing or is not a readable dictionary.
    static bool updateConfiguration(const QVariantMap& ownKeys);
    // Records the selected tab ("Preselected List ID").
    static bool saveOptionsFile(const QString& selectedTabID);

    // The saved appliance dictionaries of the server list. False when the file is missing or
    // unreadable; elements that are not dictionaries are dropped.
    static bool loadServersFile(QVariantList* servers);
    // Replaces the server list with the given saved dictionaries; only when the file exists.
    static bool saveServersFile(const QVariantList& servers);

    // The default device properties: "PrinterDevice" and "OtherDevice" dictionaries.
    static QVariantMap defaultPropertiesAttributes(bool autoConnectDefaultEnable);

    // Integer value with the reading rules of the stored switches and numbers: a number is
    // truncated, a bool is 0 or 1, a text gives its leading decimal integer (after white space,
    // with an optional sign; 0 when there is none; clamped to the int range).
    static int intValue(const QVariant& value);

    // Called with the file and the reason the first time a save fails (on the saving thread);
    // every failure is logged. Setting a handler re-arms it.
    static void setSaveFailureHandler(std::function<void(const QString& path, const QString& reason)> handler);

private:
    static void reportSaveFailure(const QString& path, const QString& reason);
    static bool writeFile(const QString& path, const QVariant& contents, bool report = true,
                          mode_t mode = kFileMode);
    static bool updateFile(const QString& path, const QVariantMap& keys, mode_t mode);
};
