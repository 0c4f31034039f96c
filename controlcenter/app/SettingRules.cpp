/*
 * Validates typed intervals and broadcast addresses, and orders the hub list. The functions keep
 * no state: texts and lists come in, and a number, a strings key or a dotted address goes out. An
 * address is rebuilt from its parsed octets before it is compared with the list.
 */
#include "SettingRules.h"

#include "Configuration.h"

namespace SettingRules {

int intervalValue(const QString& text)
{
    return Configuration::intValue(QVariant(text));
}

bool isValidInterval(const QString& text)
{
    const int v = intervalValue(text);
    return v >= kMinInterval && v <= kMaxInterval;
}

namespace {

// The octet's value, or -1 when the text is no plain decimal number up to 255.
int octetValue(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    int value = 0;
    for (const QChar c : t) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
        // Tested after each digit, so value never passes 2559 and a long text cannot overflow it.
        if (value > 255)
            return -1;
    }
    return value;
}

int compareValues(auto a, auto b)
{
    return a == b ? 0 : (a < b ? -1 : 1);
}

} // namespace

QString checkBroadcastAddress(const QStringList& list, const QStringList& octets, QString* address)
{
    // A full list is reported before the octets are looked at.
    if (list.size() >= kMaxBroadcastAddresses)
        return QStringLiteral("MESSAGE_MESSAGE08");
    int values[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        // value(i) gives an empty text for a missing entry, which then counts as 0.
        values[i] = octetValue(octets.value(i));
        if (values[i] < 0)
            return QStringLiteral("MESSAGE_MESSAGE09");
    }
    if (values[0] == 255 && values[1] == 255 && values[2] == 255 && values[3] == 255)
        return QStringLiteral("MESSAGE_MESSAGE10");
    if (values[0] == 0 && values[1] == 0 && values[2] == 0 && values[3] == 0)
        return QStringLiteral("MESSAGE_MESSAGE09");
    const QString text = QStringLiteral("%1.%2.%3.%4").arg(values[0]).arg(values[1]).arg(values[2]).arg(values[3]);
    // The rebuilt text has no leading zeros, so "010" typed for 10 is still found as a duplicate.
    if (list.contains(text))
        return QStringLiteral("MESSAGE_MESSAGE11");
    if (address)
        *address = text;
    return QString();
}

int sortColumnNumber(const QString& identifier)
{
    if (identifier == QStringLiteral("NicMacAddress"))
        return 1;
    if (identifier == QStringLiteral("NicHexVersion"))
        return 2;
    if (identifier == QStringLiteral("NicIPAddress"))
        return 3;
    return 0;
}

int serverListSort(const ServerObject& a, const ServerObject& b, bool ascending, int column)
{
    // Swapping the operands reverses the order and leaves equal entries at 0.
    const ServerObject& x = ascending ? a : b;
    const ServerObject& y = ascending ? b : a;
    switch (column) {
    case 0: return compareValues(x.hostName().compare(y.hostName(), Qt::CaseInsensitive), 0);
    case 1: return compareValues(x.hardwareAddressString().compare(y.hardwareAddressString()), 0);
    case 2: return compareValues(x.versionString().compare(y.versionString()), 0);
    case 3: return compareValues(x.ipAddress(), y.ipAddress());
    default: return 0;
    }
}

} // namespace SettingRules
