#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>

class SimAppliance;

// One command as a handler receives it.
struct SimCommand {
    QByteArray text;       // "GET USB_DEVICE_LIST", "EXEC SCANNER CONNECT", ...
    QByteArray field;      // the whole 80-byte command field
    QByteArray upload;     // the data uploaded with the command (SET commands)
    uint16_t port = 0;     // the appliance port it arrived on
    sockaddr_in from{};

    // Bytes after the first ':' of the field (empty when there is none).
    QByteArray argument() const;
    // EXEC and SET commands: the 12-byte node address right after the ':' and the text after it
    // (up to its NUL). False when the field holds no node address.
    bool nodeAddress(QByteArray* node, QByteArray* rest) const;
    // The requesting machine (host order) from a node address that names the appliance whose
    // MAC is mac, and the text after it. False with *why set for a missing node address, another
    // appliance's MAC or the address 0.0.0.0.
    bool requestingNode(const std::array<uint8_t, 6>& mac, uint32_t* node, QByteArray* rest, QString* why) const;
};

// What a handler answers: the data of a download, or the closing reply's text of an upload.
struct SimResult {
    SimResult() = default;
    SimResult(QByteArray bytes) : data(std::move(bytes)) {}

    QByteArray data;
    bool silent = false;              // no answer at all (the exchange is dropped)
    std::function<void()> afterClose; // runs once the exchange has been closed
};

using SimHandler = std::function<SimResult(SimAppliance&, const SimCommand&)>;

// The commands the simulated appliance serves, one handler per command text.
class CommandRegistry
{
public:
    struct Entry {
        SimHandler handler;
        bool uploads = false; // the request carries data to upload (SET commands)
        uint16_t port = 0;    // the only port it is served on; 0: either
        int maxChunk = 0;     // data bytes per reply packet at most; 0: the state file's
    };

    // Adds or replaces the handler of text.
    void add(const QByteArray& text, SimHandler handler, bool uploads = false, uint16_t port = 0, int maxChunk = 0);
    const Entry* find(const QByteArray& text) const;

private:
    QHash<QByteArray, Entry> m_entries;
};

// The simulator's own diagnostic commands: "GET SIM_BLOB" serves the appliance's blob and
// "SET SIM_BLOB" replaces it, answering "OK".
void registerBuiltinCommands(CommandRegistry& registry);
