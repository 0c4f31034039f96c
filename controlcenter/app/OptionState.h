#pragma once

#include <cstdint>

// The settings record the control center derives from its configuration file. Flags are 0 or 1.
struct OptionState {
    int RefreshInterval = 0;
    uint8_t StartUpApplication = 0;
    uint8_t StartShowApplication = 0;
    uint8_t DisplayErrorMessage = 0;
    uint8_t DisplayWarningMessage = 0;
    uint8_t UseBroadcastAddress = 0;
    uint8_t AutoConnectDefaultEnable = 0;
    int RequestUseAutoDisconnect = 0;

    bool operator==(const OptionState&) const = default;
};

// Seconds between refresh passes: a stored interval outside 3 to 60 counts as 3.
inline int refreshIntervalSeconds(const OptionState& state)
{
    const int v = state.RefreshInterval;
    return (v < 3 || v > 60) ? 3 : v;
}
