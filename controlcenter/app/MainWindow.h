#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <functional>

class QPushButton;
class QTabWidget;
class QToolButton;

// The control center's main window. Its close button asks the delegate (which hides it instead),
// and it keeps the list of its child windows: the dialogs opened over it.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Answers whether the window may close; the main window never does.
    void setShouldCloseHandler(std::function<bool(QWidget*)> handler) { m_shouldClose = std::move(handler); }
    // Called when the window becomes the active window.
    void setBecameKeyHandler(std::function<void(QWidget*)> handler) { m_becameKey = std::move(handler); }

    QToolButton* logoButton() const { return m_logoButton; }
    QPushButton* refreshButton() const { return m_refreshButton; }
    QWidget* mainListView() const { return m_mainListView; }

    void addChildWindow(QWidget* window);
    void removeChildWindow(QWidget* window);
    QList<QWidget*> childWindows() const;
    bool hasChildWindow() const { return !childWindows().isEmpty(); }
    // For worker threads, which never touch widgets: whether a child window is open, not counting
    // the legacy request window when ignoreRequestWindow.
    bool hasChildWindowForWorkers(bool ignoreRequestWindow) const;
    void setLegacyRequestWindow(QWidget* window) { m_legacyRequestWindow = window; }

    // The status line at the window's foot; timeoutMs 0 keeps the text until replaced or cleared.
    void showStatusLine(const QString& text, int timeoutMs = 0);
    // Clears the line when it still shows text (or any text, when text is empty).
    void clearStatusLine(const QString& text = QString());
    QString statusLine() const;

    // The window's own close, minimise and zoom buttons.
    void setWindowButtonsEnabled(bool enabled);
    bool windowButtonsEnabled() const { return m_buttonsEnabled; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::function<bool(QWidget*)> m_shouldClose;
    std::function<void(QWidget*)> m_becameKey;
    QToolButton* m_logoButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QWidget* m_mainListView = nullptr;
    QList<QPointer<QWidget>> m_childWindows;
    bool m_buttonsEnabled = true;
    void countChildWindows();
    QPointer<QWidget> m_legacyRequestWindow;
    std::atomic<int> m_childWindowCount{0};
    std::atomic<bool> m_legacyRequestWindowIsChild{false};
};
