#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

// One appliance found by the wizard's discovery, and the pieces of the wizard's flow that need
// no window: filtering and sorting the found appliances, the enumeration width, the installer
// receipt and package key, and the computer's default routers.
namespace SetupWizard {

struct ServerEntry {
    QString machine;          // "MACHINE": machine type
    QString wnssid;           // "WNSSID": wireless name, for the model that reports one
    uint32_t ip = 0;          // "IP", host order
    QByteArray macAddress;    // "MACADDRESS", 6 bytes
    bool ipAddressSet = false; // "IPAddressSet": given its address in this run

    // "%02x:%02x:%02x:%02x:%02x:%02x" and "%d.%d.%d.%d".
    QString macText() const;
    QString ipText() const;
};

// The entry of a discovery reply (more than 70 bytes); the wireless name only for the model
// "TRK-Q410", at most 63 characters from bytes the reply holds. False for a short reply.
bool serverEntryFromReply(const uint8_t* bytes, size_t len, ServerEntry* entry);
// ["Ombrel"].
QStringList _makeMachineTypeFilter();
// Accepted machine type and a MAC address not listed yet.
bool _serverDiscoveryFilter(const QList<ServerEntry>& servers, const ServerEntry& entry, const QStringList& filter);

// Table columns: "MAC address" 0, "IP address" 1, "Model" 2, "WNSSID" 3.
int serverColumnIndex(const QString& identifier);
// MAC as text, IP numerically, model and wireless name literally; stable for equal values.
void sortServerList(QList<ServerEntry>* servers, int column, bool ascending);

// Width of an enumeration entry measured on the first: its text plus the NUL bytes after it,
// at most 256 (and at most the table).
int measureEnumWidth(const uint8_t* table, size_t len);

// The strings key of the installer package path for an application-kit version.
QString ccInstallPathKey(double appKitVersion);
// The application-kit version this build reports.
constexpr double kAppKitVersion = 949;
// Whether the control center's installer receipt is in the receipts folder.
bool _isCCInstalled();

// Each interface's IPv4 default router (host order) from a /proc/net/route style file.
QMap<QString, uint32_t> defaultRouters(const QString& routeFile = QStringLiteral("/proc/net/route"));

} // namespace SetupWizard
