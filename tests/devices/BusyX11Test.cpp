// The same control center on a real X server, clicked and typed at with the real pointer and
// keyboard: a click during a long refresh acts at once and wedges nothing, and Ctrl+Q with a
// device held asks, quits within 15 seconds and gives the device back to its appliance.
#include "BusyE2EFixture.h"

#include "DeviceConnections.h"
#include "XSession.h"

namespace {

class BusyX11 : public BusyE2E
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        BusyE2E::SetUp();
    }

    // A real click on the device's row.
    bool clickRow(const QString& name)
    {
        DeviceListTab* tab = c->connections().deviceListTab();
        QPoint centre;
        const int row = DeviceTabTest::rowOf(tab, name, &centre);
        if (row < 0)
            return false;
        XSession::click(tab->tableView()->viewport(), centre);
        return XSession::waitFor([&] { return tab->selectedRowIndex() == row; }, 5000);
    }
};

} // namespace

TEST_F(BusyX11, RealClicksDuringARefreshActAndAQuitReleases)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    w->activateWindow();
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
    ASSERT_TRUE(clickRow(QStringLiteral("Scanner")));
    ASSERT_TRUE(quietMoment());
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent on")));
    armGuard();

    // Refresh, and Connect 300 ms into it: the refresh waits for the silent appliance without the
    // busy flag, so the button stays on and the click connects at once.
    bool connectClicked = false;
    bool connectWasEnabled = false;
    QTimer::singleShot(300, c.get(), [&] {
        connectWasEnabled = c->connections().deviceListTab()->connectButton()->isEnabled();
        XSession::click(c->connections().deviceListTab()->connectButton());
        connectClicked = true;
    });
    const int passes = c->refreshCycle().passes();
    XSession::click(w->refreshButton());
    ASSERT_TRUE(spin([&] { return connectClicked && status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere; },
                     20000));
    EXPECT_TRUE(connectWasEnabled);
    ASSERT_TRUE(spin([&] { return c->refreshCycle().passes() > passes; }, 30000));
    EXPECT_FALSE(guardFired);
    EXPECT_TRUE(flagFreed());
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent off")));
    // The pass that ran meanwhile kept the connect's result.
    EXPECT_EQ(status(QStringLiteral("Scanner")), DeviceObject::kStatusConnectedHere);
    ASSERT_EQ(heldOnAppliances(), QStringList{QStringLiteral("127.0.0.2/USB1")});

    // Ctrl+Q with the device held: the question, Yes clicked, the device given back, the end.
    Alerts::setAutomaticAnswer(std::nullopt);
    QElapsedTimer sinceYes;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (sinceYes.isValid() || !box || !box->windowHandle() || !box->windowHandle()->isExposed())
            return;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == Strings::localized(QStringLiteral("BUTTON_YES"))) {
                sinceYes.start();
                XSession::click(b);
            }
    });
    answer.start();
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
    XSession::key(QStringLiteral("ctrl+q"));
    ASSERT_TRUE(spin([&] { return c->terminations > 0; }, 60000));
    ASSERT_TRUE(sinceYes.isValid());
    EXPECT_LT(sinceYes.elapsed(), 15000);
    EXPECT_FALSE(guardFired);
    EXPECT_TRUE(heldOnAppliances().isEmpty()) << sim.output().constData();
}
