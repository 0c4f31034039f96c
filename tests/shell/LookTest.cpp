// The control center as a user meets it, offscreen: images drawn for any scale and theme, alert
// panels, an address nothing opens, the drawer giving the window its width back, the login item's
// name and icon, the settings window's stepper, octet fields and hub columns.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "DeviceListController.h"
#include "DevicesTestUtil.h"
#include "LoginItems.h"
#include "MainWindow.h"
#include "MessageDrawer.h"
#include "QNCommonWidgets.h"
#include "RecordingWorkspace.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "SystemPaths.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

namespace {

// Looks a key up in the main bundle's strings, so that the tests expect whatever wording the
// program itself shows. The bundle path must be set first, which the fixture does.
QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

class HubsController : public Controller
{
public:
};

// Distinct colours of the fully opaque pixels: a drawing has light, shade and detail, a
// placeholder disc has one.
int opaqueColours(const QImage& image)
{
    QSet<QRgb> colours;
    // A single known format makes pixel values comparable between images. Translucent pixels are
    // left out of the count because the smoothed edge of a plain disc would otherwise add many
    // shades to its one colour.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(argb.pixel(x, y)) == 255)
                colours.insert(argb.pixel(x, y));
    return int(colours.size());
}

// Runs against the real application bundle instead of a made-up one, so the images and strings are
// those that the program uses.
class LookTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
    }
    void TearDown() override
    {
        // Takes back any answer a test has set, since alert answers are shared by all tests of the
        // program.
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
    }
};

} // namespace

TEST_F(LookTest, EveryImageIsDrawnArtSharpAtTwiceTheScale)
{
    // The size is the one at which the image is expected to be shown, in logical pixels.
    const struct {
        const char* name;
        QSize size;
    } images[] = {
        {"Mfp.ico", {48, 48}}, {"Printer.ico", {48, 48}}, {"Imaging.ico", {48, 48}}, {"Storage.ico", {48, 48}},
        {"Audio.ico", {48, 48}}, {"Interface.ico", {48, 48}}, {"Webcam.ico", {48, 48}}, {"Usb.ico", {48, 48}},
        {"OK.ico", {12, 12}}, {"Information.ico", {12, 12}}, {"Others.ico", {12, 12}}, {"Err.ico", {12, 12}},
        {"QM_Missing.icns", {48, 48}}, {"QM Cell.tiff", {16, 16}}, {"QM.icns", {48, 48}},
        {"QM_menu_bar_OK.png", {22, 22}}, {"QM_menu_bar_Missing.png", {22, 22}},
        {"QM_menu_bar_Operating.png", {22, 22}}, {"QM_menu_bar_Error.png", {22, 22}},
        {"tab_icons_devices.png", {16, 16}}, {"Local.png", {16, 16}}, {"tab_icons_pic_sharing.png", {16, 16}},
        {"brand_lightBGC.png", {180, 40}},
    };
    QList<QImage> trayStates;
    for (const auto& image : images) {
        const QIcon icon = QNCommonWidgets::imageNamed(QString::fromLatin1(image.name));
        ASSERT_FALSE(icon.isNull()) << image.name;
        // Drawn for the pixels of a 2x screen, not scaled up from a small bitmap.
        const QPixmap sharp = icon.pixmap(image.size, 2.0);
        // A 48 x 48 icon at twice the scale must have 96 x 96 real pixels, and still measure 48 x
        // 48 once the scale is divided out.
        EXPECT_EQ(sharp.size(), image.size * 2) << image.name;
        EXPECT_EQ(sharp.deviceIndependentSize().toSize(), image.size) << image.name;
        // Asks for the largest square that fits eight times the image's size: 384 x 384 for a 48 x
        // 48 icon, 96 x 96 for a 12 x 12 one, and 320 x 320 for the 180 x 40 wordmark, whose
        // height sets the limit. At such sizes the detail of a drawing shows in its colours.
        const QImage big = icon.pixmap(QSize(96, 96).scaled(image.size * 8, Qt::KeepAspectRatio)).toImage();
        // A flat placeholder would yield one opaque colour; eight ask for some shading.
        EXPECT_GE(opaqueColours(big), 8) << image.name;
        if (QByteArray(image.name).startsWith("QM_menu_bar"))
            trayStates.append(big);
    }
    // Each state of the status item looks different.
    ASSERT_EQ(trayStates.size(), 4);
    // Compares each pair once, six in all. The assertion above keeps the indexes within the list.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            EXPECT_NE(trayStates[i], trayStates[j]) << i << " " << j;
    // A disabled control's image is drawn disabled.
    const QIcon printer = QNCommonWidgets::imageNamed(QStringLiteral("Printer.ico"));
    EXPECT_NE(printer.pixmap(QSize(48, 48), QIcon::Disabled).toImage(), printer.pixmap(QSize(48, 48)).toImage());
}

TEST_F(LookTest, TheWordmarkSuitsLightAndDarkWindows)
{
    const QPalette light = QApplication::palette();
    // The dark palette is a copy with two roles changed, so a different drawing can come from the
    // window and its text colour alone.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2e, 0x31));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xef, 0xf0));
    // The same icon object serves both palettes. A picture kept from the light palette and handed
    // out again for the dark one would fail the test.
    const QIcon logo = QNCommonWidgets::imageNamed(QStringLiteral("brand_lightBGC.png"));
    ASSERT_FALSE(logo.isNull());
    // The product name's letters: their lightness against the window's.
    auto letters = [&](const QPalette& palette) {
        // The palette has to be in place before the pixmap is asked for, because the drawing
        // follows the palette of that moment.
        QApplication::setPalette(palette);
        const QImage image = logo.pixmap(QSize(180, 40)).toImage().convertToFormat(QImage::Format_ARGB32);
        long sum = 0, count = 0;
        // This rectangle of the 180 x 40 picture holds the letters. Counting opaque pixels alone
        // keeps their smoothed edges and the clear background out of the average.
        for (int y = 8; y < 26; ++y)
            for (int x = 50; x < 170; ++x)
                if (qAlpha(image.pixel(x, y)) == 255) {
                    sum += QColor(image.pixel(x, y)).lightness();
                    ++count;
                }
        // An average over a handful of pixels would say little. The expectation does not stop the
        // function, so the next line still has to avoid dividing by zero.
        EXPECT_GT(count, 100);
        return count ? int(sum / count) : 0;
    };
    const int onLight = letters(light);
    const int onDark = letters(dark);
    // The palette belongs to the whole application, so the first one is put back for the tests
    // that follow.
    QApplication::setPalette(light);
    // Lightness runs from 0 for black to 255 for white, so the two limits leave a wide gap between
    // them.
    EXPECT_LT(onLight, 100) << "dark letters on a light window";
    EXPECT_GT(onDark, 180) << "light letters on a dark window";
}

TEST_F(LookTest, AnAlertSaysItsMessageOnceBesideTheApplicationsMark)
{
    // The application's icon is set before the panel is built, so that there is a mark for the
    // panel to show.
    QApplication::setWindowIcon(QNCommonWidgets::imageNamed(QStringLiteral("QM.icns")));
    QString shownText, shownInformative, shownTitle;
    bool hasIcon = false;
    // runAlertPanel does not return until a button is pressed. The timer is therefore set
    // beforehand: it fires inside the panel's own event loop, reads the box and presses its
    // default button. The captured locals are still alive then, because the call below has not
    // returned. No automatic answer may be set here, or there would be no box to look at.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            // If no modal widget is reported as active, a visible message box among the top-level
            // windows will do.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                    box = b;
        }
        ASSERT_TRUE(box);
        // Everything is copied out before the click, since the box must not be relied on once it
        // has been answered.
        shownText = box->text();
        shownInformative = box->informativeText();
        shownTitle = box->windowTitle();
        hasIcon = !box->iconPixmap().isNull();
        box->defaultButton()->click();
    });
    const int answer = Alerts::runAlertPanel(Controller::alertTitle(), QStringLiteral("The disk <b>X</b> was ejected."),
                                             text("BUTTON_OK"));
    QApplication::setWindowIcon(QIcon());
    EXPECT_EQ(answer, Alerts::AlertDefaultReturn);
    EXPECT_EQ(shownTitle, Controller::alertTitle());
    // The markup comes back exactly as it was passed in, and the empty informative text shows that
    // the message is not repeated there.
    EXPECT_EQ(shownText, "The disk <b>X</b> was ejected.");
    EXPECT_TRUE(shownInformative.isEmpty());
    EXPECT_TRUE(hasIcon);
}

TEST_F(LookTest, AnAddressNothingOpensIsShownWithACopyButton)
{
    RecordingWorkspace workspace;
    // The workspace turns the address down, which is what brings up the alert.
    workspace.answer = false;
    Alerts::clearShown();
    // This answer stands for the second button, the one that copies the address.
    Alerts::setNextAnswer(Alerts::AlertOtherReturn);
    // Emptied first, so that the address found on the clipboard later must have come from this
    // alert.
    QGuiApplication::clipboard()->clear();
    const QString address = QStringLiteral("https://support.torvak.example/ombrel/help?topic=hubs");
    EXPECT_FALSE(QNCommonWidgets::openURLEx(address));
    ASSERT_EQ(Alerts::shown().size(), 1);
    const Alerts::Shown alert = Alerts::shown().first();
    EXPECT_TRUE(alert.message.contains(address));
    EXPECT_EQ(alert.buttons, QStringList({text("BUTTON_OK"), text("BUTTON_COPY_URL")}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);

    // Opened: nothing to say.
    workspace.answer = true;
    Alerts::clearShown();
    EXPECT_TRUE(QNCommonWidgets::openURLEx(address));
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

TEST_F(LookTest, TheDrawerGivesTheWindowItsWidthBack)
{
    MainWindow window;
    // The window is the drawer's parent and deletes it, so there is no delete here.
    auto* drawer = new MessageDrawer(&window);
    window.addDockWidget(Qt::RightDockWidgetArea, drawer);
    // Closed before the window is sized, so that 640 is the width without the drawer.
    drawer->close();
    window.resize(640, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The second round catches a width that is remembered wrongly or grows with each opening.
    for (int round = 0; round < 2; ++round) {
        drawer->setMessage(QStringLiteral("Device lost"));
        drawer->open();
        // The window may widen some time after open returns, so events are processed until it has.
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::processEvents();
            return window.width() > 640;
        }, 5000));
        drawer->close();
        QCoreApplication::processEvents();
        EXPECT_EQ(window.width(), 640) << "round " << round;
    }
    // Widened by the user meanwhile: the user's width stays.
    drawer->open();
    QCoreApplication::processEvents();
    // A width of 1000 set while the drawer is open is the user's own choice. Closing must neither
    // go back to 640 nor take the drawer's share off it.
    window.resize(1000, 480);
    QCoreApplication::processEvents();
    drawer->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.width(), 1000);
}

TEST_F(LookTest, TheLoginItemLooksAsTheProgramDoesInMenus)
{
    const QString bundle = QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app");
    ASSERT_EQ(LoginItemsAE::LIAEAddRefAtEnd(bundle, false), LoginItemsAE::kNoErr);
    const QString entry = SystemPaths::autostartFolder() + "/com.torvak.OmbrelControlCenter.desktop";
    QString written = QString::fromUtf8(readTestFile(entry));
    // The line breaks on both sides make this match a whole line. Further down they keep
    // "Name=Ombrel" from matching "Name=Ombrel Control Center".
    EXPECT_TRUE(written.contains("\nName=Ombrel Control Center\n")) << written.toStdString();
    EXPECT_TRUE(written.contains("\nIcon=ombrel-control-center\n")) << written.toStdString();

    // An installed entry is what the desktop's menus show: it wins over the bundle's own.
    const QString data = tempRoot.path() + "/data";
    // The applications folder under XDG_DATA_HOME is where a user's own menu entries live.
    // Pointing it into the temporary root keeps the real ones out of the test.
    tempRoot.setEnv("XDG_DATA_HOME", data);
    ASSERT_TRUE(writeTestFile(data + "/applications/OmbrelControlCenter.desktop",
                              "[Desktop Entry]\nType=Application\nName=Ombrel\nIcon=/opt/ombrel/mark.svg\nExec=x\n"));
    // Adding the same bundle again succeeds and writes the entry anew, now with the installed name
    // and icon.
    ASSERT_EQ(LoginItemsAE::LIAEAddRefAtEnd(bundle, false), LoginItemsAE::kNoErr);
    written = QString::fromUtf8(readTestFile(entry));
    EXPECT_TRUE(written.contains("\nName=Ombrel\n")) << written.toStdString();
    EXPECT_TRUE(written.contains("\nIcon=/opt/ombrel/mark.svg\n")) << written.toStdString();
    // The command still leads to the bundle: the installed entry lends its name and icon, but not
    // its "Exec=x".
    EXPECT_TRUE(written.contains("\nExec=" + QStringLiteral(OMBREL_BUNDLE_DIR)));
}

// Adds a running controller with its main window on screen to the bundle set up by LookTest.
class SettingsLookTest : public LookTest
{
protected:
    void SetUp() override
    {
        // The base class goes first, because the controller must find the bundle path and a fresh
        // strings cache when it is built.
        LookTest::SetUp();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        c = std::make_unique<HubsController>();
        // An empty handler, so that a request to terminate does nothing to the test program.
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->mainWindow()->show();
    }
    void TearDown() override
    {
        // The controller goes before the base class takes the bundle path away, the reverse of the
        // order in SetUp.
        c.reset();
        LookTest::TearDown();
    }
    std::unique_ptr<HubsController> c;
};

TEST_F(SettingsLookTest, TheStepperShowsItsArrowsOnlyAndTheOctetsMoveOnAtADot)
{
    c->settings().openSettingWindow(QStringLiteral("General"));
    SettingWindow* w = c->settings().settingWindow();
    ASSERT_TRUE(w && w->isVisible());
    QSpinBox* stepper = w->SettingGeneralIntervalStepper;
    // No text area beside the arrows: the field before it holds the number.
    const QLineEdit* inner = stepper->findChild<QLineEdit*>();
    // A spin box has a line edit of its own inside. It must exist, but stay hidden.
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->isVisible());
    // The limit follows the style instead of being fixed: with a scroll bar 16 pixels wide, the
    // stepper may be 40 wide.
    EXPECT_LE(stepper->width(), 2 * stepper->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8);
    const QString before = w->SettingGeneralIntervalTime->text();
    // Half way across and 3 pixels from the top lies the upper arrow. One click adds one to the
    // number in the separate field.
    QTest::mouseClick(stepper, Qt::LeftButton, {}, QPoint(stepper->width() / 2, 3));
    EXPECT_EQ(w->SettingGeneralIntervalTime->text(), QString::number(before.toInt() + 1));

    OptionWindow* o = c->settings().optionWindow();
    ASSERT_TRUE(o);
    o->show();
    o->activateWindow();
    o->OptionBroadcastEnable->click(); // the fields take input while the switch is on
    ASSERT_TRUE(o->OptionIP1->isEnabled());
    o->OptionIP1->setFocus();
    // Typed as a person types: each key goes where the focus is.
    for (const char key : QByteArray("192.168.1.255"))
        QTest::keyClick(o->focusWidget(), key);
    // The address mixes full and short parts. After "192" the dot must not skip a field, after "1"
    // it must lead on to the next one, and in neither case may it end up in the text.
    EXPECT_EQ(o->OptionIP1->text(), "192");
    EXPECT_EQ(o->OptionIP2->text(), "168");
    EXPECT_EQ(o->OptionIP3->text(), "1");
    EXPECT_EQ(o->OptionIP4->text(), "255");
    o->hide();
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
}

TEST_F(SettingsLookTest, HubNamesShowWholeAndAnUnreadableListIsSaid)
{
    using namespace DevicesTest;
    auto living = appliance(2);
    // A long name, so that a column of some fixed narrow width would cut it off.
    living->setHostName(QStringLiteral("OMBREL-LIVING-ROOM-UPSTAIRS"));
    living->setVersionString(QStringLiteral("2.4.11"));
    auto office = appliance(3);
    office->setHostName(QStringLiteral("OMBREL-OFFICE"));
    // Both appliances are entered as live and as saved, and the pane is expected to list each of
    // them once.
    c->refreshCycle().withServers([&](ServerList& live, ServerList& saved) {
        live << living << office;
        saved << living << office;
    });
    // The office appliance answers with a list that ends too soon.
    DeviceListController* data = c->deviceListData();
    ASSERT_TRUE(data);
    // Without a delegate, the changes below stay within the list's own data.
    data->setDelegate(nullptr);
    data->setServerArray({living, office});
    // The length is given because the bytes contain zeros: without it the array would end at the
    // first one, after "USB1". The other appliance answers with a well-formed reply.
    data->setDeviceListFetch([&](uint32_t address, QByteArray* out) {
        *out = address == office->ipAddress() ? QByteArray("\x02USB1\0Disk\0", 11) : reply({{}});
        return true;
    });
    // Loaded before the settings open, so that the pane already finds one good list and one
    // unreadable one.
    data->reloadDataList(false);

    c->settings().openSettingWindow(QStringLiteral("ConnectedHubs"));
    SettingWindow* w = c->settings().settingWindow();
    QTableWidget* hubs = w->SettingHubList;
    ASSERT_EQ(hubs->rowCount(), 2);
    // Lets pending layout work finish before the columns are measured.
    QCoreApplication::processEvents();
    // What the column's cells need, as the table itself measures them.
    struct Table : QTableWidget {
        using QTableWidget::sizeHintForColumn;
    };
    // sizeHintForColumn is protected in the table. The using declaration makes the name reachable
    // through Table, yet the pointer's type remains that of the base class, so it can be called on
    // the plain table without a cast.
    const auto needed = &Table::sizeHintForColumn;
    for (int column = 0; column < 3; ++column)
        EXPECT_GE(hubs->columnWidth(column), (hubs->*needed)(column)) << column;
    EXPECT_EQ(hubs->item(0, 0)->text(), "OMBREL-LIVING-ROOM-UPSTAIRS");
    // The unreadable appliance keeps its row, with its name set into the localized notice; the
    // tool tip must say something as well.
    EXPECT_EQ(hubs->item(1, 0)->text(), Strings::format(text("HUB_LIST_UNREADABLE"), {"OMBREL-OFFICE"}));
    EXPECT_FALSE(hubs->item(1, 0)->toolTip().isEmpty());
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
}
