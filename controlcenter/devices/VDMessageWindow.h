#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// Shown when a disk connected from its Desktop item brought no volume in time: the fixed heading,
// the message and a Close button. Not modal; it closes by itself (its owner's timer).
class VDMessageWindow : public QDialog
{
    Q_OBJECT
public:
    explicit VDMessageWindow(QWidget* parent = nullptr);
    // Brings the window to the front.
    void orderFront();
    QPushButton* closeButton() const { return m_close; }
    QString message() const;

signals:
    // The Close button.
    void closeClicked();

private:
    QLabel* m_message;
    QPushButton* m_close;
};
