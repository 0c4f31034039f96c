/*
 * Decides when a lasting error is announced and when it stays quiet. Each refresh pass reports its
 * state through actionApplicationDock, which raises or drops the wish for an open drawer;
 * drawerControl then turns that wish and the drawer's real position into one action per tick.
 */
#include "MessageDrawerState.h"

bool MessageDrawerState::actionApplicationDock(int state, const QString& errorDeviceName)
{
    m_serverErr = state;
    // Done before the unchanged-state return, so a name arriving in a later pass of the same
    // episode is still taken. A name already held is not replaced.
    if (state == 1 && !m_errorDevice && !errorDeviceName.isEmpty())
        m_errorDevice = errorDeviceName;
    // States 1, 1, 2 give true, false, true: only a change bounces. This also keeps a dismissed
    // drawer shut while the same error lasts.
    if (state == m_serverOldErr)
        return false;
    bool bounce = false;
    if (state == 0) {
        m_drawerOpenFlag = false;
        m_drawerDisplayedOC = false;
    } else if (state == 1 || state == 2) {
        bounce = true;
        m_drawerOpenFlag = true;
    }
    m_serverOldErr = state;
    return bounce;
}

MessageDrawerState::Tick MessageDrawerState::drawerControl(bool drawerOpen, bool closeTimerRunning)
{
    Tick tick;
    if (m_drawerOpenFlag) {
        if (drawerOpen)
            return tick;
        if (m_serverErr == 2) {
            // The server error is shown once, until state 0 or a manual refresh clears the flag.
            if (!m_drawerDisplayedOC) {
                tick.action = TickAction::ShowServerError;
                m_drawerDisplayedOC = true;
            }
        } else if (m_serverErr == 1 && m_errorDevice) {
            tick.action = TickAction::ShowLostDevice;
            tick.deviceName = *m_errorDevice;
            tick.startCloseTimer = !closeTimerRunning;
        }
        return tick;
    }
    // The wish is gone but the drawer is still open, as after OK or a return to state 0.
    // Forgetting the name lets the next episode record its own.
    if (drawerOpen) {
        tick.action = TickAction::Close;
        m_errorDevice.reset();
    }
    return tick;
}

void MessageDrawerState::drawerTimerClose()
{
    m_errorDevice.reset();
    m_drawerOpenFlag = false;
}

void MessageDrawerState::MainWindowDrawerOK()
{
    m_drawerOpenFlag = false;
}

void MessageDrawerState::resetAfterManualRefresh()
{
    // kNoState differs from states 0 to 2, so the next pass counts as a change even if the error
    // is the same.
    m_serverOldErr = kNoState;
    m_drawerDisplayedOC = false;
}
