#pragma once

// The whole control center in this process against two simulated appliances and the simulated
// driver, for the sequences of clicks, questions and quits that once wedged it: the user's
// actions are made through the same entry points the buttons and menus use, on timers, while
// the test turns the event loop at the top of the stack as the application's own loop does.

#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "ConnectWindows.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "DeviceListTab.h"
#include "DeviceListView.h"
#include "DeviceTabTestUtil.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "NetInterfaces.h"
#include "SimControlClient.h"
#include "StatusItem.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "PumpEvents.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <thread>

class BusyController : public Controller
{
public:
    using Controller::m_optionState;
    int terminations = 0;
};

class BusyE2E : public ::testing::Test
{
protected:
    // Two appliances: the first shares a scanner, a camera and a plotter another computer holds;
    // the second, which a test may silence, a card reader.
    virtual QByteArray applianceState() const
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Camera", "vid": 1001, "pid": 2001, "location": "H2M0", "class": 255},
              {"port": "USB3", "device": "Plotter", "vid": 1002, "pid": 2002, "location": "H3M0", "class": 255,
               "holder": "127.0.0.50"}]},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Card Reader", "vid": 1003, "pid": 2003, "location": "H1M0", "class": 255}]}]})";
    }
    // How many devices the list shows, free or held elsewhere, before a test starts (0: the test
    // starts at once, before the first pass).
    virtual int expectedDevices() const { return 4; }
    // Questions are really shown (and answered by the test) instead of answered Yes unseen.
    bool realQuestions = false;
    // Runs just before the control center is made.
    virtual void beforeStart() {}
    // The "Refresh Interval" setting: a pass every 60 (scaled) seconds leaves quiet moments.
    virtual int refreshInterval() const { return 60; }

    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        ASSERT_TRUE(DeviceTabTest::startSimulators(root, driver, sim, applianceState(), &control));

        injectLoopbackNetwork();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        StatusItem::setAvailabilityOverride(false);
        if (realQuestions)
            Alerts::setAutomaticAnswer(std::nullopt);
        else
            Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration(
            {{"Refresh Interval", refreshInterval()}, {"Hide Disconnect Message", 0}}));

        // Breaks a wedge so that the test reports it instead of hanging: every wait leaves and
        // every question closes.
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [this] {
            guardFired = true;
            MainThread::beginQuit();
            breakModals = true;
        });
        breaker.setInterval(20);
        QObject::connect(&breaker, &QTimer::timeout, [this] {
            if (!breakModals)
                return;
            Alerts::dismissOpenPanels();
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                d->reject();
        });
        breaker.start();

        beforeStart();
        c = std::make_unique<BusyController>();
        BusyController* raw = c.get();
        c->setTerminateHandler([raw](int) { ++raw->terminations; });
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        c->mainWindow()->show();
        ASSERT_TRUE(spin([&] { return freeDevices() >= expectedDevices(); }, 30000)) << sim.output().constData();
    }

    void TearDown() override
    {
        guard.stop();
        signalWatch.stop();
        if (c && c->terminations == 0) {
            breakModals = true;
            Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
            c->_workspaceWillPowerOff();
            c->terminate();
            spin([&] { return c->terminations > 0; }, 20000);
        }
        breaker.stop();
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    static bool spin(const std::function<bool()>& pred, int boundMs) { return pumpEventsUntil(pred, boundMs); }
    // Waits for the end of a refresh pass: the next one is seconds away.
    bool quietMoment()
    {
        const int passes = c->refreshCycle().passes();
        return spin([&] { return c->refreshCycle().passes() > passes && !c->busyFlag().isSet(); }, 30000);
    }
    // Runs first, and second afterMs into it, inside first's waits as a click comes; with the
    // guard armed. How long first took (past the guard: it wedged).
    qint64 overlap(const std::function<void()>& first, int afterMs, const std::function<void()>& second)
    {
        armGuard();
        bool secondReturned = false;
        QTimer::singleShot(afterMs, c.get(), [&] {
            second();
            secondReturned = true;
        });
        QElapsedTimer elapsed;
        elapsed.start();
        first();
        const qint64 took = elapsed.elapsed();
        EXPECT_TRUE(spin([&] { return secondReturned; }, 30000));
        EXPECT_FALSE(guardFired) << "wedged";
        return took;
    }
    // Starts the guard: past boundMs the test is wedged.
    void armGuard(int boundMs = 25000)
    {
        guardFired = false;
        guard.start(boundMs);
    }

    std::shared_ptr<DeviceObject> device(const QString& name) const
    {
        if (!c || !c->deviceListData())
            return nullptr;
        for (const auto& d : c->deviceListData()->devices())
            if (d->displayName() == name)
                return d;
        return nullptr;
    }
    // Counted once the pass gave them their names: a pass lists a new device before it sets its
    // defaults. Copies, taken under the list's lock, since the pass may be setting them now.
    int freeDevices() const
    {
        int n = 0;
        if (c && c->deviceListData())
            for (const DeviceListEntry& e : c->deviceListData()->deviceArrayCopy())
                if (const auto d = deviceOf(e); d && !d->displayName().isEmpty()
                    && (d->connectStatus() == DeviceObject::kStatusFree
                        || d->connectStatus() == DeviceObject::kStatusConnectedElsewhere))
                    ++n;
        return n;
    }
    uint8_t status(const QString& name) const
    {
        const auto d = device(name);
        return d ? d->connectStatus() : 0;
    }

    // Selects the device's row, as a click does (again, while a reload moves the rows).
    bool selectRow(const QString& name)
    {
        return spin([&] { return DeviceTabTest::selectRow(c->connections().deviceListTab(), name); }, 10000);
    }

    // The status menu's entry for a device, as the menu represents it.
    QVariant menuEntry(const QString& name) const
    {
        const auto d = device(name);
        if (!d)
            return {};
        StatusMenuEntryId id;
        id.applianceMac = d->serverHardwareAddressString();
        id.location = d->locationString();
        return QVariant::fromValue(id);
    }

    // A session end, as the program wires its signal watcher.
    void signalQuit()
    {
        c->_workspaceWillPowerOff();
        c->terminate();
    }

    // Sends the termination signal as soon as a question is shown; sinceSignal runs from then.
    void signalWhenAsked()
    {
        signalWatch.setInterval(10);
        QObject::connect(&signalWatch, &QTimer::timeout, [this] {
            if (sinceSignal.isValid() || !modalQuestionShown())
                return;
            sinceSignal.start();
            signalQuit();
        });
        signalWatch.start();
    }

    // Whether the flag comes free within boundMs: a refresh pass also takes it now and then, so
    // a flag held longer than that is held for good.
    bool flagFreed(int boundMs = 10000)
    {
        return spin([&] { return !c->busyFlag().isSet(); }, boundMs);
    }

    // After a sequence: the flag comes free and refresh passes go on.
    void expectAlive()
    {
        EXPECT_TRUE(flagFreed()) << "the busy flag stays held";
        const int passes = c->refreshCycle().passes();
        EXPECT_TRUE(spin([&] { return c->refreshCycle().passes() >= passes + 1; }, 20000)) << "refresh passes stopped";
    }

    // The ports the simulated appliances hold for this computer now, by their log
    // ("127.0.0.2/USB1"), from every connect and release it answered.
    QStringList heldOnAppliances()
    {
        static const QRegularExpression line(
            QStringLiteral(R"re(^(127\.0\.0\.\d+): EXEC SCANNER (CONNECT|DISCONNECT) node 127\.0\.0\.1 port "([^"]+)"[^:]*: OK)re"),
            QRegularExpression::MultilineOption);
        std::map<QString, bool> held;
        auto it = line.globalMatch(QString::fromUtf8(sim.output()));
        while (it.hasNext()) {
            const auto m = it.next();
            held[m.captured(1) + QLatin1Char('/') + m.captured(3)] = m.captured(2) == QLatin1String("CONNECT");
        }
        QStringList out;
        for (const auto& [port, isHeld] : held)
            if (isHeld)
                out.append(port);
        return out;
    }

    bool modalQuestionShown() const
    {
        return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
    }

    // Presses the button titled by the strings key on the question whose text holds the text of
    // messageKey, each time one is shown. How many it answered.
    std::shared_ptr<int> answerQuestions(const char* messageKey, const char* buttonKey)
    {
        auto answered = std::make_shared<int>(0);
        auto* timer = new QTimer(c->mainWindow());
        const QString message = Strings::localized(QString::fromLatin1(messageKey)).section(QStringLiteral("%@"), -1);
        const QString button = Strings::localized(QString::fromLatin1(buttonKey));
        QObject::connect(timer, &QTimer::timeout, timer, [message, button, answered] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !(box->text() + box->informativeText()).contains(message))
                return;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button) {
                    ++*answered;
                    b->click();
                    return;
                }
        });
        timer->start(10);
        return answered;
    }

    TempRoot root;
    TestProcess driver;
    TestProcess sim;
    QString control;
    std::unique_ptr<BusyController> c;
    QTimer guard;
    QTimer breaker;
    QTimer signalWatch;
    QElapsedTimer sinceSignal;
    bool guardFired = false;
    bool breakModals = false;
};

// A worker that holds the busy flag for a while, as a refresh pass does.
class FlagHolder
{
public:
    FlagHolder(BusyFlag& flag, int holdMs) : m_flag(flag)
    {
        m_thread = std::thread([this, holdMs] {
            while (!m_flag.tryTake())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            m_holding = false;
            m_flag.clear();
            m_done = true;
        });
    }
    ~FlagHolder() { m_thread.join(); }
    bool holding() const { return m_holding.load(); }
    bool done() const { return m_done.load(); }

private:
    BusyFlag& m_flag;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
