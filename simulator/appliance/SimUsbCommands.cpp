/*
 * Serves the commands that hand an appliance's shared USB ports to client machines and report who
 * has them. The handlers registered at the bottom meet in one piece of state, the holder field of
 * each port: connect sets it, disconnect clears it, and the status and list commands read it.
 * Connect and disconnect read the node and port name first, then check for a refusal fault, a
 * known port and its holder, and only then change anything. A port hook, when the server has one,
 * is told of the changes.
 */
#include "SimUsbCommands.h"

#include "CommandRegistry.h"
#include "SimAppliance.h"
#include "SimLog.h"
#include "SimPortHook.h"
#include "SimServer.h"
#include "SimWire.h"

#include "NetInterfaces.h"

namespace {

// Both texts are sent to the client as they stand and also appear in the log line that answer()
// writes.
constexpr char kOK[] = "OK";
constexpr char kRefused[] = "NG";

// High byte first: 0x0400 is appended as 04 00. The second cast keeps just the low 8 bits.
void appendBE16(QByteArray* out, uint16_t v)
{
    out->append(char(v >> 8));
    out->append(char(v));
}

void appendBE32(QByteArray* out, uint32_t v)
{
    appendBE16(out, uint16_t(v >> 16));
    appendBE16(out, uint16_t(v));
}

// Returns a pointer into the appliance's own list, so connectPort and disconnectPort can change
// the holder in place. It must not be kept across a change to the list. Names are compared byte
// for byte, and the first match wins if two ports share a name.
SimUsbPort* findPort(SimAppliance& a, const QByteArray& name)
{
    for (SimUsbPort& p : a.state().usbPorts)
        if (p.port == name)
            return &p;
    return nullptr;
}

// A refusal fault names the command, or the command and one port ("EXEC SCANNER CONNECT:USB2").
bool refused(SimAppliance& a, const SimCommand& c, const QByteArray& port)
{
    // With "EXEC SCANNER CONNECT" in the list every port is refused; with "EXEC SCANNER
    // CONNECT:USB2" USB2 is refused and USB1 still connects.
    const QList<QByteArray>& refuse = a.state().faults.refuse;
    return refuse.contains(c.text) || refuse.contains(c.text + ':' + port);
}

// Logs the outcome and builds the reply from the same flag, so the two cannot disagree. The reason
// goes to the log alone: the client sees a bare "NG". A success may carry a reason too, such as
// "already free".
SimResult answer(SimAppliance& a, const SimCommand& c, const QString& detail, bool ok, const QString& why = {})
{
    a.server().log().line(QStringLiteral("%1: %2 %3: %4%5")
                              .arg(a.name(), QString::fromLatin1(c.text), detail,
                                   QLatin1String(ok ? kOK : kRefused), why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
    return SimResult{ok ? QByteArray(kOK) : QByteArray(kRefused)};
}

// Gives a free port to the requesting node. Each failed check answers "NG" and leaves the holder
// as it was.
SimResult connectPort(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    QByteArray name;
    QString why;
    if (!c.requestingNode(a.state().mac, &node, &name, &why))
        return answer(a, c, QString(), false, why);
    // After the name: 00, the management port 4C 54 and the option byte.
    const QByteArray trailer = c.argument().mid(12 + name.size(), 4);
    // An option of -1 in the log means the argument ended before the option byte, since mid()
    // returns fewer than four bytes there.
    const QString detail = QStringLiteral("node %1 port \"%2\" option %3")
                               .arg(NetInterfaces::toDotted(node), QString::fromLatin1(name))
                               .arg(trailer.size() == 4 ? uint8_t(trailer[3]) : -1);
    // The size test must come first, because the other tests index into the trailer. The option
    // byte is logged but not checked, so its value does not affect the answer.
    if (trailer.size() != 4 || trailer[0] != '\0' || trailer[1] != '\x4C' || trailer[2] != '\x54')
        return answer(a, c, detail, false, QStringLiteral("malformed port trailer"));
    if (refused(a, c, name))
        return answer(a, c, detail, false, QStringLiteral("refusal fault"));
    SimUsbPort* port = findPort(a, name);
    if (!port)
        return answer(a, c, detail, false, QStringLiteral("no such port"));
    if (port->holder != 0 && port->holder != node)
        return answer(a, c, detail, false, QStringLiteral("held by %1").arg(NetInterfaces::toDotted(port->holder)));
    // A repeated connect from the holder succeeds without calling the hook, so the port is not
    // attached a second time.
    if (port->holder == node)
        return answer(a, c, detail, true, QStringLiteral("already held by the node"));
    // The hook runs before the holder is recorded, so a failed attach leaves the port free for
    // another try. Without a hook, connecting just records the holder.
    if (SimPortHook* hook = a.server().portHook(); hook && !hook->attachPort(a, *port, node))
        return answer(a, c, detail, false, QStringLiteral("attach failed"));
    port->holder = node;
    return answer(a, c, detail, true);
}

// Releases a port for the node that holds it. The checks run in the same order as in connectPort,
// but no port trailer is looked at.
SimResult disconnectPort(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    QByteArray name;
    QString why;
    if (!c.requestingNode(a.state().mac, &node, &name, &why))
        return answer(a, c, QString(), false, why);
    const QString detail =
        QStringLiteral("node %1 port \"%2\"").arg(NetInterfaces::toDotted(node), QString::fromLatin1(name));
    if (refused(a, c, name))
        return answer(a, c, detail, false, QStringLiteral("refusal fault"));
    SimUsbPort* port = findPort(a, name);
    if (!port)
        return answer(a, c, detail, false, QStringLiteral("no such port"));
    // Releasing a free port counts as success, so a client may repeat a disconnect. The hook is
    // not called again.
    if (port->holder == 0)
        return answer(a, c, detail, true, QStringLiteral("already free"));
    if (port->holder != node)
        return answer(a, c, detail, false, QStringLiteral("held by %1").arg(NetInterfaces::toDotted(port->holder)));
    // The holder is cleared first and the hook's outcome is not consulted, so the port is free
    // whatever the hook does. The node is passed separately because the port no longer names it.
    port->holder = 0;
    if (SimPortHook* hook = a.server().portHook())
        hook->detachPort(a, *port, node);
    return answer(a, c, detail, true);
}

// Status bits and the holder, 6 bytes; no data for a port the appliance does not have.
SimResult scannerStatus(SimAppliance& a, const SimCommand& c)
{
    QByteArray name = c.argument();
    // findPort compares whole names, so "USB1" followed by NUL bytes would not match "USB1"
    // without this cut. An argument without a NUL is used in full.
    if (const qsizetype nul = name.indexOf('\0'); nul >= 0)
        name.truncate(nul);
    const SimUsbPort* port = findPort(a, name);
    a.server().log().line(QStringLiteral("%1: %2 port \"%3\": %4")
                              .arg(a.name(), QString::fromLatin1(c.text), QString::fromLatin1(name),
                                   port ? QStringLiteral("holder %1").arg(NetInterfaces::toDotted(port->holder))
                                        : QStringLiteral("no such port")));
    if (!port)
        return {};
    QByteArray out;
    appendBE16(&out, port->status);
    appendBE32(&out, port->holder);
    return SimResult{out};
}

// A record stored under the command's text replaces the generated list, even when that record is
// empty. It is sent unchanged, so later connects do not show up in it.
SimResult deviceList(SimAppliance& a, const SimCommand& c)
{
    const auto it = a.state().records.constFind(c.text);
    const bool recorded = it != a.state().records.constEnd();
    const QByteArray out = recorded ? *it : usbDeviceListBytes(a.state());
    a.server().log().line(QStringLiteral("%1: %2: %3 bytes%4")
                              .arg(a.name(), QString::fromLatin1(c.text))
                              .arg(out.size())
                              .arg(recorded ? QStringLiteral(" (recorded)")
                                            : QStringLiteral(", %1 port(s)").arg(a.state().usbPorts.size())));
    return SimResult{out};
}

} // namespace

QByteArray usbDeviceListBytes(const SimApplianceState& state)
{
    QByteArray out;
    // The count is a single byte, which is why the list is limited to 255 ports: 256 would be
    // written as 0 with all the entries still following.
    out.append(char(uint8_t(state.usbPorts.size())));
    for (const SimUsbPort& p : state.usbPorts) {
        // The names vary in length and end at their NUL. With port "USB1" and device "Scanner" the
        // entry takes 5 + 8 + 32 = 45 bytes.
        out.append(p.port).append('\0');
        out.append(p.device).append('\0');
        appendBE32(&out, p.holder);
        appendBE16(&out, p.status);
        appendBE16(&out, p.vid);
        appendBE16(&out, p.pid);
        // Padded or cut to exactly 16 bytes, because a reader finds the class field and the next
        // entry by fixed distances.
        out.append(p.location.leftJustified(16, '\0', true));
        appendBE16(&out, p.usbClass);
        appendBE32(&out, p.reserved);
    }
    return out;
}

// The handlers keep nothing between calls and are passed the appliance each time, so one
// registration can serve several appliances.
void registerUsbCommands(CommandRegistry& registry, uint16_t port)
{
    registry.add("EXEC SCANNER CONNECT", connectPort, false, port);
    registry.add("EXEC SCANNER DISCONNECT", disconnectPort, false, port);
    registry.add("GET SCANNER_STATUS", scannerStatus, false, port);
    registry.add("GET USB_DEVICE_LIST", deviceList, false, port);
}
