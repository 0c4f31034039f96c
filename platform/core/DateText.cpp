/*
 * Formats dates for display; the overloads for seconds and for separate parts both end in the
 * QDateTime one, which returns an empty text for an invalid date.
 */
#include "DateText.h"

#include <QLocale>

namespace DateText {

QString dateTime(const QDateTime& when)
{
    if (!when.isValid())
        return {};
    return QLocale().toString(when, QLocale::ShortFormat);
}

QString dateTime(time_t seconds)
{
    return dateTime(QDateTime::fromSecsSinceEpoch(qint64(seconds)));
}

QString dateTime(int year, int month, int day, int hour, int minute, int second)
{
    const QDate date(year, month, day);
    // A second of 60 becomes 0 and keeps the date usable, whereas hour 24 yields an empty text.
    const QTime time(hour, minute, second < 0 || second > 59 ? 0 : second);
    if (!date.isValid() || !time.isValid())
        return {};
    return dateTime(QDateTime(date, time));
}

} // namespace DateText
