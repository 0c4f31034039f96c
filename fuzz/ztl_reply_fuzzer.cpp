// Management-protocol replies: an exchange stepped through hostile reply packets, the joining
// of the reply chain, and the discovery reply fields.
//
// Input: byte 0 chooses a download (even) or an upload of byte 1 * 131 bytes (odd); the rest is
// a series of replies, each a big-endian u16 length followed by that many bytes.
#include "ZTLLibrary.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool upload = data[0] & 1;
    std::vector<uint8_t> payload(upload ? size_t(data[1]) * 131 : 0, 0x5A);

    ZTLMessage msg;
    ZTLLibrary::allocClientRequest(&msg, int16_t(upload ? payload.size() : ZTL_PLAIN_DATA_SIZE));
    const uint32_t head = upload ? uint32_t(std::min<size_t>(payload.size(), ZTL_MAX_CHUNK)) : ZTL_PLAIN_DATA_SIZE;
    ZTLLibrary::setClientRequest(&msg, ZTL_CONDITION_FIRST, 1, "GET X", 0, int16_t(head),
                                 upload ? payload.data() : nullptr, head);
    treeNode* chain = nullptr;
    pendingRequest req;
    req.message = &msg;
    req.msgChain = &chain;
    req.data = upload ? payload.data() : nullptr;
    req.remaining = uint16_t(payload.size());
    req.chunk = uint16_t(std::min<size_t>(payload.size(), ZTL_MAX_CHUNK));

    size_t at = 2;
    while (at + 2 <= size) {
        size_t len = size_t(data[at] << 8 | data[at + 1]);
        at += 2;
        len = std::min({len, size - at, size_t(ZTL_MAX_REPLY)});
        // A copy of exactly len bytes, so any read past the datagram is caught.
        std::vector<uint8_t> datagram(data + at, data + at + len);
        at += len;
        serverDiscoveryReply reply;
        serverDiscoveryReply::parse(datagram.data(), datagram.size(), &reply);
        if (ZTLLibrary::stepExchange(&req, datagram.data(), datagram.size()) != ZTL_STATE_WAITING)
            break;
    }
    uint8_t* joined = nullptr;
    int joinedSize = 0;
    ZTLLibrary::combineReceivedData(chain, &joined, &joinedSize);
    std::free(joined);
    ZTLLibrary::freeList(&chain);
    ZTLLibrary::freeMessage(&msg);
    return 0;
}
