/*
 * Turns datagrams into checked requests and builds the reply packets. Request::parse splits off
 * the head and must succeed before takeUpload, which checks the size field against the data and
 * fills the chunk. Replies start as zero-filled buffers, so bytes that are not set go out as 0.
 * Numbers travel high byte first, and no function keeps state between calls.
 */
#include "SimWire.h"

#include "SimState.h"

namespace SimWire {

uint16_t readBE16(const char* p)
{
    // The casts to uint8_t stop bytes from 0x80 up being sign-extended where char is signed. 01 A6
    // reads as 422.
    return uint16_t((uint8_t(p[0]) << 8) | uint8_t(p[1]));
}

void writeBE16(char* p, uint16_t v)
{
    p[0] = char(v >> 8);
    p[1] = char(v);
}

bool Request::parse(const QByteArray& d, Request* out, QString* why)
{
    // The fixed offsets read below all lie within the 88-byte head, so this check has to come
    // first. *out is left untouched on failure.
    if (d.size() < kRequestHeader) {
        *why = QStringLiteral("short request (%1 bytes)").arg(d.size());
        return false;
    }
    Request r;
    r.condition = readBE16(d.constData());
    r.rule = readBE16(d.constData() + 2);
    if (r.condition < First || r.condition > Discovery) {
        *why = QStringLiteral("unknown condition %1").arg(r.condition);
        return false;
    }
    r.commandField = d.mid(4, kCommandSize);
    r.offset = readBE16(d.constData() + 84);
    r.size = readBE16(d.constData() + 86);
    r.data = d.mid(kRequestHeader);
    *out = r;
    return true;
}

bool Request::takeUpload(QString* why)
{
    if (size > kMaxChunk) {
        *why = QStringLiteral("size %1 above %2").arg(size).arg(kMaxChunk);
        return false;
    }
    // Surplus bytes are allowed and dropped by left(): size 100 with 120 data bytes gives a
    // 100-byte chunk.
    if (data.size() < size) {
        *why = QStringLiteral("size %1 but %2 data bytes").arg(size).arg(data.size());
        return false;
    }
    chunk = data.left(size);
    return true;
}

QByteArray replyPacket(uint16_t field0, uint16_t field2, const QByteArray& data, int sizeField)
{
    QByteArray p(kReplyHeader, '\0');
    writeBE16(p.data(), field0);
    writeBE16(p.data() + 2, field2);
    // A negative sizeField means the real data length; another value lets the field disagree with
    // the data.
    writeBE16(p.data() + 6, uint16_t(sizeField < 0 ? data.size() : sizeField));
    return p + data;
}

QByteArray discoveryReply(const SimApplianceState& s, uint16_t cookie)
{
    QByteArray p(kDiscoveryReplySize, '\0');
    // Cuts text to its slot: a 20-byte host name keeps 15 bytes, and byte 131 stays NUL.
    auto put = [&p](int at, const QByteArray& b, int room) {
        for (int i = 0; i < b.size() && i < room; ++i)
            p[at + i] = b[i];
    };
    writeBE16(p.data() + 2, cookie);
    put(36, s.machineType, 15);
    p[51] = char(s.features);
    for (int i = 0; i < 6; ++i)
        p[56 + i] = char(s.mac[size_t(i)]);
    // An appliance that has not been given an address yet reports none.
    const uint32_t reported = s.setup.unconfigured ? 0 : s.address;
    p[66] = char(reported >> 24);
    p[67] = char(reported >> 16);
    p[68] = char(reported >> 8);
    p[69] = char(reported);
    put(72, s.modelId, 8);
    writeBE16(p.data() + 82, s.status);
    put(116, s.hostName, 15);
    put(132, s.version, 31);
    put(164, s.ssid, 63);
    return p;
}

// "GET PICTJOB_INFO:Holiday" gives "GET PICTJOB_INFO"; a field with neither ':' nor NUL is
// returned whole.
QByteArray commandText(const QByteArray& field)
{
    qsizetype end = field.size();
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == ':' || field[i] == '\0') {
            end = i;
            break;
        }
    }
    return field.left(end);
}

QString printable(const QByteArray& field)
{
    // Trailing NUL padding is dropped, while a NUL inside the text shows as \x00. The backslash is
    // escaped too, so it cannot be mistaken for the start of an escape.
    QByteArray f = field;
    while (!f.isEmpty() && f.back() == '\0')
        f.chop(1);
    QString out;
    for (char c : f) {
        const auto u = uint8_t(c);
        if (u >= 0x20 && u < 0x7F && c != '\\')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace SimWire
