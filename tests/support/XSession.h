#pragma once

#include "LayoutCheck.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;
class QImage;

// The private X session a test runs in (tests/support/x-session): real pointer and key input
// through xdotool (XTEST), the system tray, and screenshots of the whole screen. Every call waits
// for its effect with a bound and never sleeps the event loop: the program under test keeps
// running meanwhile.
namespace XSession {

// True when the test runs on an X server (the x-session wrapper); tests skip otherwise.
bool available();
// Why a test of the X session cannot run here, or empty when it can. ThreadSanitizer builds are
// refused on request: the X libraries are not instrumented, and it misreads the threads that
// meet them (libxcb keeps its replies' condition variables on the waiting thread's stack).
enum class Sanitizers { Any, NotThread };
QString skipReason(Sanitizers allowed = Sanitizers::Any);
// The variant the test was registered for: "light", "dark" or "2x".
QString variant();

// A real click with the pointer, at a widget-local point (default: its centre).
void click(QWidget* widget, QPoint local = QPoint(-1, -1), int button = 1);
void doubleClick(QWidget* widget, QPoint local = QPoint(-1, -1));
// A click at a point in the screen's own (device) pixels.
void clickScreen(QPoint devicePixels, int button = 1);
// Key presses in xdotool's names: "Return", "Escape", "ctrl+q", "alt+F4".
void key(const QString& keys);
void type(const QString& text);

// Where a widget-local point lies in the screen's device pixels (the scale factor applied).
QPoint toScreen(QWidget* widget, QPoint local);

// The tray: whether a system tray holds the selection now, and starting or stopping one.
bool trayPresent();
bool startTray(int boundMs = 10000);
void stopTray(int boundMs = 10000);

// Spins the event loop for up to boundMs until pred holds.
bool waitFor(const std::function<bool()>& pred, int boundMs = 10000);

// Waits until the window holding widget is shown and exposed on the screen.
bool waitExposed(QWidget* widget, int boundMs = 10000);

// The whole screen as the user sees it (window frames, tray and menus included).
QImage grabScreen();
// Saves grabScreen() (or the image given) as <OMBREL_SCREENSHOT_DIR>/<name>-<variant>.png and
// returns the path. A screenshot also asserts what the user can reach in it: every window shown
// lies within the screen's free area, and so does each of its buttons (windowsOutOfReach).
QString saveScreenshot(const QString& name);
QString saveImage(const QImage& image, const QString& name);

// The window's frame as the window manager has drawn it (_NET_FRAME_EXTENTS), in the screen's
// logical coordinates; the window's own geometry while it has none.
QRect frameGeometry(const QWidget* window);

// LayoutCheck::outOfReach of every window shown now, with its frame as the window manager has
// drawn it; menus, tooltips and the tray icon aside.
QList<LayoutCheck::Problem> windowsOutOfReach();

// Titles of the top-level windows the window manager shows now.
QStringList windowTitles();

} // namespace XSession
