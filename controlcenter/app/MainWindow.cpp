/*
 * Builds the main window's frame, a row with logo and refresh button above a list area that others
 * fill, and handles its status line, close requests and child windows. Child windows are held as
 * guarded pointers, and adding or removing one also recounts them into two atomics. Worker threads
 * read just those atomics, so the widget list stays with the main thread. Closing and activation
 * are passed to handlers set from outside, and either handler may be unset.
 */
#include "MainWindow.h"

#include "ScreenFit.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainWindow"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* top = new QHBoxLayout;
    m_logoButton = new QToolButton(central);
    m_logoButton->setObjectName(QStringLiteral("LogoButton"));
    m_logoButton->setAutoRaise(true);
    m_logoButton->setFixedSize(180, 40);
    m_refreshButton = new QPushButton(central);
    m_refreshButton->setObjectName(QStringLiteral("RefreshButton"));
    top->addWidget(m_logoButton);
    top->addStretch(1);
    top->addWidget(m_refreshButton);
    layout->addLayout(top);
    m_mainListView = new QWidget(central);
    m_mainListView->setObjectName(QStringLiteral("MainListView"));
    m_mainListView->setMinimumSize(560, 360);
    layout->addWidget(m_mainListView, 1);
    setCentralWidget(central);
    // Made now, so that the window does not grow when the first line is shown.
    statusBar()->setSizeGripEnabled(false);
    resize(640, 480);
    // The list area's own minimum gives way on a screen too small for it; the tabs inside keep
    // theirs, so nothing is drawn cut.
    ScreenFit::keepOnScreen(this, [this] {
        const QSize room = ScreenFit::room(this);
        // Compares the whole window's minimum, tabs included, with the room there is, so the 560 x
        // 360 floor is dropped only when the window cannot fit.
        if (minimumSizeHint().width() > room.width() || minimumSizeHint().height() > room.height())
            m_mainListView->setMinimumSize(0, 0);
    });
}

void MainWindow::showStatusLine(const QString& text, int timeoutMs)
{
    statusBar()->showMessage(text, timeoutMs);
}

void MainWindow::clearStatusLine(const QString& text)
{
    // The comparison keeps a caller from wiping a newer message that has already replaced its own.
    if (text.isEmpty() || statusBar()->currentMessage() == text)
        statusBar()->clearMessage();
}

QString MainWindow::statusLine() const
{
    return statusBar()->currentMessage();
}

void MainWindow::addChildWindow(QWidget* window)
{
    // A null or repeated window is not added, but the recount below still runs and leaves out
    // windows destroyed since the last one.
    if (window && !m_childWindows.contains(window))
        m_childWindows.append(window);
    countChildWindows();
}

void MainWindow::removeChildWindow(QWidget* window)
{
    m_childWindows.removeAll(window);
    countChildWindows();
}

void MainWindow::countChildWindows()
{
    const QList<QWidget*> children = childWindows();
    m_childWindowCount.store(int(children.size()));
    // Setting the legacy request window does not recount, so it has to be set before the add that
    // should flag it.
    m_legacyRequestWindowIsChild.store(m_legacyRequestWindow && children.contains(m_legacyRequestWindow.data()));
}

bool MainWindow::hasChildWindowForWorkers(bool ignoreRequestWindow) const
{
    const int count = m_childWindowCount.load();
    if (!ignoreRequestWindow)
        return count > 0;
    // With two children, one of them the legacy window, 2 - 1 leaves 1 and the answer is true;
    // with the legacy window alone, 1 - 1 gives false.
    return count - (m_legacyRequestWindowIsChild.load() ? 1 : 0) > 0;
}

QList<QWidget*> MainWindow::childWindows() const
{
    QList<QWidget*> out;
    // A guarded pointer turns null when its widget is destroyed, so a window deleted without being
    // removed is skipped here.
    for (const QPointer<QWidget>& w : m_childWindows)
        if (w)
            out.append(w);
    return out;
}

void MainWindow::setWindowButtonsEnabled(bool enabled)
{
    // Recreating the native window to drop its buttons would flicker and move it; the close
    // request is refused instead while they are off.
    m_buttonsEnabled = enabled;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // While the buttons are off the handler is not even asked. With no handler set, the close goes
    // ahead.
    if (!m_buttonsEnabled || (m_shouldClose && !m_shouldClose(this))) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The event comes on losing activation as well as on gaining it, hence the isActiveWindow
    // test.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_becameKey)
        m_becameKey(this);
}
