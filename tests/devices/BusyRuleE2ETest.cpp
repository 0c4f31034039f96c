// The clicks that once wedged the control center for good, and the quits that never ended or left
// a device held: each sequence is played against the simulated appliances with the user's timing,
// and the control center must finish or refuse every action, give the busy flag back, keep its
// refresh passes going and quit on request.
#include "BusyE2EFixture.h"

#include "DeviceConnections.h"
#include "PrintSystem.h"
#include "RecordingWorkspace.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "StatusBar.h"

// Refresh with an appliance that does not answer (a long pass), then Preferences from the status
// menu within a second: the pass waits for the appliance without the busy flag, so the settings
// window opens at once, and once cancelled the passes go on.
TEST_F(BusyE2E, PreferencesDuringAManualRefresh)
{
    ASSERT_TRUE(quietMoment());
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent on")));
    EXPECT_LT(overlap([&] { c->MainRefresh(); }, 300, [&] { c->statusBar().MainPreferences(); }), 10000);
    ASSERT_TRUE(spin([&] { return c->settings().settingWindow()->isVisible(); }, 2000));
    QTest::mouseClick(c->settings().settingWindow()->SettingCancel, Qt::LeftButton);
    EXPECT_FALSE(c->settings().settingWindow()->isVisible());
    expectAlive();
}

// Preferences while a refresh pass holds the flag, then About 0.3 s later: one settings window,
// on the pane asked first, and once cancelled it stays closed.
TEST_F(BusyE2E, PreferencesThenAboutWhileAPassHoldsTheFlag)
{
    FlagHolder pass(c->busyFlag(), 1000);
    ASSERT_TRUE(spin([&] { return pass.holding(); }, 10000));
    overlap([&] { c->statusBar().MainPreferences(); }, 300, [&] { c->statusBar().MainAbout(); });
    ASSERT_TRUE(spin([&] { return c->settings().settingWindow()->isVisible(); }, 30000));
    EXPECT_EQ(c->settings().settingWindow()->selectedTabIdentifier(), QStringLiteral("General"));
    EXPECT_TRUE(spin([&] { return pass.done(); }, 10000));
    QTest::mouseClick(c->settings().settingWindow()->SettingCancel, Qt::LeftButton);
    EXPECT_FALSE(c->settings().settingWindow()->isVisible());
    spin([] { return false; }, 1500);
    EXPECT_FALSE(c->settings().settingWindow()->isVisible()) << "the settings window opened again by itself";
    expectAlive();
}

// Connect pressed 300 ms into a manual refresh that lasts (an appliance does not answer).
TEST_F(BusyE2E, ConnectDuringAManualRefresh)
{
    ASSERT_TRUE(quietMoment());
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent on")));
    ASSERT_TRUE(selectRow(QStringLiteral("Scanner")));
    EXPECT_LT(overlap([&] { c->MainRefresh(); }, 300, [&] { c->connections().MainConnect(); }), 10000);
    expectAlive();
    // The buttons work again: a connect now goes through.
    ASSERT_TRUE(selectRow(QStringLiteral("Scanner")));
    c->connections().MainConnect();
    EXPECT_TRUE(spin([&] { return status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere; }, 10000));
}

// Refresh pressed while a connect waits for the driver (the progress window is not modal).
TEST_F(BusyE2E, RefreshDuringAConnect)
{
    ASSERT_TRUE(quietMoment());
    ASSERT_TRUE(selectRow(QStringLiteral("Scanner")));
    EXPECT_LT(overlap([&] { c->connections().MainConnect(); }, 30, [&] { c->MainRefresh(); }), 10000);
    EXPECT_TRUE(spin([&] { return status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere; }, 10000));
    expectAlive();
}

// Two Connects from the status menu 30 ms apart while a refresh pass holds the flag: both devices
// are connected once the pass ends.
TEST_F(BusyE2E, TwoMenuConnectsWhileAPassHoldsTheFlag)
{
    // Listed, and named: a pass lists a device before it gives it its name.
    QVariant scanner, camera;
    ASSERT_TRUE(spin([&] {
        scanner = menuEntry(QStringLiteral("Scanner"));
        camera = menuEntry(QStringLiteral("Camera"));
        return scanner.isValid() && camera.isValid();
    }, 10000));
    FlagHolder pass(c->busyFlag(), 1000);
    ASSERT_TRUE(spin([&] { return pass.holding(); }, 10000));
    overlap([&] { c->statusBar().ConnectFromMenu(scanner); }, 30, [&] { c->statusBar().ConnectFromMenu(camera); });
    EXPECT_TRUE(spin([&] {
        return status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere
            && status(QStringLiteral("Camera")) == DeviceObject::kStatusConnectedHere;
    }, 20000));
    EXPECT_FALSE(guardFired);
    expectAlive();
}

namespace {

// A printer connected for its print jobs, with no print queue here yet: the first pass offers its
// set-up, and the question is really shown.
class PrinterOfferE2E : public BusyE2E
{
protected:
    PrinterOfferE2E() { realQuestions = true; }
    QByteArray applianceState() const override
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Laser 5", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7}]}]})";
    }
    int expectedDevices() const override { return 0; }
    void SetUp() override
    {
        PrintSystem::setShared(&printers);
        BusyE2E::SetUp();
    }
    void TearDown() override
    {
        BusyE2E::TearDown();
        PrintSystem::setShared(nullptr);
    }
    FakePrintSystem printers;
    RecordingWorkspace workspace;
};

} // namespace

// A termination signal while the printer set-up offer (a modal question) is open: the question
// closes unanswered and the program ends within 15 seconds.
TEST_F(PrinterOfferE2E, ASignalWhileTheOfferIsOpenEndsTheProgram)
{
    signalWhenAsked();
    armGuard(30000);
    ASSERT_TRUE(spin([&] { return c->terminations > 0; }, 60000));
    EXPECT_FALSE(guardFired) << "the quit waited for ever";
    ASSERT_TRUE(sinceSignal.isValid());
    EXPECT_LT(sinceSignal.elapsed(), 15000);
    // Closed unanswered: nothing was connected for it.
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER CONNECT")) << sim.output().constData();
}

// Yes to the offer for a printer whose URI cannot be read (no USB registry here): after the
// tries the user is told, the reminder is set and the printer released at once, without the
// printer settings or the wait window.
TEST_F(PrinterOfferE2E, AnUnreadableURIEndsTheOfferWithAMessage)
{
    armGuard(30000);
    const auto yes = answerQuestions("CONNECT_AUTOCON00", "BUTTON_YES");
    const auto told = answerQuestions("PRINTER_URI_ERR", "BUTTON_OK");
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(spin([&] { return *yes == 1 && (*told == 1 || guardFired); }, 60000)) << sim.output().constData();
    EXPECT_FALSE(guardFired) << "the offer waited for a queue that cannot come";
    EXPECT_LT(elapsed.elapsed(), 10000);
    EXPECT_EQ(workspace.printerSettingsOpened, 0);
    EXPECT_FALSE(c->connections().waitDriverWindow() && c->connections().waitDriverWindow()->isVisible());
    const auto d = device(QStringLiteral("Laser 5"));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->autoConfigReminder().isEmpty());
    EXPECT_TRUE(d->printerURI().isEmpty());
    EXPECT_TRUE(sim.output().contains("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\""));
    EXPECT_TRUE(heldOnAppliances().isEmpty()) << sim.output().constData();
    // Released before the user was told.
    const QByteArray log = sim.output();
    EXPECT_GE(log.indexOf("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\": OK"), 0);
    // Not offered again today.
    spin([] { return false; }, 1500);
    EXPECT_EQ(*yes, 1);
}

// A device held here, Exit, and a termination signal while the quit question is open: the
// question closes, the device is released on the appliance, and the program ends.
TEST_F(BusyE2E, ASignalDuringTheQuitQuestionReleasesTheDevice)
{
    ASSERT_TRUE(selectRow(QStringLiteral("Scanner")));
    c->connections().MainConnect();
    ASSERT_TRUE(spin([&] { return status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere; }, 10000));
    ASSERT_EQ(heldOnAppliances(), QStringList{QStringLiteral("127.0.0.2/USB1")});
    Alerts::setAutomaticAnswer(std::nullopt);
    Alerts::clearShown();
    signalWhenAsked();
    armGuard(30000);
    c->terminate();
    ASSERT_TRUE(spin([&] { return c->terminations > 0; }, 30000));
    EXPECT_FALSE(guardFired);
    ASSERT_TRUE(sinceSignal.isValid());
    EXPECT_LT(sinceSignal.elapsed(), 15000);
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(heldOnAppliances().isEmpty()) << sim.output().constData();
}

// A connect whose appliance stops answering once it granted the interface: the connect fails,
// and the interface it was given is released as soon as the appliance answers again, so the
// device does not stay "connected to this computer" with nothing behind it.
TEST_F(BusyE2E, AGrantedInterfaceIsReleasedOnceItsApplianceAnswers)
{
    ASSERT_TRUE(selectRow(QStringLiteral("Card Reader")));
    armGuard(60000);
    const SimControlClient sc(control);
    bool silenced = false;
    QTimer watch;
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (silenced || !sim.output().contains("127.0.0.3: EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK"))
            return;
        silenced = true;
        EXPECT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.3 silent on")));
    });
    watch.start();
    c->connections().MainConnect();
    ASSERT_TRUE(spin([&] { return silenced && !c->busyFlag().actionRunning(); }, 30000));
    watch.stop();
    EXPECT_NE(status(QStringLiteral("Card Reader")), DeviceObject::kStatusConnectedHere);
    EXPECT_EQ(heldOnAppliances(), QStringList{QStringLiteral("127.0.0.3/USB1")});
    EXPECT_EQ(c->connections().pendingReleases().size(), 1);
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.3 silent off")));
    EXPECT_TRUE(spin([&] { return heldOnAppliances().isEmpty(); }, 30000)) << sim.output().constData();
    EXPECT_TRUE(c->connections().pendingReleases().isEmpty());
    EXPECT_TRUE(spin([&] { return status(QStringLiteral("Card Reader")) == DeviceObject::kStatusFree; }, 30000));
    EXPECT_FALSE(guardFired);
}
