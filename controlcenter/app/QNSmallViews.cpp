/*
 * Holds a plain white widget and an application-wide event filter that swallows context-menu
 * events meant for text widgets. The filter is a single object owned by the application and
 * tracked by a global pointer, which also tells whether it is installed.
 */
#include "QNSmallViews.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>

QNBlankView::QNBlankView(QWidget* parent) : QWidget(parent) {}

void QNBlankView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.fillRect(event->rect(), Qt::white);
}

namespace {
NSTextViewWithLinks* g_filter = nullptr;
} // namespace

void NSTextViewWithLinks::install()
{
    // Without an application object nothing is installed, and a later call can still succeed.
    if (g_filter || !QCoreApplication::instance())
        return;
    g_filter = new NSTextViewWithLinks(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(g_filter);
    // The application deletes the filter as its child; clearing the pointer then lets install()
    // work again for a new application object.
    QObject::connect(g_filter, &QObject::destroyed, [] { g_filter = nullptr; });
}

bool NSTextViewWithLinks::isInstalled()
{
    return g_filter != nullptr;
}

bool NSTextViewWithLinks::isTextWidget(const QObject* widget)
{
    if (!widget)
        return false;
    auto isText = [](const QObject* o) {
        return qobject_cast<const QLineEdit*>(o) || qobject_cast<const QTextEdit*>(o)
            || qobject_cast<const QPlainTextEdit*>(o) || qobject_cast<const QLabel*>(o);
    };
    // Text views get the event on their viewport.
    return isText(widget) || (widget->parent() && (qobject_cast<const QTextEdit*>(widget->parent())
                                                   || qobject_cast<const QPlainTextEdit*>(widget->parent())));
}

bool NSTextViewWithLinks::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ContextMenu && isTextWidget(watched)) {
        // Accepted as well as filtered, so that the event is not offered to the parent widget
        // next.
        event->accept();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
