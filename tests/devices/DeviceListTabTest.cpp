/*
 * Checks the device list tab from its sorting and button rules up to the real widgets, then the
 * properties window opened for one device. The rule tests call plain functions on hand-made
 * entries. The widget tests share a fixture that puts a list controller behind a tab, records each
 * button or menu action as a string, and feeds devices in as appliance reply bytes. Input arrives
 * as mouse and key events, and results are read from the model, buttons and recorded calls. A
 * derived fixture adds the properties window, whose device access runs through the controller.
 * Some tests reload from a second thread, as a running program would.
 */
#include "Bundle.h"
#include "Configuration.h"
#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "Alerts.h"
#include "DeviceListTab.h"
#include "DevicePropertiesWindow.h"
#include "LayoutCheck.h"
#include "QNNASInfo.h"
#include "QNStorageServerInfo.h"
#include "Strings.h"
#include "DevicesTestUtil.h"
#include "NotificationCenter.h"
#include "QNCommon.h"
#include "QNFontAttr.h"
#include "QNListControllerDelegate.h"
#include "QNVolumeInfo.h"
#include "WaitUntil.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace DevicesTest;
using R = DeviceListRules::ActionFlags;

namespace {

// The two loopback addresses stand for holders of a device: the fixture tells the controller that
// only kMine is this computer, and its host lookup knows a name only for kOther.
constexpr uint32_t kMine = (127u << 24) | 1;
constexpr uint32_t kOther = (127u << 24) | 9;

// Makes an entry that belongs to no controller, which is enough for the rule functions. The status
// is passed as a number: 1 free, 2 held here, 3 held elsewhere, 4 missing.
std::shared_ptr<DeviceObject> device(const QString& name, uint8_t status, int type = DeviceObject::kTypeOther,
                                     int action = 0, const QString& host = QStringLiteral("hub"))
{
    auto d = std::make_shared<DeviceObject>();
    d->setDisplayName(name);
    d->setConnectStatus(status);
    d->setDeviceType(type);
    d->setConnectAction(action);
    d->setServerHostName(host);
    return d;
}

// For a share the status means something else than for a device: 1 is available and 0 is not.
std::shared_ptr<QNVolumeInfo> volume(const QString& label, uint8_t status)
{
    auto v = std::make_shared<QNVolumeInfo>();
    v->setLabel(label);
    v->setStatus(status);
    return v;
}

// An entry is either a device or a share; deviceOf gives null for a share, and only then is
// volumeOf asked. The result keeps the list's order, so a whole sort can be compared at once.
QStringList names(const QList<DeviceListEntry>& list)
{
    QStringList out;
    for (const DeviceListEntry& e : list)
        out << (deviceOf(e) ? deviceOf(e)->displayName() : volumeOf(e)->label());
    return out;
}

} // namespace

// --- pure rules

TEST(DeviceListRulesTest, SortKeysOrderAsTheHeaderPromises)
{
    // The start order is mixed on purpose, since ties must keep it. With the connect key, A-free
    // (2) and c-other (1) come first, and the four entries with 0 follow just as they stand here:
    // b-missing, v-down, v-up, d-mine.
    const QList<DeviceListEntry> list = {
        device("b-missing", 4, DeviceObject::kTypeStorage, 0, "zeta"),
        volume("v-down", 0),
        device("A-free", 1, DeviceObject::kTypePrinter, 2, "Alpha"),
        volume("v-up", 1),
        device("c-other", 3, DeviceObject::kTypeImaging, 1, "beta"),
        device("d-mine", 2, DeviceObject::kTypeMultifunction, 0, "gamma"),
    };
    struct Case {
        int key;
        bool ascending;
        QStringList expected;
    } cases[] = {
        {DeviceListRules::kSortName, true, {"A-free", "b-missing", "c-other", "d-mine", "v-down", "v-up"}},
        {DeviceListRules::kSortName, false, {"v-up", "v-down", "d-mine", "c-other", "b-missing", "A-free"}},
        // Free, mine, other, missing, then available and unavailable shares.
        {DeviceListRules::kSortStatus, true, {"A-free", "d-mine", "c-other", "b-missing", "v-up", "v-down"}},
        // Volumes count as type 4, between storage and audio; equal entries keep their order.
        {DeviceListRules::kSortType, true, {"d-mine", "A-free", "c-other", "b-missing", "v-down", "v-up"}},
        // Larger connect action first; shares (0) last beside the automatic devices.
        {DeviceListRules::kSortConnect, true, {"A-free", "c-other", "b-missing", "v-down", "v-up", "d-mine"}},
        {DeviceListRules::kSortHub, true, {"v-down", "v-up", "A-free", "c-other", "d-mine", "b-missing"}},
    };
    for (const Case& c : cases) {
        // Each case sorts a fresh copy, because a stable sort of an already sorted list would let
        // one case's order decide the ties of the next.
        QList<DeviceListEntry> sorted = list;
        DeviceListRules::sortDeviceList(sorted, c.ascending, c.key);
        EXPECT_EQ(names(sorted), c.expected) << "key " << c.key << " ascending " << c.ascending;
    }
    // These two entries differ in name, status, type, connect action and hub, so 0 can only mean
    // that key 7 compares nothing. A sort by such a key would leave the list as it was.
    EXPECT_EQ(DeviceListRules::deviceListSort(list[0], list[2], true, 7), 0);
}

TEST(DeviceListRulesTest, ButtonsAndMenuFollowTheSelection)
{
    const QList<DeviceListEntry> list = {device("free", 1), device("mine", 2), device("other", 3), device("lost", 4),
                                         volume("up", 1), volume("down", 0)};
    // The flags stand in the order connect, disconnect, request, properties. A case gives the
    // selected indexes and, apart from them, the table's own row. Where index 2 is selected but
    // the row is 0, the buttons lose both request and properties, while the menu still offers
    // properties.
    struct Case {
        QList<int> selected;
        int row;
        R buttons;
        R menu;
    } cases[] = {
        {{}, -1, {}, {}},
        {{0}, 0, {true, false, false, true}, {true, false, false, true}},
        {{1}, 1, {false, true, false, true}, {false, true, false, true}},
        {{2}, 2, {false, false, true, true}, {false, false, true, true}},
        // Request only for the table's selected row.
        {{2}, 0, {false, false, false, false}, {false, false, false, true}},
        {{3}, 3, {false, false, false, true}, {false, false, false, true}},
        {{4}, 4, {false, true, false, false}, {false, true, false, false}},
        {{5}, 5, {}, {}},
    };
    for (const Case& c : cases) {
        auto sel = [&](int i) { return c.selected.contains(i); };
        EXPECT_EQ(DeviceListRules::actionFlags(list, sel, c.row), c.buttons) << c.selected.value(0);
        EXPECT_EQ(DeviceListRules::menuFlags(list, sel, c.row, false), c.menu) << c.selected.value(0);
    }
    // The last argument wins over the selection: all entries are selected and row 0 is a free
    // device, yet no menu flag is set.
    EXPECT_EQ(DeviceListRules::menuFlags(list, [](int) { return true; }, 0, true), R{});
}

TEST(DeviceListRulesTest, RowTexts)
{
    // The first argument is the number of searched appliances, the second the number of entries.
    // No appliance gives type 0 even with 5 entries, an appliance without entries gives type 1,
    // and -1 means that no blank row is shown.
    EXPECT_EQ(DeviceListRules::blankDisplayType(0, 5), 0);
    EXPECT_EQ(DeviceListRules::blankDisplayType(2, 0), 1);
    EXPECT_EQ(DeviceListRules::blankDisplayType(1, 1), -1);

    auto d = device("x", 2);
    EXPECT_EQ(DeviceListRules::deviceStatusLine(*d).textKey, "STATUS_MYCONNECT");
    // The not-seen option outranks the connect status: the device still has status 2, yet its line
    // now says that there is no device.
    d->setOptionStatus(DeviceObject::kOptionNotSeen);
    EXPECT_EQ(DeviceListRules::deviceStatusLine(*d),
              (DeviceListRules::StatusLine{"Information.ico", "STATUS_NODEVICE", 0}));
    EXPECT_EQ(DeviceListRules::deviceStatusLine(*device("y", 4)).icon, "Err.ico");
    EXPECT_EQ(DeviceListRules::deviceStatusLine(*device("z", 1)).textKey, "STATUS_FREE");
    // 4 is the place shares take in the type sort; asked for as a device type it gets the plain
    // USB icon.
    EXPECT_EQ(DeviceListRules::deviceIconName(4), "Usb.ico");
    EXPECT_EQ(DeviceListRules::deviceIconName(DeviceObject::kTypeIsochronous), "Webcam.ico");

    auto v = volume("v", 1);
    v->setVolumeSize(100);
    // More used than the volume holds must give 0. The sizes are unsigned, so a bare 100 - 250
    // would wrap to a huge free size.
    v->setUsedSize(250);
    EXPECT_EQ(DeviceListRules::volumeFreeSize(*v), 0u);
    v->setUsedSize(40);
    EXPECT_EQ(DeviceListRules::volumeFreeSize(*v), 60u);

    // Ten units per character make the cuts easy to follow. "abcd" needs 40 and fits 40 exactly,
    // so the limit itself is allowed. Of "abcdefghij" five letters (50) fit into 55, and the dots
    // are added on top without being counted. "abc" in 10 keeps all three letters, although only
    // one would fit.
    auto width = [](const QString& s) { return qreal(s.size() * 10); };
    QString fits = "abcd";
    EXPECT_FALSE(DeviceListRules::truncateTail(fits, 40, 0, width));
    QString longer = "abcdefghij";
    EXPECT_TRUE(DeviceListRules::truncateTail(longer, 55, 0, width));
    EXPECT_EQ(longer, "abcde...");
    QString tiny = "abc";
    EXPECT_TRUE(DeviceListRules::truncateTail(tiny, 10, 0, width));
    EXPECT_EQ(tiny, "abc...");
}

// --- the tab's window

class NoDelegate : public QNListControllerDelegate
{
public:
    QString cfgFileDirectoryPath() const override { return {}; }
    bool shouldOpenSubwindow(QNListController*) override { return true; }
    void willOpenSubwindow(QWidget*) override {}
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget*) override {}
    void dataListDidReload(QNListController*) override {}
};

// Builds a tab over a real controller. Tests change what the tab sees through fill() and the
// searched count, then read the outcome from shown(), the widgets and calls.
class DeviceListTabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        // The stub answers at once and without the network. It is set for the whole process, as is
        // the bundle path, so TearDown has to put both back or later tests would inherit them.
        QNCommon::setHostNameLookup([](uint32_t a) { return a == kOther ? QStringLiteral("studio-mac") : QString(); },
                                    [] { return QStringLiteral("this-mac"); });
        data.setDelegate(&noDelegate);
        data.setIsMyIPAddress([](uint32_t a) { return a == kMine; });
        data.setDefaultPropertiesAttributes(Configuration::defaultPropertiesAttributes(false));
        tab = std::make_unique<DeviceListTab>(&data);
        DeviceListTab::Actions actions;
        actions.connect = [this] { calls << "MainConnect"; };
        actions.disconnect = [this] { calls << "MainDisconnect"; };
        actions.request = [this] { calls << "MainRequest"; };
        actions.doubleClick = [this] { calls << "doubleClick"; };
        actions.connectFromMenu = [this] { calls << "ConnectFromMenu"; };
        actions.refreshFromMenu = [this] { calls << "RefreshFromMenu"; };
        actions.properties = [this] { calls << "DeviceProperties"; };
        // The count is read at each call, so a test sets searched and then calls
        // reloadFromController() to make the tab notice.
        actions.searchedServers = [this] { return searched; };
        tab->setActions(actions);
        tab->resize(600, 400);
    }
    void TearDown() override
    {
        // The tab goes first, while the lookup, the bundle path and the members its actions write
        // to are still in place.
        tab.reset();
        QNCommon::setHostNameLookup({}, {});
        Bundle::setMainPath(QString());
    }

    // Puts four devices into the controller and shows them. Until a header is clicked the rows
    // keep this order, and the tests count on it: row 0 is held here, row 1 is free, row 2 is held
    // elsewhere, row 3 is free.
    void fill()
    {
        const auto box = appliance(2);
        const QByteArray bytes =
            reply({{"USB1", "Office Jet 5510", kMine, 0, 1208, 1, "H1M0", 7},
                   {"USB2", "Flat Scanner", 0, 0, 1208, 2, "F2M0", 6},
                   {"USB3", "Portable Disk", kOther, 0, 1208, 3, "H3M0", 8},
                   {"USB4", "Laser Printer", 0, 0, 1208, 4, "L4M0", 7}});
        // The first byte of a reply is the number of entries, and the entries follow it. The
        // controller takes the two apart, hence the pointer one byte in and the size less one.
        data.addDevicesToArray(reinterpret_cast<const uint8_t*>(bytes.constData()) + 1, bytes.size() - 1,
                               uint8_t(bytes[0]), *box);
        for (const auto& d : data.devices())
            data.setDefaultDeviceProperties(*d);
        tab->reloadFromController();
    }

    // Sends a real mouse click, so selection and buttons change the way they do for a user.
    // visualRect gives viewport coordinates, so the event must go to the viewport and not to the
    // view around it.
    void clickRow(int row)
    {
        DeviceListView* t = tab->tableView();
        const QRect r = t->visualRect(t->deviceModel()->index(row, 0));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    }

    QStringList shown() const { return names(tab->entries()); }

    // Members are destroyed in reverse order: the tab points to data and data points to
    // noDelegate, so both must be declared before what uses them.
    NoDelegate noDelegate;
    DeviceListController data;
    std::unique_ptr<DeviceListTab> tab;
    QStringList calls;
    int searched = 1;
};

// The list is still empty here, so searched alone picks the blank row's text: 0 gives type 0 and 1
// gives type 1. Each is measured at a wide and a narrow width, since the narrow one wraps into
// more lines.
TEST_F(DeviceListTabTest, BlankRowIsTallEnoughForItsWrappedText)
{
    DeviceListView* t = tab->tableView();
    for (int width : {600, 320}) {
        tab->resize(width, 400);
        for (int s : {0, 1}) {
            searched = s;
            tab->reloadFromController();
            // The resize and the reload only reach the row's rectangle after the events and a
            // fresh layout; measured earlier, the height could belong to the previous width.
            QCoreApplication::processEvents();
            t->doItemsLayout();
            const int type = t->deviceModel()->blankType();
            const QRect row = t->visualRect(t->deviceModel()->index(0, 0));
            // Where the cell draws the text, and how tall the wrapped text really is.
            const QRectF text = DeviceListCell::blankTextRect(row, type, type == 0);
            const QFontMetricsF fm(QNFontAttr::blankFontAttributes().font);
            // The height of 1e6 sets no limit, so the text wraps at the cell's width alone and the
            // result is the height it really needs.
            const QRectF used = fm.boundingRect(QRectF(text.x(), text.y(), text.width(), 1e6),
                                                Qt::AlignHCenter | Qt::TextWordWrap, DeviceListCell::blankText(type));
            // QRect::bottom() is the last row of pixels inside the rectangle, top + height - 1, so
            // the true lower edge is one further down.
            EXPECT_LE(text.y() + used.height(), row.bottom() + 1) << "width " << width << " type " << type;
            EXPECT_GE(row.height(), 60);
        }
    }
    // A filled list goes back to 60-point rows.
    fill();
    t->doItemsLayout();
    EXPECT_EQ(t->visualRect(t->deviceModel()->index(1, 0)).height(), 60);
}

TEST_F(DeviceListTabTest, ModelAndBlankRow)
{
    // The tester listens to the model through every reload below, from the blank row to four rows
    // and back. In Fatal mode it aborts the run as soon as the model's signals and its row count
    // disagree.
    QAbstractItemModelTester tester(tab->tableView()->deviceModel(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    searched = 0;
    tab->reloadFromController();
    EXPECT_EQ(tab->tableView()->deviceModel()->rowCount(), 1);
    EXPECT_EQ(tab->tableView()->deviceModel()->blankType(), 0);
    searched = 1;
    tab->reloadFromController();
    EXPECT_EQ(tab->tableView()->deviceModel()->blankType(), 1);
    fill();
    EXPECT_EQ(tab->tableView()->deviceModel()->rowCount(), 4);
    EXPECT_FALSE(tab->tableView()->deviceModel()->blankDisplay());
    // Appliances not searched: the blank row whatever the list holds.
    searched = 0;
    // The list still holds four devices, but with no appliance searched the model shrinks to the
    // one blank row, and the connect button must not stay usable.
    tab->reloadFromController();
    EXPECT_EQ(tab->tableView()->deviceModel()->rowCount(), 1);
    EXPECT_FALSE(tab->connectButton()->isEnabled());
}

TEST_F(DeviceListTabTest, HeaderClicksSortAndTheSelectionFollows)
{
    fill();
    tab->show();
    clickRow(1); // the free scanner
    ASSERT_EQ(tab->selectedDevices().size(), 1);
    EXPECT_TRUE(tab->connectButton()->isEnabled());
    EXPECT_FALSE(tab->disconnectButton()->isEnabled());
    EXPECT_TRUE(tab->propertyButton()->isEnabled());

    QHeaderView* header = tab->headerView();
    // Clicks just inside the column's left edge. The position is asked for at each click, in the
    // header viewport's coordinates, so it also holds after columns move or change width.
    auto clickHeader = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    clickHeader(0);
    EXPECT_EQ(shown(), QStringList({"Flat Scanner", "Laser Printer", "Office Jet 5510", "Portable Disk"}));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    clickHeader(0);
    EXPECT_EQ(shown().first(), "Portable Disk");
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    // The third click on the same column turns it back to ascending. The click on column 1 that
    // follows must not flip the direction, as a repeated click does; it only moves the indicator.
    clickHeader(0);
    EXPECT_TRUE(tab->sortAscending());
    clickHeader(1);
    EXPECT_EQ(header->sortIndicatorSection(), 1);
    EXPECT_TRUE(tab->sortAscending());
    EXPECT_EQ(shown(), QStringList({"Flat Scanner", "Laser Printer", "Office Jet 5510", "Portable Disk"}));
    clickHeader(1);
    EXPECT_EQ(shown().first(), "Portable Disk");
    // The scanner stays the selected entry wherever it went.
    ASSERT_EQ(tab->selectedDevices().size(), 1);
    EXPECT_EQ(deviceOf(tab->selectedDevices().first())->displayName(), "Flat Scanner");
    // The scanner started in row 1. The index has to follow the device through the sorts, because
    // a kept row number would now point at another one.
    EXPECT_EQ(tab->selectedRowIndex(), shown().indexOf("Flat Scanner"));
    // A reload keeps it selected too.
    tab->reloadFromController();
    EXPECT_EQ(deviceOf(tab->selectedDevices().value(0))->displayName(), "Flat Scanner");
}

TEST_F(DeviceListTabTest, ButtonsCallTheDelegateAndIgnoreActionDisablesThem)
{
    fill();
    tab->show();
    clickRow(0); // held here
    EXPECT_TRUE(tab->disconnectButton()->isEnabled());
    QTest::mouseClick(tab->disconnectButton(), Qt::LeftButton);
    clickRow(2); // held elsewhere
    EXPECT_TRUE(tab->requestButton()->isEnabled());
    EXPECT_FALSE(tab->disconnectButton()->isEnabled());
    QTest::mouseClick(tab->requestButton(), Qt::LeftButton);
    EXPECT_EQ(calls, QStringList({"MainDisconnect", "MainRequest"}));

    // While actions are ignored, the buttons are off, no menu is made and a double click reports
    // nothing. Selecting rows still works.
    tab->setIgnoreAction(true);
    for (QPushButton* b : {tab->connectButton(), tab->disconnectButton(), tab->requestButton(), tab->propertyButton()})
        EXPECT_FALSE(b->isEnabled());
    // Null is a normal answer here, so whoever asks for the menu has to check it before showing
    // it.
    EXPECT_EQ(tab->tableView()->makeContextMenu(QPoint(5, 5)), nullptr);
    const QRect r = tab->tableView()->visualRect(tab->tableView()->deviceModel()->index(1, 0));
    QTest::mouseDClick(tab->tableView()->viewport(), Qt::LeftButton, {}, r.center());
    // Still the two calls from the buttons above: the double click was swallowed.
    EXPECT_EQ(calls.size(), 2);
    // The click still moved the selection, to the free scanner.
    tab->setIgnoreAction(false);
    // No click comes between, so the buttons must be worked out again from the present selection
    // when ignoring ends. Row 2 was selected before, and the free scanner in row 1 is now.
    EXPECT_TRUE(tab->connectButton()->isEnabled());
    QTest::mouseDClick(tab->tableView()->viewport(), Qt::LeftButton, {}, r.center());
    EXPECT_TRUE(calls.contains("doubleClick"));
}

TEST_F(DeviceListTabTest, ContextMenuSelectsTheRowUnderThePointer)
{
    fill();
    tab->show();
    DeviceListView* t = tab->tableView();
    const QRect r = t->visualRect(t->deviceModel()->index(2, 0));
    // The menu comes as a plain pointer that the caller owns; the unique_ptr deletes it. Row 2 is
    // held by another computer, so of the three use actions only the request is enabled.
    std::unique_ptr<QMenu> menu(t->makeContextMenu(r.center()));
    ASSERT_TRUE(menu);
    QStringList enabled;
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->isEnabled())
            enabled << a->text();
    EXPECT_EQ(enabled, QStringList({"Request Use", "Refresh", "Properties..."}));
    EXPECT_EQ(tab->selectedRowIndex(), 2);

    // Empty space: nothing selected, only Refresh.
    menu.reset(t->makeContextMenu(QPoint(5, t->viewport()->height() - 2)));
    enabled.clear();
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->isEnabled())
            enabled << a->text();
    EXPECT_EQ(enabled, QStringList({"Refresh"}));
    // The index counts the separators too, so adding or moving a menu item changes which action
    // this triggers.
    menu->actions().at(5)->trigger();
    EXPECT_EQ(calls, QStringList({"RefreshFromMenu"}));
}

TEST_F(DeviceListTabTest, ReturnPostsOnceAndReachesTheTable)
{
    fill();
    tab->show();
    clickRow(0);
    int posted = 0;
    // The callback writes to a local variable, so the observer has to be removed before the test
    // returns. The fixture serves as the key for that.
    NotificationCenter::defaultCenter().addObserver(this, QStringLiteral("DeviceListEnterKeyDown"),
                                                    [&](const Notification&) { ++posted; });
    QTest::keyClick(tab->tableView(), Qt::Key_Return);
    EXPECT_EQ(posted, 1);
    QTest::keyClick(tab->tableView(), Qt::Key_Down);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(tab->selectedRowIndex(), 1); // the key reached the table
    NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(DeviceListTabTest, BlockingHostLookupLeavesPaintingQuick)
{
    std::atomic<bool> release{false};
    std::atomic<int> lookups{0}; // running now
    // Replaces the fixture's quick lookup before fill(), so that no name is known yet when the tab
    // is first painted.
    QNCommon::setHostNameLookup(
        [&](uint32_t) {
            ++lookups;
            // Blocks until the test lets go, with 10 seconds as the limit so that a mistake cannot
            // hang the run. Were a name looked up during painting on the main thread, grab() would
            // take that long and miss its limit of one second.
            waitUntil([&] { return release.load(); }, 10000);
            --lookups;
            return QStringLiteral("slow-mac");
        },
        [] { return QStringLiteral("this-mac"); });
    fill();
    tab->show();
    QElapsedTimer timer;
    timer.start();
    tab->grab();
    EXPECT_LT(timer.elapsed(), 1000);
    release = true;
    // The lookups use release and lookups by reference, so the pool must be finished before these
    // locals go away.
    QThreadPool::globalInstance()->waitForDone();
    // The pool's end is not seen by ThreadSanitizer; the lookups' last step on this stack is.
    EXPECT_EQ(lookups.load(), 0);
}

TEST_F(DeviceListTabTest, SortSelectionAndScrollHoldAcrossRefreshPasses)
{
    // The reply is built by hand: the count 12 in the first byte, then one entry each for Device A
    // to Device L on its own port and location.
    QByteArray bytes(1, char(12));
    for (int i = 0; i < 12; ++i)
        bytes += entryBytes({.port = "USB" + QByteArray::number(i), .device = "Device " + QByteArray(1, char('A' + i)),
                             .location = "H" + QByteArray::number(i) + "M0"});
    data.setServerArray({appliance(2)});
    // The fetch runs on the refresh thread and reads bytes by reference; this holds because each
    // pass joins that thread before it returns.
    data.setDeviceListFetch([&bytes](uint32_t, QByteArray* out) {
        *out = bytes;
        return true;
    });
    // A periodic pass as the refresh thread runs it; the window follows on the main thread.
    auto pass = [this] {
        std::thread refresh([this] {
            // The marking comes before the reload, so each pass has to find the devices anew. The
            // list, its order and the selection must survive this although nothing has really
            // changed.
            data.setAllDeviceStatusWithBits(0, DeviceObject::kOptionNotSeen, true);
            data.reloadDataList(false);
        });
        refresh.join();
        // With the thread joined, the events it left for the window are handled here, so the
        // checks after a pass see the finished update.
        QCoreApplication::processEvents();
    };
    pass();
    tab->show();
    ASSERT_EQ(shown().size(), 12);
    QHeaderView* header = tab->headerView();
    auto clickHeader = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    // Two clicks give descending names, an order unlike the one in the reply, so a pass that fell
    // back to the reply's order would show.
    clickHeader(0);
    clickHeader(0);
    const QStringList sorted = shown();
    ASSERT_EQ(sorted.first(), "Device L");
    // The user scrolls down and picks a row near the end.
    DeviceListView* t = tab->tableView();
    const QModelIndex pick = t->deviceModel()->index(sorted.indexOf("Device C"), 0);
    // Device C is at index 9 when sorted from L down to A. Twelve rows of 60 need 720, more than
    // the tab's 400, so the row must be scrolled into view before a click can hit it.
    t->scrollTo(pick);
    QCoreApplication::processEvents();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(pick).center());
    ASSERT_EQ(tab->selectedRowIndex(), sorted.indexOf("Device C"));
    const int scrolled = t->verticalScrollBar()->value();
    // The position must not be 0, otherwise a refresh that jumps back to the top would pass the
    // comparison below.
    ASSERT_GT(scrolled, 0);

    for (int i = 0; i < 3; ++i) {
        pass();
        EXPECT_EQ(shown(), sorted) << "pass " << i;
        EXPECT_EQ(header->sortIndicatorSection(), 0);
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
        ASSERT_EQ(tab->selectedDevices().size(), 1) << "pass " << i;
        EXPECT_EQ(deviceOf(tab->selectedDevices().first())->displayName(), "Device C");
        EXPECT_EQ(t->verticalScrollBar()->value(), scrolled) << "pass " << i;
        EXPECT_TRUE(tab->connectButton()->isEnabled());
    }
}

TEST_F(DeviceListTabTest, EveryTextOfARowFitsWhereItIsDrawn)
{
    fill();
    // Shares of an appliance beside the devices, one of them not available.
    const auto box = appliance(2);
    auto storage = std::make_shared<QNStorageServerInfo>();
    storage->setServerInformation(*box);
    auto nas = std::make_shared<QNNASInfo>();
    // The share hangs below a chain of volume, NAS and storage server, and the server takes its
    // details from the appliance.
    nas->setParent(storage);
    storage->addNas(nas);
    VolumeList volumes;
    for (const auto& [label, status] : {std::pair{"Backups", 1}, std::pair{"Old Disk", 0}}) {
        auto v = std::make_shared<QNVolumeInfo>();
        v->setLabel(label);
        v->setSharedPath(QString::fromLatin1(label).toLower());
        v->setVolumeSize(953000);
        v->setUsedSize(120000);
        v->setStatus(uint8_t(status));
        nas->addVolume(v);
        volumes.append(v);
    }
    data.setVolumeList(volumes);
    data.VolumeListDidChange({});
    tab->reloadFromController();
    tab->show();
    // Host names are looked up on the pool and reach the tab as events. Waiting for both means
    // that the final texts are measured and not those shown before the names came.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();

    DeviceListView* t = tab->tableView();
    const DeviceListModel& model = *t->deviceModel();
    // Four devices and two shares.
    ASSERT_EQ(model.rowCount(), 6);
    auto check = [&](const char* what) {
        QList<LayoutCheck::Problem> problems;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QRect frame = t->visualRect(model.index(row, 0));
            const DeviceListCellLayout cell = DeviceListCell::layout(model, row, frame);
            ASSERT_FALSE(cell.texts.isEmpty());
            for (const DeviceListCellLayout::Text& text : cell.texts) {
                // Inside the row, and large enough for the text in its font.
                EXPECT_TRUE(QRectF(frame).adjusted(-0.5, -0.5, 0.5, 0.5).contains(text.rect)) << what << " row " << row;
                // toAlignedRect() rounds outwards to whole pixels, so a text is not reported as
                // cut off for a fraction of a pixel.
                problems += LayoutCheck::check(QStringLiteral("%1 row %2").arg(what).arg(row), QFontMetrics(text.font),
                                               text.text, text.rect.toAlignedRect(), text.flags);
            }
        }
        EXPECT_TRUE(problems.isEmpty()) << LayoutCheck::describe(problems).toStdString();
    };
    check("list");
    // The same check then runs on the blank row, which has its own texts and rectangles.
    searched = 0;
    tab->reloadFromController();
    check("no appliance");
}

TEST_F(DeviceListTabTest, RowColoursComeFromThePalette)
{
    fill();
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    // Both groups get the dark colours, so the result does not depend on whether the window counts
    // as active.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Window, QColor(0x2b, 0x2e, 0x31));
        dark.setColor(group, QPalette::Base, QColor(0x1f, 0x21, 0x23));
        dark.setColor(group, QPalette::Text, QColor(0xee, 0xef, 0xf0));
        dark.setColor(group, QPalette::WindowText, QColor(0xee, 0xef, 0xf0));
        dark.setColor(group, QPalette::Link, QColor(0x8a, 0xb4, 0xf8));
    }
    for (const QPalette& palette : {light, dark}) {
        // Sets the palette of the whole application, and the layouts are made after it. The light
        // one has to be put back at the end, or later tests would run in dark colours.
        QApplication::setPalette(palette);
        const QColor base = palette.color(QPalette::Active, QPalette::Base);
        const DeviceListModel& model = *tab->tableView()->deviceModel();
        for (int row = 0; row < model.rowCount(); ++row) {
            // The layout is asked for directly with a made-up rectangle, so colours can be checked
            // without showing or painting the tab.
            const DeviceListCellLayout cell = DeviceListCell::layout(model, row, QRectF(0, 0, 600, 60));
            EXPECT_EQ(cell.texts.first().colour, palette.color(QPalette::Active, QPalette::Text)) << row;
            for (const DeviceListCellLayout::Text& text : cell.texts)
                EXPECT_GE(LayoutCheck::contrast(text.colour, base), 4.5) << text.text.toStdString();
        }
        // The blue has to follow the palette's link colour; a fixed blue would fail in one of the
        // two passes.
        EXPECT_EQ(QNFontAttr::systemBlue(), palette.color(QPalette::Active, QPalette::Link));
    }
    QApplication::setPalette(light);
}

TEST_F(DeviceListTabTest, Screenshot)
{
    fill();
    data.setVolumeList({});
    tab->show();
    clickRow(1);
    // Let the holder's name arrive.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    // Only the saving is checked. The pictures are for looking at: first the filled list with the
    // free scanner selected, then the blank row.
    EXPECT_TRUE(tab->grab().save(folder + QStringLiteral("/devices-tab-list.png")));
    searched = 0;
    tab->reloadFromController();
    EXPECT_TRUE(tab->grab().save(folder + QStringLiteral("/devices-tab-blank.png")));
}

// --- the properties window

class DevicePropertiesTest : public DeviceListTabTest
{
protected:
    void SetUp() override
    {
        // The base must be set up first, because fill() needs its tab and controller.
        DeviceListTabTest::SetUp();
        // Alerts are answered by themselves, since nobody is there to close them, and are recorded
        // for alerts(). The record outlives a test, so it is cleared before each.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        fill();
        window = std::make_unique<DevicePropertiesWindow>();
        DevicePropertiesWindow::Hooks hooks;
        // The window reaches a device only through this hook. withLiveDevice runs the given
        // function on the device while it is still in the list and otherwise reports failure,
        // which is how OK learns that the device has gone.
        hooks.access = [this](const std::shared_ptr<DeviceObject>& d, const std::function<void(DeviceObject&)>& use) {
            return data.withLiveDevice(d, use);
        };
        hooks.didChange = [this](const std::shared_ptr<DeviceObject>& d) { changed << d->displayName(); };
        hooks.browse = [this](QWidget*) { return browsePath; };
        window->setHooks(hooks);
    }
    void TearDown() override
    {
        // The window's hooks use data and the members here, so it goes before the base takes its
        // own parts down.
        window.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        DeviceListTabTest::TearDown();
    }
    // Searches by the present name, so a renamed device is no longer found under its old one. The
    // pointer returned keeps the device alive even after it leaves the list.
    std::shared_ptr<DeviceObject> named(const QString& name)
    {
        for (const auto& d : data.devices())
            if (d->displayName() == name)
                return d;
        return {};
    }
    // Finds a widget by its object name and type. Both must match the window's own, since
    // findChild gives null otherwise.
    template <typename T> T* child(const char* name) { return window->findChild<T*>(QString::fromLatin1(name)); }
    QStringList alerts()
    {
        QStringList out;
        for (const Alerts::Shown& s : Alerts::shown())
            out << s.message;
        return out;
    }

    std::unique_ptr<DevicePropertiesWindow> window;
    QStringList changed;
    QString browsePath;
};

TEST_F(DevicePropertiesTest, PageAndCheckedCellPerDeviceType)
{
    auto printer = named("Laser Printer");
    // The connect action is stored as a number: 0 connects automatically, 1 by hand, 2 is the
    // search choice. So a printer with 2 opens on the search button, and choosing manual and
    // pressing OK stores 1.
    printer->setConnectAction(2);
    window->openPropertiesWindow(printer);
    auto* tabs = child<QTabWidget>("PropertiesTab");
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->widget(1)->objectName(), "PrnConnection");
    EXPECT_TRUE(child<QRadioButton>("PrnPropertiesConnectionSearchConnect")->isChecked());
    EXPECT_EQ(window->size(), QSize(440, 480));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    child<QRadioButton>("PrnPropertiesConnectionManualConnect")->click();
    EXPECT_TRUE(window->PropertiesOK());
    EXPECT_EQ(printer->connectAction(), 1);
    EXPECT_EQ(changed, QStringList({"Laser Printer"}));
    EXPECT_FALSE(window->isOpen());

    auto scanner = named("Flat Scanner");
    // Other devices have a check box in place of the radio buttons: ticked is 0 and cleared is 1.
    scanner->setConnectAction(0);
    window->openPropertiesWindow(scanner);
    EXPECT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->widget(1)->objectName(), "OthConnection");
    auto* automatic = child<QCheckBox>("OthPropertiesConnectionAutoConnect");
    EXPECT_TRUE(automatic->isChecked());
    automatic->click();
    EXPECT_TRUE(window->PropertiesOK());
    EXPECT_EQ(scanner->connectAction(), 1);
}

TEST_F(DevicePropertiesTest, ChecksOnTabChangeAndBrowseKeepsTheFileName)
{
    auto scanner = named("Flat Scanner");
    window->openPropertiesWindow(scanner);
    auto* tabs = child<QTabWidget>("PropertiesTab");
    auto* name = child<QLineEdit>("PropertiesGeneralName");
    name->clear();
    // Leaving a page checks it first. If the check fails, an alert is shown and the window goes
    // back to the page, so the index reads 0 again right after being set to 1.
    tabs->setCurrentIndex(1);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(alerts().value(0), Strings::localized("MESSAGE_MESSAGE13"));
    name->setText("Scanner/2");
    tabs->setCurrentIndex(1);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(alerts().value(1), Strings::localized("MESSAGE_MESSAGE22"));
    name->setText("Scanner");
    tabs->setCurrentIndex(1);
    EXPECT_EQ(tabs->currentIndex(), 1);

    auto* launch = child<QCheckBox>("OthPropertiesConnectionLaunchApplication");
    // Asks for a program to be launched while none is chosen, which must hold the user on this
    // page.
    launch->click();
    tabs->setCurrentIndex(0);
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(alerts().value(2), Strings::localized("MESSAGE_MESSAGE16"));

    // An empty path from the chooser changes nothing. A chosen file shows only its name without
    // the folder, and that is enough for the page to be left.
    browsePath = QString();
    child<QPushButton>("OthPropertiesConnectionApplicationSelect")->click();
    EXPECT_TRUE(child<QLineEdit>("OthPropertiesConnectionApplicationName")->text().isEmpty());
    browsePath = "/usr/share/applications/simple-scan.desktop";
    child<QPushButton>("OthPropertiesConnectionApplicationSelect")->click();
    EXPECT_EQ(child<QLineEdit>("OthPropertiesConnectionApplicationName")->text(), "simple-scan.desktop");
    tabs->setCurrentIndex(0);
    EXPECT_EQ(tabs->currentIndex(), 0);
}

TEST_F(DevicePropertiesTest, ApplyThenCancelKeepsTheValues)
{
    auto disk = named("Portable Disk");
    window->openPropertiesWindow(disk);
    auto* apply = child<QPushButton>("PropertiesApply");
    EXPECT_FALSE(apply->isEnabled());
    auto* name = child<QLineEdit>("PropertiesGeneralName");
    name->setFocus();
    // Typed key by key at the end of the present name, which gives "Portable Disk 2" and turns the
    // Apply button on.
    QTest::keyClicks(name, " 2");
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_TRUE(window->PropertiesApply());
    EXPECT_FALSE(apply->isEnabled());
    // Cancel drops only what was entered after the last Apply; the applied name stays.
    window->PropertiesCancel();
    EXPECT_EQ(disk->displayName(), "Portable Disk 2");
    window->openPropertiesWindow(disk);
    EXPECT_FALSE(apply->isEnabled());
}

TEST_F(DevicePropertiesTest, OkAfterASortWritesTheShownDeviceAndNothingWhenItLeft)
{
    auto scanner = named("Flat Scanner");
    window->openPropertiesWindow(scanner);
    // Two sorts by name move the scanner from row 1 to the last row. Had the window remembered a
    // row and not the device, OK would now rename another one.
    tab->sortByColumn(0);
    tab->sortByColumn(0);
    child<QLineEdit>("PropertiesGeneralName")->setText("Renamed");
    EXPECT_TRUE(window->PropertiesOK());
    EXPECT_EQ(scanner->displayName(), "Renamed");
    EXPECT_EQ(named("Laser Printer")->displayName(), "Laser Printer");

    // Gone from the list while the window is open: nothing written, an alert says so.
    auto gone = named("Laser Printer");
    window->openPropertiesWindow(gone);
    ASSERT_TRUE(window->isOpen());
    // A device marked not seen that the reload does not find again is dropped from the list. The
    // pointer held here keeps it alive, so the test can see that its name was not written.
    gone->setOptionStatus(DeviceObject::kOptionNotSeen);
    data.reloadDataList(true);
    ASSERT_FALSE(data.containsDevice(gone));
    child<QLineEdit>("PropertiesGeneralName")->setText("Other");
    EXPECT_FALSE(window->PropertiesOK());
    EXPECT_EQ(gone->displayName(), "Laser Printer");
    EXPECT_EQ(alerts().last(), Strings::localized("MESSAGE_DEVICE_GONE"));
    // A device that is not in the list does not open.
    window->PropertiesCancel();
    window->openPropertiesWindow(std::make_shared<DeviceObject>());
    EXPECT_FALSE(window->isOpen());
}

// Reloads write the live devices on their thread while the window reads and writes them on the
// main thread: both go through the list's lock (the sanitizer builds see any gap).
TEST_F(DevicePropertiesTest, ReadsAndWritesTheLiveDeviceUnderTheListsLock)
{
    const auto box = appliance(2);
    // The reply now says that another computer holds the scanner. The reload thread thus changes
    // the status of the same device whose name the window is changing.
    const QByteArray bytes = reply({{"USB2", "Flat Scanner", kOther, 0, 1208, 2, "F2M0", 6},
                                    {"USB4", "Laser Printer", 0, 0, 1208, 4, "L4M0", 7}});
    // Looked up before the thread starts, because named() walks the list without taking its lock.
    auto scanner = named("Flat Scanner");
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread reloads([&] {
        while (!stop) {
            data.addDevicesToArray(reinterpret_cast<const uint8_t*>(bytes.constData()) + 1, bytes.size() - 1,
                                   uint8_t(bytes[0]), *box);
            ++passes;
        }
    });
    for (int i = 0; i < 40; ++i) {
        window->openPropertiesWindow(scanner);
        child<QLineEdit>("PropertiesGeneralName")->setText(QStringLiteral("Scanner %1").arg(i));
        EXPECT_TRUE(window->PropertiesOK());
    }
    // On a busy machine the reload thread may only now have had its first turn.
    EXPECT_TRUE(waitUntil([&] { return passes.load() > 0; }, 10000));
    stop = true;
    reloads.join();
    // Read after the join, so no lock is needed. Both sides kept their part: the name from the
    // window's last round, i = 39, and the status from the reloads, which did not put the
    // appliance's name back.
    EXPECT_EQ(scanner->displayName(), "Scanner 39");
    EXPECT_EQ(scanner->connectStatus(), DeviceObject::kStatusConnectedElsewhere);
}

TEST_F(DevicePropertiesTest, Screenshots)
{
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    window->openPropertiesWindow(named("Office Jet 5510"));
    EXPECT_TRUE(window->grab().save(folder + "/device-properties-general.png"));
    auto* tabs = child<QTabWidget>("PropertiesTab");
    tabs->setCurrentIndex(1);
    EXPECT_TRUE(window->grab().save(folder + "/device-properties-printer.png"));
    // Closed before the next device is opened, so the second picture starts from that device's own
    // values and shows the page for other devices.
    window->PropertiesCancel();
    window->openPropertiesWindow(named("Portable Disk"));
    tabs->setCurrentIndex(1);
    EXPECT_TRUE(window->grab().save(folder + "/device-properties-other.png"));
}
