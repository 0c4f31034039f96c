// bkupmsg: sends raw message records to the backup daemon and prints every record that comes
// back ("id value count total", one a line) until the daemon has been silent for the wait time
// or closes the connection ("closed").
// With -u, it reads on (without a silence limit) until a record with that id has arrived.
//   bkupmsg [-p port] [-w wait-ms] [-u until-id] id [id...]
#include "BkupMsgClient.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool parse_int(const char* s, long lo, long hi, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: bkupmsg [-p port] [-w wait-ms] [-u until-id] id [id...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    long port = 52693;
    if (const char* env = std::getenv("OMBREL_BACKUP_PORT"))
        parse_int(env, 1, 65535, &port);
    long waitMs = 1000;
    long until = 0;
    bool hasUntil = false;
    std::vector<int32_t> ids;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            if (!parse_int(argv[++i], 1, 65535, &port))
                return usage();
        } else if (std::strcmp(argv[i], "-u") == 0 && i + 1 < argc) {
            if (!parse_int(argv[++i], INT32_MIN, INT32_MAX, &until))
                return usage();
            hasUntil = true;
        } else if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
            if (!parse_int(argv[++i], 0, 600000, &waitMs))
                return usage();
        } else {
            long id = 0;
            if (!parse_int(argv[i], INT32_MIN, INT32_MAX, &id))
                return usage();
            ids.push_back(static_cast<int32_t>(id));
        }
    }
    if (ids.empty())
        return usage();

    BkupMsgClient client;
    if (!client.connectTo(static_cast<int>(port), 2000)) {
        std::fprintf(stderr, "bkupmsg: cannot connect to port %ld\n", port);
        return 1;
    }
    for (int32_t id : ids) {
        if (!client.send(id)) {
            std::fprintf(stderr, "bkupmsg: send of %d failed\n", id);
            return 1;
        }
    }
    for (;;) {
        auto m = client.next(hasUntil ? 3600000 : static_cast<int>(waitMs));
        if (!m)
            break;
        std::printf("%d %d %lld %lld\n", m->id, m->value, static_cast<long long>(m->count),
                    static_cast<long long>(m->total));
        if (hasUntil && m->id == until)
            break;
    }
    if (client.closed())
        std::printf("closed\n");
    std::fflush(stdout);
    return 0;
}
