// The command set against scriptable peers: field bytes, ports, attempts and verdicts.
#include "ZTLLibrary.h"

#include "FakeAppliance.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "QNCommon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// The time-outs under test are counted in ticks, so a short tick keeps the silent cases quick: the
// 24-tick default time-out lasts 120 ms here, and ten attempts about 1.2 s.
constexpr int kTickMs = 5;
const uint8_t kMac[6] = {0x00, 0x1D, 0x73, 0x0A, 0x0B, 0x0C};

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Closes every exchange at once with "OK" as the data.
void answerOK(FakeAppliance& fa, const FakeRequest& r)
{
    // Condition 3 closes the exchange on the first request, so the client sends no follow-up. The
    // tests that count one request per command depend on this.
    fa.reply(r, FakeAppliance::packet(3, 0, "OK"));
}

// Fixture with one client and two recording peers that share an address and differ in port, so the
// peer that receives a request shows which port the command chose. A test installs scripts on the
// peers, runs commands through the client, then inspects the recorded requests. These pile up for
// the length of a test, so counts have to be taken relative to what was there before.
class Commands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two peers on one address: the management port and the extended port.
        main = std::make_unique<FakeAppliance>(loopbackAddress(42));
        ext = std::make_unique<FakeAppliance>(loopbackAddress(42));
        // Skipping here leaves the client unset and the test body does not run, but GoogleTest
        // still calls TearDown.
        if (!main->ok() || !ext->ok())
            GTEST_SKIP() << "loopback aliases not usable here";
        ZTLConfig config;
        config.port = main->port();
        config.extPort = ext->port();
        config.tickMs = kTickMs;
        ztl = ZTLLibrary::create(config);
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(38150); // as the control center sets it: replies never match it
        ip = main->address();
        // The 12-byte node address expected inside EXEC and SET fields: 01 06, the MAC, then this
        // machine's own IPv4 address. The explicit lengths matter because the MAC begins with a
        // zero byte.
        node = QByteArray("\x01\x06", 2) + QByteArray(reinterpret_cast<const char*>(kMac), 6);
        const uint32_t mine = QNCommon::getMyIPAddress(ip);
        // Shifting from the top puts the high byte first whatever the host's byte order:
        // 0xC0A80105 would give C0 A8 01 05.
        for (int shift : {24, 16, 8, 0})
            node.append(char(mine >> shift));
    }

    void TearDown() override
    {
        // The client goes first, so it sends nothing more while the scripts are being emptied. The
        // reset is harmless when SetUp skipped before creating it.
        ztl.reset();
        if (main)
            main->setScript({});
        if (ext)
            ext->setScript({});
    }

    // A command's result with the data a GET returned (freed here). isGet: the buffer pointer
    // starts as garbage and must be set whatever the outcome.
    std::pair<bool, QByteArray> get(const std::function<bool(uint8_t**, int*)>& run, bool isGet = true)
    {
        // This address is compared but never read or freed. It stands for an uninitialised pointer
        // in the caller.
        uint8_t* const garbage = reinterpret_cast<uint8_t*>(uintptr_t(0xDEADBEEF));
        // Commands without output start from null and 0 instead, because they leave both untouched
        // and must still pass the checks below.
        uint8_t* data = isGet ? garbage : nullptr;
        int len = isGet ? -1 : 0;
        const bool ok = run(&data, &len);
        // Returning early keeps the garbage address away from the copy and the free below.
        if (data == garbage) {
            ADD_FAILURE() << "buffer pointer left unset";
            return {ok, {}};
        }
        QByteArray out = data ? QByteArray(reinterpret_cast<char*>(data), len) : QByteArray();
        // A null buffer must come with length 0. For a GET the length started at -1, so this also
        // shows that the call wrote it.
        if (!data) {
            EXPECT_EQ(len, 0);
        }
        // The buffer belongs to the caller and is released with free, which accepts null, so
        // commands without data need no separate path.
        std::free(data);
        return {ok, out};
    }

    std::unique_ptr<FakeAppliance> main;
    std::unique_ptr<FakeAppliance> ext;
    std::unique_ptr<ZTLLibrary> ztl;
    uint32_t ip = 0;
    QByteArray node;
};

// Pads the expected text with NULs to the 80 bytes of the command field. The last argument also
// cuts longer input, so an expectation over 80 bytes would lose its tail here.
QByteArray field(const QByteArray& bytes)
{
    return bytes.leftJustified(80, '\0', true);
}

} // namespace

TEST_F(Commands, FieldsPortsAndUploadsOfEveryCommand)
{
    main->setScript(answerOK);
    ext->setScript(answerOK);
    using Run = std::function<bool(ZTLLibrary&, uint8_t**, int*)>;
    // One row per command: the call, the field text without its padding, the port it must use and
    // the bytes it must upload. Calls that return no data ignore the two output arguments.
    struct Case {
        const char* name;
        Run run;
        QByteArray field;
        bool extPort;
        QByteArray upload;
    };
    const uint32_t a = ip;
    const QByteArray n = node;
    const uint8_t record[4] = {9, 8, 7, 6};
    // Texts with a zero byte need an explicit length, or they would end at that byte. Numeric
    // options travel as single bytes: 1, 23 and 59 become 01 17 3B. A job without a name ends its
    // field right after the node address.
    const Case cases[] = {
        // 41 bytes: text, node, four name bytes, 00 4C 54, the option.
        {"scanner connect", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecScannerConnect(a, kMac, "USB1", 1); },
         "EXEC SCANNER CONNECT:" + n + "USB1" + QByteArray("\x00\x4C\x54\x01", 4), false, {}},
        {"scanner disconnect (option not sent)",
         [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecScannerDisconnect(a, kMac, "USB1", 1); },
         "EXEC SCANNER DISCONNECT:" + n + "USB1", false, {}},
        {"scanner status", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetScannerStatus(a, "USB1", d, l); },
         "GET SCANNER_STATUS:USB1", false, {}},
        {"device list", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetUsbDeviceList(a, d, l); },
         "GET USB_DEVICE_LIST", false, {}},
        {"storage list", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetStorageList(a, d, l); },
         "GET STORAGE_LIST", true, {}},
        {"storage info", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetStorageInfo(a, "USB2", d, l); },
         "GET STORAGE_INFO:USB2", true, {}},
        {"safe remove", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecSafeRemove(a, kMac, "USB2"); },
         "EXEC SAFE REMOVE:" + n + "USB2", true, {}},
        {"wan job list", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetWanjobList(a, d, l); },
         "GET WANJOB_LIST", true, {}},
        {"wan job info", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetWanjobInfo(a, "Nightly", d, l); },
         "GET WANJOB_INFO:Nightly", true, {}},
        {"set wan job",
         [a, &record](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLSetWanjob(a, kMac, "Nightly", record, 4); },
         "SET WAN_JOB:" + n + "Nightly", true, QByteArray("\x09\x08\x07\x06", 4)},
        {"set wan job without a name",
         [a, &record](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLSetWanjob(a, kMac, QString(), record, 4); },
         "SET WAN_JOB:" + n, true, QByteArray("\x09\x08\x07\x06", 4)},
        {"del wan job", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecDelWanjob(a, kMac, "Nightly"); },
         "EXEC DEL WANJOB:" + n + "Nightly", true, {}},
        {"cancel wan job", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecCancelWanjob(a, kMac, "Nightly"); },
         "EXEC CANCEL WANJOB:" + n + "Nightly", true, {}},
        {"upload wan job", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecUploadWanjob(a, kMac, "Nightly"); },
         "EXEC UPLOAD WANJOB:" + n + "Nightly", true, {}},
        {"wan option", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetWanOption(a, d, l); },
         "GET WAN_OPTION", true, {}},
        {"set wan option",
         [a, &record](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLSetWanOption(a, kMac, record, 4); },
         "SET WAN_OPTION:" + n, true, QByteArray("\x09\x08\x07\x06", 4)},
        {"picture job list", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetPictjobList(a, d, l); },
         "GET PICTJOB_LIST", true, {}},
        {"picture job info", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetPictjobInfo(a, "Trip", d, l); },
         "GET PICTJOB_INFO:Trip", true, {}},
        {"set picture job",
         [a, &record](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLSetPictjob(a, kMac, "Trip", record, 4); },
         "SET PICT_JOB:" + n + "Trip", true, QByteArray("\x09\x08\x07\x06", 4)},
        {"del picture job", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecDelPictjob(a, kMac, "Trip"); },
         "EXEC DEL PICTJOB:" + n + "Trip", true, {}},
        {"cancel picture job", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecCancelPictjob(a, kMac, "Trip"); },
         "EXEC CANCEL PICTJOB:" + n + "Trip", true, {}},
        {"upload picture job", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecUploadPictjob(a, kMac, "Trip"); },
         "EXEC UPLOAD PICTJOB:" + n + "Trip", true, {}},
        {"picture user list", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetPictUserList(a, 2, d, l); },
         "GET PICT_USERLIST:2", true, {}},
        {"picture option (no colon)", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetPictOption(a, d, l); },
         "GET PICT_OPTION", true, {}},
        {"set picture option", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLSetPictOption(a, kMac, 1, 23, 59); },
         "SET PICT_OPTION:" + n, true, QByteArray("\x01\x17\x3B", 3)},
        {"picture log list", [a](ZTLLibrary& z, uint8_t** d, int* l) { return z.ZTLGetPictLoglist(a, "Trip", d, l); },
         "GET PICT_LOGLIST:Trip", true, {}},
        {"generic exec", [a](ZTLLibrary& z, uint8_t**, int*) { return z.ZTLExecCommand("EXEC SOMETHING", a, kMac, "x"); },
         "EXEC SOMETHING:" + n + "x", true, {}},
    };
    // Each peer keeps its own running count, since its recorded requests carry over from row to
    // row.
    int mainSeen = 0, extSeen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The field text decides whether the row returns data, so a new row that fills a buffer
        // has to start with GET to have its output checked.
        const bool isGet = c.field.startsWith("GET");
        const auto [ok, data] = get([&](uint8_t** d, int* l) { return c.run(*ztl, d, l); }, isGet);
        EXPECT_TRUE(ok);
        if (isGet) {
            EXPECT_EQ(data, "OK");
        }
        FakeAppliance& peer = c.extPort ? *ext : *main;
        int& seen = c.extPort ? extSeen : mainSeen;
        // Stops the test if the expected peer received nothing, which also guarantees that last()
        // below has an element.
        ASSERT_TRUE(peer.waitForRequests(seen + 1));
        const QList<FakeRequest> requests = peer.requests();
        // The exact count also rules out a repeat or follow-up datagram, because the scripted
        // reply closes the exchange at once.
        ASSERT_EQ(requests.size(), seen + 1) << "sent to the wrong port";
        seen = int(requests.size());
        const FakeRequest& r = requests.last();
        EXPECT_EQ(r.condition(), ZTL_CONDITION_FIRST);
        EXPECT_EQ(r.command(), field(c.field));
        // Without an upload the size field still holds a full chunk; with one it holds the number
        // of bytes uploaded.
        if (c.upload.isEmpty()) {
            EXPECT_EQ(r.size(), ZTL_MAX_CHUNK);
        } else {
            EXPECT_EQ(r.size(), c.upload.size());
            EXPECT_EQ(r.data(), c.upload);
        }
    }
    EXPECT_EQ(field(cases[0].field).left(41), cases[0].field);
    // 21 bytes of text, 12 of node address, 4 of name and 4 of tail make 41.
    EXPECT_EQ(cases[0].field.size(), 41);
}

// An EXEC command takes its verdict from the first reply, a SET command from the closing one.
// Running both against the same pair of replies tells the two rules apart.
TEST_F(Commands, VerdictsReadTheRightPacket)
{
    // Each exchange: the first reply, then the closing reply to the follow-up.
    struct Case {
        const char* name;
        QByteArray first;  // data of the first reply (size field: all of it, or the upload)
        QByteArray closing;
        bool exec;
        bool set;
    };
    // The data must be exactly OK or have a NUL right after it, so OKAY fails while OK, NUL, more
    // passes. In the mixed rows NG then OK fails the EXEC and passes the SET, and OK then NG does
    // the reverse.
    const Case cases[] = {
        {"OK then OK", "OK", "OK", true, true},
        {"OK with a NUL and more", QByteArray("OK\0more", 7), "OK", true, true},
        {"OKAY", "OKAY", "OKAY", false, false},
        {"NG", "NG", "NG", false, false},
        {"empty", {}, {}, false, false},
        {"earlier NG, closing OK", "NG", "OK", false, true},
        {"first OK, closing NG", "OK", "NG", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // By value: the peer's thread may still answer a late datagram with this script after
        // the case has gone.
        ext->setScript([c](FakeAppliance& fa, const FakeRequest& r) {
            // For a SET the size field of the first reply acknowledges uploaded bytes rather than
            // describing the reply's own data. ZTLSetPictOption uploads 3 bytes, so acknowledging
            // 3 completes the upload and leads to the closing request.
            if (r.condition() == ZTL_CONDITION_FIRST)
                fa.reply(r, FakeAppliance::packet(1, 0, c.first, r.command().startsWith("SET") ? r.size() : -1));
            else
                fa.reply(r, FakeAppliance::packet(3, 0, c.closing));
        });
        EXPECT_EQ(ztl->ZTLExecDelPictjob(ip, kMac, "Trip"), c.exec);
        EXPECT_EQ(ztl->ZTLSetPictOption(ip, kMac, 0, 1, 2), c.set);
    }

    // No appliance address: no exchange, never a success.
    EXPECT_FALSE(ztl->ZTLExecCommand("EXEC DEL PICTJOB", 0, kMac, "Trip"));
    EXPECT_FALSE(ztl->ZTLSetPictjob(0, kMac, "Trip", nullptr, 0));

    // A GET whose exchange carries no data succeeds with nothing to free.
    ext->setScript([](FakeAppliance& fa, const FakeRequest& r) { fa.reply(r, FakeAppliance::packet(3, 0, {})); });
    // The pointer starts as garbage inside get(), so this also proves that an empty result
    // overwrites it.
    const auto [ok, data] = get([&](uint8_t** d, int* l) { return ztl->ZTLGetStorageList(ip, d, l); });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(data.isEmpty());
}

// No script is installed at first, so the peers record requests without answering. The number of
// requests gives the attempts made, and the elapsed time shows that each one waited out its
// time-out.
TEST_F(Commands, SilentAppliancesGetTheirAttemptsAndFail)
{
    struct Case {
        const char* name;
        std::function<bool(ZTLLibrary&, uint32_t, uint8_t**, int*)> run;
        FakeAppliance* peer;
        int attempts;
        int timeoutTicks;
    };
    // The device list and the picture user list are tried ten times; the other commands here get
    // one attempt. Safe remove also has a time-out of its own.
    const Case cases[] = {
        {"device list", [](ZTLLibrary& z, uint32_t a, uint8_t** d, int* l) { return z.ZTLGetUsbDeviceList(a, d, l); },
         main.get(), 10, ZTL_DEFAULT_TIMEOUT},
        {"picture user list",
         [](ZTLLibrary& z, uint32_t a, uint8_t** d, int* l) { return z.ZTLGetPictUserList(a, 1, d, l); }, ext.get(), 10,
         ZTL_DEFAULT_TIMEOUT},
        {"scanner status",
         [](ZTLLibrary& z, uint32_t a, uint8_t** d, int* l) { return z.ZTLGetScannerStatus(a, "USB1", d, l); },
         main.get(), 1, ZTL_DEFAULT_TIMEOUT},
        {"wan job list", [](ZTLLibrary& z, uint32_t a, uint8_t** d, int* l) { return z.ZTLGetWanjobList(a, d, l); },
         ext.get(), 1, ZTL_DEFAULT_TIMEOUT},
        {"safe remove", [](ZTLLibrary& z, uint32_t a, uint8_t**, int*) { return z.ZTLExecSafeRemove(a, kMac, "USB1"); },
         ext.get(), 1, ZTL_SAFE_REMOVE_TIMEOUT},
        {"connect",
         [](ZTLLibrary& z, uint32_t a, uint8_t**, int*) { return z.ZTLExecScannerConnect(a, kMac, "USB1", 0); },
         main.get(), 1, ZTL_DEFAULT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows share a peer, so the requests of earlier rows must be left out of the
        // count.
        const int before = int(c.peer->requests().size());
        const auto start = std::chrono::steady_clock::now();
        // The rows without output are recognised by name. Another such row has to be added here,
        // or get() would report its untouched pointer as a failure.
        const bool isGet = std::strcmp(c.name, "safe remove") != 0 && std::strcmp(c.name, "connect") != 0;
        const auto [ok, data] = get([&](uint8_t** d, int* l) { return c.run(*ztl, ip, d, l); }, isGet);
        const int64_t elapsed = msSince(start);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(data.isEmpty());
        const QList<FakeRequest> requests = c.peer->requests().mid(before);
        EXPECT_EQ(requests.size(), c.attempts);
        // Every attempt opens a new exchange, so none of them may arrive as a continuation.
        for (const FakeRequest& r : requests)
            EXPECT_EQ(r.condition(), ZTL_CONDITION_FIRST);
        // The lower bound allows a tenth for timer inaccuracy: ten attempts of 24 ticks at 5 ms
        // must take at least 1080 of their 1200 ms, a single one 108 ms.
        EXPECT_GE(elapsed, int64_t(c.attempts) * c.timeoutTicks * kTickMs * 9 / 10);
    }

    // An appliance that answers the third attempt.
    int seen = 0;
    // The counter advances on opening requests alone, because the first test short-circuits.
    // Attempts one and two go unanswered, and the third gets a closing reply with the data.
    main->setScript([&seen](FakeAppliance& fa, const FakeRequest& r) {
        if (r.condition() != ZTL_CONDITION_FIRST || ++seen >= 3)
            fa.reply(r, FakeAppliance::packet(3, 0, "list"));
    });
    const int before = int(main->requests().size());
    const auto [ok, data] = get([&](uint8_t** d, int* l) { return ztl->ZTLGetUsbDeviceList(ip, d, l); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(data, "list");
    // Two unanswered attempts and the answered one; success ends the retries, and the closing
    // reply needs no follow-up.
    EXPECT_EQ(main->requests().size() - before, 3);
}

// A name must fit whole beside the fixed parts of the 80-byte field. The limit therefore differs
// by command, and the test probes both sides of it.
TEST_F(Commands, NamesThatDoNotFitAreRefusedBeforeSending)
{
    main->setScript(answerOK);
    ext->setScript(answerOK);
    LogCapture log;
    // Connect uses 21 bytes of text, 12 of node address and a 4-byte tail, which leaves 43 for the
    // name; 44 would need 81 bytes.
    const QString fits43 = QString(43, QLatin1Char('p'));
    const QString over44 = QString(44, QLatin1Char('p'));
    // Refused: nothing goes out, and nothing is cut.
    EXPECT_FALSE(ztl->ZTLExecScannerConnect(ip, kMac, over44, 0));
    // Disconnect has 24 bytes of text and 12 of node address but no tail, so 44 characters would
    // fit and 45 do not.
    EXPECT_FALSE(ztl->ZTLExecScannerDisconnect(ip, kMac, QString(80 - 36 + 1, QLatin1Char('p')), 0));
    // This character exists in Latin-1, so the refusal shows that the limit is ASCII and not one
    // byte per character.
    EXPECT_FALSE(ztl->ZTLExecScannerConnect(ip, kMac, QStringLiteral("USB\u00e9"), 0));
    EXPECT_FALSE(ztl->ZTLExecScannerConnect(ip, kMac, QStringLiteral("US") + QChar(0) + QStringLiteral("B1"), 0));
    EXPECT_FALSE(ztl->ZTLExecScannerConnect(ip, nullptr, QStringLiteral("USB1"), 0));
    uint8_t* data = nullptr;
    int len = 0;
    // The text takes 17 bytes and a GET carries no node address, so 63 characters fit and 64 do
    // not.
    EXPECT_FALSE(ztl->ZTLGetPictjobInfo(ip, QString(64, QLatin1Char('j')), &data, &len));
    EXPECT_EQ(data, nullptr);
    // 13 bytes of text and 12 of node address leave 55, so 56 characters are refused.
    EXPECT_FALSE(ztl->ZTLSetPictjob(ip, kMac, QString(80 - 25 + 1, QLatin1Char('j')), nullptr, 0));
    EXPECT_TRUE(log.contains(QStringLiteral("does not fit the command field")));
    // The embedded NUL appears as a question mark in the message, so the logged name is not cut
    // short at that point.
    EXPECT_TRUE(log.contains(QStringLiteral("\"US?B1\" is not plain ASCII")));
    EXPECT_TRUE(log.contains(QStringLiteral("\"%1\" does not fit").arg(over44)));

    // The longest names that fit go out whole.
    ASSERT_TRUE(ztl->ZTLExecScannerConnect(ip, kMac, fits43, 7));
    ASSERT_TRUE(ztl->ZTLGetPictjobInfo(ip, QString(63, QLatin1Char('j')), &data, &len));
    std::free(data);
    ASSERT_TRUE(main->waitForRequests(1));
    ASSERT_TRUE(ext->waitForRequests(1));
    const QList<FakeRequest> sent = main->requests();
    // A single request on this port also proves that the refused scanner calls above sent nothing.
    ASSERT_EQ(sent.size(), 1);
    // The name fills the field to its last byte, 21 + 12 + 43 + 4 = 80, so there is no padding to
    // add and no terminating NUL.
    EXPECT_EQ(sent[0].command(), "EXEC SCANNER CONNECT:" + node + fits43.toLatin1() + QByteArray("\x00\x4C\x54\x07", 4));
    ASSERT_EQ(ext->requests().size(), 1);
    EXPECT_EQ(ext->requests()[0].command(), "GET PICTJOB_INFO:" + QByteArray(63, 'j'));
}
