#pragma once

#include <QMargins>
#include <QRect>

#include <functional>

class QScrollArea;
class QWidget;

// Windows on small screens: every top-level window of the suite stays within the free area of its
// screen (what panels and docks leave), frame included, so that its buttons stay in reach. What
// cannot shrink that far sits in a scrollable() area, which scrolls only where the screen is too
// small for it.
namespace ScreenFit {

// Fits window now and keeps it fitted: when it is shown, and again once the window manager's
// frame is known, it is made no larger than the free area and moved into it. Its minimum size
// still holds; a window whose layout cannot shrink that far puts its content in scrollable().
// beforeFit, when given, runs before each fit (a window may give up a minimum of its own there).
void keepOnScreen(QWidget* window, std::function<void()> beforeFit = {});

// Makes window no larger than the free area of its screen and moves it inside, now.
void fit(QWidget* window);

// The free area of the window's screen (the primary screen's before it has one).
QRect availableArea(const QWidget* window);

// The window manager's frame around window: the real one once known, before that room for a
// title bar of the usual height.
QMargins frameMargins(const QWidget* window);

// The largest size window's own area may take with its frame on the free area.
QSize room(const QWidget* window);

// A frameless scroll area that holds content and asks for content's whole size, so that a
// window which has the room looks as it would without it; where the room is smaller it gives
// way and scrolls (vertically: content keeps its minimum width). parent owns it.
QScrollArea* scrollable(QWidget* content, QWidget* parent = nullptr);

} // namespace ScreenFit
