// Refresh-pass benchmark, run by hand in a private network namespace (bench/refresh/run), never
// by ctest. 20 simulated appliances share four devices each; after a first pass one falls
// silent, and the next pass is timed. The reference, measured in the same run, is the silent
// appliance's 12 probes alone. The pass may take no longer than the reference plus the 1-second
// wait after the broadcast plus 1 second: the 19 answering appliances' device lists must not
// each wait out a listener tick or a caller poll.
#include "BusyFlag.h"
#include "DeviceListController.h"
#include "NetInterfaceProvider.h"
#include "NetInterfaces.h"
#include "QNKRNXLibrary.h"
#include "QNListControllerDelegate.h"
#include "RefreshCycle.h"
#include "ZTLServerInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kAppliances = 20;
constexpr int kDevicesEach = 4;

// Stands in for the main window: it passes finished lists and found servers on to the cycle and
// opens no windows. The cycle is built with this delegate, so the pointer back to it can be set
// only afterwards, and must be set before the first pass.
struct Delegate : RefreshCycleDelegate, QNListControllerDelegate, IZtlDelegate {
    RefreshCycle* cycle = nullptr;
    bool hasMainWindowAChildWindow(bool) override { return false; }
    QString cfgFileDirectoryPath() const override { return {}; }
    bool shouldOpenSubwindow(QNListController*) override { return false; }
    void willOpenSubwindow(QWidget*) override {}
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget*) override {}
    void dataListDidReload(QNListController* sender) override { cycle->dataListDidReload(sender); }
    void serverDidFind(ZTLServerInfo* info) override { cycle->serverDidFind(info); }
};

QByteArray stateFile()
{
    QByteArray json = "{\"keepAlivePort\": 0, \"appliances\": [";
    for (int a = 0; a < kAppliances; ++a) {
        // The first argument is a comma for all entries but the first, which keeps the JSON list
        // valid.
        json += QStringLiteral("%1{\"address\": \"127.0.0.%2\", \"usbPorts\": [").arg(a ? "," : "").arg(a + 2).toUtf8();
        for (int d = 0; d < kDevicesEach; ++d)
            json += QStringLiteral("%1{\"port\": \"USB%2\", \"device\": \"Device %2\", \"vid\": %3, \"pid\": %2, "
                                   "\"location\": \"H%2M0\", \"class\": 8}")
                        .arg(d ? "," : "")
                        .arg(d + 1)
                        .arg(1000 + a)
                        .toUtf8();
        json += "]}";
    }
    return json + "]}";
}

// Sends one command line to the simulator and succeeds only if the answer begins with "ok". The
// read blocks until an answer comes or the connection closes.
bool control(const QString& path, const QByteArray& line)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toLocal8Bit();
    // The copy stops one byte short of the field, and addr was zeroed, so the path stays
    // terminated.
    memcpy(addr.sun_path, p.constData(), std::min<size_t>(size_t(p.size()), sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    const QByteArray request = line + '\n';
    char answer[64] = {};
    // Nothing is read unless the whole request was written. One byte of answer is kept back, so
    // the text ends in a zero.
    const bool ok = ::write(fd, request.constData(), size_t(request.size())) == request.size()
        && ::read(fd, answer, sizeof answer - 1) > 0 && QByteArray(answer).startsWith("ok");
    ::close(fd);
    return ok;
}

// Seconds fn takes on a worker thread (the refresh thread's kind: a caller that is not the main one).
double timed(const std::function<void()>& fn)
{
    const auto start = std::chrono::steady_clock::now();
    // The main thread sits in join and handles no Qt events until fn returns, so fn must not
    // depend on its event loop.
    std::thread worker(fn);
    worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the simulator's process object, so the folder is removed only after that
    // object has ended the process.
    QTemporaryDir dir;
    const QString state = dir.path() + QStringLiteral("/state.json");
    const QString controlSocket = dir.path() + QStringLiteral("/control.sock");
    {
        // The inner scope closes the file, which flushes it before the simulator is started to
        // read it.
        QFile f(state);
        if (!f.open(QIODevice::WriteOnly) || f.write(stateFile()) < 0)
            return 2;
    }
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(APPLIANCE_SIM),
              {QStringLiteral("--state"), state, QStringLiteral("--control"), controlSocket, QStringLiteral("--no-driver")});
    // The control socket's appearance is the sign that the simulator is up. The loop looks up to
    // 100 times at 100 ms intervals, about 10 seconds.
    for (int i = 0; i < 100 && !QFileInfo::exists(controlSocket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!QFileInfo::exists(controlSocket)) {
        std::fprintf(stderr, "refresh_bench: the simulator did not start (run it through bench/refresh/run)\n");
        return 2;
    }

    NetInterface net;
    net.name = QStringLiteral("bench0");
    net.address = 0x7F000001;
    net.netmask = 0xFF000000;
    net.broadcast = 0x7FFFFFFF;
    net.up = net.loopback = net.canBroadcast = true;
    NetInterfaces::inject({net});

    // The delegate, the busy flag and the atomic are declared before the cycle that uses them, so
    // they are destroyed after it.
    Delegate delegate;
    BusyFlag busy;
    std::atomic<bool> processing{false};
    RefreshCycle cycle(delegate, busy, processing);
    delegate.cycle = &cycle;
    QNKRNXLibrary facade;
    if (!facade.socketOpen())
        return 2;
    facade.setSearchRuleCookie(38150);
    facade._setDelegateOfZTLLibrary(&delegate);
    DeviceListController devices;
    devices.setDelegate(&delegate);
    devices.setQNKRNXLibrary(&facade);
    cycle.setQNKRNXLibrary(&facade);
    // Only the device list takes part; the other two controllers are left null.
    cycle.setListControllers(&devices, nullptr, nullptr);
    cycle.initiateServerFilter();

    // Fills the server and device lists while all appliances answer, so that the timed pass starts
    // from a complete state.
    const double first = timed([&] { cycle.runPeriodicPass(); });
    std::printf("first pass: %.2f s, %lld appliances, %lld devices\n", first,
                static_cast<long long>(cycle.serverArray().size()), static_cast<long long>(devices.devices().size()));
    // Expects 20 appliances and 20 * 4 = 80 devices; with fewer, the next pass would have less
    // work and its time would prove nothing.
    if (cycle.serverArray().size() != kAppliances || devices.devices().size() != kAppliances * kDevicesEach) {
        std::fprintf(stderr, "refresh_bench: the first pass did not find every appliance and device\n");
        return 1;
    }

    // Addresses start at 2, so the last of 20 appliances is number 21.
    const QString silent = QStringLiteral("127.0.0.%1").arg(kAppliances + 1);
    if (!control(controlSocket, "fault " + silent.toLatin1() + " silent on"))
        return 2;
    const double pass = timed([&] { cycle.runPeriodicPass(); });
    // Probes the same address, 0x7F000000 | 21 = 0x7F000015, one attempt after another while it is
    // still silent. Measuring it in this run ties the bound to this machine's real timeouts
    // instead of a fixed figure.
    const double reference = timed([&] {
        for (int i = 0; i < RefreshCycle::kProbeAttempts; ++i)
            facade.findDeviceServer(0x7F000000 | uint32_t(kAppliances + 1), true);
    });
    // The first second is the wait after the broadcast, the second is the margin: a reference of
    // 6.0 s allows a pass of 8.0 s.
    const double bound = reference + 1.0 + 1.0;
    std::printf("pass with one silent appliance: %.2f s (%lld appliances left)\n", pass,
                static_cast<long long>(cycle.serverArray().size()));
    // The 12 is plain text, so a change of kProbeAttempts has to be repeated here.
    std::printf("reference, its 12 probes alone: %.2f s\n", reference);
    std::printf("bound (reference + 1 s broadcast wait + 1 s): %.2f s: %s\n", bound, pass <= bound ? "within" : "EXCEEDED");

    // Detached before the shutdown starts, so the facade no longer holds a pointer to the local
    // delegate.
    facade._setDelegateOfZTLLibrary(nullptr);
    sim.terminate();
    sim.waitForFinished(5000);
    // Exit codes: 0 within the bound, 1 for a slow pass or an incomplete first one, 2 when the
    // setup failed.
    return pass <= bound ? 0 : 1;
}
