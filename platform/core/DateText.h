#pragma once

#include <QDateTime>
#include <QString>

#include <ctime>

// Dates and times as every window shows them: the user's locale's short date and time of day
// ("7/15/08 9:05 AM" in American English, "15.07.08 09:05" in German). One formatter for the
// control center, the restore wizard and the version browser.
namespace DateText {

QString dateTime(const QDateTime& when);
// Calendar seconds, in local time.
QString dateTime(time_t seconds);
// A local date and time of day by its parts (month 1-12); empty when they name no valid date.
QString dateTime(int year, int month, int day, int hour, int minute, int second = 0);

} // namespace DateText
