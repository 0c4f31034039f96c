// The X session the window tests rely on: a click with the real pointer reaches the button under
// it, a shortcut typed on the keyboard fires, the tray can go and come back, and the layout check
// tells a clipped text from one that fits, in every style and scale the tests run with.
#include "LayoutCheck.h"
#include "XSession.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class XSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the tests can assume a working X
        // session.
        if (const QString why = XSession::skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

TEST_F(XSessionTest, PointerAndKeysReachTheWindow)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Input probe"));
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("Press me"));
    layout->addWidget(button);
    int clicks = 0, quits = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    auto* quit = new QAction(&window);
    quit->setShortcut(QKeySequence::Quit);
    // A shortcut is inactive until its action belongs to a widget. QKeySequence::Quit is Ctrl+Q
    // here, the combination typed below.
    window.addAction(quit);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    window.show();
    ASSERT_TRUE(XSession::waitExposed(&window));
    window.activateWindow();
    // Activation is granted by the window manager some time after the request. Keys typed before
    // that would go elsewhere and the shortcut would not fire.
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == &window; }));
    EXPECT_TRUE(XSession::windowTitles().contains(QStringLiteral("Input probe")));

    XSession::click(button);
    // The click travels through the X server and arrives as an ordinary event, so the count has to
    // be waited for rather than read straight away.
    EXPECT_TRUE(XSession::waitFor([&] { return clicks == 1; }));
    XSession::key(QStringLiteral("ctrl+q"));
    EXPECT_TRUE(XSession::waitFor([&] { return quits == 1; }));
}

TEST_F(XSessionTest, TrayGoesAndComesBack)
{
    ASSERT_TRUE(XSession::startTray());
    // Qt learns of the tray through X events, so its own view may lag behind the start.
    EXPECT_TRUE(XSession::waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    XSession::stopTray();
    EXPECT_FALSE(XSession::trayPresent());
    ASSERT_TRUE(XSession::startTray());
    EXPECT_TRUE(XSession::trayPresent());
}

TEST_F(XSessionTest, LayoutCheckTellsClippedFromFitting)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* fits = new QLabel(QStringLiteral("Short"));
    auto* clipped = new QLabel(QStringLiteral("A sentence far too long for the room it is given"));
    clipped->setObjectName(QStringLiteral("clipped"));
    layout->addWidget(fits);
    layout->addWidget(clipped);
    layout->addWidget(new QPushButton(QStringLiteral("OK")));
    window.show();
    ASSERT_TRUE(XSession::waitExposed(&window));
    // At its natural size the window gives the long label the room it asks for, so nothing may be
    // reported yet.
    EXPECT_TRUE(LayoutCheck::clippedTexts(&window).isEmpty()) << LayoutCheck::describe(LayoutCheck::clippedTexts(&window)).toStdString();

    // The layout normally keeps a window from shrinking below what its widgets need. Dropping the
    // minimum sizes and the constraint lets the window go down to 60 pixels, far too narrow for
    // the long sentence.
    clipped->setMinimumWidth(0);
    window.setMinimumSize(0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    window.resize(60, window.height());
    // A resize of a shown window is settled with the window manager, so the label's width follows
    // later.
    ASSERT_TRUE(XSession::waitFor([&] { return clipped->width() < 100; }));
    const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(&window);
    // Exactly one problem is expected: the short label and the OK button still fit and must not be
    // reported.
    ASSERT_EQ(problems.size(), 1) << LayoutCheck::describe(problems).toStdString();
    EXPECT_TRUE(problems.front().where.endsWith(QStringLiteral("#clipped")));

    const QImage shot = XSession::grabScreen();
    EXPECT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), 1280);
}

} // namespace
