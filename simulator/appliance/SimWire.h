#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

struct SimApplianceState;

// The management protocol as the appliance sees it.
namespace SimWire {

constexpr int kRequestHeader = 88;
constexpr int kCommandSize = 80;
constexpr int kMaxChunk = 422;
constexpr int kReplyHeader = 8;
constexpr int kDiscoveryReplySize = 228; // through the wireless network name slot

enum Condition : uint16_t { First = 1, Continue = 2, Finish = 3, Discovery = 4 };

// One request, checked: at least the 88-byte head and a known condition. For a command that
// uploads nothing the size is the room the client asks for in each reply; an upload's chunk is
// checked with takeUpload.
struct Request {
    uint16_t condition = 0;
    uint16_t rule = 0;
    QByteArray commandField; // the 80 bytes as sent
    uint16_t offset = 0;
    uint16_t size = 0;
    QByteArray data;         // every byte after the head
    QByteArray chunk;        // the upload's size bytes of data, once takeUpload accepted them

    // False with *why set for a malformed request.
    static bool parse(const QByteArray& datagram, Request* out, QString* why);
    // An upload carries at most 422 bytes, and the datagram must hold them. False with *why set.
    bool takeUpload(QString* why);
};

uint16_t readBE16(const char* p);
void writeBE16(char* p, uint16_t v);

// A directed reply: field 0, field 2 (0 no more data, 1 more), the size field, the data.
QByteArray replyPacket(uint16_t field0, uint16_t field2, const QByteArray& data, int sizeField = -1);
// The discovery reply of an appliance for the cookie of the request.
QByteArray discoveryReply(const SimApplianceState& state, uint16_t cookie);
// The command text: the field up to its first ':' or NUL.
QByteArray commandText(const QByteArray& field);
// The field with bytes outside printable ASCII shown as \xNN, for the log.
QString printable(const QByteArray& field);

} // namespace SimWire
