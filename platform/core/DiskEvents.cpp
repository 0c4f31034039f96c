/*
 * Turns udisks2's D-Bus signals into disk notices. start() finds the service, subscribes, then
 * loads the objects that already exist without announcing them. After that the slots keep m_disks,
 * keyed by D-Bus object path, up to date and emit notices by comparing the stored record with the
 * new message. addInterfaces() serves both the first load and later arrivals, told apart by its
 * announce flag, and describe() converts a record into what listeners receive.
 */
#include "DiskEvents.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFileInfo>

#include "UDisks.h"

using namespace UDisks;

UDisksDiskEvents::UDisksDiskEvents(QDBusConnection bus, QString sysRoot, QObject* parent)
    : DiskEvents(parent)
    , m_bus(std::move(bus))
    , m_sysRoot(std::move(sysRoot))
{
    registerTypes();
}

bool UDisksDiskEvents::start()
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    QDBusConnectionInterface* bus = m_bus.interface();
    // udisks2 is started on demand on most systems.
    if (!bus->isServiceRegistered(kService).value()
        && (!bus->activatableServiceNames().value().contains(kService)
            || !bus->startService(kService).isValid()
            || !bus->isServiceRegistered(kService).value()))
        return false;
    const QString service = kService;
    // Signals carry the sender's unique connection name, not the well-known service name, so the
    // owner is kept for fromService() to compare with.
    m_owner = m_bus.interface()->serviceOwner(service).value();
    // Matched without a sender: a match on the service name drops the signals that arrive while
    // its owner is still being looked up. The slots check the sender instead.
    m_bus.connect(QString(), kRoot, kObjectManager, QStringLiteral("InterfacesAdded"), this,
                  SLOT(onInterfacesAdded(QDBusMessage)));
    m_bus.connect(QString(), kRoot, kObjectManager, QStringLiteral("InterfacesRemoved"), this,
                  SLOT(onInterfacesRemoved(QDBusMessage)));
    m_bus.connect(QString(), QString(), kProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QDBusMessage)));

    // The snapshot is asked for after subscribing, so a disk that arrives in between is not
    // missed; one reported both ways shares a single entry. The call blocks for at most five
    // seconds.
    QDBusMessage call = QDBusMessage::createMethodCall(service, kRoot, kObjectManager,
                                                       QStringLiteral("GetManagedObjects"));
    const QDBusReply<ManagedObjects> reply = m_bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid())
        return false;
    const ManagedObjects objects = reply.value();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        QVariantMap interfaces;
        for (auto i = it.value().begin(); i != it.value().end(); ++i)
            interfaces.insert(i.key(), i.value());
        // Disks present at the start are recorded silently, so listeners get no diskAppeared for
        // them.
        addInterfaces(it.key().path(), interfaces, false);
    }
    return true;
}

DiskDescription UDisksDiskEvents::describe(const Disk& disk) const
{
    DiskDescription d;
    d.mediaBSDName = QFileInfo(disk.device).fileName();
    if (!d.mediaBSDName.isEmpty()) {
        const QString sys = m_sysRoot + QStringLiteral("/class/block/") + d.mediaBSDName;
        // The class entry is a link, and resolving it gives the device's place in the sysfs tree.
        // The result is empty when the entry no longer exists, which can happen for a disk that
        // has just been removed.
        d.mediaPath = QFileInfo(sys).canonicalFilePath();
    }
    d.volumePath = disk.mountPoints.value(0);
    // An unlabelled volume takes the last part of its mount point: "/media/USB" gives "USB".
    // Unlabelled and unmounted, it has no name.
    d.volumeName = !disk.label.isEmpty() ? disk.label : QFileInfo(d.volumePath).fileName();
    d.whole = !disk.partition;
    return d;
}

void UDisksDiskEvents::addInterfaces(const QString& path, const QVariantMap& interfaces, bool announce)
{
    // Jobs are objects of their own and never enter m_disks. Those already running when the
    // snapshot is taken are ignored.
    if (interfaces.contains(kJob)) {
        if (announce)
            startJob(toMap(interfaces.value(kJob)));
        return;
    }
    // This must be looked up before the operator[] below, which creates a missing entry. Objects
    // that are not block devices, such as drives, are dropped here.
    const bool known = m_disks.contains(path);
    if (!known && !interfaces.contains(kBlock))
        return;
    Disk& disk = m_disks[path];
    // Taken before the update, so the end of the method can tell a new mount from an old one.
    const bool wasMounted = !disk.mountPoints.isEmpty();
    if (interfaces.contains(kBlock)) {
        const QVariantMap block = toMap(interfaces.value(kBlock));
        disk.block = true;
        disk.device = byteString(block.value(QStringLiteral("Device")));
        disk.label = block.value(QStringLiteral("IdLabel")).toString();
        disk.drive = block.value(QStringLiteral("Drive")).value<QDBusObjectPath>().path();
    }
    if (interfaces.contains(kPartition))
        disk.partition = true;
    // A known disk may gain this interface later, for example once it has been formatted, so the
    // message need not contain the block interface.
    if (interfaces.contains(kFilesystem))
        disk.mountPoints = byteStringList(toMap(interfaces.value(kFilesystem)).value(QStringLiteral("MountPoints")));
    if (!announce)
        return;
    if (!known)
        emit diskAppeared(describe(disk));
    // A disk that arrives already mounted gets both notices, the arrival first.
    if (!wasMounted && !disk.mountPoints.isEmpty())
        emit diskMountApproval(describe(disk));
}

void UDisksDiskEvents::startJob(const QVariantMap& job)
{
    const QString operation = job.value(QStringLiteral("Operation")).toString();
    const QStringList objects = objectPathList(job.value(QStringLiteral("Objects")));
    for (const QString& object : objects) {
        if (operation == QLatin1String("filesystem-unmount")) {
            const auto it = m_disks.constFind(object);
            // Job objects are matched by the same D-Bus paths that key m_disks; an unknown one
            // gives no notice.
            if (it != m_disks.constEnd())
                emit diskUnmountApproval(describe(*it));
        } else if (operation == QLatin1String("drive-eject")) {
            // An eject names the drive; its whole media are the disks that go.
            for (const Disk& disk : std::as_const(m_disks))
                if (disk.drive == object && !disk.partition)
                    emit diskEjectApproval(describe(disk));
        }
    }
}

bool UDisksDiskEvents::fromService(const QDBusMessage& message)
{
    if (message.service() == m_owner && !m_owner.isEmpty())
        return true;
    // The service may have been restarted under a new connection name.
    m_owner = m_bus.interface()->serviceOwner(kService).value();
    // The empty check keeps a message without a sender from matching a service that has no owner.
    return message.service() == m_owner && !m_owner.isEmpty();
}

void UDisksDiskEvents::onInterfacesAdded(const QDBusMessage& message)
{
    if (!fromService(message))
        return;
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2)
        return;
    const QString path = args[0].value<QDBusObjectPath>().path();
    const InterfaceMap interfaces = toInterfaceMap(args[1]);
    QVariantMap flat;
    // Flattened to the form start() also passes, with each interface's properties wrapped in a
    // variant.
    for (auto it = interfaces.begin(); it != interfaces.end(); ++it)
        flat.insert(it.key(), it.value());
    addInterfaces(path, flat, true);
}

void UDisksDiskEvents::onInterfacesRemoved(const QDBusMessage& message)
{
    if (!fromService(message))
        return;
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2)
        return;
    const QString path = args[0].value<QDBusObjectPath>().path();
    const QStringList interfaces = args[1].toStringList();
    const auto it = m_disks.find(path);
    if (it == m_disks.end())
        return;
    if (interfaces.contains(kBlock)) {
        // Described before the erase, which destroys the record and invalidates the iterator.
        const DiskDescription d = describe(*it);
        m_disks.erase(it);
        emit diskDisappeared(d);
    } else if (interfaces.contains(kFilesystem)) {
        // The disk itself stays. Clearing its mount points sends no notice, but lets the next
        // mount count as new.
        it->mountPoints.clear();
    }
}

void UDisksDiskEvents::onPropertiesChanged(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    // The subscription names neither sender nor path, so property changes from unrelated programs
    // arrive too. The sender test comes last because it may have to ask the bus for the owner.
    if (args.size() < 2 || args[0].toString() != kFilesystem || !fromService(message))
        return;
    const auto it = m_disks.find(message.path());
    if (it == m_disks.end())
        return;
    const QVariantMap changed = toMap(args[1]);
    // The message lists just the properties that changed; without this test, a change of another
    // one would read as an unmount.
    if (!changed.contains(QStringLiteral("MountPoints")))
        return;
    const bool wasMounted = !it->mountPoints.isEmpty();
    it->mountPoints = byteStringList(changed.value(QStringLiteral("MountPoints")));
    // Going from no mount point to "/media/A" is announced; adding "/mnt/B" afterwards is not. An
    // unmount updates the record silently, since its notice came from the job.
    if (!wasMounted && !it->mountPoints.isEmpty())
        emit diskMountApproval(describe(*it));
}
