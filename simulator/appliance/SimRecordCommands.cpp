/*
 * Supplies the plain handlers for storage, picture share and online backup commands, plus two
 * helpers that other command modules share. A GET looks up a recorded reply, and only the storage
 * list can be built from state instead. EXEC and SET go through checkedNode and then a common
 * verdict that logs and answers. Safe removal edits the disk list that the storage list is built
 * from, and a SET stores its upload in the appliance's state.
 */
#include "SimRecordCommands.h"

#include "CommandRegistry.h"
#include "SimAppliance.h"
#include "SimLog.h"
#include "SimServer.h"

#include "NetInterfaces.h"

#include <algorithm>

namespace {

// The command field up to its first NUL: the text with its argument ("GET PICT_USERLIST:2").
QByteArray fieldText(const SimCommand& c)
{
    const qsizetype nul = c.field.indexOf('\0');
    return nul < 0 ? c.field : c.field.left(nul);
}

void logLine(SimAppliance& a, const QString& text)
{
    a.server().log().line(QStringLiteral("%1: %2").arg(a.name(), text));
}

// With no record the client gets an empty reply, not "NG"; only the log tells the two cases apart.
SimResult recorded(SimAppliance& a, const SimCommand& c)
{
    const std::optional<QByteArray> reply = recordedReply(a, c);
    logLine(a, QStringLiteral("%1: %2").arg(QString::fromLatin1(fieldText(c)),
                                              reply ? QStringLiteral("%1 bytes").arg(reply->size()) : QStringLiteral("nothing recorded")));
    return SimResult{reply.value_or(QByteArray())};
}

} // namespace

// The fuller key is tried first, so a record for "GET PICT_USERLIST:2" wins over one for "GET
// PICT_USERLIST", which serves the remaining arguments. An empty record still counts as a reply;
// only nullopt means there is none.
std::optional<QByteArray> recordedReply(SimAppliance& a, const SimCommand& c)
{
    auto it = a.state().records.constFind(fieldText(c));
    if (it == a.state().records.constEnd())
        it = a.state().records.constFind(c.text);
    if (it == a.state().records.constEnd())
        return std::nullopt;
    return *it;
}

// The node address must name this appliance and the command must not be refused; *node gets
// the requesting machine, *name the text after the node address.
bool checkedNode(SimAppliance& a, const SimCommand& c, uint32_t* node, QByteArray* name, QString* why)
{
    if (!c.requestingNode(a.state().mac, node, name, why))
        return false;
    // Faults are matched on the bare command text, so one entry refuses the command whatever its
    // argument. This follows the address check, so *node and *name are already filled for the
    // caller's log line.
    if (a.state().faults.refuse.contains(c.text)) {
        *why = QStringLiteral("refusal fault");
        return false;
    }
    return true;
}

namespace {

SimResult verdict(SimAppliance& a, const QString& what, bool ok, const QString& why)
{
    logLine(a, QStringLiteral("%1: %2%3").arg(what, QLatin1String(ok ? "OK" : "NG"),
                                              why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
    return SimResult{ok ? QByteArray("OK") : QByteArray("NG")};
}

// The storage list: a record of that name overrides the one built from the state's disks.
SimResult storageList(SimAppliance& a, const SimCommand& c)
{
    // Both keys are tested first because recorded() would answer with nothing when neither exists,
    // and the list would then not be built from the disks.
    if (a.state().records.contains(fieldText(c)) || a.state().records.contains(c.text))
        return recorded(a, c);
    const QByteArray reply = simStorageListReply(a.state().storage);
    logLine(a, QStringLiteral("GET STORAGE_LIST: %1 disks, %2 bytes").arg(a.state().storage.size()).arg(reply.size()));
    return SimResult{reply};
}

// Safe removal drops the disk on the named port from the storage list.
SimResult safeRemove(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    QByteArray port;
    QString why;
    // The text after the node address is the port here. It must equal a disk's port exactly, and
    // only the first match is dropped.
    bool ok = checkedNode(a, c, &node, &port, &why);
    if (ok) {
        QList<SimStorageDisk>& disks = a.state().storage;
        const auto it = std::find_if(disks.begin(), disks.end(),
                                     [&port](const SimStorageDisk& d) { return d.port == port; });
        if (it == disks.end()) {
            ok = false;
            why = QStringLiteral("no disk on that port");
        } else {
            // This changes the appliance's own list, so the next storage list built from state
            // lacks the disk. A recorded list is not affected.
            disks.erase(it);
        }
    }
    return verdict(a,
                   QStringLiteral("EXEC SAFE REMOVE node %1 port \"%2\"")
                       .arg(NetInterfaces::toDotted(node), QString::fromUtf8(port)),
                   ok, why);
}

// Checks the address and the refusal fault but changes no state, so any name is accepted, even one
// that matches no job.
SimResult exec(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    QByteArray name;
    QString why;
    const bool ok = checkedNode(a, c, &node, &name, &why);
    return verdict(a,
                   QStringLiteral("%1 node %2 name \"%3\"")
                       .arg(QString::fromLatin1(c.text), NetInterfaces::toDotted(node), QString::fromLatin1(name)),
                   ok, why);
}

SimResult set(SimAppliance& a, const SimCommand& c)
{
    uint32_t node = 0;
    QByteArray name;
    QString why;
    bool ok = checkedNode(a, c, &node, &name, &why);
    // This is the only upload whose size is checked here; the other SET commands keep whatever
    // bytes arrive.
    if (ok && c.text == "SET PICT_OPTION" && c.upload.size() != 3) {
        ok = false;
        why = QStringLiteral("the option record is %1 bytes, not 3").arg(c.upload.size());
    }
    // The name becomes part of the key, so uploads for different jobs are kept apart: SET WAN_JOB
    // for Job1 is stored under "SET WAN_JOB:Job1".
    const QByteArray key = name.isEmpty() ? c.text : c.text + ':' + name;
    if (ok)
        a.state().uploads.insert(key, c.upload);
    return verdict(a,
                   QStringLiteral("%1 node %2, %3 bytes uploaded")
                       .arg(QString::fromLatin1(key), NetInterfaces::toDotted(node))
                       .arg(c.upload.size()),
                   ok, why);
}

} // namespace

// SimServer calls this before the picture and online backup modules register theirs. The SET group
// passes true because its handler reads c.upload.
void registerRecordCommands(CommandRegistry& registry, uint16_t port)
{
    registry.add("GET STORAGE_LIST", storageList, false, port);
    registry.add("EXEC SAFE REMOVE", safeRemove, false, port);
    for (const char* text : {"GET STORAGE_INFO", "GET WANJOB_LIST", "GET WANJOB_INFO",
                             "GET WAN_OPTION", "GET PICTJOB_LIST", "GET PICTJOB_INFO", "GET PICT_USERLIST",
                             "GET PICT_OPTION", "GET PICT_LOGLIST"})
        registry.add(text, recorded, false, port);
    for (const char* text : {"EXEC DEL WANJOB", "EXEC CANCEL WANJOB", "EXEC UPLOAD WANJOB",
                             "EXEC DEL PICTJOB", "EXEC CANCEL PICTJOB", "EXEC UPLOAD PICTJOB"})
        registry.add(text, exec, false, port);
    for (const char* text : {"SET WAN_JOB", "SET WAN_OPTION", "SET PICT_JOB", "SET PICT_OPTION"})
        registry.add(text, set, true, port);
}
