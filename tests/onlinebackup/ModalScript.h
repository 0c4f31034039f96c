#pragma once

#include <QApplication>
#include <QList>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

// Drives the modal windows of the online backup tab while the controller runs them: steps tried
// every 10 ms, one after another, each until it answers true.
class ModalScript
{
public:
    using Step = std::function<bool()>;

    explicit ModalScript(QList<Step> steps) : m_steps(std::move(steps))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_next < m_steps.size() && m_steps[m_next]())
                ++m_next;
        });
        m_timer.start(10);
    }
    bool finished() const { return m_next == m_steps.size(); }

    // The visible window of that object name, or null.
    template <typename Window = QWidget>
    static Window* shown(const char* name)
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(name) && w->isVisible())
                return qobject_cast<Window*>(w);
        return nullptr;
    }
    // A step: once the window shows and ready(window) holds, act(window).
    template <typename Window = QWidget>
    static Step when(const char* name, std::type_identity_t<std::function<bool(Window*)>> ready,
                     std::type_identity_t<std::function<void(Window*)>> act)
    {
        return [name, ready, act] {
            Window* w = shown<Window>(name);
            if (!w || (ready && !ready(w)))
                return false;
            act(w);
            return true;
        };
    }
    // Presses the window's button of that title from the event loop: its work may run a loop of
    // its own, during which the next steps run.
    static void pressLater(QWidget* window, const char* title)
    {
        for (QPushButton* b : window->findChildren<QPushButton*>()) {
            if (b->text() == QLatin1String(title)) {
                QTimer::singleShot(0, b, &QPushButton::click);
                return;
            }
        }
        ADD_FAILURE() << "no button " << title;
    }

private:
    QList<Step> m_steps;
    qsizetype m_next = 0;
    QTimer m_timer;
};
