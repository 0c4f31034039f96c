#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>

// The status vocabulary of online backup jobs. The texts are fixed English texts.
class WANBackupCommon
{
public:
    // 2 and 16 to 19.
    static bool isErrorWithIconStatus(uint32_t status);
    // Uploading (3) or waiting to upload (5).
    static bool isPreparingUpload(uint32_t status);
    // The status text used as a format with arg as its one argument.
    static QString stringOfStatus(uint32_t status, const QVariant& arg = {});
};
