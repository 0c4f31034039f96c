// End to end: the wizard's client and settings module against ombrel-appliance-sim.
#include "ContextData.h"
#include "SetupBlocks.h"
#include "SetupFixture.h"
#include "WizardZTLLibrary.h"

#include "Loopback.h"
#include "LogCapture.h"
#include "MainThread.h"
#include "NetInterfaceProvider.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <map>

using WizardZTL = SetupWizard::ZTLLibrary;

namespace {

// Unusual secrets, so a log line holding one cannot be a coincidence.
const QByteArray kPassword = "Pw-7731xq";
const QByteArray kPsk = "Psk-9Zq84-secret";
const QByteArray kWepHex = "a1b2c3d4e5";

// Gives the client an empty interface list, so the network cards of the test machine do not
// influence a run.
class NoInterfaces : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override { return {}; }
};

// Keeps the latest reply for each MAC address. A later reply replaces the earlier one under the
// same key, which is how an appliance is seen to have moved to a new address.
struct Finder : SetupWizard::IZTLDelegate {
    void serverDidFind(ZTLServerInfo* info) override
    {
        const serverDiscoveryReply& r = info->getReply();
        found[QByteArray(reinterpret_cast<const char*>(r.hwAddress.data()), 6)] = r;
    }
    void finishBroadcastThread() override { ++finished; }
    std::map<QByteArray, serverDiscoveryReply> found;
    int finished = 0;
};

QByteArray mac(int n)
{
    // The explicit length is needed because the prefix contains zero bytes; without it the array
    // would end before its first byte.
    return QByteArray("\x00\x1d\x73\x00\x00", 5) + char(n);
}

class SetupSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        // The simulated appliances need several loopback addresses. Where the system does not
        // offer them the test is skipped, and TearDown still runs with no client created.
        if (!loopbackAliasesUsable(2, 13, &problem))
            GTEST_SKIP() << problem.toStdString();
        logFile = root.path() + QStringLiteral("/requests.log");
        const QString state = root.path() + QStringLiteral("/state.json");
        // The first appliance is fully set up, the second has no address yet and the third is of a
        // foreign type. The value 2 for pollSilent is what the two unanswered polls in the save
        // test depend on.
        const QByteArray json = R"({"appliances": [
            {"address": "127.0.0.2", "modelId": "TRK-Q410", "ssid": "home",
             "setup": {"password": ")" + kPassword + R"(", "psk": ")" + kPsk + R"(", "wepKeys": [")" + kWepHex
            + R"("], "pollSilent": 2, "restartSeconds": 2}},
            {"address": "127.0.0.3", "setup": {"unconfigured": true}},
            {"address": "127.0.0.4", "machineType": "Pellium"}]})";
        ASSERT_TRUE(writeTestFile(state, json));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--log"), logFile}));
        // No request may go out before the simulator reports that it is listening.
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        SetupWizard::ZTLSetupConfig config;
        config.broadcastTarget = 0x7FFFFFFF; // 127.255.255.255: the simulators' broadcast address
        config.interfaces = &noInterfaces;
        ztl = WizardZTL::create(config);
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(SetupWizard::ZTL_SETUP_COOKIE);
        ztl->setRecvTimeout(SetupWizard::ZTL_SETUP_TIMEOUT);
        ztl->setDelegate(&finder);
    }

    void TearDown() override
    {
        // The client is gone before the simulator stops, and both before the logs are read, so the
        // search covers the complete output. The pointer is tested because SetUp may have ended
        // before creating the client.
        if (ztl)
            ztl->setDelegate(nullptr);
        ztl.reset();
        sim.stop();
        if (HasFatalFailure() || IsSkipped())
            return;
        // No log holds the secrets, the simulator's included.
        QByteArray logs = sim.output() + readTestFile(logFile);
        for (const QString& line : capture.lines())
            logs += line.toUtf8();
        // The key is searched for both as hex text and as raw bytes, since either form in a log
        // would reveal it.
        for (const QByteArray& secret : {kPassword, kPsk, kWepHex, QByteArray::fromHex(kWepHex)})
            EXPECT_FALSE(logs.contains(secret)) << secret.constData();
    }

    // Runs one of the download commands, chosen by member pointer. The block is copied before the
    // library's buffer is released, so the result belongs to the caller. A failure gives the text
    // "<failed>", which differs from an empty block.
    QByteArray get(bool (WizardZTL::*command)(uint8_t**, uint32_t, int*), uint32_t ip)
    {
        uint8_t* data = nullptr;
        int len = 0;
        if (!(ztl.get()->*command)(&data, ip, &len))
            return "<failed>";
        QByteArray out(reinterpret_cast<char*>(data), len);
        WizardZTL::freeData(&data, size_t(len));
        return out;
    }

    // Directed discoveries of address until one is answered, for at most boundMs.
    bool answersAt(uint32_t address, int boundMs)
    {
        // Each check of the condition sends a new request, so a request lost while the appliance
        // restarts does not end the wait.
        return MainThread::wait([&] { return ztl->sendZTLDiscoveryRequest(address, true); }, 10, boundMs);
    }

    LogCapture capture;
    TempRoot root;
    QString logFile;
    TestProcess sim;
    // The client keeps using these two objects through pointers, so they are declared before it:
    // members are destroyed in reverse order and the client goes first.
    NoInterfaces noInterfaces;
    Finder finder;
    std::unique_ptr<WizardZTL> ztl;
};

} // namespace

TEST_F(SetupSim, DiscoveryFindsEveryKindOfAppliance)
{
    ztl->ztlBroadcastDiscoveryRequest();
    // Both conditions are needed: the broadcast thread has ended and all three MAC addresses are
    // known. Repeated replies do not raise the count, because the map is keyed by address.
    ASSERT_TRUE(MainThread::wait([&] { return finder.finished > 0 && finder.found.size() == 3; }, 10, 20000));
    const serverDiscoveryReply& configured = finder.found.at(mac(2));
    EXPECT_EQ(configured.ipAddress, loopbackAddress(2));
    EXPECT_EQ(configured.machineType, "Ombrel");
    // The field has its full nine bytes, the eight characters and a NUL, so the comparison needs
    // an explicit length.
    EXPECT_EQ(configured.modelId, QByteArray("TRK-Q410\0", 9));
    EXPECT_EQ(configured.ssid, "home");
    EXPECT_EQ(finder.found.at(mac(3)).ipAddress, 0u); // no address yet
    EXPECT_EQ(finder.found.at(mac(4)).machineType, "Pellium");
}

TEST_F(SetupSim, BlocksEqualTheFixture)
{
    // These values must match the JSON in SetUp; the blocks are then built here independently and
    // compared byte for byte.
    SetupFixture::Values v;
    v.address = loopbackAddress(2);
    v.ssid = "home";
    v.password = kPassword;
    v.psk = kPsk;
    v.wepKeys[0] = QByteArray::fromHex(kWepHex);
    const SetupFixture::Blocks want = SetupFixture::build(v);
    EXPECT_EQ(get(&WizardZTL::ZTLGetContext, loopbackAddress(2)), want.context);
    EXPECT_EQ(get(&WizardZTL::ZTLGetEepData, loopbackAddress(2)), want.eep);
    EXPECT_EQ(get(&WizardZTL::ZTLGetEnumData, loopbackAddress(2)), want.enumTable);
    EXPECT_TRUE(ztl->ZTLExecWNetworkScan(loopbackAddress(2), reinterpret_cast<const uint8_t*>(mac(2).constData())));
    // The length is given because the first byte is zero and would otherwise end the array.
    EXPECT_EQ(get(&WizardZTL::ZTLGetWNetworkList, loopbackAddress(2)), QByteArray("\x00\x31", 2));
}

TEST_F(SetupSim, SavePollAndRebootBringTheApplianceBackAtItsNewAddress)
{
    // The settings state points into these three arrays, so they must outlive it and must not be
    // resized while it is in use.
    QByteArray context = get(&WizardZTL::ZTLGetContext, loopbackAddress(2));
    QByteArray eep = get(&WizardZTL::ZTLGetEepData, loopbackAddress(2));
    QByteArray enums = get(&WizardZTL::ZTLGetEnumData, loopbackAddress(2));
    ASSERT_GT(eep.size(), 0);
    SetupWizard::ContextData s;
    SetupWizard::useBlocks(s, context, eep, enums);
    char message[SetupWizard::CONTEXT_MESSAGE_SIZE];
    ASSERT_EQ(SetupWizard::context_set_varid(s, SetupFixture::VarAddress, "127.0.0.12", message), 0);
    // The whole array is passed, not just the text: nine letters followed by zeros up to 33 bytes.
    char ssid[33] = "elsewhere";
    ASSERT_EQ(SetupWizard::context_set_varid(s, SetupFixture::VarSsid, ssid, message), 0);

    // The sets above changed the downloaded image in place, so eep already is the edited block to
    // send back.
    uint8_t* image = reinterpret_cast<uint8_t*>(eep.data());
    ASSERT_TRUE(ztl->ZTLSaveEepData(&image, loopbackAddress(2), eep.size(), SetupWizard::ZTL_SETUP_SAVE_RULE));
    // The simulator stays silent for two polls after a save, so exactly the third succeeds.
    EXPECT_FALSE(ztl->ZTLPolling(loopbackAddress(2)));
    EXPECT_FALSE(ztl->ZTLPolling(loopbackAddress(2)));
    EXPECT_TRUE(ztl->ZTLPolling(loopbackAddress(2)));
    // The image is already stored, but the appliance still answers at its old address: the new one
    // takes effect with the restart.
    EXPECT_EQ(get(&WizardZTL::ZTLGetEepData, loopbackAddress(2)), eep);
    ASSERT_TRUE(ztl->ZTLExecRebootSystem(loopbackAddress(2), reinterpret_cast<const uint8_t*>(mac(2).constData())));
    ASSERT_TRUE(sim.waitForOutput("127.0.0.2: restarting"));

    ASSERT_TRUE(answersAt(loopbackAddress(12), 30000)) << sim.output().constData();
    // An answered request does not yet mean that the delegate has recorded the new address, so
    // this is waited for separately. count() comes first because at() throws for a missing key.
    ASSERT_TRUE(MainThread::wait([&] { return finder.found.count(mac(2)) && finder.found.at(mac(2)).ipAddress == loopbackAddress(12); }, 10, 5000));
    EXPECT_EQ(finder.found.at(mac(2)).ssid, "elsewhere");
    EXPECT_EQ(get(&WizardZTL::ZTLGetEepData, loopbackAddress(12)), eep);
    // The old address must be dead, or the appliance would be reachable at both.
    EXPECT_EQ(get(&WizardZTL::ZTLGetEepData, loopbackAddress(2)), "<failed>");
}

TEST_F(SetupSim, AddressChangeMovesTheUnconfiguredAppliance)
{
    // The appliance has no address, so the calls pass 0 and select it by its MAC address.
    const QByteArray hw = mac(3);
    // Outside 127/8 the appliance refuses; the exchange itself still completes.
    EXPECT_TRUE(ztl->ZTLSetIpAddress(0, reinterpret_cast<const uint8_t*>(hw.constData()), 0xC0A8010A));
    // Waiting for the refusal makes sure that the first request is finished before the second is
    // sent.
    ASSERT_TRUE(sim.waitForOutput("NG (not a loopback address)"));
    ASSERT_TRUE(ztl->ZTLSetIpAddress(0, reinterpret_cast<const uint8_t*>(hw.constData()), loopbackAddress(13)));
    ASSERT_TRUE(answersAt(loopbackAddress(13), 10000));
    const QByteArray context = get(&WizardZTL::ZTLGetContext, loopbackAddress(13));
    const QByteArray eep = get(&WizardZTL::ZTLGetEepData, loopbackAddress(13));
    // The address is read from the downloaded blocks too, so the change has reached the stored
    // settings and not only the replies.
    EXPECT_EQ(SetupFixture::readNumber(context, eep, SetupFixture::VarAddress), loopbackAddress(13));
    // The configured appliance heard the broadcast too, and stayed where it was.
    EXPECT_TRUE(answersAt(loopbackAddress(2), 10000));
}
