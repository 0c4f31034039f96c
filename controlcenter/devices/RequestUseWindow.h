#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The window of a request to use a device held by one computer: the question on the holder, the
// waiting and the outcome on the requester. Two of them exist: the legacy one (YES and NO only)
// and the newer one, whose buttons follow setRequestUseWindowButton's modes. Its close box and
// Escape do nothing: the exchange ends through its buttons.
class RequestUseWindow : public QDialog
{
    Q_OBJECT
public:
    // Modes of setRequestUseWindowButton.
    static constexpr int kModeWaiting = 0;  // Cancel
    static constexpr int kModeAsked = 1;    // Yes and No
    static constexpr int kModeOver = 2;     // Close
    static constexpr int kModeAccepted = 3; // no button

    explicit RequestUseWindow(QWidget* parent = nullptr);

    // The fixed texts: title, top text, labels, buttons, icon.
    void setFixedTexts(const QString& title, const QString& topText, const QString& hostLabel,
                       const QString& deviceLabel, const QString& bottomText, const QString& yes,
                       const QString& no, const QString& iconName);

    void setHostLabel(const QString& text);
    void setHost(const QString& text);
    void setDevice(const QString& text);
    void setBottomText(const QString& text);
    QString hostLabel() const;
    QString host() const;
    QString device() const;
    QString bottomText() const;

    // Titles and shows the buttons for mode (0 to 3); any other mode changes nothing.
    void setRequestUseWindowButton(int mode, const QString& cancel, const QString& yes, const QString& close);
    int mode() const { return m_mode; }

    QPushButton* yesButton() const { return m_yes; }
    QPushButton* noButton() const { return m_no; }

signals:
    // The YES button by its mode: Cancel (0), Yes (1 and the legacy window), Close (2).
    void cancelClicked();
    void yesClicked();
    void closeClicked();
    void noClicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override {}

private:
    QLabel* m_icon = nullptr;
    QLabel* m_topText = nullptr;
    QLabel* m_hostLabel = nullptr;
    QLabel* m_host = nullptr;
    QLabel* m_deviceLabel = nullptr;
    QLabel* m_device = nullptr;
    QLabel* m_bottomText = nullptr;
    QPushButton* m_yes = nullptr;
    QPushButton* m_no = nullptr;
    int m_mode = kModeAsked;
};
