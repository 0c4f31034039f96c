// The main window's devices tab and the Connected Hubs pane as a person meets them, in a real X
// session with a window manager: clicked and typed at, in a light and a dark style and at twice
// the scale. Each screenshot is checked: every text fits where it is drawn, and reads against
// its background.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "DevicesTestUtil.h"
#include "LayoutCheck.h"
#include "MainWindow.h"
#include "QNCommon.h"
#include "QNNASInfo.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"
#include "RecordingWorkspace.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "TempRoot.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QThreadPool>

#include <thread>

using namespace DevicesTest;

namespace {

constexpr uint32_t kOther = (192u << 24) | (168u << 16) | (1u << 8) | 20;

class LookController : public Controller
{
public:
};

// Puts a controller with two appliances, seven devices and two shared volumes into a real window,
// with the data served from memory. The data is loaded before the window appears, so a test starts
// from a filled list.
class MainWindowLookTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here and the test body does not run, but TearDown does. The members
        // must therefore be harmless to tear down while still empty.
        if (const QString why = XSession::skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        // Names come from here instead of the network: one known neighbour, no name for other
        // addresses, and a fixed name for this computer.
        QNCommon::setHostNameLookup([](uint32_t a) { return a == kOther ? QStringLiteral("studio-mac") : QString(); },
                                    [] { return QStringLiteral("this-mac"); });
        c = std::make_unique<LookController>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();

        living = appliance(2);
        living->setHostName(QStringLiteral("OMBREL-LIVING-ROOM"));
        living->setVersionString(QStringLiteral("2.4.11"));
        office = appliance(3);
        office->setHostName(QStringLiteral("OMBREL-OFFICE"));
        office->setVersionString(QStringLiteral("2.4.9"));
        c->refreshCycle().withServers([this](ServerList& live, ServerList& saved) {
            live << living << office;
            saved << living << office;
        });
        data = c->deviceListData();
        ASSERT_TRUE(data);
        // The tab's data alone: no status pass connects or offers anything here.
        data->setDelegate(nullptr);
        // The servers must be known before the first pass, which asks for the device list of each.
        data->setServerArray({living, office});
        data->setIsMyIPAddress([](uint32_t a) { return a == ((127u << 24) | 1); });
        // Called during a pass, and so on the refresh thread. It reads the appliance's address and
        // writes to its own output, without touching the window. The first appliance answers with
        // four devices, the other with three.
        data->setDeviceListFetch([this](uint32_t address, QByteArray* out) {
            if (address == living->ipAddress())
                *out = reply({{"USB1", "OfficeJet Pro 8600 Multifunction", (127u << 24) | 1, 0, 1008, 1, "H1M0", 7},
                              {"USB2", "CanoScan LiDE 400", 0, 0, 1193, 2, "H2M0", 6},
                              {"USB3", "Portable Disk 2TB", kOther, 0, 4203, 3, "H3M0", 8},
                              {"USB4", "LaserJet 1020", 0, 0, 1008, 4, "F4M0", 7}});
            else
                *out = reply({{"USB1", "Logitech HD Webcam C270", 0, 0x0400, 1133, 5, "H1M0", 14},
                              {"USB2", "USB Audio Device", 0, 0, 3468, 6, "F2M0", 1},
                              {"USB3", "Wireless Keyboard", 0, 0, 1133, 7, "L3M0", 3}});
            return true;
        });
        auto storage = std::make_shared<QNStorageServerInfo>();
        storage->setServerInformation(*living);
        auto nas = std::make_shared<QNNASInfo>();
        nas->setParent(storage);
        storage->addNas(nas);
        VolumeList volumes;
        // Status 1 means available and 0 not, so the list holds a share of each kind.
        for (const auto& [label, share, status] : {std::tuple{"Backups", "backup", 1}, std::tuple{"Old Disk", "old", 0}}) {
            auto v = std::make_shared<QNVolumeInfo>();
            v->setLabel(QString::fromLatin1(label));
            v->setSharedPath(QString::fromLatin1(share));
            v->setVolumeSize(953000);
            v->setUsedSize(120000);
            v->setStatus(uint8_t(status));
            nas->addVolume(v);
            volumes.append(v);
        }
        // Keeps the storage alive for the length of the test, since the local pointer ends with
        // this function.
        keepStorage = storage;
        data->setVolumeList(volumes);
        // This pass runs before the tab member is set, which is why pass asks the controller for
        // the tab.
        pass();
        data->VolumeListDidChange({});
        // Work handed to the thread pool has to end first; the events it has posted are then
        // handled on this thread.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();

        MainWindow* w = c->mainWindow();
        w->move(40, 40);
        w->show();
        // The window manager maps the window in its own time. Clicks sent before that would miss
        // it.
        ASSERT_TRUE(XSession::waitExposed(w));
        w->activateWindow();
        XSession::waitFor([w] { return QApplication::activeWindow() == w; }, 5000);
        tab = c->connections().deviceListTab();
        ASSERT_TRUE(tab);
    }
    void TearDown() override
    {
        // The controller goes first, while the host names, the alert answer and the bundle it was
        // built with are still in place.
        c.reset();
        QNCommon::setHostNameLookup({}, {});
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
    }

    // A periodic refresh pass as the refresh thread runs it; the window follows on the main thread.
    void pass()
    {
        // Counts the model's resets, the sign that the window has taken over the result of the
        // pass.
        int resets = 0;
        const QMetaObject::Connection counting = QObject::connect(
            c->connections().deviceListTab()->tableView()->deviceModel(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
        // The mark is set on the devices before the list is loaded again, so the reload starts
        // with all of them marked.
        std::thread refresh([this] {
            data->setAllDeviceStatusWithBits(0, DeviceObject::kOptionNotSeen, true);
            data->reloadDataList(false);
        });
        // This thread is blocked until the refresh ends and handles no events meanwhile. The
        // window can follow only in the wait below, which processes them.
        refresh.join();
        EXPECT_TRUE(XSession::waitFor([&resets] { return resets > 0; }));
        // The counting function refers to a local variable, so it must not stay connected after
        // this function returns.
        QObject::disconnect(counting);
    }

    // The names in row order. An entry that holds no device is taken for a volume, which has a
    // label instead.
    QStringList shown() const
    {
        QStringList out;
        for (const DeviceListEntry& e : tab->entries())
            out << (deviceOf(e) ? deviceOf(e)->displayName() : volumeOf(e)->label());
        return out;
    }

    // Every text the rows draw fits its rectangle, and reads against the list's background.
    void checkRows()
    {
        DeviceListView* t = tab->tableView();
        const DeviceListModel& model = *t->deviceModel();
        const QColor base = t->palette().color(QPalette::Base);
        QList<LayoutCheck::Problem> problems;
        for (int row = 0; row < model.rowCount(); ++row) {
            // Rows outside the visible part are passed over, so a caller that wants the last ones
            // checked has to scroll and call again.
            const QRect frame = t->visualRect(model.index(row, 0));
            if (!frame.intersects(t->viewport()->rect()))
                continue;
            // The rows are painted and have no child widgets to inspect, so the texts, fonts and
            // rectangles are taken from the cell's layout.
            const DeviceListCellLayout cell = DeviceListCell::layout(model, row, frame);
            // A device has no volume and so counts as available; a volume does so with status 1.
            const bool available = !volumeOf(model.entries().value(row)) || volumeOf(model.entries().value(row))->status() == 1;
            for (const DeviceListCellLayout::Text& text : cell.texts) {
                // The layout works in fractions of a pixel. The aligned rectangle is the smallest
                // whole one around it, so rounding does not make a fitting text seem cut.
                problems += LayoutCheck::check(QStringLiteral("row %1").arg(row), QFontMetrics(text.font, t), text.text,
                                               text.rect.toAlignedRect(), text.flags);
                // A share that is not available is drawn faded on purpose.
                if (available) {
                    EXPECT_GE(LayoutCheck::contrast(text.colour, base), 4.5) << "row " << row << " " << text.text.toStdString();
                }
            }
        }
        EXPECT_TRUE(problems.isEmpty()) << LayoutCheck::describe(problems).toStdString();
    }

    std::unique_ptr<LookController> c;
    std::shared_ptr<ServerObject> living, office;
    std::shared_ptr<QNStorageServerInfo> keepStorage;
    // This and the tab are reached through the controller and are not to be used after it is
    // reset.
    DeviceListController* data = nullptr;
    DeviceListTab* tab = nullptr;
};

} // namespace

TEST_F(MainWindowLookTest, TheDevicesTabReadsWellAndKeepsItsOrderAndSelectionAcrossPasses)
{
    // Four devices and three from the appliances, plus two volumes.
    ASSERT_EQ(shown().size(), 9);
    QHeaderView* header = tab->headerView();
    // Sorted by name, then reversed, with the pointer on the header: two separate clicks, a
    // little apart, as a hand makes them.
    const int section = header->sectionViewportPosition(0);
    // The first click lands 8 pixels inside the left edge of the column, the second 12 inside the
    // right edge. The distance keeps them from counting as a double click, and both stay off the
    // very edge, where a header is dragged to resize it.
    XSession::click(header->viewport(), QPoint(section + 8, header->height() / 2));
    // Waits until the first click has taken effect, so that the second one reverses an order
    // already there.
    ASSERT_TRUE(XSession::waitFor([&] { return header->isSortIndicatorShown(); }));
    XSession::click(header->viewport(), QPoint(section + header->sectionSize(0) - 12, header->height() / 2));
    ASSERT_TRUE(XSession::waitFor([&] { return header->sortIndicatorOrder() == Qt::DescendingOrder; }));
    const QStringList sorted = shown();
    ASSERT_EQ(sorted.first(), "Wireless Keyboard");

    // A row picked with the pointer.
    DeviceListView* t = tab->tableView();
    // The row is looked up by name after sorting, because sorting has moved it.
    const int picked = sorted.indexOf("Portable Disk 2TB");
    XSession::click(t->viewport(), t->visualRect(t->deviceModel()->index(picked, 0)).center());
    ASSERT_TRUE(XSession::waitFor([&] { return tab->selectedRowIndex() == picked; }));
    EXPECT_TRUE(tab->requestButton()->isEnabled());

    // Each pass resets the model, and a reset clears a view's selection. The tab has to restore
    // the row, and the button that depends on it, every time.
    for (int i = 0; i < 3; ++i) {
        pass();
        EXPECT_EQ(shown(), sorted) << "pass " << i;
        EXPECT_EQ(tab->selectedRowIndex(), picked) << "pass " << i;
        EXPECT_TRUE(tab->requestButton()->isEnabled()) << "pass " << i;
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    }

    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // This looks at the widgets of the window; checkRows covers the painted rows, which are no
    // widgets.
    const QList<LayoutCheck::Problem> widgets = LayoutCheck::clippedTexts(c->mainWindow());
    EXPECT_TRUE(widgets.isEmpty()) << LayoutCheck::describe(widgets).toStdString();
    checkRows();
    EXPECT_FALSE(XSession::saveScreenshot(QStringLiteral("main-window-devices")).isEmpty());

    // Scrolled to the end, the rows there read as well.
    t->verticalScrollBar()->setValue(t->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    checkRows();
}

TEST_F(MainWindowLookTest, ConnectedHubsShowWholeNamesAndReturnPressesOK)
{
    // One appliance's list cannot be read: the pane says so.
    data->setDeviceListFetch([this](uint32_t address, QByteArray* out) {
        *out = address == office->ipAddress() ? QByteArray("\x02USB1\0Disk\0", 11) : reply({{}});
        return true;
    });
    // The new answers take effect with this pass, so it has to run before the pane is opened.
    pass();
    c->settings().openSettingWindow(QStringLiteral("ConnectedHubs"));
    SettingWindow* w = c->settings().settingWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    w->activateWindow();
    ASSERT_TRUE(XSession::waitFor([w] { return QApplication::activeWindow() == w; }));
    QTableWidget* hubs = w->SettingHubList;
    // The rows read below must exist, so a wrong count ends the test here.
    ASSERT_EQ(hubs->rowCount(), 2);
    struct Table : QTableWidget {
        using QTableWidget::sizeHintForColumn;
    };
    // A pointer to the protected member, obtained through Table but callable on the table as it
    // is.
    const auto needed = &Table::sizeHintForColumn;
    for (int column = 0; column < 3; ++column)
        EXPECT_GE(hubs->columnWidth(column), (hubs->*needed)(column)) << column;
    // The notice in the brackets depends on the language, so the test looks at the name before it.
    EXPECT_TRUE(hubs->item(1, 0)->text().startsWith("OMBREL-OFFICE ("));
    const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(w);
    EXPECT_TRUE(problems.isEmpty()) << LayoutCheck::describe(problems).toStdString();
    // The window's own background follows the theme: its labels read on it.
    EXPECT_GE(LayoutCheck::contrast(w->palette().color(QPalette::Window), w->palette().color(QPalette::WindowText)), 4.5);
    EXPECT_GE(LayoutCheck::contrast(hubs->palette().color(QPalette::Base), hubs->palette().color(QPalette::Text)), 4.5);
    EXPECT_FALSE(XSession::saveScreenshot(QStringLiteral("connected-hubs")).isEmpty());

    // Return, typed on the keyboard, is OK: also with the focus on another button.
    RecordingWorkspace workspace;
    // A click into the table comes first, then the focus goes to Help as the Tab key would bring
    // it. Return must reach OK from there, although another button has the focus.
    XSession::click(hubs->viewport(), hubs->visualItemRect(hubs->item(0, 1)).center());
    w->SettingHelp->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(XSession::waitFor([w] { return w->SettingHelp->hasFocus(); }));
    XSession::key(QStringLiteral("Return"));
    EXPECT_TRUE(XSession::waitFor([w] { return !w->isVisible(); })) << "Return did not close the settings";
    // Pressing Help would open a page, and the workspace created above would have recorded it.
    EXPECT_TRUE(workspace.openedURLs.isEmpty()) << "Return pressed Help";
    // Closing the settings must also release the controller's busy flag.
    EXPECT_FALSE(c->busyFlag().isSet());
}

TEST_F(MainWindowLookTest, ReturnPressesOKInTheDevicePropertiesWindow)
{
    DeviceListView* t = tab->tableView();
    XSession::click(t->viewport(), t->visualRect(t->deviceModel()->index(1, 0)).center());
    // The button is enabled by the selection, which follows the click with a delay.
    ASSERT_TRUE(XSession::waitFor([&] { return tab->propertyButton()->isEnabled(); }));
    XSession::click(tab->propertyButton());
    QWidget* window = nullptr;
    // The window is found by its object name among the top-level windows. It must be active as
    // well as visible, because a typed key goes to the active window. Failing here also keeps a
    // null pointer out of the lines below.
    ASSERT_TRUE(XSession::waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("PropertiesWindow") && w->isVisible())
                window = w;
        return window && QApplication::activeWindow() == window;
    }));
    const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(window);
    EXPECT_TRUE(problems.isEmpty()) << LayoutCheck::describe(problems).toStdString();
    // The test sets no focus of its own here: Return has to work in the window just as it opens.
    XSession::key(QStringLiteral("Return"));
    EXPECT_TRUE(XSession::waitFor([&] { return !window->isVisible(); })) << "Return did not close the properties";
}
