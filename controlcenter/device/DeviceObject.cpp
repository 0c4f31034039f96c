/*
 * Holds the state of one shared USB device and converts it to and from its saved dictionary. Both
 * init methods reset the object first. initWithDictionary then reads values through ModelValues,
 * passes user properties through their setters so the set-mask records which were present, builds
 * port 0 from the top-level map and further ports from the interface list, and derives the type
 * last because it depends on the ports. description writes that same layout. The reminder is kept
 * as local-time text and turned into epoch seconds for arithmetic and saving. Only the connect
 * status and option bits are atomic; the port list and texts have no lock here.
 */
#include "DeviceObject.h"

#include "Clock.h"
#include "ModelValues.h"
#include "ServerObject.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Device keys.
const QString kDisplayName = QStringLiteral("PSet User Custom Device Name");
// These strings are the keys as saved. If one changes, values stored under the old key are no
// longer found and their fields keep the defaults.
const QString kPrinterName = QStringLiteral("PSet Auto Printing Printer Name");
const QString kApplicationName = QStringLiteral("PSet Use Application Name");
const QString kConnectAction = QStringLiteral("PSet Connect Action");
const QString kLostConnectAction = QStringLiteral("PSet Lost Connect Action");
const QString kUseApplication = QStringLiteral("PSet Use Application");
const QString kUseApplicationQuit = QStringLiteral("PSet Use Application Quit");
const QString kPrinterURI = QStringLiteral("Printer Driver URI");
const QString kConfigReminder = QStringLiteral("Printer Config Reminder");
const QString kInterfaces = QStringLiteral("Interfaces");
// Port keys.
const QString kDeviceName = QStringLiteral("Device Name");
const QString kInterfaceClass = QStringLiteral("Interface Class");
const QString kStatusBit = QStringLiteral("Status Bit");
const QString kConnectedIP = QStringLiteral("Connected IP");
const QString kPortName = QStringLiteral("Port Name");
const QString kLocation = QStringLiteral("Location");
const QString kPID = QStringLiteral("PID");
const QString kVID = QStringLiteral("VID");
const QString kHardwareAddress = QStringLiteral("Hardware Address");
const QString kIPAddress = QStringLiteral("IP Address");
const QString kMacAddress = QStringLiteral("Mac Address");
const QString kMachineType = QStringLiteral("Machine Type");
const QString kHostName = QStringLiteral("Host Name");
const QString kStatus = QStringLiteral("Status");
const QString kIsSelected = QStringLiteral("isSelected");

// Longest reminder interval taken: far beyond any use, short of overflowing time_t arithmetic.
constexpr double kMaxReminderInterval = 100.0 * 365 * 86400;

// Matches the letters anywhere and in any case, so "Scanner" and "WebSCAN" both count.
bool containsScan(const QString& name)
{
    return name.contains(QLatin1String("scan"), Qt::CaseInsensitive);
}

// Tests UTF-16 units, so both halves of a surrogate pair fail too; empty text passes. In ASCII
// text one character is one UTF-8 byte, so a cut at a byte count never splits a character.
bool isAscii(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}
} // namespace

// The assignment drops ports, user properties, set-mask and reminder, so the appliance's fields
// have to be copied after it. _type is then 0, the value of kTypeMultifunction, and adding ports
// does not change it; fixDeviceType or setDeviceType has to run afterwards.
void DeviceObject::initWithServerObject(const ServerObject& server)
{
    *this = DeviceObject();
    _serverMachineType = server.machineType();
    _serverIpAddress = server.ipAddress();
    _serverHardwareAddress = server.hardwareAddress();
    _serverHostName = server.hostName();
}

// QList::first() requires a non-empty list, hence the test here and in the getters below.
QString DeviceObject::portName() const
{
    return _usbPorts.isEmpty() ? QString() : _usbPorts.first().portName();
}

QString DeviceObject::deviceName() const
{
    return _usbPorts.isEmpty() ? QString() : _usbPorts.first().deviceName();
}

uint16_t DeviceObject::statusBit() const
{
    return _usbPorts.isEmpty() ? 0 : _usbPorts.first().statusBit();
}

uint16_t DeviceObject::vid() const
{
    return _usbPorts.isEmpty() ? 0 : _usbPorts.first().vid();
}

uint16_t DeviceObject::pid() const
{
    return _usbPorts.isEmpty() ? 0 : _usbPorts.first().pid();
}

QString DeviceObject::locationString() const
{
    return _usbPorts.isEmpty() ? QString() : _usbPorts.first().locationString();
}

uint16_t DeviceObject::usbClass() const
{
    return _usbPorts.isEmpty() ? 0 : _usbPorts.first().usbClass();
}

uint32_t DeviceObject::connectedIp() const
{
    return _usbPorts.isEmpty() ? 0 : _usbPorts.last().connectedIp();
}

// Uses two rule sets: a device with fewer than two ports is typed by its USB class first, while
// one with several ports collects a flag per kind found and takes the highest. The result is
// stored, not computed on demand, so call this again after the ports change.
void DeviceObject::fixDeviceType()
{
    if (_usbPorts.size() < 2) {
        // A device without ports is judged as if it had one default-constructed port.
        const QNUsbPortInfo port = _usbPorts.isEmpty() ? QNUsbPortInfo() : _usbPorts.first();
        switch (port.usbClass()) {
        case QNUsbPortInfo::kClassAudio: _type = kTypeAudio; return;
        case QNUsbPortInfo::kClassHID: _type = kTypeHID; return;
        case QNUsbPortInfo::kClassImage: _type = kTypeImaging; return;
        case QNUsbPortInfo::kClassPrinter: _type = kTypePrinter; return;
        case QNUsbPortInfo::kClassMassStorage: _type = kTypeStorage; return;
        default: break;
        }
        // Reached only when the class settled nothing. The name is tested before the status bit,
        // so an isochronous device with "scan" in its name is still imaging.
        if (containsScan(port.deviceName()))
            _type = kTypeImaging;
        else if (port.statusBit() & QNUsbPortInfo::kStatusIsochronous)
            _type = kTypeIsochronous;
        else
            _type = kTypeOther;
        return;
    }

    // Each bit stands for a kind of interface, and a higher bit outranks all lower ones. A device
    // with a HID port (0x01) and a mass-storage port (0x02) collects 0x03 and becomes
    // kTypeStorage.
    unsigned flags = 0;
    for (const QNUsbPortInfo& port : _usbPorts) {
        if (port.usbClass() == QNUsbPortInfo::kClassPrinter) {
            flags |= 0x20;
            break; // a printer interface decides: nothing later can outrank it
        }
        // A port sets at most one flag, and its name is tested before its class: a mass-storage
        // port with "scan" in its name adds 0x10, not 0x02.
        if (containsScan(port.deviceName()))
            flags |= 0x10;
        else if (port.usbClass() == QNUsbPortInfo::kClassVendorSpecific) {
            // In this branch isochronous status counts for vendor-specific ports only; an audio
            // port with the same bit adds 0x04.
            if (port.statusBit() & QNUsbPortInfo::kStatusIsochronous)
                flags |= 0x08;
        } else if (port.usbClass() == QNUsbPortInfo::kClassAudio)
            flags |= 0x04;
        else if (port.usbClass() == QNUsbPortInfo::kClassMassStorage)
            flags |= 0x02;
        else if (port.usbClass() == QNUsbPortInfo::kClassHID)
            flags |= 0x01;
    }
    // The tests run from the highest bit down, so their order is the ranking. Here a printer port
    // gives kTypeMultifunction; kTypePrinter comes only from the branch for fewer than two ports.
    if (flags & 0x20)
        _type = kTypeMultifunction;
    else if (flags & 0x10)
        _type = kTypeImaging;
    else if (flags & 0x08)
        _type = kTypeIsochronous;
    else if (flags & 0x04)
        _type = kTypeAudio;
    else if (flags & 0x02)
        _type = kTypeStorage;
    else if (flags & 0x01)
        _type = kTypeHID;
    else
        _type = kTypeOther;
}

// Looks at all ports whatever their class, so it can be true while _type names another kind, such
// as a multifunction device with one isochronous port.
bool DeviceObject::isIsochDevice() const
{
    for (const QNUsbPortInfo& port : _usbPorts)
        if (port.statusBit() & QNUsbPortInfo::kStatusIsochronous)
            return true;
    return false;
}

// Writes six bytes, so the caller's buffer must hold at least that many. A null pointer is
// ignored.
void DeviceObject::getServerHardwareAddress(uint8_t* address) const
{
    if (address)
        std::memcpy(address, _serverHardwareAddress.data(), _serverHardwareAddress.size());
}

// Reads six bytes from address; null leaves the stored address as it was.
void DeviceObject::setServerHardwareAddress(const uint8_t* address)
{
    if (address)
        std::memcpy(_serverHardwareAddress.data(), address, _serverHardwareAddress.size());
}

QString DeviceObject::serverHardwareAddressString() const
{
    return ModelValues::hardwareAddressString(_serverHardwareAddress);
}

// As in the setters below, the mask bit is only ever added; a reset by one of the init methods
// clears it. The defaulted operator== compares the mask too, so setting a property to the value it
// already has can still make two equal devices differ.
void DeviceObject::setDisplayName(const QString& name)
{
    _displayName = name;
    _setProperty |= kPropDisplayName;
}

void DeviceObject::setConnectAction(int action)
{
    _connectAction = action;
    _setProperty |= kPropConnectAction;
}

void DeviceObject::setIllegalDisconnectAction(int action)
{
    _illegalDisconnectAction = action;
    _setProperty |= kPropIllegalDisconnectAction;
}

void DeviceObject::setAutoConnectPrinterName(const QString& name)
{
    _autoConnectPrinterName = name;
    _setProperty |= kPropAutoConnectPrinterName;
}

void DeviceObject::setAutoApplicationLaunch(bool launch)
{
    _autoApplicationLaunch = launch;
    _setProperty |= kPropAutoApplicationLaunch;
}

void DeviceObject::setAutoApplicationLaunchPath(const QString& path)
{
    _autoApplicationLaunchPath = path;
    _setProperty |= kPropAutoApplicationLaunchPath;
}

void DeviceObject::setAutoDisconnectWhenAppTerminate(bool disconnect)
{
    _autoDisconnectWhenAppTerminate = disconnect;
    _setProperty |= kPropAutoDisconnectWhenAppTerminate;
}

// Writes the local wall-clock time with the UTC offset valid at that moment, so parseReminderText
// can recover the same instant even after the machine's zone changes. Returns empty text when the
// moment cannot be converted, which then reads as no reminder.
QString DeviceObject::reminderText(qint64 secondsSinceEpoch)
{
    const time_t t = static_cast<time_t>(secondsSinceEpoch);
    tm local{};
    // localtime_r is not required to load the zone setting itself, so it is loaded here first.
    tzset();
    if (!localtime_r(&t, &local))
        return {};
    // The sign is printed separately, so the digits come from the absolute value: an offset of
    // -12600 seconds gives 12600 / 3600 = 3 and 1800 / 60 = 30, written as "-0330".
    const long offset = std::labs(local.tm_gmtoff);
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                             local.tm_gmtoff < 0 ? '-' : '+', offset / 3600, (offset % 3600) / 60);
}

std::optional<qint64> DeviceObject::parseReminderText(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) ([+-])(\\d{2})(\\d{2})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern admits only short runs of digits in these groups, so toInt cannot fail or
    // overflow.
    auto n = [&m](int i) { return m.captured(i).toInt(); };
    const QDate date(n(1), n(2), n(3));
    const QTime time(n(4), n(5), n(6));
    // The pattern checks only the shape; this refuses values such as February 30, hour 24 or
    // second 60.
    if (!date.isValid() || !time.isValid() || n(8) > 23 || n(9) > 59)
        return std::nullopt;
    const int offset = (n(8) * 3600 + n(9) * 60) * (m.captured(7) == QLatin1String("-") ? -1 : 1);
    // The fields are read as if they were UTC and the offset is then taken off, so the machine's
    // own zone plays no part. "2024-01-01 02:00:00 +0200" is read as 02:00 UTC, less 7200 seconds,
    // giving 00:00 UTC.
    return QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch() - offset;
}

std::optional<qint64> DeviceObject::autoConfigReminderTime() const
{
    if (_autoConfigReminder.isEmpty())
        return std::nullopt;
    return parseReminderText(_autoConfigReminder);
}

// Replaces any stored reminder. A negative interval gives a moment in the past, and fractions of a
// second are cut off.
void DeviceObject::autoConfigReminderAddTimeIntervalNow(double seconds)
{
    // NaN would pass through std::clamp unchanged, and converting it to an integer is undefined,
    // so it has to be caught before the clamp. Infinities count as 0 too, not as the maximum.
    if (!std::isfinite(seconds))
        seconds = 0;
    seconds = std::clamp(seconds, -kMaxReminderInterval, kMaxReminderInterval);
    const qint64 now = static_cast<qint64>(Clock::current().wallSeconds());
    _autoConfigReminder = reminderText(now + static_cast<qint64>(seconds));
}

// Moves the reminder from its stored moment, not from now, and writes the result in the current
// local zone, so the offset in the text may change even for an interval of 0.
void DeviceObject::autoConfigReminderAddTimeInterval(double seconds)
{
    const auto base = autoConfigReminderTime();
    if (!base) {
        autoConfigReminderAddTimeIntervalNow(seconds);
        return;
    }
    if (!std::isfinite(seconds))
        seconds = 0;
    seconds = std::clamp(seconds, -kMaxReminderInterval, kMaxReminderInterval);
    _autoConfigReminder = reminderText(*base + static_cast<qint64>(seconds));
}

// Every port's map repeats the appliance's data and the device's status beside the port's own
// values. The value types must match what the ModelValues readers accept, or the value is lost on
// loading.
QVariantMap DeviceObject::portDescription(const QNUsbPortInfo& port) const
{
    QVariantMap d;
    d.insert(kDeviceName, port.deviceName());
    // Saved as a number because unsigned16 refuses text; the status bits and addresses are raw
    // bytes instead.
    d.insert(kInterfaceClass, qint64(port.usbClass()));
    d.insert(kStatusBit, ModelValues::littleEndian16(port.statusBit()));
    d.insert(kConnectedIP, ModelValues::littleEndian32(port.connectedIp()));
    d.insert(kPortName, port.portName());
    d.insert(kLocation, port.locationString());
    d.insert(kPID, qint64(port.pid()));
    d.insert(kVID, qint64(port.vid()));
    d.insert(kHardwareAddress, serverHardwareAddressString());
    d.insert(kIPAddress, ModelValues::littleEndian32(_serverIpAddress));
    d.insert(kMacAddress, QByteArray(reinterpret_cast<const char*>(_serverHardwareAddress.data()), 6));
    d.insert(kMachineType, _serverMachineType);
    d.insert(kHostName, _serverHostName);
    // Connect status comes first, option bits second. initWithDictionary does not read this value
    // or the selection back, so a loaded device starts at kStatusUnknown, without option bits and
    // unselected.
    QByteArray status(2, '\0');
    status[0] = static_cast<char>(_connectStatus.load());
    status[1] = static_cast<char>(_optionStatus.load());
    d.insert(kStatus, status);
    d.insert(kIsSelected, _selected);
    return d;
}

// Each field is read independently, so one bad value leaves only that field at the default of a
// new port.
QNUsbPortInfo DeviceObject::portFromDictionary(const QVariantMap& dictionary)
{
    QNUsbPortInfo port;
    if (const auto t = ModelValues::text(dictionary, kPortName))
        port.setPortName(*t);
    if (const auto t = ModelValues::text(dictionary, kDeviceName))
        port.setDeviceName(*t);
    if (const auto ip = ModelValues::littleEndian32(dictionary, kConnectedIP))
        port.setConnectedIp(*ip);
    if (const auto bits = ModelValues::littleEndian16(dictionary, kStatusBit))
        port.setStatusBit(*bits);
    if (const auto v = ModelValues::unsigned16(dictionary, kVID))
        port.setVid(*v);
    if (const auto v = ModelValues::unsigned16(dictionary, kPID))
        port.setPid(*v);
    // The location goes into a fixed 16-byte driver key: ASCII only, cut to its length.
    if (const auto t = ModelValues::text(dictionary, kLocation); t && isAscii(*t))
        port.setLocationString(*t);
    if (const auto v = ModelValues::unsigned16(dictionary, kInterfaceClass))
        port.setUsbClass(*v);
    return port;
}

void DeviceObject::initWithDictionary(const QVariantMap& dictionary)
{
    *this = DeviceObject();
    // The appliance's data is taken from the top-level map only; the copies inside the interface
    // entries are not read.
    if (const auto t = ModelValues::text(dictionary, kMachineType))
        _serverMachineType = *t;
    if (const auto ip = ModelValues::littleEndian32(dictionary, kIPAddress))
        _serverIpAddress = *ip;
    if (const auto mac = ModelValues::hardwareAddress(dictionary, kMacAddress))
        _serverHardwareAddress = *mac;

    if (const auto t = ModelValues::text(dictionary, kDisplayName))
        setDisplayName(*t);
    // Accepts 0 to 2 as a number or text. A saved "3" is refused, so the action stays 0 and its
    // mask bit stays clear.
    if (const auto v = ModelValues::integer(dictionary, kConnectAction, kConnectAutomatically, kConnectOnPrintJob))
        setConnectAction(static_cast<int>(*v));
    // The action is saved as a switch: the text "0" means on and loads as 1, and any other text
    // loads as 0.
    if (const auto on = ModelValues::switchValue(dictionary, kLostConnectAction))
        setIllegalDisconnectAction(*on ? 1 : 0);
    if (const auto t = ModelValues::text(dictionary, kPrinterName))
        setAutoConnectPrinterName(*t);
    if (const auto on = ModelValues::switchValue(dictionary, kUseApplication))
        setAutoApplicationLaunch(*on);
    if (const auto t = ModelValues::text(dictionary, kApplicationName))
        setAutoApplicationLaunchPath(*t);
    if (const auto on = ModelValues::switchValue(dictionary, kUseApplicationQuit))
        setAutoDisconnectWhenAppTerminate(*on);

    if (const auto t = ModelValues::text(dictionary, kPrinterURI))
        _printerURI = *t;
    // Only a date value is accepted here; reminder text in the "YYYY-MM-DD" form is ignored.
    const QVariant reminder = dictionary.value(kConfigReminder);
    if (reminder.typeId() == QMetaType::QDateTime && reminder.toDateTime().isValid())
        _autoConfigReminder = reminderText(reminder.toDateTime().toSecsSinceEpoch());

    // The top-level map doubles as port 0, so a loaded device has at least one port even if the
    // dictionary is empty.
    _usbPorts.append(portFromDictionary(dictionary));
    const QVariant interfaces = dictionary.value(kInterfaces);
    if (interfaces.typeId() == QMetaType::QVariantList) {
        const QVariantList list = interfaces.toList();
        for (const QVariant& element : list)
            if (element.typeId() == QMetaType::QVariantMap)
                _usbPorts.append(portFromDictionary(element.toMap()));
    }
    fixDeviceType();
}

QVariantMap DeviceObject::description() const
{
    QVariantMap d;
    d.insert(kDisplayName, _displayName);
    d.insert(kPrinterName, _autoConnectPrinterName);
    d.insert(kApplicationName, _autoApplicationLaunchPath);
    // Saved as decimal text, which ModelValues::integer reads as well as a number.
    d.insert(kConnectAction, QString::number(_connectAction));
    d.insert(kLostConnectAction, ModelValues::switchText(_illegalDisconnectAction != 0));
    d.insert(kUseApplication, ModelValues::switchText(_autoApplicationLaunch));
    d.insert(kUseApplicationQuit, ModelValues::switchText(_autoDisconnectWhenAppTerminate));
    if (!_printerURI.isEmpty())
        d.insert(kPrinterURI, _printerURI);
    // An empty or unreadable reminder is left out. A valid one is saved as a UTC date, and loading
    // turns it back into local text.
    if (const auto when = autoConfigReminderTime())
        d.insert(kConfigReminder, QDateTime::fromSecsSinceEpoch(*when, QTimeZone::utc()));

    QVariantList interfaces;
    for (qsizetype i = 0; i < _usbPorts.size(); ++i) {
        const QVariantMap port = portDescription(_usbPorts.at(i));
        // Port 0's keys are merged into the device's own map, where initWithDictionary looks for
        // them; later ports go into the list in order. With three ports the list has two entries.
        if (i == 0)
            d.insert(port);
        else
            interfaces.append(port);
    }
    if (!interfaces.isEmpty())
        d.insert(kInterfaces, interfaces);
    return d;
}
