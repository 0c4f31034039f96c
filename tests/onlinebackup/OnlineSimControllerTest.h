/*
 * Runs a job controller against a simulator process that reads its state from a file. A test calls
 * startSim from its body, which waits for the process to say "ready", hands a shared library
 * object to the controller and shows the view. TearDown then resets the alert answer, deletes the
 * view and stops the broadcast thread while the members still exist.
 */
#pragma once

#include "Alerts.h"
#include "LogCapture.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WANBackupJobController.h"
#include "ZTLLibrary.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>

// The controller, its view shown offscreen, against ombrel-appliance-sim started from a state
// text; every unexpected alert is answered (a panel nobody answers would hang the test).
class OnlineSimControllerTest : public ::testing::Test
{
protected:
    // A failed ASSERT returns from this helper alone, so view may still be null when the test goes
    // on.
    void startSim(const QByteArray& stateJson, uint32_t cookie)
    {
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, stateJson));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = 20;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(cookie);
        controller.setZTLLibrary(ztl);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        view = controller.initiateListView(QRect(0, 0, 860, 480));
        view->show();
        Alerts::clearShown();
    }

    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        delete view;
        if (ztl)
            ztl->killBroadcastThread();
        if (HasFailure())
            std::fprintf(stderr, "%s\n", sim.output().constData());
    }

    // Counts matches in all output so far, not lines: two on one line count twice.
    int simLines(const QString& pattern) { return int(QString::fromUtf8(sim.output()).count(QRegularExpression(pattern))); }
    void screenshot(QWidget* w, const QString& name)
    {
        const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
        QDir().mkpath(folder);
        w->show();
        w->grab();
        EXPECT_TRUE(w->grab().save(folder + QLatin1Char('/') + name));
    }

    // Destroyed from the bottom up, so controller goes before ztl and sim.
    LogCapture log;
    TempRoot root;
    TestProcess sim;
    std::shared_ptr<ZTLLibrary> ztl;
    WANBackupJobController controller;
    QWidget* view = nullptr;
};
