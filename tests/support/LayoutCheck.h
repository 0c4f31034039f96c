#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

class QColor;
class QFontMetrics;
class QWidget;

// Layout assertions for screenshots and windows: every text a widget shows fits the rectangle it
// is drawn in, at whatever font, style and scale the test runs with.
namespace LayoutCheck {

struct Problem {
    QString where; // object class and name, or the item's row and column
    QString text;
    QRect rect;    // where the text is drawn
    QSize needed;  // what the text needs
};

// Visible labels, buttons, check boxes, radio buttons, group box titles, tabs, header sections
// and combo boxes under top (top included) whose text does not fit. Item cells are checked by
// cellProblems: a delegate that elides on purpose is the view's own choice.
QList<Problem> clippedTexts(const QWidget* top);

// Whether text, laid out with Qt::TextFlag flags (single line unless Qt::TextWordWrap), fits
// rect with the metrics given: for cells and custom painting that a test measures itself.
bool textFits(const QFontMetrics& metrics, const QString& text, const QRect& rect, int flags = 0);

// The problems of one cell or custom-drawn text, empty when it fits.
QList<Problem> check(const QString& where, const QFontMetrics& metrics, const QString& text, const QRect& rect,
                     int flags = 0);

// Where a window or its buttons leave the free area of the window's screen (what panels and
// docks leave): the window's frame (frame, in the window's own coordinates of the screen) must lie
// within it, and so must every visible button, or, for a button in a scroll area, the part of the
// area that shows it scrolled into view.
QList<Problem> outOfReach(const QWidget* window, const QRect& frame);

// The contrast ratio of two colours (WCAG: 1 to 21; text reads well from 4.5).
double contrast(const QColor& a, const QColor& b);

// A readable list for a test's failure message.
QString describe(const QList<Problem>& problems);

} // namespace LayoutCheck
