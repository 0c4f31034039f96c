/*
 * Maps a toolkit version number to a minor system version by rising upper bounds; 949 gives 5.
 */
#include "OSVersionInfo.h"

#include <cmath>

int16_t minorVersionForAppKit(double appKitVersion)
{
    // Rounding down keeps fractions with their whole number: 620.5 counts as 620 and gives 1, not
    // 2.
    const double v = std::floor(appKitVersion);
    if (v <= 577)
        return 0;
    if (v <= 620)
        return 1;
    if (v <= 663)
        return 2;
    if (v <= 743)
        return 3;
    if (v <= 824)
        return 4;
    return 5;
}
