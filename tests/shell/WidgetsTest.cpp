/*
 * Exercises the shared widgets with synthetic mouse, key and hover events and checks geometry,
 * text, focus and notifications, then draws them together into one saved picture. A global
 * environment sets the main bundle path before the first test, since images are looked up by name.
 * Text measuring and the formatters' Tab poster are process-wide hooks, so a test that replaces
 * one has to put an empty one back before it ends. Input field tests share a fixture that shows an
 * active window first, because focus checks depend on it; typed keys are followed by a few event
 * loop passes so queued focus moves have happened.
 */
#include "Bundle.h"
#include "ContextMenuProbe.h"
#include "QNCells.h"
#include "QNCommonWidgets.h"
#include "QNFormatters.h"
#include "QNLinkButton.h"
#include "QNSmallViews.h"
#include "QNTextField.h"
#include "QNTextMeasure.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

// The images come from the control center's bundle.
class ControlCenterBundle : public ::testing::Environment
{
public:
    // Runs once, ahead of all tests. The macro has to be a string literal, since it is joined to
    // the app name by literal concatenation.
    void SetUp() override { Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app")); }
    void TearDown() override { Bundle::setMainPath(QString()); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so it must not be deleted elsewhere.
const auto* const g_bundle = ::testing::AddGlobalTestEnvironment(new ControlCenterBundle);

// Ten points per character, whatever the font.
class TenPointMeasure
{
public:
    // The measure is global, so it applies to every widget for as long as this object lives.
    // Declare it before the first call that measures text; as a scoped object it is undone even
    // when an ASSERT leaves the test early.
    TenPointMeasure()
    {
        QNTextMeasure::setMeasure([](const QString& text, const QFont&) { return 10.0 * text.size(); });
    }
    ~TenPointMeasure() { QNTextMeasure::setMeasure({}); }
};

// Focus and key tests need an active window, not just a visible one. The wait ends with false on
// timeout, so callers wrap this in ASSERT_TRUE rather than go on with focus checks that cannot
// hold.
bool showAndActivate(QWidget* w)
{
    w->show();
    QApplication::setActiveWindow(w);
    w->activateWindow();
    return QTest::qWaitForWindowActive(w);
}

// Lets posted events (the queued Tab keys) run.
void settle()
{
    // Several passes, so that an event posted by a handler in one pass still gets its turn in a
    // later one.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(LinkButton, TruncationCutsThreeThenOne)
{
    TenPointMeasure measure;
    const QFont font;
    struct Case {
        QString title;
        qreal frame;
        QString expected;
        bool cut;
    };
    // A width that fits exactly is left whole: "fits" needs 40 + 8 = 48. With a frame of 85, ten
    // characters lose three, but 70 + 8 + 8 = 86 is still one too many, so a fourth goes and six
    // remain.
    const Case cases[] = {
        // Three characters are never shortened, only given the ellipsis.
        {QStringLiteral("abc"), 20, QStringLiteral("abc..."), true},
        // Four lose three at once and keep one, even when that still does not fit.
        {QStringLiteral("abcd"), 20, QStringLiteral("a..."), true},
        {QStringLiteral("fits"), 48, QStringLiteral("fits"), false},
        // 100 + 8 > 90: cut 3 (70 + 8 + 8 > 90), then one (60 + 8 + 8 <= 90).
        {QStringLiteral("abcdefghij"), 90, QStringLiteral("abcdefg..."), true},
        {QStringLiteral("abcdefghij"), 85, QStringLiteral("abcdef..."), true},
    };
    for (const Case& c : cases) {
        // The function shortens its argument in place and returns whether it cut anything, so each
        // case works on a copy and checks both results.
        QString s = c.title;
        EXPECT_EQ(QNLinkButton::lineBreakByTruncationTail(s, c.frame, 8, 0, font), c.cut) << c.title.toStdString();
        EXPECT_EQ(s, c.expected) << c.title.toStdString();
    }
}

TEST(LinkButton, SizesItselfToItsTitle)
{
    TenPointMeasure measure;
    QWidget parent;
    parent.resize(400, 100);
    auto* button = new QNLinkButton(&parent);
    button->setGeometry(10, 10, 50, 20);

    // A 200-point title: 128 + 8 wide, cut to at most 120 points before the ellipsis.
    button->setLinkTitle(QString(20, u'w'), true);
    EXPECT_EQ(button->width(), 136);
    // After the first cut of three, 17 characters are left, then one goes at a time: 13 would need
    // 130 + 8 + 8 = 146, while 12 need exactly the 136 available.
    EXPECT_EQ(button->displayedTitle(), QString(12, u'w') + QStringLiteral("..."));
    EXPECT_TRUE(button->isEnableCursorRect());
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(button->titleAttributes().underline);
    EXPECT_EQ(button->titleAttributes().foregroundColor, QNFontAttr::systemBlue());

    // A title that fits is shown whole; the button is not live without the link flag.
    button->setLinkTitle(QStringLiteral("short"), false);
    // Five characters and the margin: 50 + 8. The earlier, wider frame does not linger.
    EXPECT_EQ(button->width(), 58);
    EXPECT_EQ(button->displayedTitle(), "short");
    EXPECT_FALSE(button->isEnableCursorRect());
    EXPECT_FALSE(button->titleAttributes().underline);
    // With the default alignment the left edge is the fixed one, although the width went from 50
    // to 136 and then to 58.
    EXPECT_EQ(button->x(), 10);

    // Right aligned, the right edge stays.
    auto* right = new QNLinkButton(&parent);
    right->setAlignment(Qt::AlignRight);
    right->setGeometry(200, 10, 100, 20);
    right->setLinkTitle(QStringLiteral("abc"), true);
    // 30 + 8 = 38, which puts x at 262. The eight-character title below needs 88 and moves x back
    // to 212. The edge is computed as x plus width because QRect::right() would give one less.
    EXPECT_EQ(right->width(), 38);
    EXPECT_EQ(right->x() + right->width(), 300);
    right->setLinkTitle(QStringLiteral("abcdefgh"), true);
    EXPECT_EQ(right->x() + right->width(), 300);
    EXPECT_EQ(right->y(), 10);
    EXPECT_EQ(right->height(), 20);

    // An image adds its width and 12 points.
    auto* withImage = new QNLinkButton(&parent);
    // Icon and icon size go in before the title, so both are known when setLinkTitle fits the
    // width.
    withImage->setIcon(QNCommonWidgets::imageNamed(QStringLiteral("OK.ico")));
    withImage->setIconSize(QSize(16, 16));
    withImage->setLinkTitle(QStringLiteral("abc"), true);
    // Stops if the bundle did not deliver the image; otherwise the width check would fail for a
    // reason that has nothing to do with sizing.
    ASSERT_FALSE(withImage->icon().isNull());
    EXPECT_EQ(withImage->width(), 30 + 16 + 12 + 8);
}

TEST(LinkButton, AClickOnALinkThatIsNotLiveReachesTheRowBehind)
{
    QTableWidget table(4, 1);
    table.resize(300, 200);
    for (int r = 0; r < 4; ++r)
        table.setItem(r, 0, new QTableWidgetItem(QStringLiteral("row %1").arg(r)));
    // Created without a parent: setIndexWidget hands it to the table, which then owns it.
    auto* button = new QNLinkButton;
    table.setIndexWidget(table.model()->index(2, 0), button);
    button->setLinkTitle(QStringLiteral("link"), false);
    ASSERT_TRUE(showAndActivate(&table));
    QSignalSpy clicks(button, &QAbstractButton::clicked);

    // The button lies over row 2. Not being live, it must let the press through to the table's
    // viewport, which then selects the row as if the button were not there.
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(5, button->height() / 2));
    EXPECT_EQ(clicks.count(), 0);
    // An ASSERT, because first() on an empty list is invalid. The table has a single column, so
    // one selected cell already counts as a selected row.
    ASSERT_EQ(table.selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table.selectionModel()->selectedRows().first().row(), 2);

    // Live, the button takes the click and the selection stays.
    table.clearSelection();
    button->setLinkTitle(QStringLiteral("link"), true);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(5, button->height() / 2));
    // The spy counts across both clicks, so 1 means that only the live click was reported.
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_TRUE(table.selectionModel()->selectedRows().isEmpty());
}

TEST(Cells, IconedCellPlacesIconAndText)
{
    const QRect cell(10, 20, 200, 18);
    // x is 10 + 4, and y is 20 + 1, half of the two points left over by a 16-point icon in an
    // 18-point row.
    EXPECT_EQ(QNIconedCell::iconRect(cell), QRect(14, 21, 16, 16));
    // Text starts 6 points after the icon (14 + 16 + 6 = 36) and runs to the cell's right edge at
    // 210, hence the width of 174.
    EXPECT_EQ(QNIconedCell::textRect(cell), QRect(36, 20, 174, 18));
    // The icon sits on the text's line, which is centred in a taller row.
    const QRect tall(10, 20, 200, 40);
    EXPECT_EQ(QNIconedCell::iconRect(tall).center().y(), tall.center().y());

    const QRect title = QNIconButtonCell::titleRect(cell, false);
    // The text offset is 4 points plus the icon's width, so an empty icon size leaves just the 4.
    EXPECT_EQ(QNIconButtonCell::textRect(title, QSize(16, 16)).x(), title.x() + 20);
    EXPECT_EQ(QNIconButtonCell::textRect(title, QSize(0, 0)).x(), title.x() + 4);
    EXPECT_EQ(QNIconButtonCell::iconRect(title, QSize(16, 16)).y(), title.y() + 1);
}

TEST(Cells, IconButtonCellDimsItsStateImageWhilePressed)
{
    // Declared ahead of the view so that it is destroyed after it. The second row is there to show
    // that a press dims its own row only.
    QStandardItemModel model(2, 1);
    for (int r = 0; r < 2; ++r) {
        auto* item = new QStandardItem(QStringLiteral("option %1").arg(r));
        item->setCheckable(true);
        item->setCheckState(Qt::Unchecked);
        model.setItem(r, 0, item);
    }
    QTableView view;
    // Parented to the view because setItemDelegate does not take ownership.
    auto* cell = new QNIconButtonCell(&view);
    view.setItemDelegate(cell);
    view.setModel(&model);
    view.resize(300, 120);
    ASSERT_TRUE(showAndActivate(&view));
    const QModelIndex first = model.index(0, 0);
    const QPoint at = view.visualRect(first).center();

    EXPECT_EQ(cell->stateImageOpacity(first), 1.0);
    // Mouse events go to the viewport, since visualRect answers in viewport coordinates. Press and
    // release are sent separately so the state in between can be checked.
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(cell->stateImageOpacity(first), QNIconButtonCell::kHighlightOpacity);
    EXPECT_EQ(cell->stateImageOpacity(model.index(1, 0)), 1.0);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(cell->stateImageOpacity(first), 1.0);
    // Press and release at the centre of the cell toggle the item once, from unchecked to checked,
    // and the new state is stored in the model.
    EXPECT_EQ(first.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
}

TEST(Cells, ButtonWithEnteredImage)
{
    QWidget window;
    window.resize(200, 100);
    auto* button = new QNButtonCellWithMEntered(&window);
    button->setGeometry(10, 10, 40, 40);
    const QIcon normal = QNCommonWidgets::imageNamed(QStringLiteral("Information.ico"));
    const QIcon entered = QNCommonWidgets::imageNamed(QStringLiteral("OK.ico"));
    button->setIcon(normal);
    button->setMouseEnteredImage(entered);
    ASSERT_TRUE(showAndActivate(&window));

    // Sent by hand, so the result does not depend on where the real pointer is. The positions are
    // local, scene and global, in that order.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(15, 15));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->isMouseInside());
    // QIcon has no equality operator; copies of an icon share its cache key, so equal keys mean
    // the same image.
    EXPECT_EQ(button->icon().cacheKey(), entered.cacheKey());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(button->icon().cacheKey(), normal.cacheKey());

    // Pressed without an alternate image, the image moves up and left by one point.
    const QRect frame(12, 12, 16, 16);
    EXPECT_EQ(button->imageFrame(frame), frame);
    button->setDown(true);
    EXPECT_EQ(button->imageFrame(frame), QRect(11, 11, 16, 16));
    // With an alternate image the pressed state is already visible, so the frame must stay where
    // it is even though the button is still down.
    button->setAlternateImage(entered);
    EXPECT_EQ(button->imageFrame(frame), frame);
    button->setDown(false);
}

TEST(SmallViews, NoTextWidgetShowsAContextMenu)
{
    // Has to come before the events below are sent, as the three text widgets are expected to stay
    // silent because of it.
    NSTextViewWithLinks::install();
    ASSERT_TRUE(NSTextViewWithLinks::isInstalled());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new ContextMenuProbe<QLineEdit>;
    auto* text = new ContextMenuProbe<QTextBrowser>;
    auto* plain = new ContextMenuProbe<QPlainTextEdit>;
    auto* other = new ContextMenuProbe<QWidget>;
    for (QWidget* w : std::initializer_list<QWidget*>{edit, text, plain, other})
        layout->addWidget(w);
    window.show();

    // The two scrolling editors receive their events through the viewport, so that is the target
    // for them; the line edit and the plain widget have none and are addressed directly.
    for (QWidget* target : std::initializer_list<QWidget*>{edit, text->viewport(), plain->viewport(), other}) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2));
        QApplication::sendEvent(target, &event);
    }
    EXPECT_EQ(edit->menus, 0);
    EXPECT_EQ(text->menus, 0);
    EXPECT_EQ(plain->menus, 0);
    // The control case: a widget without text still gets its menu, so suppression is limited to
    // text widgets and the probe is shown to count.
    EXPECT_EQ(other->menus, 1);
}

TEST(SmallViews, BlankViewPaintsWhite)
{
    QWidget window;
    // A style sheet without a selector also applies to child widgets, so the blank view would turn
    // blue if it did not paint itself.
    window.setStyleSheet(QStringLiteral("background: #336699"));
    auto* blank = new QNBlankView(&window);
    blank->setGeometry(0, 0, 50, 50);
    window.resize(100, 100);
    const QImage image = window.grab().toImage();
    // The middle of the 50 by 50 view, well away from its edges. On a display with two pixels per
    // point this position is still inside it.
    EXPECT_EQ(image.pixelColor(25, 25), QColor(Qt::white));
}

// --- input fields

class FieldsTest : public ::testing::Test
{
protected:
    // Must stay the first member: the initialisers below pass its address as parent. The window
    // deletes the fields, so the raw pointers need no cleanup.
    QWidget window;
    QNTextField* first = new QNTextField(&window);
    QNTextField* second = new QNTextField(&window);
    QNComboBox* combo = new QNComboBox(&window);
    QLineEdit* last = new QLineEdit(&window);

    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        for (QWidget* w : std::initializer_list<QWidget*>{first, second, combo, last})
            layout->addWidget(w);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without an
        // active window.
        ASSERT_TRUE(showAndActivate(&window));
        first->setFocus();
        ASSERT_TRUE(first->hasFocus());
    }

    // Types keys as the keyboard would; characters outside ASCII arrive as text only.
    void typeInto(QWidget* field, const QString& keys)
    {
        // Brings focus back if an earlier entry moved it on. The text is not cleared, so a second
        // call continues at the caret.
        field->setFocus();
        for (QChar c : keys) {
            if (c.unicode() < 128) {
                QTest::keyClicks(field, QString(c));
            } else {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(field, &press);
            }
        }
        // A move to the next field may still be queued as a Tab key; without this, focus checks
        // would look too early.
        settle();
    }
};

TEST_F(FieldsTest, AnOctetFieldMovesOnWhenComplete)
{
    first->setTextFieldType(QNFieldRules::kOctet);
    first->setNextField(second);
    struct Case {
        QString keys;
        QString text;
        bool moves;
    };
    // The third digit completes an octet. In "256" the 6 is refused because the value would pass
    // 255, and in "05" nothing may follow a leading zero. The dot ends the octet early and is not
    // kept, so "12." leaves "12" and moves on.
    const Case cases[] = {
        {QStringLiteral("100"), QStringLiteral("100"), true},
        {QStringLiteral("256"), QStringLiteral("25"), false},
        {QStringLiteral("05"), QStringLiteral("0"), false},
        {QStringLiteral("12."), QStringLiteral("12"), true},
    };
    for (const Case& c : cases) {
        first->clear();
        typeInto(first, c.keys);
        EXPECT_EQ(first->text(), c.text) << c.keys.toStdString();
        EXPECT_EQ(second->hasFocus(), c.moves) << c.keys.toStdString();
        EXPECT_EQ(first->hasFocus(), !c.moves) << c.keys.toStdString();
    }
}

TEST_F(FieldsTest, AnOctetFieldWithoutNextFieldStays)
{
    // No next field is set, which is the only difference in set-up from the test above: a complete
    // octet then keeps the focus.
    first->setTextFieldType(QNFieldRules::kOctet);
    typeInto(first, QStringLiteral("100"));
    EXPECT_EQ(first->text(), "100");
    EXPECT_TRUE(first->hasFocus());

    // Deleting the leading 1 leaves "00" with nothing before the caret: the edit is undone.
    QTest::keyClick(first, Qt::Key_Home);
    // Home and Right place the caret just behind the 1, so Backspace removes that digit and not
    // the last one.
    QTest::keyClick(first, Qt::Key_Right);
    QTest::keyClick(first, Qt::Key_Backspace);
    EXPECT_EQ(first->text(), "100");
}

TEST_F(FieldsTest, ACombinedBoxNeverMovesOn)
{
    combo->setTextFieldType(QNFieldRules::kOctet);
    typeInto(combo->lineEdit(), QStringLiteral("100"));
    EXPECT_EQ(combo->currentText(), "100");
    EXPECT_TRUE(combo->lineEdit()->hasFocus());
    // A fourth digit would make "1007", which is refused. Focus has stayed in the box, so the key
    // does arrive there.
    typeInto(combo->lineEdit(), QStringLiteral("7"));
    EXPECT_EQ(combo->currentText(), "100");
}

TEST_F(FieldsTest, TypedTextIsTrimmedAndTextSetByTheProgramIsNot)
{
    first->setTextFieldType(QNFieldRules::kASCII);
    // An accented letter is reduced to its ASCII base, so the é arrives as e. The yen sign typed
    // next has no such base and is dropped.
    typeInto(first, QStringLiteral("caf\u00e9"));
    EXPECT_EQ(first->text(), "cafe");
    typeInto(first, QStringLiteral("\u00a5"));
    EXPECT_EQ(first->text(), "cafe");
    first->setText(QStringLiteral("\u00a5 set"));
    EXPECT_EQ(first->text(), QStringLiteral("\u00a5 set"));

    second->setTextFieldType(QNFieldRules::kDecimal);
    second->setFocus();
    // insert() counts as user input, unlike setText(). The text is cut at the first character that
    // is not a digit, so the 4 after the a is lost too, giving "12" and not "124".
    second->insert(QStringLiteral("12a4"));
    EXPECT_EQ(second->text(), "12");

    auto* secure = new QNSecureTextField(&window);
    EXPECT_EQ(secure->echoMode(), QLineEdit::Password);
    secure->setMaxStringLength(64);
    // A child added after its window was shown stays hidden until shown itself, and a hidden
    // widget cannot take focus.
    secure->show();
    secure->setFocus();
    secure->insert(QString(70, u'p'));
    EXPECT_EQ(secure->text(), QString(64, u'p'));
}

// The test makes no signal connections, so the widgets have to find these slots by name and
// signature. Q_OBJECT and the exact spelling are needed for that.
class DelegateProbe : public QObject
{
    Q_OBJECT
public:
    QList<QObject*> changes;
    QList<QObject*> selections;
public slots:
    void textDidChange(QObject* sender) { changes.append(sender); }
    void comboBoxSelectionDidChange(QObject* sender) { selections.append(sender); }
};

TEST_F(FieldsTest, ChangesReachTheNextDelegate)
{
    DelegateProbe probe;
    first->setNextDelegate(&probe);
    combo->setNextDelegate(&probe);
    combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
    typeInto(first, QStringLiteral("ab"));
    first->setText(QStringLiteral("by the program"));
    // One report for each typed character, none for setText().
    EXPECT_EQ(probe.changes, (QList<QObject*>{first, first}));
    probe.changes.clear();
    typeInto(combo->lineEdit(), QStringLiteral("x"));
    // Typing goes into the inner line edit, but the sender reported is the combined box itself.
    EXPECT_EQ(probe.changes, QList<QObject*>{combo});
    // A baseline is taken because adding items to an empty box already selects the first one,
    // which may have been reported. Only the change to index 1 is of interest.
    const int before = int(probe.selections.size());
    combo->setCurrentIndex(1);
    EXPECT_EQ(probe.selections.size(), before + 1);
}

TEST_F(FieldsTest, FormattersFilterAndMoveOn)
{
    int tabs = 0;
    // Counts Tab requests in place of posting them, so focus stays put. The lambda refers to a
    // local variable, so the poster must be cleared before this test returns.
    QNFormatter::setTabPoster([&] { ++tabs; });
    IPFormatter ip;
    first->setValidator(&ip);
    // The dot is not kept but asks for one Tab, as does the third digit of "123" below.
    typeInto(first, QStringLiteral("3."));
    EXPECT_EQ(first->text(), "3");
    EXPECT_EQ(tabs, 1);
    first->clear();
    tabs = 0;
    typeInto(first, QStringLiteral("123"));
    EXPECT_EQ(first->text(), "123");
    EXPECT_EQ(tabs, 1);
    first->clear();
    tabs = 0;
    typeInto(first, QStringLiteral("30"));
    // "300" is above the limit, so the text is replaced by 255. That correction must not ask for a
    // Tab, so that the user can see the changed value.
    QTest::keyClicks(first, QStringLiteral("0"));
    EXPECT_EQ(first->text(), "255");
    EXPECT_EQ(tabs, 0);

    SpinFormatter spin;
    second->setValidator(&spin);
    typeInto(second, QStringLiteral("-/9"));
    EXPECT_EQ(second->text(), "-/");

    RestrictionFormatter any;
    last->setValidator(&any);
    typeInto(last, QStringLiteral("any text at all"));
    EXPECT_EQ(last->text(), "any text at all");
    // The formatters are locals and setValidator does not take ownership, while the fields belong
    // to the fixture and live longer. They are detached before the formatters are destroyed.
    first->setValidator(nullptr);
    second->setValidator(nullptr);
    last->setValidator(nullptr);
    QNFormatter::setTabPoster({});
}

// --- fitting controls

TEST(Layout, ButtonsAndHeadingsFitTheirTitles)
{
    TenPointMeasure measure;
    QWidget window;
    window.resize(400, 200);
    auto* button = new QPushButton(&window);
    button->setGeometry(100, 10, 80, 24);
    // 70 points of title plus 28 give 98. The last argument of 1 keeps the right edge at 180, so x
    // becomes 82; with 0, as for the check box below, the left edge stays and 20 + 28 gives 48.
    QNCommonWidgets::alignButtonFrame(button, QStringLiteral("Connect"), 1);
    EXPECT_EQ(button->width(), 98);
    EXPECT_EQ(button->x() + button->width(), 180);
    EXPECT_EQ(button->text(), "Connect");
    auto* box = new QCheckBox(&window);
    box->setGeometry(100, 40, 80, 24);
    QNCommonWidgets::alignCheckBoxFrame(box, QStringLiteral("On"), 0);
    EXPECT_EQ(box->geometry(), QRect(100, 40, 48, 24));

    auto* title = new QLabel(QStringLiteral("General"), &window);
    title->setGeometry(20, 80, 10, 10);
    auto* separator = new QFrame(&window);
    separator->setFrameShape(QFrame::HLine);
    separator->setGeometry(20, 85, 300, 2);
    // The label grows to its 70 points, and the line then starts where it ends, at 20 + 70 = 90.
    // The line's right edge stays at 320, leaving 230 for its width.
    QNCommonWidgets::adjustmentSeparater(separator, title);
    EXPECT_EQ(title->geometry().topLeft(), QPoint(20, 80));
    EXPECT_EQ(title->width(), 70);
    EXPECT_EQ(separator->geometry(), QRect(90, 85, 230, 2));
}

#include "WidgetsTest.moc"

// --- a picture of every widget, for the eye

TEST(Gallery, SavesAPictureOfTheWidgets)
{
    // No fixed text measure is installed, so titles are fitted with the real font and the picture
    // can differ between machines. Nothing compares it with a reference.
    QWidget window;
    window.setWindowTitle(QStringLiteral("Widgets"));
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);

    auto* heading = new QWidget;
    heading->setFixedHeight(24);
    auto* title = new QLabel(QStringLiteral("Link buttons"), heading);
    title->move(4, 4);
    auto* separator = new QFrame(heading);
    separator->setFrameShape(QFrame::HLine);
    separator->setGeometry(4, 12, 440, 2);
    QNCommonWidgets::adjustmentSeparater(separator, title);
    // Leaves a gap of 8 points between heading and line. The width is unchanged, so the right end
    // moves as well.
    separator->move(separator->x() + 8, separator->y());
    layout->addWidget(heading);

    auto* links = new QWidget;
    links->setFixedHeight(28);
    auto* live = new QNLinkButton(links);
    // The width of 10 is only a start value; setLinkTitle fits the button to its title.
    live->setGeometry(4, 2, 10, 24);
    live->setLinkTitle(QStringLiteral("www.example.com/support"), true);
    auto* cut = new QNLinkButton(links);
    cut->setGeometry(170, 2, 10, 24);
    cut->setIcon(QNCommonWidgets::imageNamed(QStringLiteral("Information.ico")));
    cut->setIconSize(QSize(12, 12));
    cut->setLinkTitle(QStringLiteral("A very long title that is cut at its tail"), true);
    auto* plain = new QNLinkButton(links);
    plain->setGeometry(350, 2, 10, 24);
    plain->setLinkTitle(QStringLiteral("not live"), false);
    layout->addWidget(links);

    auto* model = new QStandardItemModel(3, 2, &window);
    // Names and labels are paired by index, and the loop and the model's row count rely on both
    // having three entries.
    const char* names[] = {"OK.ico", "Information.ico", "Others.ico"};
    const char* labels[] = {"Held by this computer", "Free", "Held by another computer"};
    for (int r = 0; r < 3; ++r) {
        auto* item = new QStandardItem(QString::fromLatin1(labels[r]));
        item->setIcon(QNCommonWidgets::imageNamed(QString::fromLatin1(names[r])));
        model->setItem(r, 0, item);
        auto* option = new QStandardItem(QStringLiteral("Option %1").arg(r + 1));
        option->setCheckable(true);
        // One checked row among unchecked ones, so that both state images appear in the picture.
        option->setCheckState(r == 1 ? Qt::Checked : Qt::Unchecked);
        model->setItem(r, 1, option);
    }
    auto* table = new QTableView;
    table->setModel(model);
    // The table is the parent because setting a delegate for a column does not pass on ownership.
    auto* iconed = new QNIconedCell(table);
    table->setItemDelegateForColumn(0, iconed);
    auto* buttons = new QNIconButtonCell(table);
    buttons->setImage(QNCommonWidgets::imageNamed(QStringLiteral("Err.ico")));
    buttons->setAlternateImage(QNCommonWidgets::imageNamed(QStringLiteral("OK.ico")));
    buttons->setTitle(QString(), QNCommonWidgets::imageNamed(QStringLiteral("Information.ico")));
    table->setItemDelegateForColumn(1, buttons);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setColumnWidth(0, 240);
    table->verticalHeader()->hide();
    table->setFixedHeight(100);
    layout->addWidget(table);

    auto* fields = new QHBoxLayout;
    auto* address = new QNTextField;
    address->setTextFieldType(QNFieldRules::kOctet);
    address->setText(QStringLiteral("192"));
    auto* secret = new QNSecureTextField;
    secret->setText(QStringLiteral("secret"));
    auto* combo = new QNComboBox;
    combo->addItems({QStringLiteral("Automatic"), QStringLiteral("By hand")});
    auto* hover = new QNButtonCellWithMEntered;
    hover->setIcon(QNCommonWidgets::imageNamed(QStringLiteral("Others.ico")));
    hover->setIconSize(QSize(20, 20));
    hover->setFixedSize(28, 28);
    fields->addWidget(address);
    fields->addWidget(secret);
    fields->addWidget(combo);
    fields->addWidget(hover);
    // The four fields were created without a parent; adding their layout to the window's layout
    // makes them children of the window.
    layout->addLayout(fields);

    auto* text = new QTextBrowser;
    text->setFixedHeight(50);
    QNCommonWidgets::setLinkTextToTextView(text, QStringLiteral("Open the support page"),
                                           QUrl(QStringLiteral("https://www.example.com/support")));
    layout->addWidget(text);
    auto* blank = new QNBlankView;
    blank->setFixedHeight(24);
    layout->addWidget(blank);

    window.resize(480, 340);
    window.show();
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    // mkpath also succeeds when the folder exists already. It is needed because save() does not
    // create folders and would just return false.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(window.grab().save(folder + QStringLiteral("/widgets-gallery.png")));
}
