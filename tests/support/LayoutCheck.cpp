/*
 * Measures the text of live widgets with their own fonts and compares it with the room each leaves
 * for it, collecting a Problem for each misfit. clippedTexts walks a widget tree and passes the
 * shown widgets to checkOne, which picks the check for the class; these checks append to one list.
 * outOfReach compares global positions with the screen's free area instead, while textFits and
 * check measure text that has no widget. Geometry is read as it stands, so windows must be shown
 * and laid out first: one that is not visible gives an empty list, the same as one without
 * problems.
 */
#include "LayoutCheck.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QColor>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace LayoutCheck {

namespace {

// Gives the class name, with the object name after a hash when there is one, as in QLabel#title.
QString nameOf(const QWidget* w)
{
    QString s = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        s += QLatin1Char('#') + w->objectName();
    return s;
}

// A doubled ampersand is parked as \x01 so that removing the single markers does not take it too,
// then comes back as one: "Save && &Quit" becomes "Save & Quit".
QString plain(QString text)
{
    // Mnemonic markers take no room.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// isVisible() also needs every ancestor to be shown, so widgets on a hidden page drop out. An
// empty size leaves no rectangle to measure against.
bool shown(const QWidget* w)
{
    return w->isVisible() && w->width() > 0 && w->height() > 0;
}

void checkLabel(const QLabel* label, QList<Problem>& out)
{
    if (label->text().isEmpty() || !label->pixmap().isNull())
        return;
    const QRect r = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                   -label->margin());
    QSize needed;
    if (label->wordWrap()) {
        // heightForWidth takes and answers for the whole label, so the frame and margins are taken
        // off before the comparison with r. For a label 40 high with r 36 high, an answer of 52
        // gives 48, which does not fit. The width is r's own, so a wrapped label can fail only on
        // its height.
        needed = QSize(r.width(), label->heightForWidth(label->width()) - (label->height() - r.height()));
    } else if (label->textFormat() == Qt::RichText
               || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        // The document's default margin would otherwise be counted as part of the text.
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        needed = doc.size().toSize();
    } else {
        // With this flag the metrics leave out the mnemonic markers themselves, so the text need
        // not go through plain() first.
        needed = label->fontMetrics().size(Qt::TextShowMnemonic, label->text());
    }
    // One pixel over still passes: in a rectangle 100 wide, a text of 101 fits and one of 102 does
    // not.
    if (needed.width() > r.width() + 1 || needed.height() > r.height() + 1)
        out << Problem {nameOf(label), label->text(), r, needed};
}

void checkButton(const QAbstractButton* b, QList<Problem>& out)
{
    const QString text = plain(b->text());
    if (text.isEmpty())
        return;
    const QFontMetrics fm = b->fontMetrics();
    QSize needed = fm.size(Qt::TextSingleLine, text);
    // The full width stays the room for buttons that are neither check box, radio button nor push
    // button.
    int room = b->width();
    QStyleOptionButton opt;
    opt.initFrom(b);
    if (qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b)) {
        const bool check = qobject_cast<const QCheckBox*>(b) != nullptr;
        const int indicator = b->style()->pixelMetric(check ? QStyle::PM_IndicatorWidth : QStyle::PM_ExclusiveIndicatorWidth,
                                                      &opt, b);
        const int spacing = b->style()->pixelMetric(check ? QStyle::PM_CheckBoxLabelSpacing : QStyle::PM_RadioButtonLabelSpacing,
                                                    &opt, b);
        // A check box 120 wide with an indicator of 16 and a spacing of 6 has 98 left for its
        // text.
        room -= indicator + spacing;
    } else if (const auto* push = qobject_cast<const QPushButton*>(b)) {
        // The label is drawn in the style's contents rectangle (QCommonStyle centres it there).
        opt.text = b->text();
        // initFrom() does not set these features, and a style may keep extra space around default
        // and auto-default buttons, so they must be in the option before the contents rectangle is
        // asked for.
        if (push->isDefault())
            opt.features |= QStyleOptionButton::DefaultButton;
        if (push->autoDefault())
            opt.features |= QStyleOptionButton::AutoDefaultButton;
        room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
    }
    if (!b->icon().isNull())
        room -= b->iconSize().width() + 4;
    // The height is held against the whole button, without the pixel of slack the width has. In
    // the reported rectangle only the size has meaning; its corner is not where the text starts.
    if (needed.width() > room + 1 || needed.height() > b->height())
        out << Problem {nameOf(b), b->text(), QRect(QPoint(0, 0), QSize(room, b->height())), needed};
}

void checkTabs(const QTabBar* bar, QList<Problem>& out)
{
    for (int i = 0; i < bar->count(); ++i) {
        // The whole tab counts as room, so the style's padding inside it is not held against the
        // text.
        const QRect r = bar->tabRect(i);
        const QFontMetrics fm = bar->fontMetrics();
        int width = fm.horizontalAdvance(plain(bar->tabText(i)));
        if (!bar->tabIcon(i).isNull())
            width += bar->iconSize().width() + 4;
        const QSize needed(width, fm.height());
        if (needed.width() > r.width() + 1 || needed.height() > r.height() + 1)
            out << Problem {nameOf(bar) + QStringLiteral(" tab %1").arg(i), bar->tabText(i), r, needed};
    }
}

void checkHeader(const QHeaderView* header, QList<Problem>& out)
{
    const QAbstractItemModel* model = header->model();
    if (!model)
        return;
    // Sections are counted in the model, by columns or rows as the header lies, and the same index
    // then serves both the model and the header.
    const int count = header->orientation() == Qt::Horizontal ? model->columnCount() : model->rowCount();
    for (int i = 0; i < count; ++i) {
        if (header->isSectionHidden(i) || header->sectionSize(i) <= 0)
            continue;
        const QString text = model->headerData(i, header->orientation(), Qt::DisplayRole).toString();
        if (text.isEmpty())
            continue;
        const QFontMetrics fm = header->fontMetrics();
        // The margin counts on both sides: a text of 50 with a margin of 4 needs 58, so a section
        // of 57 still passes and one of 56 does not.
        int needed = fm.horizontalAdvance(text) + 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        // Only the sorted section draws the mark, so the others need no room for it.
        if (header->isSortIndicatorShown() && header->sortIndicatorSection() == i)
            needed += header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
        if (needed > header->sectionSize(i) + 1)
            out << Problem {nameOf(header) + QStringLiteral(" section %1").arg(i), text,
                            QRect(header->sectionViewportPosition(i), 0, header->sectionSize(i), header->height()),
                            QSize(needed, fm.height())};
    }
}

void checkCombo(const QComboBox* combo, QList<Problem>& out)
{
    const QString text = combo->currentText();
    // An editable box shows its text in a line edit, which scrolls, so a long text there is no
    // misfit.
    if (text.isEmpty() || combo->isEditable())
        return;
    const QFontMetrics fm = combo->fontMetrics();
    // The arrow and frame take about a square of the box's height.
    const int room = combo->width() - combo->height();
    const int needed = fm.horizontalAdvance(text);
    if (needed > room + 1)
        out << Problem {nameOf(combo), text, QRect(0, 0, room, combo->height()), QSize(needed, fm.height())};
}

// The first matching class decides, and a widget of another class passes without a check. A group
// box title is held only against the full width of the box.
void checkOne(const QWidget* w, QList<Problem>& out)
{
    if (const auto* l = qobject_cast<const QLabel*>(w))
        checkLabel(l, out);
    else if (const auto* b = qobject_cast<const QAbstractButton*>(w))
        checkButton(b, out);
    else if (const auto* t = qobject_cast<const QTabBar*>(w))
        checkTabs(t, out);
    else if (const auto* h = qobject_cast<const QHeaderView*>(w))
        checkHeader(h, out);
    else if (const auto* c = qobject_cast<const QComboBox*>(w))
        checkCombo(c, out);
    else if (const auto* g = qobject_cast<const QGroupBox*>(w)) {
        const QSize needed = g->fontMetrics().size(Qt::TextShowMnemonic, g->title());
        if (!g->title().isEmpty() && needed.width() > g->width())
            out << Problem {nameOf(g), g->title(), g->rect(), needed};
    }
}

} // namespace

QList<Problem> clippedTexts(const QWidget* top)
{
    QList<Problem> out;
    if (!top || !shown(top))
        return out;
    checkOne(top, out);
    // findChildren goes down the whole tree, so nested widgets need no recursion here. Child
    // windows are left out as widgets to check.
    for (const QWidget* w : top->findChildren<QWidget*>()) {
        if (!w->isWindow() && shown(w) && w->isVisibleTo(top))
            checkOne(w, out);
    }
    return out;
}

QList<Problem> outOfReach(const QWidget* window, const QRect& frame)
{
    QList<Problem> out;
    if (!window || !shown(window) || !window->screen())
        return out;
    const QRect area = window->screen()->availableGeometry();
    // The whole frame must lie inside; a frame that sticks out by one pixel is a problem.
    if (!area.contains(frame))
        out << Problem {nameOf(window) + QStringLiteral(" frame, on a free area of %1x%2+%3+%4")
                            .arg(area.width())
                            .arg(area.height())
                            .arg(area.x())
                            .arg(area.y()),
                        window->windowTitle(), frame, frame.size()};
    for (const QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        // The search also returns buttons of child dialogs, which belong to another window and are
        // not judged here.
        if (b->window() != window || !shown(b) || !b->isVisibleTo(window))
            continue;
        // A button in a scroll area is in reach where the area can scroll it into view: the
        // innermost area's viewport stands for it.
        const QWidget* stand = b;
        for (const QWidget* p = b->parentWidget(); p && p != window; p = p->parentWidget()) {
            const auto* scroll = qobject_cast<const QAbstractScrollArea*>(p);
            // Being below the scroll area is not enough: a corner widget, say, sits beside the
            // viewport and does not scroll. For such a button the walk goes on outwards, and
            // without a match it stands for itself.
            if (scroll && scroll->viewport()->isAncestorOf(b)) {
                stand = scroll->viewport();
                break;
            }
        }
        // The free area is in global coordinates, so the widget's corner has to be mapped before
        // the two can be compared.
        const QRect r(stand->mapToGlobal(QPoint(0, 0)), stand->size());
        if (!area.contains(r))
            out << Problem {nameOf(b) + QStringLiteral(" off the free area"), b->text(), r, b->size()};
    }
    return out;
}

bool textFits(const QFontMetrics& metrics, const QString& text, const QRect& rect, int flags)
{
    // The width limits wrapping, while the height of 1 << 20 is far more than a text takes, so the
    // result shows the full height needed instead of one bound by rect.
    const QRect needed = metrics.boundingRect(QRect(0, 0, rect.width(), 1 << 20), flags, text);
    // The font's line height must fit as well, so a text whose bounding rectangle is lower than a
    // line still fails in too low a rectangle.
    return needed.width() <= rect.width() + 1 && needed.height() <= rect.height() + 1
        && metrics.height() <= rect.height() + 1;
}

QList<Problem> check(const QString& where, const QFontMetrics& metrics, const QString& text, const QRect& rect,
                     int flags)
{
    if (text.isEmpty() || textFits(metrics, text, rect, flags))
        return {};
    return {Problem {where, text, rect, metrics.boundingRect(QRect(0, 0, rect.width(), 1 << 20), flags, text).size()}};
}

double contrast(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& c) {
        // Turns a gamma-encoded sRGB channel from 0 to 1 into linear light, which the weighted sum
        // needs.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black and
    // white give 1.05 / 0.05 = 21, equal colours give 1, and the added 0.05 keeps black from
    // dividing by zero.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Writes one line per problem, such as QLabel#title: "Name" needs 80x16 in 60x16 at (2,2). An
// empty list gives an empty string.
QString describe(const QList<Problem>& problems)
{
    QString s;
    for (const Problem& p : problems) {
        s += QStringLiteral("%1: \"%2\" needs %3x%4 in %5x%6 at (%7,%8)\n")
                 .arg(p.where, p.text)
                 .arg(p.needed.width())
                 .arg(p.needed.height())
                 .arg(p.rect.width())
                 .arg(p.rect.height())
                 .arg(p.rect.x())
                 .arg(p.rect.y());
    }
    return s;
}

} // namespace LayoutCheck
