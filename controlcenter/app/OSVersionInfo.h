#pragma once

#include <cstdint>

// The running system version as the control center records it. Other code tests minorVer:
// above 2 for the 10.3 paths, above 4 for the 10.5 paths.
struct OSVersionInfo {
    int16_t majorVer = 10;
    int16_t minorVer = 0;
    int16_t revisionVer = 0;
};

// minorVer for a toolkit version number, by the thresholds the version table uses.
int16_t minorVersionForAppKit(double appKitVersion);

// The version this build reports: the newest table entry, since every path it selects exists here.
constexpr double kAppKitVersionOfThisBuild = 949.0;
