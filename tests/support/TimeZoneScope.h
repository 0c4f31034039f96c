#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Sets TZ for the life of the object, restoring the previous value (or its absence) after.
class TimeZoneScope
{
public:
    explicit TimeZoneScope(const char* tz)
    {
        if (const char* old = std::getenv("TZ")) {
            m_had = true;
            m_old = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZoneScope()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// The calendar time of a local date and time in the current zone, daylight saving as that date has it.
inline time_t localTime(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}
