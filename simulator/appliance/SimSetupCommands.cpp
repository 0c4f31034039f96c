/*
 * Answers the setup wizard's commands from the setup state held in each appliance.
 * registerSetupCommands() binds command texts to handlers, and a handler takes the appliance and
 * the command and returns a SimResult: data, OK, NG or silence. parseSetupState() fills that state
 * from the state file before any command can run. Saving and the address change write to the
 * settings image that GET EEP_DATA serves, so a later read shows the change. A save also arms the
 * counter that keeps POLLING quiet for a while.
 */
#include "SimSetupCommands.h"

#include "CommandRegistry.h"
#include "SimAppliance.h"
#include "SimLog.h"
#include "SimServer.h"

#include <QJsonArray>

#include "NetInterfaces.h"

namespace {

// Data replies of the setup commands never exceed the 512 bytes the wizard asks for.
constexpr int kSetupChunk = 512;
// The explicit length 3 keeps the zero byte in the array, so the reply on the wire is 'O', 'K', 0.
const QByteArray kOk("OK\0", 3);
const QByteArray kNg("NG\0", 3);

void logLine(SimAppliance& a, const QString& text)
{
    a.server().log().line(QStringLiteral("%1: %2").arg(a.name(), text));
}

// An absent key counts as success and leaves *out alone, so callers load *out with the default
// first. A key that is present must hold a JSON number without a fraction: 6 passes, 2.5 fails
// because the cast gives 2, and the text "6" fails isDouble().
bool number(const QJsonObject& o, const char* key, int min, int max, int* out, QString* why)
{
    if (!o.contains(QLatin1String(key)))
        return true;
    const QJsonValue v = o.value(QLatin1String(key));
    const double d = v.toDouble(-1e18);
    if (!v.isDouble() || d != double(int64_t(d)) || d < min || d > max) {
        *why = QStringLiteral("setup \"%1\" must be a whole number from %2 to %3").arg(QLatin1String(key)).arg(min).arg(max);
        return false;
    }
    *out = int(d);
    return true;
}

// Fills *e over the defaults of SimScanEntry. On failure *e may be half filled, so the caller
// drops it.
bool scanEntry(const QJsonObject& o, SimScanEntry* e, QString* why)
{
    e->essid = o.value(QStringLiteral("ssid")).toString().toUtf8();
    // Counted in UTF-8 bytes, not characters, because scanListBytes() has 32 bytes for the name.
    if (e->essid.size() > 32) {
        *why = QStringLiteral("a scanned network name is longer than 32 bytes");
        return false;
    }
    const QString bssid = o.value(QStringLiteral("bssid")).toString();
    // Without a "bssid" the six bytes stay zero. With one, the colons are dropped and
    // 00:11:22:33:44:55 decodes to exactly six bytes.
    if (!bssid.isEmpty()) {
        const QByteArray b = QByteArray::fromHex(bssid.toLatin1().replace(':', ""));
        if (b.size() != 6) {
            *why = QStringLiteral("\"bssid\" must read like 00:11:22:33:44:55");
            return false;
        }
        for (int i = 0; i < 6; ++i)
            e->bssid[size_t(i)] = uint8_t(b[i]);
    }
    // number() writes ints, so the byte fields go through int copies that start with the entry's
    // defaults. The upper limits (255, and 1 << 30 for the frequency) make the casts back below
    // lossless.
    int mode = e->mode, enc = e->encryption, channel = e->channel, rssi = e->rssi, dbm = e->dbm, type = e->type;
    int freq = int(e->frequency);
    if (!number(o, "mode", 0, 255, &mode, why) || !number(o, "encryption", 0, 255, &enc, why)
        || !number(o, "channel", 0, 255, &channel, why) || !number(o, "rssi", 0, 255, &rssi, why)
        || !number(o, "dbm", 0, 255, &dbm, why) || !number(o, "type", 0, 255, &type, why)
        || !number(o, "frequency", 0, 1 << 30, &freq, why))
        return false;
    e->mode = uint8_t(mode);
    e->encryption = uint8_t(enc);
    e->channel = uint8_t(channel);
    e->rssi = uint8_t(rssi);
    e->dbm = uint8_t(dbm);
    e->type = uint8_t(type);
    e->frequency = uint32_t(freq);
    return true;
}

SimResult silent()
{
    SimResult r;
    r.silent = true;
    return r;
}

// One handler serves four GET commands and picks the data by the command text. The last branch
// stands for GET WNETWORK_LIST, so a further text registered with this handler needs a branch of
// its own or it would return the scan list.
SimResult block(SimAppliance& a, const SimCommand& c)
{
    const SimSetupState& s = a.state().setup;
    QByteArray data;
    if (c.text == "GET CONTEXT")
        data = s.blocks.context;
    else if (c.text == "GET EEP_DATA")
        data = s.blocks.eep;
    else if (c.text == "GET ENUM_DATA")
        data = s.blocks.enumTable;
    else
        data = scanListBytes(s);
    logLine(a, QStringLiteral("%1: %2 bytes").arg(QString::fromLatin1(c.text)).arg(data.size()));
    return SimResult{data};
}

// The settings image comes back whole; its contents (passwords, keys) are never logged.
SimResult saveEepData(SimAppliance& a, const SimCommand& c)
{
    SimSetupState& s = a.state().setup;
    // The image must have the size of the one it replaces. On a mismatch the old image and the
    // poll counter stay as they are and the answer is NG.
    const bool ok = c.upload.size() == s.blocks.eep.size();
    if (ok) {
        s.blocks.eep = c.upload;
        // Starts the quiet period anew on each good save. With pollSilentAfterSave at 3, the next
        // three POLLING commands go unanswered and the fourth gets OK.
        s.pollSilentLeft = s.pollSilentAfterSave;
    }
    logLine(a, QStringLiteral("SAVE EEP_DATA: %1 bytes: %2")
                   .arg(c.upload.size())
                   .arg(ok ? QStringLiteral("OK") : QStringLiteral("NG (the image is %1 bytes)").arg(s.blocks.eep.size())));
    return SimResult{ok ? kOk : kNg};
}

SimResult polling(SimAppliance& a, const SimCommand&)
{
    SimSetupState& s = a.state().setup;
    // The counter drops before it is logged, so the line shows how many silent polls remain: from
    // 2 it logs 1, then 0, and then comes OK.
    if (s.pollSilentLeft > 0) {
        --s.pollSilentLeft;
        logLine(a, QStringLiteral("POLLING: not answered (%1 more)").arg(s.pollSilentLeft));
        return silent();
    }
    logLine(a, QStringLiteral("POLLING: OK"));
    return SimResult{kOk};
}

// The node address's MAC must be this appliance's; the address in it is returned.
bool namesMe(SimAppliance& a, const SimCommand& c, uint32_t* ip)
{
    QByteArray node;
    if (!c.nodeAddress(&node, nullptr))
        return false;
    // Bytes 2 to 7 of the node address are the MAC and bytes 8 to 11 the IPv4 address, high byte
    // first. 7F 00 00 05 becomes 0x7F000005, in host order. The uint8_t casts stop a char of 0x80
    // or more from being sign-extended into the higher bytes.
    if (node.mid(2, 6) != QByteArray(reinterpret_cast<const char*>(a.state().mac.data()), 6))
        return false;
    *ip = (uint32_t(uint8_t(node[8])) << 24) | (uint32_t(uint8_t(node[9])) << 16) | (uint32_t(uint8_t(node[10])) << 8)
        | uint32_t(uint8_t(node[11]));
    return true;
}

SimResult setIpAddress(SimAppliance& a, const SimCommand& c)
{
    uint32_t next = 0;
    // Sent to the broadcast address it reaches every appliance; only the one it names answers.
    if (!namesMe(a, c, &next))
        return silent();
    QString why;
    bool ok = (next >> 24) == 127;
    if (!ok)
        why = QStringLiteral("not a loopback address");
    // The refusal fault is tested after the loopback rule and replaces its reason, so the log
    // names the fault when both apply. Either one keeps moveTo() from being called.
    if (a.state().faults.refuse.contains(c.text)) {
        ok = false;
        why = QStringLiteral("refusal fault");
    }
    // Read before the move, since the log line below needs the old address.
    const uint32_t before = a.address();
    // Asking for the address the appliance already has skips the move and still counts as success,
    // so the state below is updated in that case too.
    if (ok && next != before)
        ok = a.moveTo(next, &why);
    if (ok) {
        // Reached only once the address is in force, so a refused or failed move leaves both the
        // state and the image unchanged.
        SimSetupState& s = a.state().setup;
        s.unconfigured = false;
        s.values.address = next;
        // Only the address changes in the image the appliance holds.
        const auto& ctx = s.blocks.context;
        // Walks the context's fixed-size records until one starts with 'z' or less than a whole
        // record is left. Bytes 2 and 3 of a record give the offset in the image and bytes 4 and 5
        // the variable, both high byte first. The loop goes on after a match, so every record for
        // the address is patched.
        for (int at = 0; at + SetupFixture::kRecordSize <= ctx.size() && ctx[at] != 'z'; at += SetupFixture::kRecordSize) {
            if (((uint8_t(ctx[at + 4]) << 8) | uint8_t(ctx[at + 5])) != SetupFixture::VarAddress)
                continue;
            const int offset = (uint8_t(ctx[at + 2]) << 8) | uint8_t(ctx[at + 3]);
            if (offset + 4 <= s.blocks.eep.size())
                for (int i = 0; i < 4; ++i)
                    s.blocks.eep[offset + i] = char(next >> (24 - 8 * i));
        }
    }
    logLine(a, QStringLiteral("SET IP_ADDR %1 -> %2: %3")
                   .arg(NetInterfaces::toDotted(before), NetInterfaces::toDotted(next),
                        ok ? QStringLiteral("OK") : QStringLiteral("NG (%1)").arg(why)));
    return SimResult{ok ? kOk : kNg};
}

// Unlike SET IP_ADDR, a node address that does not name this appliance gets NG here, not silence.
SimResult reboot(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    if (!namesMe(a, c, &node)) {
        logLine(a, QStringLiteral("EXEC REBOOT SYSTEM: NG (no node address naming this appliance)"));
        return SimResult{kNg};
    }
    logLine(a, QStringLiteral("EXEC REBOOT SYSTEM from %1: OK").arg(NetInterfaces::toDotted(node)));
    // The callback below holds the appliance by reference, so the appliance must still exist when
    // the callback runs. Restarting directly in this handler would come before the OK is sent.
    SimResult r{kOk};
    // The exchange closes first; then the appliance goes away and comes back.
    r.afterClose = [&a] { a.restart(); };
    return r;
}

// Only acknowledges the command. The networks come from the state file, so GET WNETWORK_LIST
// returns the same list whether or not this ran before.
SimResult scan(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    const bool ok = namesMe(a, c, &node);
    logLine(a, QStringLiteral("EXEC WNETWORK_SCAN: %1").arg(ok ? QStringLiteral("OK") : QStringLiteral("NG")));
    return SimResult{ok ? kOk : kNg};
}

} // namespace

// Needs state->address and state->ssid to be filled already, because both go into the blocks. A
// missing "setup" object reads as an empty one and gives the defaults. On failure *state may be
// partly changed.
bool parseSetupState(const QJsonObject& appliance, SimApplianceState* state, QString* why)
{
    const QJsonObject o = appliance.value(QStringLiteral("setup")).toObject();
    SimSetupState& s = state->setup;
    s.unconfigured = o.value(QStringLiteral("unconfigured")).toBool();
    SetupFixture::Values& v = s.values;
    // An unconfigured appliance reports 0 in its blocks while state->address keeps the real one.
    v.address = s.unconfigured ? 0 : state->address;
    v.ssid = state->ssid;
    v.password = o.value(QStringLiteral("password")).toString().toUtf8();
    v.psk = o.value(QStringLiteral("psk")).toString().toUtf8();
    const QJsonArray keys = o.value(QStringLiteral("wepKeys")).toArray();
    // Keys after the fourth are ignored, as wepKeys is filled at indexes 0 to 3.
    for (qsizetype i = 0; i < keys.size() && i < 4; ++i)
        v.wepKeys[size_t(i)] = QByteArray::fromHex(keys[i].toString().toLatin1());
    // The 32 bytes allowed for the wireless name are tighter than the 63 that the appliance parser
    // accepts, so this is the limit that decides.
    if (v.password.size() > 15 || v.psk.size() > 64 || v.ssid.size() > 32) {
        *why = QStringLiteral("setup \"password\" (15 bytes), \"psk\" (64) or the wireless name (32) is too long");
        return false;
    }
    // The file gives seconds and the state keeps milliseconds: the default 2000 becomes 2 here and
    // 2000 again below. The maximum of 3600 gives 3,600,000, well within an int.
    int seconds = s.restartMs / 1000, silentPolls = 0, entrySize = s.scanEntrySize;
    if (!number(o, "pollSilent", 0, 1000, &silentPolls, why) || !number(o, "restartSeconds", 0, 3600, &seconds, why)
        || !number(o, "scanEntrySize", 0, 255, &entrySize, why))
        return false;
    s.pollSilentAfterSave = silentPolls;
    s.restartMs = seconds * 1000;
    s.scanEntrySize = entrySize;
    const QJsonArray list = o.value(QStringLiteral("scanList")).toArray();
    // The count is sent as a single byte, so 255 is the most a list can announce.
    if (list.size() > 255) {
        *why = QStringLiteral("setup \"scanList\" holds more than 255 networks");
        return false;
    }
    for (const QJsonValue& e : list) {
        SimScanEntry entry;
        if (!scanEntry(e.toObject(), &entry, why))
            return false;
        s.scanList.append(entry);
    }
    // Built last, when all the values are in place. Later changes to s.values do not reach the
    // blocks by themselves, which is why SET IP_ADDR patches the image too.
    s.blocks = SetupFixture::build(v);
    return true;
}

QByteArray scanListBytes(const SimSetupState& setup)
{
    QByteArray out;
    out.append(char(setup.scanList.size()));
    out.append(char(setup.scanEntrySize));
    for (const SimScanEntry& e : setup.scanList) {
        // The full entry has 49 bytes: type 0, mode 1, name 2 to 33, a zero at 34, BSSID 35 to 40,
        // encryption 41, frequency 42 to 45, channel 46, rssi 47, dbm 48.
        QByteArray entry(49, '\0');
        entry[0] = char(e.type);
        entry[1] = char(e.mode);
        // Replaces as many bytes as it inserts, so the entry stays 49 bytes long and the later
        // offsets hold. A 32-byte name ends at byte 33.
        entry.replace(2, int(e.essid.size()), e.essid);
        for (int i = 0; i < 6; ++i)
            entry[35 + i] = char(e.bssid[size_t(i)]);
        entry[41] = char(e.encryption);
        // High byte first: 2437 is 0x0985 and is sent as 00 00 09 85.
        for (int i = 0; i < 4; ++i)
            entry[42 + i] = char(e.frequency >> (24 - 8 * i));
        entry[46] = char(e.channel);
        entry[47] = char(e.rssi);
        entry[48] = char(e.dbm);
        // A list that claims another entry size is cut or padded to it, as a faulty appliance
        // would send it.
        entry = entry.leftJustified(setup.scanEntrySize, '\0', true);
        // With scanEntrySize 40 an entry loses its last nine bytes, with 60 it gains eleven zeros,
        // and with 0 just the two header bytes are sent.
        out.append(entry);
    }
    return out;
}

void registerSetupCommands(CommandRegistry& registry, uint16_t port)
{
    for (const char* text : {"GET CONTEXT", "GET EEP_DATA", "GET ENUM_DATA", "GET WNETWORK_LIST"})
        registry.add(text, block, false, port, kSetupChunk);
    // SAVE EEP_DATA is the one command here registered with true, and its handler is the one that
    // reads c.upload. It passes no chunk size and so takes the registry's default.
    registry.add("SAVE EEP_DATA", saveEepData, true, port);
    registry.add("POLLING", polling, false, port, kSetupChunk);
    registry.add("SET IP_ADDR", setIpAddress, false, port, kSetupChunk);
    registry.add("EXEC REBOOT SYSTEM", reboot, false, port, kSetupChunk);
    registry.add("EXEC WNETWORK_SCAN", scan, false, port, kSetupChunk);
}
