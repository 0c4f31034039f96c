#pragma once

#include "UpdateController.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressBar;
class QPushButton;

// The "WebUpdate" window: progress bar, progress text and Cancel.
class WebUpdateWindow : public QDialog
{
    Q_OBJECT
public:
    explicit WebUpdateWindow(QWidget* parent = nullptr);
    QProgressBar* updateProgressBar = nullptr;
    QLabel* updateProgressLabel = nullptr;
    QPushButton* updateCancelButton = nullptr;

protected:
    // Escape and the close button cancel, as the button does.
    void reject() override;
};

// The update flow's windows in the application: the update window, alert panels on the settings
// window, the save panel starting in the Desktop folder and the workspace's launch.
class WebUpdate : public UpdateUI
{
public:
    explicit WebUpdate(QWidget* sheetParent);
    ~WebUpdate() override;

    void setController(UpdateController* controller) { m_controller = controller; }
    WebUpdateWindow* window() const { return m_window; }

    void loadUpdateWindow(const QString& label) override;
    void hideUpdateWindow() override;
    void doUpdateProgress(double value, double maximum) override;
    void doUpdateProgressLabel(const QString& text) override;
    void setCancelEnabled(bool enabled) override;
    void messageBox(const QString& text) override;
    bool askYesNo(const QString& text) override;
    std::optional<QString> getSavePath(const QString& name) override;
    bool launchApplication(const QString& executable) override;

private:
    QPointer<QWidget> m_sheetParent;
    QPointer<WebUpdateWindow> m_window;
    UpdateController* m_controller = nullptr;
};
