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

bool fileExists(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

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
    return cfgFileDirectoryPath() + QLatin1Char('/') + QLatin1String(kServersListFile);
}

QString Configuration::devicesListFilePath()
{
    return cfgFileDirectoryPath() + QLatin1Char('/') + QLatin1String(kDevicesListFile);
}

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
        saveFailure().reported = true;
        handler = saveFailure().handler;
    }
    handler(path, reason);
}

bool Configuration::writeFile(const QString& path, const QVariant& contents)
{
    QString error;
    if (!PropertyList::write(path, contents, kFileMode, &error)) {
        reportSaveFailure(path, error);
        return false;
    }
    return true;
}

bool Configuration::checkPlists()
{
    // Shared with the backup daemon and the client library, which make it by the same policy.
    const QString folder = cfgFileDirectoryPath();
    if (ConfigFolder::ensure(QFile::encodeName(folder).constData()) != 0) {
        reportSaveFailure(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    bool ok = true;
    if (!fileExists(devicesListFilePath()))
        ok = writeFile(devicesListFilePath(), QVariantList()) && ok;
    if (!fileExists(configurationFilePath())) {
        QVariantMap defaults;
        setDefaultConfiguration(&defaults, false);
        ok = writeFile(configurationFilePath(), defaults) && ok;
    }
    if (!fileExists(serversListFilePath()))
        ok = writeFile(serversListFilePath(), QVariantList()) && ok;
    return ok;
}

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
    applyOptions(dict, state, broadcastList, selectedTabID);
}

void Configuration::applyOptions(const QVariantMap& dict, OptionState* state, QStringList* broadcastList,
                                 QString* selectedTabID)
{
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
        broadcastList->append(v.toString());
    }

    state->RequestUseAutoDisconnect = dict.contains(kAutoDisconnect) ? intValue(dict.value(kAutoDisconnect))
                                                                      : kDefaultAutoDisconnectTime;
    const QVariant tab = dict.value(kPreselected);
    *selectedTabID = tab.typeId() == QMetaType::QString ? tab.toString() : QStringLiteral("DeviceList");
}

bool Configuration::updateConfiguration(const QVariantMap& ownKeys)
{
    const QString path = configurationFilePath();
    if (!fileExists(path))
        return false;
    QVariantMap dict;
    if (!PropertyList::readDictionary(path, &dict))
        return false;
    for (auto it = ownKeys.cbegin(); it != ownKeys.cend(); ++it)
        dict.insert(it.key(), it.value());
    return writeFile(path, dict);
}

bool Configuration::saveOptionsFile(const QString& selectedTabID)
{
    return updateConfiguration({{kPreselected, selectedTabID}});
}

bool Configuration::loadServersFile(QVariantList* servers)
{
    const QString path = serversListFilePath();
    if (!fileExists(path))
        return false;
    const QVariant v = PropertyList::read(path);
    if (v.typeId() != QMetaType::QVariantList)
        return false;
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
    return writeFile(path, servers);
}

QVariantMap Configuration::defaultPropertiesAttributes(bool autoConnectDefaultEnable)
{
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
        if (d != d)
            return 0;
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
            if (v > qint64(INT_MAX) + 1)
                break;
        }
        if (negative)
            v = -v;
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    default:
        return 0;
    }
}
