/*
 * Builds the three settings blocks from one list of variables and reads values back out of a
 * context table and its image. The order of that list fixes the layout: build places the values
 * end to end, and record i tells where value i lies. The readers go through locate, which finds
 * the record by identifier and checks its bounds, so they don't depend on the order. The widths in
 * widthOf and in locate must agree for each type.
 */
#include "SetupFixture.h"

namespace SetupFixture {

namespace {

struct Var {
    char type;
    uint16_t varid;
    uint16_t min;
    uint16_t max;
    uint32_t number = 0;  // B, N (entry number), W, L, I
    QByteArray text = {}; // E, F, J, X, P
};

int widthOf(const Var& v)
{
    switch (v.type) {
    case 'B':
    case 'N':
        return 1;
    case 'W':
        return 2;
    case 'L':
    case 'I':
        return 4;
    default:
        return v.max;
    }
}

void putBe16(QByteArray& b, int at, uint16_t v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

void putBe32(QByteArray& b, int at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (24 - 8 * i));
}

uint16_t be16(const QByteArray& b, int at)
{
    return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

QList<Var> variables(const Values& v)
{
    QList<Var> vars = {
        {'I', VarAddress, 0, 0, v.address},
        {'I', VarNetmask, 0, 0, v.netmask},
        {'I', VarGateway, 0, 0, v.gateway},
        {'I', VarDns, 0, 0, v.dns},
        {'B', VarDhcp, 0, 1, v.dhcp},
        {'E', VarHostName, 0, 16, 0, v.hostName},
        {'X', VarPassword, 0, 16, 0, v.password},
        {'N', VarWirelessMode, EnumInfrastructure, EnumAdHoc, v.wirelessMode},
        {'E', VarSsid, 0, 33, 0, v.ssid},
        {'B', VarChannel, 1, 13, v.channel},
        {'N', VarAuthentication, EnumOpen, EnumWpa2, v.authentication},
    };
    // Fillers hold the low byte of their own identifier, 20 for 12308 for instance, so
    // neighbouring records have different values.
    for (uint16_t id = 12308; id <= 12311; ++id)
        vars.append({'B', id, 0, 255, uint32_t(id & 0xFF)});
    vars.append({'B', VarWepKeyIndex, 0, 3, v.wepKeyIndex});
    for (int i = 0; i < 4; ++i)
        vars.append({'E', uint16_t(VarWepKey1 + i), 0, 14, 0, v.wepKeys[size_t(i)]});
    for (uint16_t id = 12317; id <= 12335; ++id) {
        if (id == VarComment)
            vars.append({'P', id, 0, 32, 0, "first run"});
        else if (id == VarUptimeLimit)
            vars.append({'L', id, 0, 65535, 86400});
        else if (id == 12322)
            vars.append({'W', id, 576, 1500, 1500});
        else if (id == 12323)
            vars.append({'F', id, 0, 8, 0, "fw"});
        else if (id == 12324)
            vars.append({'J', id, 0, 8, 0, "jp"});
        else
            vars.append({'B', id, 0, 255, uint32_t(id & 0xFF)});
    }
    vars.append({'N', VarWep, EnumOff, EnumOn, v.wep});
    vars.append({'N', VarWepKeySize, Enum64bit, Enum128bit, v.wepKeySize});
    vars.append({'B', 12338, 0, 255, 0x32});
    vars.append({'B', 12339, 0, 255, 0x33});
    vars.append({'N', VarWpaCipher, EnumAes, EnumAuto, v.wpaCipher});
    vars.append({'X', VarPsk, 0, 65, 0, v.psk});
    return vars;
}

// The record of varid and where its value lies, checked against both blocks.
bool locate(const QByteArray& context, const QByteArray& eep, uint16_t varid, char* type, int* offset, int* max)
{
    for (int at = 0; at + kRecordSize <= context.size(); at += kRecordSize) {
        if (context[at] == 'z')
            return false;
        if (be16(context, at + 4) != varid)
            continue;
        *type = context[at];
        *offset = be16(context, at + 2);
        *max = be16(context, at + 10);
        int width = *max;
        if (*type == 'B' || *type == 'N')
            width = 1;
        else if (*type == 'W')
            width = 2;
        else if (*type == 'I' || *type == 'L')
            width = 4;
        // The whole value must fit, so one that is cut off by the end of the image counts as not
        // found.
        return *offset + width <= eep.size();
    }
    return false;
}

} // namespace

QList<QByteArray> enumNames()
{
    return {"Infrastructure", "Ad Hoc", "Open", "Shared", "WPA", "WPA2", "OFF", "ON",
            "64bit", "128bit", "AES", "TKIP", "AUTO"};
}

Blocks build(const Values& values)
{
    const QList<Var> vars = variables(values);
    Blocks b;
    int offset = 0;
    // Adds up the widths first so the image can be allocated at full size; the loop over the
    // records then repeats the same sums as offsets.
    for (const Var& v : vars)
        offset += widthOf(v);
    b.eep = QByteArray(offset, '\0');
    b.context = QByteArray((vars.size() + 1) * kRecordSize, '\0');
    offset = 0;
    for (qsizetype i = 0; i < vars.size(); ++i) {
        const Var& v = vars[i];
        const int at = int(i) * kRecordSize;
        b.context[at] = v.type;
        putBe16(b.context, at + 2, uint16_t(offset));
        putBe16(b.context, at + 4, v.varid);
        putBe16(b.context, at + 8, v.min);
        putBe16(b.context, at + 10, v.max);
        switch (v.type) {
        case 'B':
            b.eep[offset] = char(v.number);
            break;
        case 'N':
            // Stored as an index from the variable's minimum, not as the entry number: EnumWpa2 is
            // 6 and the minimum EnumOpen is 3, so the byte is 3.
            b.eep[offset] = char(v.number - v.min);
            break;
        case 'W':
            putBe16(b.eep, offset, uint16_t(v.number));
            break;
        case 'L':
        case 'I':
            putBe32(b.eep, offset, v.number);
            break;
        case 'P':
            // The first byte is the length and the text follows, so at most max - 1 characters
            // fit: "first run" gives a 9 and then nine characters.
            b.eep[offset] = char(qMin<qsizetype>(v.text.size(), v.max - 1));
            for (qsizetype k = 0; k < v.text.size() && k < v.max - 1; ++k)
                b.eep[offset + 1 + int(k)] = v.text[k];
            break;
        default:
            // Stopping at max - 1 leaves at least one zero byte from the allocation as terminator:
            // a network name with a max of 33 keeps 32 characters.
            for (qsizetype k = 0; k < v.text.size() && k < v.max - 1; ++k)
                b.eep[offset + int(k)] = v.text[k];
            break;
        }
        offset += widthOf(v);
    }
    b.context[vars.size() * kRecordSize] = 'z';
    const QList<QByteArray> names = enumNames();
    b.enumTable = QByteArray((names.size() + 1) * kEnumWidth, '\0');
    // Replaces as many bytes as it inserts, so the table keeps its size. Names must stay shorter
    // than kEnumWidth to end in a zero; the longest, Infrastructure, has 14 characters.
    for (qsizetype i = 0; i < names.size(); ++i)
        b.enumTable.replace(int(i) * kEnumWidth, names[i].size(), names[i]);
    return b;
}

std::optional<uint32_t> readNumber(const QByteArray& context, const QByteArray& eep, uint16_t varid)
{
    char type = 0;
    int offset = 0, max = 0;
    if (!locate(context, eep, varid, &type, &offset, &max))
        return std::nullopt;
    switch (type) {
    case 'B':
    case 'N':
        // For N this is the stored index, so getting the entry number takes adding the variable's
        // minimum.
        return uint8_t(eep[offset]);
    case 'W':
        return be16(eep, offset);
    case 'I':
    case 'L':
        return (uint32_t(be16(eep, offset)) << 16) | be16(eep, offset + 2);
    default:
        return std::nullopt;
    }
}

std::optional<QByteArray> readText(const QByteArray& context, const QByteArray& eep, uint16_t varid)
{
    char type = 0;
    int offset = 0, max = 0;
    if (!locate(context, eep, varid, &type, &offset, &max))
        return std::nullopt;
    // The length byte is capped at the room behind it, so too large a length can't reach into the
    // next value.
    if (type == 'P')
        return eep.mid(offset + 1, qMin<int>(uint8_t(eep[offset]), qMax(max - 1, 0)));
    if (type != 'E' && type != 'F' && type != 'J' && type != 'X')
        return std::nullopt;
    const QByteArray field = eep.mid(offset, max);
    const qsizetype nul = field.indexOf('\0');
    // A field without a NUL is returned whole, all max bytes.
    return nul < 0 ? field : field.left(nul);
}

} // namespace SetupFixture
