/*
 * Sorts numeric job statuses into groups and turns them into display text, keeping no state.
 */
#include "WANBackupCommon.h"

bool WANBackupCommon::isErrorWithIconStatus(uint32_t status)
{
    return status == 2 || (status >= 16 && status <= 19);
}

bool WANBackupCommon::isPreparingUpload(uint32_t status)
{
    return status == 3 || status == 5;
}

QString WANBackupCommon::stringOfStatus(uint32_t status, const QVariant& arg)
{
    switch (status) {
    // Only this text uses arg: "3 hours" gives "Last update: 3 hours ago".
    case 0: return QStringLiteral("Last update: %1 ago").arg(arg.toString());
    case 1: return QStringLiteral("No update");
    case 2: return QStringLiteral("Hard Disk not found");
    case 3: return QStringLiteral("Uploading new pictures...");
    case 4: return QStringLiteral("Cancel a job");
    case 5: return QStringLiteral("Waiting to execute");
    // Codes 16 to 19, errors to isErrorWithIconStatus, get this text too.
    default: return QStringLiteral("Update failed");
    }
}
