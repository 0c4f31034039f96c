#pragma once

#include <QDockWidget>

class QLabel;
class QPushButton;

// The message drawer: a panel at the right side of the main window with a message and an OK
// button. Its content is at least 200 x 220 and sits at the top; the trailing offset is the room
// left below it. A window that widens to make room for it gets its width back when it closes.
class MessageDrawer : public QDockWidget
{
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 200;
    static constexpr int kMinimumHeight = 220;

    explicit MessageDrawer(QWidget* parent = nullptr);

    QLabel* textField() const { return m_text; }
    QPushButton* okButton() const { return m_ok; }

    // The message, shown as plain text.
    void setMessage(const QString& message);
    QString message() const;
    void setTrailingOffset(int offset);
    int trailingOffset() const { return m_trailingOffset; }

    // Open is what was asked, whether or not the main window is on screen.
    void open();
    void close();
    bool isOpen() const { return m_open; }

private:
    QLabel* m_text = nullptr;
    QPushButton* m_ok = nullptr;
    QWidget* m_trailing = nullptr;
    int m_trailingOffset = 0;
    int m_widthBefore = 0;
    bool m_open = false;
};
