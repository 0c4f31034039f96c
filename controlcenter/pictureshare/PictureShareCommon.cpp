/*
 * Turns the numeric states of picture jobs into table texts, and converts hours between the
 * 24-hour clock and the items of the schedule's combo boxes. Plain states index a small key array,
 * while error codes go through errorKeys, which serves titles and comments alike so that the two
 * stay paired.
 */
#include "PictureShareCommon.h"

#include "Strings.h"

namespace {

QString picture(const char* key)
{
    return Strings::text(QStringLiteral("Picture"), QString::fromLatin1(key));
}

// Title and comment keys of an error code for a service type; null keys where there are none.
struct ErrorKeys {
    const char* title = nullptr;
    const char* comment = nullptr;
};

// The service type matters for two codes only. For 0x14 every type but 0 gets the Picasa comment,
// while 0x15 has no text for types other than 0 and 1. Codes not listed, including 0x10 and the
// non-error states, fall to the OTHER texts, so check for an error state first.
ErrorKeys errorKeys(uint32_t code, uint8_t server)
{
    switch (code) {
    case 0x11: return {"PICTURE_EL_CONNECT", "PICTURE_ENOTIFY_CONNECT_COMMENT"};
    case 0x12: return {"PICTURE_EL_SERVER", "PICTURE_ENOTIFY_SERVER_COMMENT"};
    case 0x13: return {"PICTURE_EL_FILE", "PICTURE_ENOTIFY_FILE_COMMENT"};
    case 0x14:
        return {"PICTURE_EL_ACCESS", server == 0 ? "PICTURE_ENOTIFY_FLICKR_ACCESS_COMMENT"
                                                 : "PICTURE_ENOTIFY_PICASA_ACCESS_COMMENT"};
    case 0x15:
        if (server == 0)
            return {"PICTURE_EL_FLICKR_LIMIT", "PICTURE_ENOTIFY_FLICKR_LIMIT_COMMENT"};
        if (server == 1)
            return {"PICTURE_EL_PICASA_LIMIT", "PICTURE_ENOTIFY_PICASA_LIMIT_COMMENT"};
        return {};
    case 0x16: return {"PICTURE_EL_UPLOAD", "PICTURE_ENOTIFY_UPLOAD_COMMENT"};
    case 0x17: return {"PICTURE_EL_PICASA", "PICTURE_ENOTIFY_PICASA_COMMENT"};
    case 0x18: return {"PICTURE_EL_PICASA_LIMITMAX", "PICTURE_ENOTIFY_PICASA_LIMITMAX_COMMENT"};
    default: return {"PICTURE_EL_OTHER", "PICTURE_ENOTIFY_OTHER_COMMENT"};
    }
}

} // namespace

bool PictureShareCommon::isErrorWithIconStatus(uint32_t status)
{
    return status >= 0x10 && status <= 0x18;
}

bool PictureShareCommon::isPreparingUpload(uint32_t status)
{
    return status == 3 || status == 5;
}

QString PictureShareCommon::stringOfStatus(uint32_t status, const QVariant& arg)
{
    static const char* const keys[] = {"PICTURE_UPDATE_SUCCESS", "PICTURE_UPDATE_INIT", "PICTURE_UPDATE_NOHDD",
                                       "PICTURE_UPDATE_UPDATE",  "PICTURE_UPDATE_CANCEL", "PICTURE_UPDATE_WAIT"};
    // The position in the array is the status number, so the order must not change. Status 5 gives
    // the WAIT text; 6 and above, such as 0x12, give the general error text.
    const char* key = status < std::size(keys) ? keys[status] : "PICTURE_UPDATE_ERROR";
    return Strings::format(picture(key), {arg});
}

QString PictureShareCommon::errorTitleOfStatus(uint32_t code, uint8_t server, const QString& user)
{
    const ErrorKeys keys = errorKeys(code, server);
    if (!keys.title)
        return QString();
    const QString title = picture(keys.title);
    // The test is for null, not empty: an empty but non-null name still gives a title followed by
    // "()".
    if (!user.isNull())
        return Strings::format(QStringLiteral("%@ (%@)"), {title, user});
    return Strings::format(title, {int(server)});
}

QString PictureShareCommon::errorCommentOfStatus(uint32_t code, uint8_t server)
{
    const ErrorKeys keys = errorKeys(code, server);
    if (!keys.comment)
        return QString();
    const QString comment = picture(keys.comment);
    return code == 0x14 ? Strings::format(comment, {int(server)}) : comment;
}

namespace PictureShareSchedule {

QString timeText(int hour24, int minute)
{
    const int h12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
    return QString::asprintf("%2d:%02d %s", h12, minute, hour24 >= 12 ? "PM" : "AM");
}

int hourItem(int hour24)
{
    // Item i shows hour i + 1: 21 gives 9 and so item 8, while 0 and 12 both give item 11.
    const int h = hour24 % 12;
    return h == 0 ? 11 : h - 1;
}

int ampmItem(int hour24)
{
    return hour24 >= 12 ? 1 : 0;
}

int hourOfItems(int hourItem, int ampmItem)
{
    // Reverses hourItem and ampmItem: item 8 with PM is 9 + 12 = 21, and item 11 is 0 with AM or
    // 12 with PM.
    return (hourItem + 1) % 12 + (ampmItem == 1 ? 12 : 0);
}

} // namespace PictureShareSchedule
