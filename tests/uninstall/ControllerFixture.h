#pragma once

#include "UninstallFixture.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Controller.h"
#include "FakeClock.h"
#include "MainThread.h"
#include "Restarter.h"
#include "Strings.h"
#include "Workspace.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QWidget>

// Counts restart requests; no test restarts anything.
class RecordingRestarter final : public Restarter
{
public:
    bool restart() override
    {
        ++calls;
        return true;
    }
    int calls = 0;
};

// The windows over a laid-out tree whose main bundle is the uninstaller's, with the real helper
// program on the direct runner and a fake clock and restarter.
class ControllerFixture : public UninstallFixture
{
protected:
    void SetUp() override
    {
        UninstallFixture::SetUp();
        Restarter::setCurrent(&restarter);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        Workspace::setRunningApplicationsForTesting(QList<Workspace::RunningApplication>{});
    }
    void TearDown() override
    {
        Restarter::setCurrent(nullptr);
        Alerts::setAutomaticAnswer(std::nullopt);
        Workspace::setRunningApplicationsForTesting(std::nullopt);
        Bundle::setMainPath({});
        Strings::clearCache();
    }

    // The uninstaller's own bundle in the root: texts and helper program.
    void layOutBundle()
    {
        const QString res = bundlePath() + "/Contents/Resources/";
        QDir().mkpath(res);
        QDir().mkpath(bundlePath() + "/Contents/MacOS");
        QFile::copy(QStringLiteral(OMBREL_SOURCE_DIR "/resources/uninstall/Localizable.strings"),
                    res + "Localizable.strings");
        for (const char* program : {"Uninstaller", "UninstallHelper"})
            installTool(UninstallScript::bundleSystemPath() + "/Contents/MacOS/" + QLatin1String(program),
                        QStringLiteral(OMBREL_BUNDLE_DIR "/Uninstaller.app/Contents/MacOS/") + QLatin1String(program));
        useBundle();
    }
    void useBundle()
    {
        Bundle::setMainPath(bundlePath());
        Strings::clearCache();
    }

    static Controller::Options direct()
    {
        Controller::Options o;
        o.mode = Privileges::Mode::Direct;
        return o;
    }

    // Waits for the finish page. The bound is clock time, in which the run takes a second for
    // every step of the installed script (some sixty of them).
    static bool waitForFinish(Controller& c)
    {
        return MainThread::wait([&] { return c.UninstScreenTab()->currentIndex() == 1; }, 5, 600000);
    }
    // Start checks, Yes, and the whole run up to the finish page.
    static void runToFinish(Controller& c)
    {
        c.awakeFromNib();
        ASSERT_TRUE(c.applicationDidFinishLaunching());
        QTest::mouseClick(c.MainYesButtonItem(), Qt::LeftButton);
        ASSERT_TRUE(waitForFinish(c));
    }

    // Saves the picture, after checking that every text shown fits its rectangle: labels and
    // buttons whole, result lines wrapped rather than running off to the side.
    static void screenshot(QWidget* w, const QString& name)
    {
        w->grab(); // lays the window out
        for (QLabel* l : w->findChildren<QLabel*>()) {
            if (!l->isVisible() || l->text().isEmpty())
                continue;
            const int needed = l->wordWrap() ? l->heightForWidth(l->contentsRect().width())
                                             : l->fontMetrics().horizontalAdvance(l->text());
            const int room = l->wordWrap() ? l->contentsRect().height() : l->contentsRect().width();
            EXPECT_LE(needed, room) << name.toStdString() << ": " << l->text().toStdString();
        }
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
            if (b->isVisible()) {
                EXPECT_LE(b->sizeHint().width(), b->width()) << name.toStdString() << ": " << b->text().toStdString();
            }
        }
        for (QPlainTextEdit* e : w->findChildren<QPlainTextEdit*>()) {
            if (e->isVisible()) {
                EXPECT_EQ(e->horizontalScrollBar()->maximum(), 0) << name.toStdString();
            }
        }
        QDir().mkpath(QStringLiteral(OMBREL_BUILD_DIR "/screenshots"));
        w->grab().save(QStringLiteral(OMBREL_BUILD_DIR "/screenshots/") + name, "PNG");
    }

    RecordingRestarter restarter;
};
