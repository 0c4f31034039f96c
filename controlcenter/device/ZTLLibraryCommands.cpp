// The command set of ZTLLibrary: one appliance operation per exchange of the transport.
#include "ZTLLibrary.h"

#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "QNCommon.h"
#include "ZTLPassReplies.h"

namespace {

// Builds each request in a CommandField and hands the finished field to one of three runners. The
// exec and set runners count success as a reply that reads "OK"; the get runner gives back the
// joined reply bytes. Most public methods only choose a command text, a port, a number of attempts
// or a time-out, and leave the rest to four shared helpers. Whoever builds a field checks ok()
// before sending, so a refused argument gives false without any traffic. Inside a refresh pass the
// GETs without arguments are answered from ZTLPassReplies instead of the transport.
constexpr char kOK[] = "OK";

// The 80-byte command field while it is written. Every step checks the room left; the first
// that does not fit spoils the field, and nothing is sent.
class CommandField
{
public:
    // Keeps the pointer, not a copy: the text must outlive this object, because command() and a
    // later failure message both read it.
    explicit CommandField(const char* text) : m_text(text) {}

    // "text:" or the bare text.
    CommandField& command(bool colon)
    {
        // The terminator is not copied. The field starts zeroed, so "GET STORAGE_LIST" takes 16
        // bytes and the other 64 stay zero.
        append(m_text, std::strlen(m_text));
        if (colon)
            append(":", 1);
        return *this;
    }
    // 01 06, the appliance's MAC and this machine's address towards it.
    CommandField& node(const uint8_t* hardwareAddress, uint32_t ip)
    {
        // After this failure the later steps of the chain still run but write nothing, so callers
        // can chain freely and test ok() once at the end.
        if (!hardwareAddress) {
            fail(QStringLiteral("no hardware address"));
            return *this;
        }
        // 2 lead bytes, 6 of MAC and 4 of address make the 12.
        uint8_t bytes[12];
        ZTLLibrary::setExecCommandNodeAddress(bytes, hardwareAddress, QNCommon::getMyIPAddress(ip));
        append(bytes, sizeof bytes);
        return *this;
    }
    // A port or job name as its ASCII bytes, no terminator of its own; room for trailing more
    // bytes must be left after it.
    CommandField& name(const QString& name, size_t trailing = 0)
    {
        // Checked per UTF-16 unit before anything is written: U+00E9 is refused here, because the
        // cast to char would otherwise turn it into some other single byte. A NUL is refused since
        // it would look like the zero padding after the name.
        QByteArray bytes;
        bytes.reserve(name.size());
        for (QChar c : name) {
            if (c.unicode() == 0 || c.unicode() > 0x7F) {
                fail(QStringLiteral("name \"%1\" is not plain ASCII text").arg(shown(name)));
                return *this;
            }
            bytes.append(char(c.unicode()));
        }
        // The parameter hides the method of the same name, hence this->. The raw overload repeats
        // the NUL test and does the length test for both kinds of name.
        return this->name(ZTLRawName{bytes}, trailing);
    }
    // A name as the appliance sent it, byte for byte.
    CommandField& name(const ZTLRawName& name, size_t trailing = 0)
    {
        // Latin-1 maps each byte to one character, so any byte can be shown in the log. Bytes
        // above 0x7F are accepted here, unlike in the QString overload.
        const QString text = shown(QString::fromLatin1(name.bytes));
        // The room test counts trailing as well, so that a name which is too long is reported by
        // name, not later as arguments that do not fit. With trailing 0 a name may run up to the
        // last byte of the field.
        if (name.bytes.contains('\0'))
            fail(QStringLiteral("name \"%1\" holds a NUL").arg(text));
        else if (m_used + size_t(name.bytes.size()) + trailing > sizeof m_field)
            fail(QStringLiteral("name \"%1\" does not fit the command field").arg(text));
        else
            append(name.bytes.constData(), size_t(name.bytes.size()));
        return *this;
    }
    // A 0x00 in the list moves m_used on like any other byte, so what follows it lands after it
    // and not on top of it.
    CommandField& bytes(std::initializer_list<uint8_t> list)
    {
        for (uint8_t b : list)
            append(&b, 1);
        return *this;
    }
    // Written as ASCII digits, not as a raw byte: 12 becomes the two characters "12".
    CommandField& decimal(int value)
    {
        const QByteArray digits = QByteArray::number(value);
        append(digits.constData(), size_t(digits.size()));
        return *this;
    }

    // To be asked before span() is used: a spoiled field still holds the pieces written before the
    // failure.
    bool ok() const { return m_ok; }
    // The whole field including its zero padding, whatever was written. It points into this
    // object, which must therefore live until the send has returned.
    std::span<const char> span() const { return {m_field, sizeof m_field}; }

private:
    // The name for a log line: control characters shown as '?'.
    static QString shown(QString name)
    {
        // Works on the by-value copy, so the name that is sent keeps its bytes.
        for (QChar& c : name)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                c = QLatin1Char('?');
        return name;
    }
    void append(const void* bytes, size_t n)
    {
        // Without this a short piece could still fit after a longer one had been refused, and
        // would sit at the wrong offset.
        if (!m_ok)
            return;
        // A piece is written whole or not at all: with 70 bytes used, a 12-byte node would reach
        // 82 and is refused.
        if (m_used + n > sizeof m_field) {
            fail(QStringLiteral("arguments do not fit the command field"));
            return;
        }
        std::memcpy(m_field + m_used, bytes, n);
        m_used += n;
    }
    void fail(const QString& why)
    {
        // Only the first reason is logged; m_ok is cleared after the test so that later failures
        // of the same field stay silent.
        if (m_ok)
            Log::write(QStringLiteral("ZTL command \"%1\" not sent: %2.").arg(QLatin1String(m_text), why));
        m_ok = false;
    }

    const char* m_text;
    char m_field[ZTL_COMMAND_SIZE] = {};
    size_t m_used = 0;
    bool m_ok = true;
};

// The packet's data, from offset 8 up to the first NUL or the end of the datagram, is exactly "OK".
bool readsOK(const treeNode* packet)
{
    // The size test must come before the subtraction below, which is unsigned and would wrap to a
    // huge length for a packet shorter than the header.
    if (!packet || !packet->data || packet->size < static_cast<uint32_t>(ZTL_REPLY_HEADER_SIZE))
        return false;
    const char* text = static_cast<const char*>(packet->data) + ZTL_REPLY_HEADER_SIZE;
    const size_t avail = packet->size - ZTL_REPLY_HEADER_SIZE;
    const size_t len = strnlen(text, avail);
    // The length is compared first, so "OKAY" (4 bytes) fails although it begins with "OK". A
    // 10-byte packet ending in "OK" without a NUL passes.
    return len == sizeof kOK - 1 && std::memcmp(text, kOK, len) == 0;
}

// Helpers call this before anything can fail, so a refused name leaves the caller with null and 0
// instead of stale values. Either pointer may be null.
void clearOut(uint8_t** data, int* dataLen)
{
    if (data)
        *data = nullptr;
    if (dataLen)
        *dataLen = 0;
}

} // namespace

// ---------------------------------------------------------------- runners

bool ZTLLibrary::runExecCommand(std::span<const char> field, uint16_t port, uint32_t ip, int timeout)
{
    // Judges the head of the chain, where runSetCommand judges the tail. The list is freed only
    // after readsOK has looked into it, and also when the exchange failed, as packets may have
    // arrived by then.
    treeNode* chain = nullptr;
    const bool done = sendZTLCommand(field, port, nullptr, ZTL_PLAIN_DATA_SIZE, ip, &chain, timeout);
    const bool ok = done && readsOK(chain);
    freeList(&chain);
    return ok;
}

bool ZTLLibrary::runSetCommand(std::span<const char> field, uint32_t ip, const uint8_t* data, int dataLen)
{
    // A negative length would become a huge one in the cast to uint32_t below (-1 gives
    // 4294967295). Null data is fine as long as the length is 0.
    if (dataLen < 0 || (dataLen > 0 && !data))
        return false;
    treeNode* chain = nullptr;
    const bool done = sendZTLCommand(field, m_config.extPort, data, static_cast<uint32_t>(dataLen), ip, &chain,
                                     ZTL_DEFAULT_TIMEOUT);
    // The verdict is the last packet of the chain; earlier ones are not examined.
    const bool ok = done && readsOK(TreeList::GetTail(chain));
    freeList(&chain);
    return ok;
}

// Repeats only exchanges that did not complete. Once one completes, its result is final, even if
// joining the packets fails. A stop that is already set means that not even the first attempt is
// sent.
bool ZTLLibrary::runGetCommand(std::span<const char> field, uint16_t port, uint32_t ip, int attempts, uint8_t** data,
                               int* dataLen)
{
    // A stop (a quit, the session's end, the user's Cancel) ends the attempts at once.
    for (int attempt = 0; attempt < attempts && !ZTLStop::current(); ++attempt) {
        // A new chain for each attempt keeps packets of a broken exchange out of the next one's
        // data.
        treeNode* chain = nullptr;
        const bool done = sendZTLCommand(field, port, nullptr, ZTL_PLAIN_DATA_SIZE, ip, &chain, ZTL_DEFAULT_TIMEOUT);
        if (done) {
            const bool joined = combineReceivedData(chain, data, dataLen);
            freeList(&chain);
            return joined;
        }
        // The time-out is the only pause between attempts.
        freeList(&chain);
    }
    return false;
}

// Name is QString or ZTLRawName; the type picks the CommandField::name overload and with it the
// rule for bytes above 0x7F. The order of evaluation in the return matters: ok() guards the send.
template <typename Name>
bool ZTLLibrary::execJobCommand(const char* command, uint32_t ip, const uint8_t* hardwareAddress, const Name& name,
                                uint16_t port, int timeout)
{
    CommandField f(command);
    f.command(true).node(hardwareAddress, ip).name(name);
    return f.ok() && runExecCommand(f.span(), port, ip, timeout);
}

// Sends no node address, and does not consult ZTLPassReplies: a GET with a name goes to the
// network even while a Scope is open.
template <typename Name>
bool ZTLLibrary::getWithName(const char* command, uint32_t ip, const Name& name, uint16_t port, int attempts,
                             uint8_t** data, int* dataLen)
{
    clearOut(data, dataLen);
    CommandField f(command);
    f.command(true).name(name);
    return f.ok() && runGetCommand(f.span(), port, ip, attempts, data, dataLen);
}

// The port and the number of attempts matter only outside a pass. The command text is also the
// lookup key, so it must equal, character for character, the text the reply was stored under.
bool ZTLLibrary::getBare(const char* command, uint32_t ip, uint16_t port, int attempts, uint8_t** data, int* dataLen)
{
    clearOut(data, dataLen);
    // Inside a refresh pass's apply step: what the pass fetched, nothing from the network.
    if (const ZTLPassReplies* replies = ZTLPassReplies::Scope::current()) {
        const std::optional<ZTLPassReplies::Reply> reply = replies->find(QByteArray(command), ip);
        // A list that was not fetched and a list whose fetch failed look the same to the caller.
        if (!reply || !reply->ok)
            return false;
        // The malloc copy belongs to the caller, while the store keeps its own bytes for further
        // lookups. An empty but successful reply returns true with null and 0, so callers must
        // check the length as well as the result.
        if (!reply->data.isEmpty() && data && dataLen) {
            *data = static_cast<uint8_t*>(std::malloc(size_t(reply->data.size())));
            if (!*data)
                return false;
            std::memcpy(*data, reply->data.constData(), size_t(reply->data.size()));
            *dataLen = int(reply->data.size());
        }
        return true;
    }
    CommandField f(command);
    f.command(false);
    return f.ok() && runGetCommand(f.span(), port, ip, attempts, data, dataLen);
}

// An empty name is left out instead of refused, which is how the option setters send a field that
// ends after the node. "SET WAN_OPTION:" plus the node takes 15 + 12 = 27 bytes.
template <typename Name>
bool ZTLLibrary::setJobCommand(const char* command, uint32_t ip, const uint8_t* hardwareAddress, const Name& name,
                               const uint8_t* data, int dataLen)
{
    CommandField f(command);
    f.command(true).node(hardwareAddress, ip);
    if (!name.isEmpty())
        f.name(name);
    return f.ok() && runSetCommand(f.span(), ip, data, dataLen);
}

// ---------------------------------------------------------------- USB ports and device list

bool ZTLLibrary::ZTLExecScannerConnect(uint32_t ip, const uint8_t* hardwareAddress, const QString& portName,
                                       uint8_t option)
{
    // The text with its colon takes 21 bytes and the node 12; with 4 kept for the tail, the port
    // name may have at most 80 - 33 - 4 = 43 bytes. The port number in the tail is fixed and does
    // not follow m_config.port, to which the command itself is sent.
    CommandField f("EXEC SCANNER CONNECT");
    // The name, then 00, the management port 19540 big-endian and the option byte.
    f.command(true).node(hardwareAddress, ip).name(portName, 4).bytes({0x00, 0x4C, 0x54, option});
    return f.ok() && runExecCommand(f.span(), m_config.port, ip, ZTL_DEFAULT_TIMEOUT);
}

// The option byte is accepted but not sent; the port name alone selects the device.
bool ZTLLibrary::ZTLExecScannerDisconnect(uint32_t ip, const uint8_t* hardwareAddress, const QString& portName,
                                          uint8_t)
{
    return execJobCommand("EXEC SCANNER DISCONNECT", ip, hardwareAddress, portName, m_config.port,
                          ZTL_DEFAULT_TIMEOUT);
}

// One attempt only, so a lost reply shows as false after a single time-out.
bool ZTLLibrary::ZTLGetScannerStatus(uint32_t ip, const QString& portName, uint8_t** data, int* dataLen)
{
    return getWithName("GET SCANNER_STATUS", ip, portName, m_config.port, 1, data, dataLen);
}

bool ZTLLibrary::ZTLGetUsbDeviceList(uint32_t ip, uint8_t** data, int* dataLen)
{
    return getBare("GET USB_DEVICE_LIST", ip, m_config.port, ZTL_GET_ATTEMPTS, data, dataLen);
}

// ---------------------------------------------------------------- storage

bool ZTLLibrary::ZTLGetStorageList(uint32_t ip, uint8_t** data, int* dataLen)
{
    // From here down the commands go to extPort; the scanner and USB commands above use port.
    return getBare("GET STORAGE_LIST", ip, m_config.extPort, ZTL_GET_ATTEMPTS, data, dataLen);
}

bool ZTLLibrary::ZTLGetStorageInfo(uint32_t ip, const QString& portName, uint8_t** data, int* dataLen)
{
    return getWithName("GET STORAGE_INFO", ip, portName, m_config.extPort, 1, data, dataLen);
}

// Has a time-out of its own. False covers a refusal as well as a reply that did not come in time,
// so it does not prove that the appliance did nothing.
bool ZTLLibrary::ZTLExecSafeRemove(uint32_t ip, const uint8_t* hardwareAddress, const QString& portName)
{
    return execJobCommand("EXEC SAFE REMOVE", ip, hardwareAddress, portName, m_config.extPort,
                          ZTL_SAFE_REMOVE_TIMEOUT);
}

// ---------------------------------------------------------------- online backup jobs

bool ZTLLibrary::ZTLGetWanjobList(uint32_t ip, uint8_t** data, int* dataLen)
{
    // Tried once, unlike the picture job list. As a bare GET it also fails inside a pass unless
    // that pass stored this very command.
    return getBare("GET WANJOB_LIST", ip, m_config.extPort, 1, data, dataLen);
}

bool ZTLLibrary::ZTLGetWanjobInfo(uint32_t ip, const QString& jobName, uint8_t** data, int* dataLen)
{
    return getWithName("GET WANJOB_INFO", ip, jobName, m_config.extPort, 1, data, dataLen);
}

// The job name travels in the command field and the record as separate data, so the 80-byte limit
// applies to the name, not to the record.
bool ZTLLibrary::ZTLSetWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName, const uint8_t* data,
                              int dataLen)
{
    return setJobCommand("SET WAN_JOB", ip, hardwareAddress, jobName, data, dataLen);
}

bool ZTLLibrary::ZTLExecDelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName)
{
    return execJobCommand("EXEC DEL WANJOB", ip, hardwareAddress, jobName, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}

bool ZTLLibrary::ZTLExecCancelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName)
{
    return execJobCommand("EXEC CANCEL WANJOB", ip, hardwareAddress, jobName, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}

// Ends in the same execJobCommand call as its neighbours, with extPort and the default time-out.
bool ZTLLibrary::ZTLExecUploadWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName)
{
    return ZTLExecCommand("EXEC UPLOAD WANJOB", ip, hardwareAddress, jobName);
}

// The ZTLRawName overloads are for names taken from the appliance's own replies: they can address
// a job whose name has bytes above 0x7F, which the QString overloads refuse.
bool ZTLLibrary::ZTLGetWanjobInfo(uint32_t ip, const ZTLRawName& jobName, uint8_t** data, int* dataLen)
{
    return getWithName("GET WANJOB_INFO", ip, jobName, m_config.extPort, 1, data, dataLen);
}

bool ZTLLibrary::ZTLSetWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName,
                              const uint8_t* data, int dataLen)
{
    return setJobCommand("SET WAN_JOB", ip, hardwareAddress, jobName, data, dataLen);
}

bool ZTLLibrary::ZTLExecDelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName)
{
    return execJobCommand("EXEC DEL WANJOB", ip, hardwareAddress, jobName, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}

bool ZTLLibrary::ZTLExecCancelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName)
{
    return execJobCommand("EXEC CANCEL WANJOB", ip, hardwareAddress, jobName, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}

// Calls execJobCommand directly because ZTLExecCommand takes only a QString, and converting the
// name could change its bytes.
bool ZTLLibrary::ZTLExecUploadWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName)
{
    return execJobCommand("EXEC UPLOAD WANJOB", ip, hardwareAddress, jobName, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}

bool ZTLLibrary::ZTLGetWanOption(uint32_t ip, uint8_t** data, int* dataLen)
{
    return getBare("GET WAN_OPTION", ip, m_config.extPort, 1, data, dataLen);
}

// The empty QString makes setJobCommand leave out the name.
bool ZTLLibrary::ZTLSetWanOption(uint32_t ip, const uint8_t* hardwareAddress, const uint8_t* data, int dataLen)
{
    return setJobCommand("SET WAN_OPTION", ip, hardwareAddress, QString(), data, dataLen);
}

// ---------------------------------------------------------------- picture share jobs

bool ZTLLibrary::ZTLGetPictjobList(uint32_t ip, uint8_t** data, int* dataLen)
{
    return getBare("GET PICTJOB_LIST", ip, m_config.extPort, ZTL_GET_ATTEMPTS, data, dataLen);
}

bool ZTLLibrary::ZTLGetPictjobInfo(uint32_t ip, const QString& jobName, uint8_t** data, int* dataLen)
{
    return getWithName("GET PICTJOB_INFO", ip, jobName, m_config.extPort, ZTL_GET_ATTEMPTS, data, dataLen);
}

bool ZTLLibrary::ZTLSetPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName,
                               const uint8_t* data, int dataLen)
{
    return setJobCommand("SET PICT_JOB", ip, hardwareAddress, jobName, data, dataLen);
}

bool ZTLLibrary::ZTLExecDelPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName)
{
    return execJobCommand("EXEC DEL PICTJOB", ip, hardwareAddress, jobName, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}

bool ZTLLibrary::ZTLExecCancelPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName)
{
    return execJobCommand("EXEC CANCEL PICTJOB", ip, hardwareAddress, jobName, m_config.extPort,
                          ZTL_DEFAULT_TIMEOUT);
}

bool ZTLLibrary::ZTLExecUploadPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName)
{
    return execJobCommand("EXEC UPLOAD PICTJOB", ip, hardwareAddress, jobName, m_config.extPort,
                          ZTL_DEFAULT_TIMEOUT);
}

// The argument is a number, so the field is built here and clearOut has to be called here too.
// Type 2 gives "GET PICT_USERLIST:2". Having an argument, it is not answered from a pass's store.
bool ZTLLibrary::ZTLGetPictUserList(uint32_t ip, uint8_t serverType, uint8_t** data, int* dataLen)
{
    clearOut(data, dataLen);
    CommandField f("GET PICT_USERLIST");
    f.command(true).decimal(serverType);
    return f.ok() && runGetCommand(f.span(), m_config.extPort, ip, ZTL_GET_ATTEMPTS, data, dataLen);
}

bool ZTLLibrary::ZTLGetPictOption(uint32_t ip, uint8_t** data, int* dataLen)
{
    return getBare("GET PICT_OPTION", ip, m_config.extPort, ZTL_GET_ATTEMPTS, data, dataLen);
}

// Three raw bytes in this order: option 1 at 22:30 is sent as 01 16 1E. The values go out as
// given, so the caller is responsible for their range.
bool ZTLLibrary::ZTLSetPictOption(uint32_t ip, const uint8_t* hardwareAddress, uint8_t option, uint8_t hour,
                                  uint8_t minutes)
{
    const uint8_t record[3] = {option, hour, minutes};
    return setJobCommand("SET PICT_OPTION", ip, hardwareAddress, QString(), record, sizeof record);
}

bool ZTLLibrary::ZTLGetPictLoglist(uint32_t ip, const QString& jobName, uint8_t** data, int* dataLen)
{
    return getWithName("GET PICT_LOGLIST", ip, jobName, m_config.extPort, ZTL_GET_ATTEMPTS, data, dataLen);
}

// ---------------------------------------------------------------- generic

bool ZTLLibrary::ZTLExecCommand(const char* command, uint32_t ip, const uint8_t* hwAddress, const QString& name)
{
    // CommandField takes strlen of the text, so null must be stopped here. The text is passed
    // without its colon, which execJobCommand adds.
    if (!command)
        return false;
    return execJobCommand(command, ip, hwAddress, name, m_config.extPort, ZTL_DEFAULT_TIMEOUT);
}
