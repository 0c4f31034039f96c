/*
 * Reads and writes the property lists behind the settings, split between a shared folder and one
 * in the user's own configuration directory. checkPlists() creates what is missing and has to come
 * before a first save, since updateFile() and saveServersFile() refuse a file that does not exist.
 * Loading starts from the shared dictionary or the defaults, lays the user's keys over it and
 * turns stored values into numbers through intValue(). Saving splits the keys by isUserKey() and
 * ends in writeFile(), which either just logs a failure or also hands it to a handler kept in
 * mutex-guarded static state.
 */
#include "Configuration.h"

#include "ConfigFolder.h"
#include "Log.h"
#include "NetInterfaces.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kPlistVersion = QStringLiteral("Plist Version");
const QString kRefreshInterval = QStringLiteral("Refresh Interval");
const QString kStartShow = QStringLiteral("Set Start Show Application");
const QString kStartUp = QStringLiteral("Set Start Up Application");
const QString kErrorLost = QStringLiteral("Error Lost Message");
const QString kHideDisconnect = QStringLiteral("Hide Disconnect Message");
const QString kUseBroadcast = QStringLiteral("Use Broadcast Address");
const QString kBroadcastList = QStringLiteral("Broadcast List");
const QString kPreselected = QStringLiteral("Preselected List ID");
const QString kAutoConnect = QStringLiteral("Auto Connect Default Enable");
const QString kAutoDisconnect = QStringLiteral("Automatically Disconnect Time");

// A check box takes any non-zero state as on.
uint8_t flagValue(const QVariant& v)
{
    return Configuration::intValue(v) != 0 ? 1 : 0;
}

// reported goes true with the first handler call and back to false only in
// setSaveFailureHandler(). The mutex covers both it and the handler.
struct SaveFailure {
    std::mutex mutex;
    std::function<void(const QString&, const QString&)> handler;
    bool reported = false;
};

SaveFailure& saveFailure()
{
    static SaveFailure s;
    return s;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and checkPlists() does not write in its place.
bool fileExists(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// The user's own files: nobody else needs to read them.
constexpr mode_t kUserFileMode = 0600;

QString Configuration::userFolderPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is ignored as the XDG base directory rules ask; the folder would otherwise
    // depend on the working directory.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = SystemPaths::homeFolder() + QStringLiteral("/.config");
    return QDir::cleanPath(config) + QStringLiteral("/OmbrelControlCenter");
}

QString Configuration::userConfigurationFilePath()
{
    return userFolderPath() + QLatin1Char('/') + QLatin1String(kConfigurationFile);
}

QString Configuration::sharedServersListFilePath()
{
    return cfgFileDirectoryPath() + QLatin1Char('/') + QLatin1String(kServersListFile);
}

bool Configuration::isUserKey(const QString& key)
{
    return key == kPreselected || key == kUseBroadcast || key == kBroadcastList;
}

bool Configuration::isSharedPath(const QString& path)
{
    // The separator is part of the prefix so that a sibling does not match: with the folder
    // /x/cfg, /x/cfg/a is shared but /x/cfg-old/a is not.
    return path == cfgFileDirectoryPath() || path.startsWith(cfgFileDirectoryPath() + QLatin1Char('/'));
}

QString Configuration::cfgFileDirectoryPath()
{
    return SystemPaths::configurationFolder();
}

QString Configuration::configurationFilePath()
{
    return cfgFileDirectoryPath() + QLatin1Char('/') + QLatin1String(kConfigurationFile);
}

QString Configuration::serversListFilePath()
{
    return userFolderPath() + QLatin1Char('/') + QLatin1String(kServersListFile);
}

QString Configuration::devicesListFilePath()
{
    return cfgFileDirectoryPath() + QLatin1Char('/') + QLatin1String(kDevicesListFile);
}

// An empty handler turns the calls off; failures are then only logged.
void Configuration::setSaveFailureHandler(std::function<void(const QString&, const QString&)> handler)
{
    std::lock_guard<std::mutex> lock(saveFailure().mutex);
    saveFailure().handler = std::move(handler);
    saveFailure().reported = false;
}

void Configuration::reportSaveFailure(const QString& path, const QString& reason)
{
    Log::write(QStringLiteral("Cannot write %1: %2").arg(path, reason));
    std::function<void(const QString&, const QString&)> handler;
    {
        std::lock_guard<std::mutex> lock(saveFailure().mutex);
        // Once: a folder this user cannot write fails every later save the same way.
        if (saveFailure().reported || !saveFailure().handler)
            return;
        // Set only when there is a handler to call, so a failure before one is installed does not
        // use up the single report.
        saveFailure().reported = true;
        handler = saveFailure().handler;
    }
    // Called on a copy after the lock is released: a handler that saves again or installs another
    // handler would otherwise block on the mutex this thread holds.
    handler(path, reason);
}

// With report false a failure is logged without reaching the handler. checkPlists() uses that for
// the shared files, so that a start outside the group does not spend the one report.
bool Configuration::writeFile(const QString& path, const QVariant& contents, bool report, mode_t mode)
{
    QString error;
    if (!PropertyList::write(path, contents, mode, &error)) {
        if (report)
            reportSaveFailure(path, error);
        else
            Log::write(QStringLiteral("Cannot write %1: %2").arg(path, error));
        return false;
    }
    return true;
}

bool Configuration::checkPlists()
{
    // Shared with the backup daemon and the client library, which make it by the same policy.
    const QString folder = cfgFileDirectoryPath();
    bool shared = ConfigFolder::ensure(QFile::encodeName(folder).constData()) == 0;
    if (!shared)
        Log::write(QStringLiteral("Cannot make %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    QVariantMap sharedConfiguration;
    if (shared) {
        if (!fileExists(devicesListFilePath()))
            shared = writeFile(devicesListFilePath(), QVariantList(), false) && shared;
        if (!fileExists(configurationFilePath())) {
            QVariantMap defaults;
            setDefaultConfiguration(&defaults, false);
            // writeFile() stands to the left of && so that the configuration is tried even when
            // the device list could not be written.
            shared = writeFile(configurationFilePath(), defaults, false) && shared;
        }
    }
    // Read even when the shared folder could not be prepared, since an existing file may still be
    // readable. Otherwise the defaults stand in, so the user's file made below gets its keys
    // either way.
    if (!PropertyList::readDictionary(configurationFilePath(), &sharedConfiguration))
        setDefaultConfiguration(&sharedConfiguration, false);

    // The user's own, made from what the shared files held so that nothing set before is lost.
    bool own = QDir().mkpath(userFolderPath());
    if (!own)
        reportSaveFailure(userFolderPath(), QString::fromLocal8Bit(std::strerror(errno)));
    if (own && !fileExists(serversListFilePath())) {
        QVariant servers = PropertyList::read(sharedServersListFilePath());
        // Anything but an array becomes an empty list, so the user's file gets made all the same
        // and saveServersFile() will accept it later.
        if (servers.typeId() != QMetaType::QVariantList)
            servers = QVariantList();
        own = writeFile(serversListFilePath(), servers, true, kUserFileMode) && own;
    }
    if (own && !fileExists(userConfigurationFilePath())) {
        QVariantMap mine;
        // Only the user's keys are copied. From then on loadOptions() prefers these copies, so a
        // later change to the same keys in the shared file no longer reaches this user.
        for (auto it = sharedConfiguration.cbegin(); it != sharedConfiguration.cend(); ++it)
            if (isUserKey(it.key()))
                mine.insert(it.key(), it.value());
        own = writeFile(userConfigurationFilePath(), mine, true, kUserFileMode) && own;
    }
    return shared && own;
}

// Values already in dict under these keys are replaced. Switches and numbers are stored as text
// and read back through intValue(). The automatic disconnect time is not among them;
// applyOptions() supplies kDefaultAutoDisconnectTime while it is absent.
void Configuration::setDefaultConfiguration(QVariantMap* dict, bool confirmAutoConnect)
{
    Q_UNUSED(confirmAutoConnect);
    dict->insert(kPlistVersion, QStringLiteral("v1.0"));
    dict->insert(kRefreshInterval, QStringLiteral("5"));
    dict->insert(kStartShow, QStringLiteral("0"));
    dict->insert(kStartUp, QStringLiteral("1"));
    dict->insert(kErrorLost, QStringLiteral("0"));
    dict->insert(kHideDisconnect, QStringLiteral("0"));
    dict->insert(kUseBroadcast, QStringLiteral("0"));
    dict->insert(kBroadcastList, QVariantMap());
    dict->insert(kPreselected, QStringLiteral("DeviceList"));
    dict->insert(kAutoConnect, QStringLiteral("0"));
}

void Configuration::loadOptions(OptionState* state, QStringList* broadcastList, QString* selectedTabID)
{
    QVariantMap dict;
    if (!PropertyList::readDictionary(configurationFilePath(), &dict)) {
        dict.clear();
        setDefaultConfiguration(&dict, false);
    }
    QVariantMap mine;
    // The user's values win over the shared ones, but only for user keys: a machine-wide setting
    // that strayed into this file is ignored. When the file cannot be read, the shared values
    // stand.
    if (PropertyList::readDictionary(userConfigurationFilePath(), &mine))
        for (auto it = mine.cbegin(); it != mine.cend(); ++it)
            if (isUserKey(it.key()))
                dict.insert(it.key(), it.value());
    applyOptions(dict, state, broadcastList, selectedTabID);
}

void Configuration::applyOptions(const QVariantMap& dict, OptionState* state, QStringList* broadcastList,
                                 QString* selectedTabID)
{
    // An absent key gives an invalid QVariant, which reads as 0. The defaults apply only when the
    // whole dictionary was unreadable, not key by key.
    state->RefreshInterval = intValue(dict.value(kRefreshInterval));
    state->StartShowApplication = flagValue(dict.value(kStartShow));
    state->StartUpApplication = flagValue(dict.value(kStartUp));
    state->DisplayErrorMessage = flagValue(dict.value(kErrorLost));
    state->DisplayWarningMessage = flagValue(dict.value(kHideDisconnect));
    state->UseBroadcastAddress = flagValue(dict.value(kUseBroadcast));
    if (dict.contains(kAutoConnect))
        state->AutoConnectDefaultEnable = flagValue(dict.value(kAutoConnect));

    // Keys "0" .. count-1 in order. A hand-edited list may have gaps or odd values: those
    // entries are skipped rather than taken as empty addresses.
    const QVariantMap list = dict.value(kBroadcastList).toMap();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QVariant v = list.value(QString::number(i));
        if (v.typeId() != QMetaType::QString)
            continue;
        if (!NetInterfaces::fromDotted(v.toString()))
            continue;
        // Appended without clearing first: addresses the caller's list already held stay in front.
        broadcastList->append(v.toString());
    }

    // The default is for an absent key only; a stored text without a leading number gives 0.
    state->RequestUseAutoDisconnect = dict.contains(kAutoDisconnect) ? intValue(dict.value(kAutoDisconnect))
                                                                      : kDefaultAutoDisconnectTime;
    const QVariant tab = dict.value(kPreselected);
    *selectedTabID = tab.typeId() == QMetaType::QString ? tab.toString() : QStringLiteral("DeviceList");
}

bool Configuration::updateFile(const QString& path, const QVariantMap& keys, mode_t mode)
{
    // Succeeds without touching the disk, so updateConfiguration() can call this for both halves
    // when only one of them has keys.
    if (keys.isEmpty())
        return true;
    if (!fileExists(path))
        return false;
    QVariantMap dict;
    // An unreadable file is left alone: writing now would replace it with nothing but the given
    // keys.
    if (!PropertyList::readDictionary(path, &dict))
        return false;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        dict.insert(it.key(), it.value());
    return writeFile(path, dict, true, mode);
}

bool Configuration::updateConfiguration(const QVariantMap& ownKeys)
{
    QVariantMap mine;
    QVariantMap shared;
    // Each key goes to exactly one file. Given the selected tab and the refresh interval, the tab
    // lands in mine and the interval in shared.
    for (auto it = ownKeys.cbegin(); it != ownKeys.cend(); ++it)
        (isUserKey(it.key()) ? mine : shared).insert(it.key(), it.value());
    // The user's half is written first, so it is kept even when the shared file turns out to be
    // missing and the function returns false below.
    const bool own = updateFile(userConfigurationFilePath(), mine, kUserFileMode);
    // The shared file could not be made at start (a user outside the group): that user is told
    // now, when a setting of the computer's would be lost.
    if (!shared.isEmpty() && !fileExists(configurationFilePath())) {
        const QByteArray folder = QFile::encodeName(cfgFileDirectoryPath());
        // When the folder is writable, the file is simply not there and ENOENT is the reason.
        // Otherwise access() has just set errno to why the folder cannot be written, such as
        // EACCES.
        const int error = ::access(folder.constData(), W_OK) == 0 ? ENOENT : errno;
        reportSaveFailure(configurationFilePath(), QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    // The shared half is written before own is looked at, so a failure in the user's file does not
    // hold it back.
    return updateFile(configurationFilePath(), shared, kFileMode) && own;
}

bool Configuration::saveOptionsFile(const QString& selectedTabID)
{
    // The tab is a user key, so the shared half stays empty and a user without write access to the
    // shared folder can still save it.
    return updateConfiguration({{kPreselected, selectedTabID}});
}

bool Configuration::loadServersFile(QVariantList* servers)
{
    QString path = serversListFilePath();
    // The shared list is used only while the user has no file. An own file that exists but is
    // unreadable gives false, and an empty one counts as an empty list; neither falls back.
    if (!fileExists(path))
        path = sharedServersListFilePath();
    if (!fileExists(path))
        return false;
    const QVariant v = PropertyList::read(path);
    if (v.typeId() != QMetaType::QVariantList)
        return false;
    // Cleared only after a valid array was read, so the caller keeps its old list when this
    // returns false.
    servers->clear();
    for (const QVariant& e : v.toList())
        if (e.typeId() == QMetaType::QVariantMap)
            servers->append(e);
    return true;
}

bool Configuration::saveServersFile(const QVariantList& servers)
{
    const QString path = serversListFilePath();
    if (!fileExists(path))
        return false;
    return writeFile(path, servers, true, kUserFileMode);
}

QVariantMap Configuration::defaultPropertiesAttributes(bool autoConnectDefaultEnable)
{
    // Only the connect action varies: "0" for both kinds of device when autoConnectDefaultEnable
    // is set, otherwise "2" for PrinterDevice and "1" for OtherDevice.
    auto entry = [&](const char* manualAction) {
        return QVariantMap{
            {QStringLiteral("PSet Connect Action"),
             autoConnectDefaultEnable ? QStringLiteral("0") : QString::fromLatin1(manualAction)},
            {QStringLiteral("PSet Lost Connect Action"), QStringLiteral("0")},
            {QStringLiteral("PSet Use Application"), QStringLiteral("1")},
            {QStringLiteral("PSet Use Application Quit"), QStringLiteral("1")},
        };
    };
    return {{QStringLiteral("PrinterDevice"), entry("2")}, {QStringLiteral("OtherDevice"), entry("1")}};
}

int Configuration::intValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Double: {
        const double d = value.toDouble();
        // Only NaN differs from itself. It has to go first, since it would pass both limit checks
        // below and reach the cast.
        if (d != d)
            return 0;
        // The limits are checked before the cast because converting an out-of-range double to int
        // is undefined. Within them the fraction is cut towards zero: 2.9 gives 2 and -2.9 gives
        // -2.
        if (d >= INT_MAX)
            return INT_MAX;
        if (d <= INT_MIN)
            return INT_MIN;
        return static_cast<int>(d);
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        const qint64 v = value.toLongLong();
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    // Reading stops at the first character that is not a digit: " -12 s" gives -12, "+7" gives 7
    // and "abc" gives 0.
    case QMetaType::QString: {
        const QString s = value.toString();
        qsizetype i = 0;
        while (i < s.size() && s.at(i).isSpace())
            ++i;
        bool negative = false;
        if (i < s.size() && (s.at(i) == QLatin1Char('-') || s.at(i) == QLatin1Char('+'))) {
            negative = s.at(i) == QLatin1Char('-');
            ++i;
        }
        qint64 v = 0;
        for (; i < s.size() && s.at(i) >= QLatin1Char('0') && s.at(i) <= QLatin1Char('9'); ++i) {
            v = v * 10 + (s.at(i).unicode() - '0');
            // Stopping here keeps v from overflowing however many digits follow. The bound is one
            // above INT_MAX so that "-2147483648" is read in full, while the same digits without
            // the sign are clamped to 2147483647.
            if (v > qint64(INT_MAX) + 1)
                break;
        }
        if (negative)
            v = -v;
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    default:
        // Arrays, dictionaries, dates and the invalid value of an absent key all end here.
        return 0;
    }
}
