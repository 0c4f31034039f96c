#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>

// The status and error vocabulary of picture jobs, shared by the job list, the dialogs and the
// error log. Texts come from the "Picture" strings table.
class PictureShareCommon
{
public:
    // Error states, 16 to 24: they raise the tab's error flag.
    static bool isErrorWithIconStatus(uint32_t status);
    // Uploading (3) or waiting to upload (5).
    static bool isPreparingUpload(uint32_t status);
    // The status text used as a format with arg as its one argument.
    static QString stringOfStatus(uint32_t status, const QVariant& arg = {});
    // The error title of code; "%@ (%@)" with the user name when one is given, else the title
    // used as a format with the service type. A null text for a code without one.
    static QString errorTitleOfStatus(uint32_t code, uint8_t server, const QString& user = QString());
    // The error comment of code; 0x14's is used as a format with the service type. A null text
    // for a code without one.
    static QString errorCommentOfStatus(uint32_t code, uint8_t server);
};

// The schedule window's time fields: hours as items 0-11 standing for 1 to 12, minutes as items
// "00" and "30", AM and PM as items 0 and 1.
namespace PictureShareSchedule {

// " 9:00 PM": the 12-hour clock with the hour padded to two characters (0 and 12 show as 12).
QString timeText(int hour24, int minute);
// The items that show a 24-hour time.
int hourItem(int hour24);
int ampmItem(int hour24);
// The 24-hour hour of an hour item and an AM/PM item.
int hourOfItems(int hourItem, int ampmItem);

} // namespace PictureShareSchedule
