// A seeded random search for sequences of user actions that wedge the control center or leave a
// device held: Refresh, Connect, Disconnect, Request Use, Properties, a double click, Preferences,
// About and the device items of the status menu, Exit and a termination signal, 0 to 1.5 s apart,
// now and then with an appliance that stops answering, while a simulated user answers every
// question and closes every window after a random while. After each sequence every action has
// been carried out or refused, the busy flag is free, no main-thread wait is left, and the program
// has quit within 15 seconds of the Exit or the signal with every device it held released.
//
// CI plays a fixed list of seeds. A longer search by hand:
//   OMBREL_SEQUENCE_SEEDS=1-500 OMBREL_SEQUENCE_ACTIONS=20 bash scripts/run-tests dev -R busy_sequence
// A failing seed is reported by its parameter (SequenceE2E.Plays/<seed>) and replays alike.
#include "BusyE2EFixture.h"

#include "DeviceConnections.h"
#include "DevicePropertiesWindow.h"
#include "RequestUseNegotiator.h"
#include "RequestUseWindow.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "StatusBar.h"

#include <QKeySequence>

#include <random>

namespace {

std::vector<unsigned> sequenceSeeds()
{
    const QString spec = qEnvironmentVariable("OMBREL_SEQUENCE_SEEDS");
    if (spec.isEmpty())
        return {1, 2, 3, 4, 5, 6, 7};
    std::vector<unsigned> out;
    for (const QString& part : spec.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList range = part.split(QLatin1Char('-'));
        const unsigned first = range.value(0).toUInt();
        const unsigned last = range.size() > 1 ? range.value(1).toUInt() : first;
        for (unsigned s = first; s <= last; ++s)
            out.push_back(s);
    }
    return out;
}

int actionsPerSequence()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("OMBREL_SEQUENCE_ACTIONS", &ok);
    return ok && n > 0 ? n : 12;
}

// The quit's bound, from the request (or from the user's last answer to a question it asked).
constexpr int kQuitBoundMs = 15000;
// Everything asked is done or refused within this, once the user has answered.
constexpr int kSettleBoundMs = 30000;
constexpr int kMaxGapMs = 1500;

class SequenceE2E : public BusyE2E, public ::testing::WithParamInterface<unsigned>
{
protected:
    std::mt19937 rng;
    QStringList played;
    qint64 quitRequestedAt = -1;
    qint64 lastAnswerAt = -1;
    QElapsedTimer clock;
    bool silent = false;

    int random(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }

    void note(const QString& what) { played.append(QStringLiteral("%1 ms: %2").arg(clock.elapsed()).arg(what)); }

    // --- the user's hands

    bool clickRow(const QString& name, bool twice)
    {
        DeviceListTab* tab = c->connections().deviceListTab();
        QPoint at;
        if (DeviceTabTest::rowOf(tab, name, &at) < 0)
            return false;
        if (twice)
            QTest::mouseDClick(tab->tableView()->viewport(), Qt::LeftButton, {}, at);
        else
            QTest::mouseClick(tab->tableView()->viewport(), Qt::LeftButton, {}, at);
        return true;
    }
    QString anyDevice()
    {
        static const QStringList names = {"Scanner", "Camera", "Plotter", "Card Reader"};
        return names.at(random(0, int(names.size()) - 1));
    }
    // The status menu as the user finds it when opening it now.
    QAction* menuItem(const QString& title, const QString& subTitle = {})
    {
        if (!c->statusBar().statusItem() || !c->statusBar().statusItem()->isEnabled())
            return nullptr;
        for (QAction* a : c->statusBar().statusMenu()->actions()) {
            if (a->text() != title || !a->isEnabled())
                continue;
            if (subTitle.isEmpty())
                return a;
            if (a->menu())
                for (QAction* sub : a->menu()->actions())
                    if (sub->text() == subTitle && sub->isEnabled())
                        return sub;
        }
        return nullptr;
    }
    static QString text(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

    void requestQuit(bool signal)
    {
        // An appliance that stays silent through the quit could never be asked to let go.
        if (silent)
            toggleSilence();
        if (!c->quitInProgress() || signal)
            quitRequestedAt = clock.elapsed();
        if (signal) {
            note(QStringLiteral("signal"));
            signalQuit();
            return;
        }
        note(QStringLiteral("Exit"));
        for (QAction* a : c->mainWindow()->actions())
            if (a->shortcut() == QKeySequence(QKeySequence::Quit)) {
                a->trigger();
                return;
            }
    }
    void toggleSilence()
    {
        silent = !silent;
        note(silent ? QStringLiteral("appliance 127.0.0.3 silent") : QStringLiteral("appliance 127.0.0.3 answers"));
        EXPECT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent %1").arg(silent ? "on" : "off")));
    }

    void playOne()
    {
        if (c->terminations > 0)
            return;
        const int pick = random(0, 99);
        MainWindow* w = c->mainWindow();
        DeviceListTab* tab = c->connections().deviceListTab();
        if (pick < 12) {
            note(QStringLiteral("Refresh"));
            QTest::mouseClick(w->refreshButton(), Qt::LeftButton);
        } else if (pick < 28) {
            const QString name = anyDevice();
            note(QStringLiteral("Connect %1").arg(name));
            clickRow(name, false);
            QTest::mouseClick(tab->connectButton(), Qt::LeftButton);
        } else if (pick < 41) {
            const QString name = anyDevice();
            note(QStringLiteral("Disconnect %1").arg(name));
            clickRow(name, false);
            QTest::mouseClick(tab->disconnectButton(), Qt::LeftButton);
        } else if (pick < 47) {
            const QString name = random(0, 1) ? QStringLiteral("Plotter") : anyDevice();
            note(QStringLiteral("Request Use %1").arg(name));
            clickRow(name, false);
            QTest::mouseClick(tab->requestButton(), Qt::LeftButton);
        } else if (pick < 53) {
            const QString name = anyDevice();
            note(QStringLiteral("Properties %1").arg(name));
            clickRow(name, false);
            QTest::mouseClick(tab->propertyButton(), Qt::LeftButton);
        } else if (pick < 61) {
            const QString name = anyDevice();
            note(QStringLiteral("double click %1").arg(name));
            clickRow(name, true);
        } else if (pick < 68) {
            note(QStringLiteral("Preferences"));
            if (QAction* a = menuItem(text("MENU_PREFERENCES")))
                a->trigger();
        } else if (pick < 74) {
            note(QStringLiteral("About"));
            if (QAction* a = menuItem(text("MENU_ABOUT")))
                a->trigger();
        } else if (pick < 89) {
            const QString name = anyDevice();
            const char* keys[] = {"MENU_CONNECT", "MENU_DISCONNECT", "MENU_REQUEST"};
            const char* key = keys[random(0, 2)];
            note(QStringLiteral("menu %1 %2").arg(name, text(key)));
            if (QAction* a = menuItem(name, text(key)))
                a->trigger();
        } else if (pick < 95) {
            toggleSilence();
        } else if (pick < 98) {
            requestQuit(false);
        } else {
            requestQuit(true);
        }
    }

    // --- the user's eyes: every question is answered and every window closed, after a while
    QPointer<QWidget> m_target;
    qint64 m_answerAt = -1;

    QWidget* somethingToAnswer()
    {
        if (QWidget* modal = QApplication::activeModalWidget())
            return modal;
        if (c->terminations > 0)
            return nullptr;
        if (c->settings().settingWindow() && c->settings().settingWindow()->isVisible())
            return c->settings().settingWindow();
        if (c->connections().propertiesWindow() && c->connections().propertiesWindow()->isOpen())
            return c->connections().propertiesWindow();
        if (c->requestUseNegotiator().requestExWindow() && c->requestUseNegotiator().requestExWindow()->isVisible())
            return c->requestUseNegotiator().requestExWindow();
        if (c->requestUseNegotiator().requestWindow() && c->requestUseNegotiator().requestWindow()->isVisible())
            return c->requestUseNegotiator().requestWindow();
        return nullptr;
    }
    void answer(QWidget* target)
    {
        lastAnswerAt = clock.elapsed();
        if (auto* box = qobject_cast<QMessageBox*>(target)) {
            const QList<QAbstractButton*> buttons = box->buttons();
            if (!buttons.isEmpty()) {
                QAbstractButton* b = buttons.at(random(0, int(buttons.size()) - 1));
                note(QStringLiteral("answers \"%1\" to \"%2\"").arg(b->text(), box->informativeText().left(40)));
                b->click();
            }
        } else if (auto* confirm = qobject_cast<MessageWindow*>(target)) {
            const bool yes = random(0, 1);
            note(QStringLiteral("answers %1 to the confirmation").arg(yes ? "Yes" : "No"));
            (yes ? confirm->okButton() : confirm->cancelButton())->click();
        } else if (target == c->settings().settingWindow()) {
            const bool ok = random(0, 1);
            note(QStringLiteral("settings %1").arg(ok ? "OK" : "Cancel"));
            QTest::mouseClick(ok ? c->settings().settingWindow()->SettingOK : c->settings().settingWindow()->SettingCancel, Qt::LeftButton);
        } else if (target == c->connections().propertiesWindow()) {
            note(QStringLiteral("properties Cancel"));
            c->connections().propertiesWindow()->PropertiesCancel();
        } else if (target == c->requestUseNegotiator().requestExWindow()) {
            note(QStringLiteral("request window closed"));
            c->requestUseNegotiator().RequestExCancel();
        } else if (target == c->requestUseNegotiator().requestWindow()) {
            note(QStringLiteral("request window: No"));
            c->requestUseNegotiator().RequestNO();
        } else if (auto* dialog = qobject_cast<QDialog*>(target)) {
            note(QStringLiteral("closes %1").arg(dialog->objectName()));
            dialog->reject();
        }
    }
    void look()
    {
        QWidget* target = somethingToAnswer();
        if (target != m_target) {
            m_target = target;
            m_answerAt = target ? clock.elapsed() + random(0, kMaxGapMs) : -1;
            return;
        }
        if (target && clock.elapsed() >= m_answerAt) {
            m_target = nullptr;
            answer(target);
        }
    }
    bool settled()
    {
        return !somethingToAnswer() && !c->busyFlag().mainThreadHolds() && c->busyFlag().queued() == 0
            && !c->mainWindow()->hasChildWindow();
    }
    std::string story() const { return played.join(QLatin1Char('\n')).toStdString(); }
};

TEST_P(SequenceE2E, Plays)
{
    rng.seed(GetParam());
    clock.start();
    armGuard(120000);
    QTimer eyes;
    eyes.setInterval(20);
    QObject::connect(&eyes, &QTimer::timeout, [this] { look(); });
    eyes.start();
    // Quits cancelled by the user (No to the question, Keep Running) start the clock again.
    QTimer quitWatch;
    quitWatch.setInterval(10);
    QObject::connect(&quitWatch, &QTimer::timeout, [this] {
        if (quitRequestedAt >= 0 && c->terminations == 0 && !c->quitInProgress())
            quitRequestedAt = -1;
    });
    quitWatch.start();

    // The actions, each at its own time: a later one may come while an earlier one still runs.
    const int count = actionsPerSequence();
    int fired = 0;
    int due = 0;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < count; ++i) {
        due += random(0, kMaxGapMs);
        auto t = std::make_unique<QTimer>();
        t->setSingleShot(true);
        QObject::connect(t.get(), &QTimer::timeout, [this, &fired] {
            ++fired;
            QElapsedTimer took;
            took.start();
            playOne();
            // A click returns at once or after what it started; never after a wait for good.
            EXPECT_LT(took.elapsed(), kSettleBoundMs) << story();
        });
        t->start(due);
        timers.push_back(std::move(t));
    }
    ASSERT_TRUE(spin([&] { return fired == count || c->terminations > 0; }, due + 60000)) << story();

    if (c->terminations == 0) {
        // Everything asked is carried out or refused, the flag is free and no wait is left.
        EXPECT_TRUE(spin([&] { return settled(); }, kSettleBoundMs)) << story();
        EXPECT_TRUE(flagFreed()) << story();
        const BusyFlag::Counts n = c->busyFlag().counts();
        EXPECT_EQ(n.made, n.ran + n.refused + n.joined) << story();
        EXPECT_EQ(MainThread::nestingDepth(), 0);
        EXPECT_EQ(QThread::currentThread()->loopLevel(), 0);
        requestQuit(random(0, 1));
    }
    const bool quit = spin([&] {
        // A quit the user cancelled is asked again.
        if (c->terminations == 0 && quitRequestedAt < 0 && !somethingToAnswer())
            requestQuit(true);
        return c->terminations > 0;
    }, 90000);
    ASSERT_TRUE(quit) << story();
    const qint64 from = std::max(quitRequestedAt, lastAnswerAt);
    EXPECT_LT(clock.elapsed() - from, kQuitBoundMs) << story();
    EXPECT_FALSE(guardFired) << story();
    EXPECT_EQ(c->terminations, 1);
    EXPECT_TRUE(heldOnAppliances().isEmpty()) << heldOnAppliances().join(QLatin1Char(' ')).toStdString() << "\n"
                                              << story() << "\n" << sim.output().constData();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SequenceE2E, ::testing::ValuesIn(sequenceSeeds()),
                         [](const ::testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

} // namespace
