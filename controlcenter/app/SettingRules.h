#pragma once

#include "ServerObject.h"

#include <QString>
#include <QStringList>

// The checks and orderings of the settings and broadcast-address windows, apart from the windows.
namespace SettingRules {

// Refresh intervals the settings accept, in seconds.
constexpr int kMinInterval = 3;
constexpr int kMaxInterval = 60;
// Addresses the broadcast list holds at most.
constexpr int kMaxBroadcastAddresses = 16;

// The interval field's integer value: its leading decimal number, 0 for an empty or
// non-numeric text.
int intervalValue(const QString& text);
bool isValidInterval(const QString& text);

// Checks the four octet texts against the list, in the order the window reports them, and gives
// the strings key of the first failure, or an empty key and the dotted address. An empty field
// reads 0; anything but decimal digits (a sign included) is refused as an octet out of range.
QString checkBroadcastAddress(const QStringList& list, const QStringList& octets, QString* address);

// Column numbers of the hub list: "NicHostName" 0, "NicMacAddress" 1, "NicHexVersion" 2,
// "NicIPAddress" 3, any other 0.
int sortColumnNumber(const QString& identifier);
// -1, 0 or 1 for a against b by that column; descending swaps the operands.
int serverListSort(const ServerObject& a, const ServerObject& b, bool ascending, int column);

} // namespace SettingRules
