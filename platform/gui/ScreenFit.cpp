#include "ScreenFit.h"

#include <QBasicTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimerEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Fits its window when it is shown, and once more when the window manager has put its frame on:
// only then are the frame's real margins known.
class Keeper : public QObject
{
public:
    Keeper(QWidget* window, std::function<void()> beforeFit)
        : QObject(window), m_window(window), m_beforeFit(std::move(beforeFit))
    {
        window->installEventFilter(this);
    }

    void fit()
    {
        if (m_beforeFit)
            m_beforeFit();
        ScreenFit::fit(m_window);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The window manager's frame may come with no move or resize of the window: its first
        // exposure on the screen is checked too.
        if (watched == m_window->windowHandle()) {
            if (event->type() == QEvent::Expose && !m_exposed && m_window->windowHandle()->isExposed()) {
                m_exposed = true;
                fit();
                // Nor does Qt always say when the frame's extents arrive: they are looked for
                // a little while after the window is first on the screen.
                m_frameChecks = 0;
                m_frameTimer.start(50, this);
            }
            return false;
        }
        if (watched != m_window)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            m_framed = false;
            m_exposed = false;
            if (QWindow* handle = m_window->windowHandle(); handle && handle != m_handle) {
                m_handle = handle;
                handle->installEventFilter(this);
            }
            fit();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (!m_framed && m_window->isVisible() && m_window->frameGeometry().contains(m_window->geometry())
                && m_window->frameGeometry() != m_window->geometry()) {
                m_framed = true;
                fit();
            }
            break;
        default:
            break;
        }
        return false;
    }

    void timerEvent(QTimerEvent* event) override
    {
        if (event->timerId() != m_frameTimer.timerId())
            return;
        const QWindow* handle = m_window->windowHandle();
        const bool framed = handle && !handle->frameMargins().isNull();
        if (framed || ++m_frameChecks >= 40 || !m_window->isVisible()) {
            m_frameTimer.stop();
            if (framed)
                fit();
        }
    }

private:
    QWidget* m_window;
    std::function<void()> m_beforeFit;
    QPointer<QWindow> m_handle;
    QBasicTimer m_frameTimer;
    int m_frameChecks = 0;
    bool m_framed = false;
    bool m_exposed = false;
};

// Asks for its content's whole size, and gives way to a few lines where the screen is small. The
// content is given the viewport's size, and never less than its layout's minimum for the width:
// what can shrink (a list) shrinks before the area scrolls.
class FitScrollArea : public QScrollArea
{
public:
    explicit FitScrollArea(QWidget* parent) : QScrollArea(parent) {}

    void watch(QWidget* content) { content->installEventFilter(this); }

    QSize sizeHint() const override
    {
        const QWidget* content = widget();
        if (!content)
            return QScrollArea::sizeHint();
        QSize s = content->sizeHint().expandedTo(content->minimumSizeHint());
        if (const QLayout* l = content->layout(); l && l->hasHeightForWidth())
            s.setHeight(std::max(s.height(), l->totalHeightForWidth(s.width())));
        const int f = 2 * frameWidth();
        return s + QSize(f, f);
    }

    QSize minimumSizeHint() const override
    {
        const QWidget* content = widget();
        if (!content)
            return QScrollArea::minimumSizeHint();
        const QSize min = content->minimumSizeHint();
        const int f = 2 * frameWidth();
        // Room for the vertical bar, so that a scrolled area does not scroll sideways too.
        const int bar = verticalScrollBar()->sizeHint().width();
        return QSize(min.width() + bar + f, std::min(min.height(), 4 * fontMetrics().height()) + f);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QScrollArea::resizeEvent(event);
        placeContent();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The content's own layout changed: the window's layout asks again what this area needs,
        // and the content takes its new size.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            placeContent();
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    static int minimumHeight(const QWidget* content, int width)
    {
        const QLayout* l = content->layout();
        if (l && l->hasHeightForWidth())
            return l->totalMinimumHeightForWidth(width);
        return content->minimumSizeHint().height();
    }

    void placeContent()
    {
        QWidget* content = widget();
        if (!content)
            return;
        const QSize room = maximumViewportSize();
        const int minWidth = std::max(content->minimumSizeHint().width(), content->minimumWidth());
        int width = std::max(room.width(), minWidth);
        int height = minimumHeight(content, width);
        if (height > room.height()) {
            // The vertical bar takes its width from the content.
            width = std::max(room.width() - verticalScrollBar()->sizeHint().width(), minWidth);
            height = minimumHeight(content, width);
        }
        content->resize(width, std::max(height, room.height()));
    }
};

} // namespace

namespace ScreenFit {

void keepOnScreen(QWidget* window, std::function<void()> beforeFit)
{
    if (!window)
        return;
    for (QObject* child : window->children())
        if (dynamic_cast<Keeper*>(child))
            return;
    auto* keeper = new Keeper(window, std::move(beforeFit));
    if (window->isVisible())
        keeper->fit();
}

QRect availableArea(const QWidget* window)
{
    const QScreen* s = window ? window->screen() : nullptr;
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect();
}

QMargins frameMargins(const QWidget* window)
{
    // The window's own record of its frame is the window manager's latest word; the widget's copy
    // can lag behind it.
    if (const QWindow* handle = window->windowHandle()) {
        const QMargins m = handle->frameMargins();
        if (!m.isNull() && m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0 && m.top() < 200)
            return m;
    }
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    const QMargins known(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                         frame.bottom() - inner.bottom());
    // While the window manager takes the window in, the margins can read as nonsense (a frame
    // narrower than the window): those are not taken for a frame.
    const bool sane = known.left() >= 0 && known.top() >= 0 && known.right() >= 0 && known.bottom() >= 0
        && frame.width() < inner.width() + 200 && frame.height() < inner.height() + 200;
    if (frame != inner && sane)
        return known;
    const int side = 2;
    return QMargins(side, window->fontMetrics().height() + 12, side, side);
}

QSize room(const QWidget* window)
{
    const QRect area = availableArea(window);
    const QMargins frame = frameMargins(window);
    return QSize(std::max(0, area.width() - frame.left() - frame.right()),
                 std::max(0, area.height() - frame.top() - frame.bottom()));
}

void fit(QWidget* window)
{
    if (!window || !window->isWindow())
        return;
    const QRect area = availableArea(window);
    if (area.isEmpty())
        return;
    const QMargins frame = frameMargins(window);
    const QSize free = room(window);
    const bool fixed = window->minimumSize() == window->maximumSize();
    if (fixed && (window->width() > free.width() || window->height() > free.height())) {
        // A window of a fixed size gives way too, down to what its layout needs.
        QSize floor(0, 0);
        if (window->layout())
            floor = window->layout()->totalMinimumSize();
        window->setFixedSize(window->size().boundedTo(free).expandedTo(floor));
    } else {
        const QSize size = window->size().boundedTo(free).expandedTo(window->minimumSize());
        if (size != window->size())
            window->resize(size);
    }
    // A window nobody has placed yet is left to whoever places it (the window manager, a dialog
    // over its parent); it is moved once it is on the screen.
    const bool placedYet = window->testAttribute(Qt::WA_Moved) || (window->windowHandle() && window->windowHandle()->isExposed());
    if (!placedYet)
        return;
    const QSize size = window->size();
    QRect placed = QRect(window->geometry().topLeft(), size).marginsAdded(frame);
    if (!area.contains(placed)) {
        placed.moveLeft(std::clamp(placed.left(), area.left(), std::max(area.left(), area.right() - placed.width() + 1)));
        placed.moveTop(std::clamp(placed.top(), area.top(), std::max(area.top(), area.bottom() - placed.height() + 1)));
        // Placed by its own area: the frame the widget knows of can lag behind the real one.
        window->setGeometry(placed.marginsRemoved(frame));
    }
}

QScrollArea* scrollable(QWidget* content, QWidget* parent)
{
    auto* area = new FitScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    // The area sizes its content itself (placeContent): the standard resizing keeps content
    // with wrapped text at its preferred height, so nothing would shrink before it scrolls.
    area->setWidgetResizable(false);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content paints its own background; the area shows the window's through it.
    area->viewport()->setAutoFillBackground(false);
    area->setWidget(content);
    area->watch(content);
    return area;
}

} // namespace ScreenFit
