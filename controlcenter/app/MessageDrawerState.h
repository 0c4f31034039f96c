#pragma once

#include <QString>

#include <optional>

// The error episodes that the Dock bounce and the message drawer report, kept on the main thread.
// The refresh pass hands each pass's error state over by value: 0 nothing, 1 a device was lost
// while held here (with the lost device's display name), 2 an appliance reports a server error.
class MessageDrawerState
{
public:
    // m_serverOldErr before any state, and after a manual refresh.
    static constexpr int kNoState = 3;

    // Records a pass's state. True when the Dock icon is to bounce: the state changed to 1 or 2.
    bool actionApplicationDock(int state, const QString& errorDeviceName = QString());

    enum class TickAction { None, ShowServerError, ShowLostDevice, Close };
    struct Tick {
        TickAction action = TickAction::None;
        // The lost device's name, for ShowLostDevice.
        QString deviceName;
        // The 10-second close timer is to start.
        bool startCloseTimer = false;
    };
    // The 3-second tick, told whether the drawer is open and whether its close timer runs.
    Tick drawerControl(bool drawerOpen, bool closeTimerRunning);

    // The close timer fired, or the main window closed.
    void drawerTimerClose();
    // The drawer's OK button.
    void MainWindowDrawerOK();
    // A manual refresh reports a persisting problem again.
    void resetAfterManualRefresh();

    int serverErr() const { return m_serverErr; }
    int serverOldErr() const { return m_serverOldErr; }
    bool drawerOpenFlag() const { return m_drawerOpenFlag; }
    bool drawerDisplayedOC() const { return m_drawerDisplayedOC; }
    std::optional<QString> errorDevice() const { return m_errorDevice; }

private:
    int m_serverErr = 0;
    int m_serverOldErr = kNoState;
    // The first lost device of the episode, by name.
    std::optional<QString> m_errorDevice;
    bool m_drawerOpenFlag = false;
    bool m_drawerDisplayedOC = false;
};
