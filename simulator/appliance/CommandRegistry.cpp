/*
 * Takes the argument part of a command field apart and maps command texts to their handlers.
 * requestingNode relies on nodeAddress for the form of the address, and that in turn on argument
 * for the bytes after the colon. Lookup in the table is by exact text.
 */
#include "CommandRegistry.h"

#include "SimAppliance.h"

QByteArray SimCommand::argument() const
{
    const qsizetype colon = field.indexOf(':');
    return colon < 0 ? QByteArray() : field.mid(colon + 1);
}

bool SimCommand::nodeAddress(QByteArray* node, QByteArray* rest) const
{
    const QByteArray arg = argument();
    // The 12 bytes are 1, 6, the appliance's MAC at 2 to 7 and the requester's IPv4 address at 8
    // to 11, high byte first. The size test comes first, so the two index reads stay in range for
    // a short or empty argument.
    if (arg.size() < 12 || arg[0] != '\x01' || arg[1] != '\x06')
        return false;
    if (node)
        *node = arg.left(12);
    if (rest) {
        const QByteArray tail = arg.mid(12);
        const qsizetype nul = tail.indexOf('\0');
        *rest = nul < 0 ? tail : tail.left(nul);
    }
    return true;
}

bool SimCommand::requestingNode(const std::array<uint8_t, 6>& mac, uint32_t* node, QByteArray* rest,
                                QString* why) const
{
    QByteArray bytes;
    if (!nodeAddress(&bytes, rest)) {
        *why = QStringLiteral("no node address");
        return false;
    }
    const QByteArray named = bytes.mid(2, 6);
    if (named != QByteArray(reinterpret_cast<const char*>(mac.data()), int(mac.size()))) {
        *why = QStringLiteral("node address names appliance %1").arg(QString::fromLatin1(named.toHex(':')));
        return false;
    }
    *node = (uint32_t(uint8_t(bytes[8])) << 24) | (uint32_t(uint8_t(bytes[9])) << 16)
        | (uint32_t(uint8_t(bytes[10])) << 8) | uint32_t(uint8_t(bytes[11]));
    if (*node == 0) {
        *why = QStringLiteral("node address 0.0.0.0");
        return false;
    }
    return true;
}

void CommandRegistry::add(const QByteArray& text, SimHandler handler, bool uploads, uint16_t port, int maxChunk)
{
    m_entries.insert(text, Entry{std::move(handler), uploads, port, maxChunk});
}

const CommandRegistry::Entry* CommandRegistry::find(const QByteArray& text) const
{
    const auto it = m_entries.constFind(text);
    // Points into the hash, so a later add() can leave it dangling; use it before the table
    // changes.
    return it == m_entries.constEnd() ? nullptr : &it.value();
}

void registerBuiltinCommands(CommandRegistry& registry)
{
    registry.add("GET SIM_BLOB", [](SimAppliance& a, const SimCommand&) { return SimResult{a.state().blob}; });
    registry.add(
        "SET SIM_BLOB",
        [](SimAppliance& a, const SimCommand& c) {
            a.state().blob = c.upload;
            return SimResult{"OK"};
        },
        true);
}
