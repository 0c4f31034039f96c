/*
 * Turns the JSON state file into a SimConfig and builds the storage list reply from parsed disks.
 * load() reads the file and parse() checks the top-level settings, then passes each appliance
 * entry down to helpers for its ports, disks, records and setup. Helpers return false and set a
 * reason, and callers put the place in front, so a message leads from the file to the faulty
 * entry. Absent keys mostly keep the defaults of the structs, while values out of range are
 * refused, not clipped.
 */
#include "SimState.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "NetInterfaces.h"

namespace {

// Leaves *out alone on failure, so a default already stored there survives.
bool loopbackAddress(const QJsonValue& v, uint32_t* out)
{
    const auto a = NetInterfaces::fromDotted(v.toString());
    if (!a || (*a >> 24) != 127)
        return false;
    *out = *a;
    return true;
}

bool macAddress(const QString& text, std::array<uint8_t, 6>* out)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const uint v = parts[i].toUInt(&ok, 16);
        // Two characters are required per part, so 0:1d:73:0:0:2 is refused. Parts read before a
        // bad one are already in *out by then.
        if (!ok || parts[i].size() != 2 || v > 0xFF)
            return false;
        (*out)[size_t(i)] = uint8_t(v);
    }
    return true;
}

// Success with *out unchanged when the key is absent, so *out must hold the default beforehand. A
// present value must be a whole JSON number in range: 80 passes, while 80.5 and the text "80"
// fail.
bool number(const QJsonObject& o, const char* key, int min, int max, int* out, QString* why)
{
    if (!o.contains(QLatin1String(key)))
        return true;
    const QJsonValue v = o.value(QLatin1String(key));
    const double d = v.toDouble(-1e18);
    if (!v.isDouble() || d != static_cast<int64_t>(d) || d < min || d > max) {
        *why = QStringLiteral("\"%1\" must be a whole number from %2 to %3").arg(QLatin1String(key)).arg(min).arg(max);
        return false;
    }
    *out = static_cast<int>(d);
    return true;
}

// A text or {"hex": "..."} value as bytes.
bool recordBytes(const QJsonValue& v, QByteArray* out)
{
    if (v.isString()) {
        *out = v.toString().toUtf8();
        return true;
    }
    // toObject() gives an empty object for other kinds of value, which the next test turns away.
    // An object without "hex" passes and gives an empty record.
    const QString hex = v.toObject().value(QStringLiteral("hex")).toString();
    if (!v.isObject() || hex.size() % 2 != 0)
        return false;
    // fromHex() silently skips characters that are not hex digits, so they are caught here. "0a1B"
    // gives the bytes 0A 1B, and "0a1" has already failed for its odd length.
    for (QChar c : hex)
        if (!c.isDigit() && !QStringLiteral("abcdefABCDEF").contains(c))
            return false;
    *out = QByteArray::fromHex(hex.toLatin1());
    return true;
}

bool usbPort(const QJsonObject& o, SimUsbPort* p, QString* why)
{
    p->port = o.value(QStringLiteral("port")).toString().toUtf8();
    p->device = o.value(QStringLiteral("device")).toString().toUtf8();
    p->location = o.value(QStringLiteral("location")).toString().toUtf8();
    // The limits count UTF-8 bytes. The port name may not be empty, since it is what tells an
    // appliance's ports apart.
    if (p->port.isEmpty() || p->port.size() > 63 || p->device.size() > 63 || p->location.size() > 16) {
        *why = QStringLiteral("\"port\" (1 to 63 bytes), \"device\" (63) and \"location\" (16) must fit their fields");
        return false;
    }
    // The 0xFFFF limit on all four makes the casts to uint16_t lossless.
    int status = 0, vid = 0, pid = 0, cls = 0;
    if (!number(o, "status", 0, 0xFFFF, &status, why) || !number(o, "vid", 0, 0xFFFF, &vid, why)
        || !number(o, "pid", 0, 0xFFFF, &pid, why) || !number(o, "class", 0, 0xFFFF, &cls, why))
        return false;
    p->status = uint16_t(status);
    p->vid = uint16_t(vid);
    p->pid = uint16_t(pid);
    p->usbClass = uint16_t(cls);
    if (o.contains(QStringLiteral("holder"))) {
        // The holder may be any dotted address, not just one in 127/8. Without the key the field
        // keeps its default.
        const auto a = NetInterfaces::fromDotted(o.value(QStringLiteral("holder")).toString());
        if (!a) {
            *why = QStringLiteral("\"holder\" must be a dotted address");
            return false;
        }
        p->holder = *a;
    }
    return true;
}

// The order matters: the address comes first because the default MAC and host name derive from it,
// and parseSetupState() near the end needs the address and the wireless name. On failure *s is
// half filled and the caller drops it.
bool appliance(const QJsonObject& o, SimApplianceState* s, QString* why)
{
    s->raw = o;
    if (!loopbackAddress(o.value(QStringLiteral("address")), &s->address)) {
        *why = QStringLiteral("\"address\" must be a dotted address in 127/8");
        return false;
    }
    // A distinct default MAC per address keeps several appliances apart.
    s->mac = {0x00, 0x1D, 0x73, uint8_t(s->address >> 16), uint8_t(s->address >> 8), uint8_t(s->address)};
    if (o.contains(QStringLiteral("mac")) && !macAddress(o.value(QStringLiteral("mac")).toString(), &s->mac)) {
        *why = QStringLiteral("\"mac\" must read like 00:1d:73:00:00:02");
        return false;
    }
    if (o.contains(QStringLiteral("machineType")))
        s->machineType = o.value(QStringLiteral("machineType")).toString().toUtf8();
    s->hostName = o.value(QStringLiteral("hostName")).toString(
                                                     QStringLiteral("OMBREL-%1").arg(s->address & 0xFF)).toUtf8();
    s->version = o.value(QStringLiteral("version")).toString(QStringLiteral("1.0.0")).toUtf8();
    s->modelId = o.value(QStringLiteral("modelId")).toString().toUtf8();
    s->ssid = o.value(QStringLiteral("ssid")).toString().toUtf8();
    s->blob = o.value(QStringLiteral("blob")).toString().toUtf8();
    // Sizes are in UTF-8 bytes, and a text that is too long is refused instead of cut. A wireless
    // name of 33 to 63 bytes passes here but fails in parseSetupState().
    if (s->machineType.size() > 15 || s->hostName.size() > 15 || s->version.size() > 31 || s->modelId.size() > 8
        || s->ssid.size() > 63) {
        *why = QStringLiteral("a text is longer than its field in the discovery reply");
        return false;
    }
    int features = 0, status = 0;
    if (!number(o, "features", 0, 255, &features, why) || !number(o, "status", 0, 0xFFFF, &status, why))
        return false;
    s->features = uint8_t(features);
    s->status = uint16_t(status);

    // Without a "faults" object this is empty, and the switches read from it below are all off.
    const QJsonObject f = o.value(QStringLiteral("faults")).toObject();
    s->faults.silent = f.value(QStringLiteral("silent")).toBool();
    s->faults.truncatedChunks = f.value(QStringLiteral("truncatedChunks")).toBool();
    s->faults.oversizedChunks = f.value(QStringLiteral("oversizedChunks")).toBool();
    s->faults.neverClose = f.value(QStringLiteral("neverClose")).toBool();
    if (!number(f, "dropPacket", 0, 1 << 30, &s->faults.dropPacket, why))
        return false;
    // Entries are kept as command texts. SET IP_ADDR, for one, looks for its own text in this
    // list, so the spelling must match exactly.
    for (const QJsonValue& v : f.value(QStringLiteral("refuse")).toArray())
        s->faults.refuse.append(v.toString().toUtf8());
    for (const QJsonValue& v : f.value(QStringLiteral("loseClose")).toArray())
        s->faults.loseClose.append(v.toString().toUtf8());

    const QJsonArray ports = o.value(QStringLiteral("usbPorts")).toArray();
    if (ports.size() > 255) {
        *why = QStringLiteral("\"usbPorts\" holds more than 255 entries");
        return false;
    }
    for (qsizetype i = 0; i < ports.size(); ++i) {
        SimUsbPort p;
        // On failure the reason is wrapped with the entry's number, counted from 1, so the first
        // bad port reads "USB port 1: ...".
        if (!usbPort(ports[i].toObject(), &p, why)) {
            *why = QStringLiteral("USB port %1: %2").arg(i + 1).arg(*why);
            return false;
        }
        // Port names must be unique within one appliance. Comparing with the ports accepted so far
        // is enough, as each new one is tested against all before it.
        for (const SimUsbPort& other : s->usbPorts) {
            if (other.port == p.port) {
                *why = QStringLiteral("USB port %1: port name \"%2\" is used twice").arg(i + 1).arg(QString::fromUtf8(p.port));
                return false;
            }
        }
        s->usbPorts.append(p);
    }
    const QJsonArray disks = o.value(QStringLiteral("storage")).toArray();
    // simStorageListReply() sends the number of disks as one byte, hence 255.
    if (disks.size() > 255) {
        *why = QStringLiteral("\"storage\" holds more than 255 disks");
        return false;
    }
    for (qsizetype i = 0; i < disks.size(); ++i) {
        SimStorageDisk disk;
        if (!parseSimStorageDisk(disks[i].toObject(), &disk, why)) {
            *why = QStringLiteral("storage disk %1: %2").arg(i + 1).arg(*why);
            return false;
        }
        s->storage.append(disk);
    }

    const QJsonObject records = o.value(QStringLiteral("records")).toObject();
    for (auto it = records.begin(); it != records.end(); ++it) {
        QByteArray bytes;
        if (!recordBytes(it.value(), &bytes)) {
            *why = QStringLiteral("record \"%1\" must be a text or {\"hex\": \"...\"}").arg(it.key());
            return false;
        }
        s->records.insert(it.key().toUtf8(), bytes);
    }

    // Runs after the address and "ssid" are stored, since the settings blocks are built from them.
    if (!parseSetupState(o, s, why))
        return false;
    if (f.contains(QStringLiteral("replyFrom"))
        && !loopbackAddress(f.value(QStringLiteral("replyFrom")), &s->faults.replyFrom)) {
        *why = QStringLiteral("\"replyFrom\" must be a dotted address in 127/8");
        return false;
    }
    return true;
}

} // namespace

// Fills a local disk and copies it out at the end, so *out is untouched when an entry is refused.
bool parseSimStorageDisk(const QJsonObject& d, SimStorageDisk* out, QString* why)
{
    SimStorageDisk disk;
    disk.port = d.value(QStringLiteral("port")).toString().toUtf8();
    disk.serial = d.value(QStringLiteral("serial")).toString().toUtf8();
    int vid = 0, pid = 0;
    if (!number(d, "vid", 0, 0xFFFF, &vid, why) || !number(d, "pid", 0, 0xFFFF, &pid, why))
        return false;
    disk.vid = uint16_t(vid);
    disk.pid = uint16_t(pid);
    const QJsonArray volumes = d.value(QStringLiteral("volumes")).toArray();
    if (disk.port.isEmpty() || volumes.size() > 255) {
        *why = QStringLiteral("a disk needs a port name and at most 255 volumes");
        return false;
    }
    for (const QJsonValue& vv : volumes) {
        const QJsonObject v = vv.toObject();
        SimStorageVolume volume;
        volume.label = v.value(QStringLiteral("label")).toString().toUtf8();
        volume.share = v.value(QStringLiteral("share")).toString().toUtf8();
        // Stays 1 when the volume gives no "status".
        int status = 1;
        // Sizes are read as doubles because number() stops at the range of int, while a size may
        // reach 4294967295. A missing size is 0, and a fraction is cut by the casts below: 1.5
        // becomes 1.
        const double total = v.value(QStringLiteral("total")).toDouble();
        const double used = v.value(QStringLiteral("used")).toDouble();
        if (!number(v, "status", 0, 255, &status, why))
            return false;
        // The share name is one path component: --shares makes a folder of it.
        if (volume.share.isEmpty() || volume.share.contains('/') || volume.share == "." || volume.share == ".."
            || total < 0 || used < 0 || total > 4294967295.0 || used > 4294967295.0) {
            *why = QStringLiteral("a volume needs a share name that is one path component and sizes in 0..2^32-1");
            return false;
        }
        volume.totalMB = uint32_t(total);
        volume.usedMB = uint32_t(used);
        volume.status = uint8_t(status);
        disk.volumes.append(volume);
    }
    *out = disk;
    return true;
}

// Sends the disk count, then per disk the port, serial, vid, pid and volume count, then per volume
// the label, share, total, used and status. No disks gives a single zero byte.
QByteArray simStorageListReply(const QList<SimStorageDisk>& disks)
{
    QByteArray out;
    // High byte first: 0x1234 goes out as 12 34. The 32-bit writer sends its upper half first, so
    // 0x00010002 goes out as 00 01 00 02.
    auto u16 = [&out](uint16_t v) { out.append(char(v >> 8)).append(char(v & 0xFF)); };
    auto u32 = [&u16](uint32_t v) { u16(uint16_t(v >> 16)); u16(uint16_t(v & 0xFFFF)); };
    // Texts have no length field. The zero byte marks the end, and an empty text is just that
    // byte.
    auto text = [&out](const QByteArray& t) { out.append(t).append('\0'); };
    out.append(char(disks.size()));
    for (const SimStorageDisk& d : disks) {
        text(d.port);
        text(d.serial);
        u16(d.vid);
        u16(d.pid);
        // One byte, which is why parseSimStorageDisk() allows at most 255 volumes.
        out.append(char(d.volumes.size()));
        for (const SimStorageVolume& v : d.volumes) {
            text(v.label);
            text(v.share);
            u32(v.totalMB);
            u32(v.usedMB);
            out.append(char(v.status));
        }
    }
    return out;
}

// Makes the file's own port parser usable elsewhere. It does not look for duplicate port names,
// which the appliance parser does itself, and on failure *port may be partly filled.
bool parseSimUsbPort(const QJsonObject& object, SimUsbPort* port, QString* why)
{
    return usbPort(object, port, why);
}

// Works on a local config and assigns *out at the end, so a failed parse leaves the caller's
// config as it was.
bool SimConfig::parse(const QByteArray& json, SimConfig* out, QString* error)
{
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    // Valid JSON that is not an object, such as a list, also ends here. The parse error tells the
    // two cases apart, and the byte offset is given for broken JSON.
    if (!doc.isObject()) {
        *error = pe.error != QJsonParseError::NoError
            ? QStringLiteral("not valid JSON at byte %1: %2").arg(pe.offset).arg(pe.errorString())
            : QStringLiteral("not a JSON object");
        return false;
    }
    SimConfig c;
    c.raw = doc.object();
    QString why;
    if (c.raw.contains(QStringLiteral("broadcast")) && !loopbackAddress(c.raw.value(QStringLiteral("broadcast")), &c.broadcast)) {
        *error = QStringLiteral("\"broadcast\" must be a dotted address in 127/8");
        return false;
    }
    // The ints start from the defaults in SimConfig, so a key that is left out changes nothing.
    // Port 0 is accepted for keepAlivePort alone, and the limit of 65535 lets the casts below keep
    // every value.
    int port = c.port, extPort = c.extPort, keepAlivePort = c.keepAlivePort, chunk = c.replyChunkSize;
    if (!number(c.raw, "port", 1, 65535, &port, &why) || !number(c.raw, "extPort", 1, 65535, &extPort, &why)
        || !number(c.raw, "keepAlivePort", 0, 65535, &keepAlivePort, &why)
        || !number(c.raw, "replyChunkSize", 1, 1592, &chunk, &why)) {
        *error = why;
        return false;
    }
    c.port = uint16_t(port);
    c.extPort = uint16_t(extPort);
    c.keepAlivePort = uint16_t(keepAlivePort);
    c.replyChunkSize = chunk;
    const QJsonArray list = c.raw.value(QStringLiteral("appliances")).toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        SimApplianceState s;
        if (!list[i].isObject() || !appliance(list[i].toObject(), &s, &why)) {
            *error = QStringLiteral("appliance %1: %2").arg(i + 1).arg(list[i].isObject() ? why : QStringLiteral("not an object"));
            return false;
        }
        // Appliances are told apart by their address, so a second one on the same address is
        // refused and the message gives its number.
        for (const SimApplianceState& other : c.appliances) {
            if (other.address == s.address) {
                *error = QStringLiteral("appliance %1: address %2 is used twice").arg(i + 1).arg(NetInterfaces::toDotted(s.address));
                return false;
            }
        }
        c.appliances.append(s);
    }
    // A missing "appliances" key reads as an empty list and is refused here as well.
    if (c.appliances.isEmpty()) {
        *error = QStringLiteral("no appliances");
        return false;
    }
    *out = c;
    return true;
}

bool SimConfig::load(const QString& path, SimConfig* out, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    QString why;
    // Puts the path before the reason, which gives a message like "state.json: appliance 2: USB
    // port 1: ...".
    if (!parse(f.readAll(), out, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}
