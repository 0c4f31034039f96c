/*
 * Saves the process's TZ, replaces it and puts it back on destruction, calling tzset after each
 * change so that the C library's local time functions follow.
 */
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Sets TZ for the life of the object.
class TimeZoneScope
{
public:
    explicit TimeZoneScope(const char* tz)
    {
        // Copied into a string first, because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZoneScope()
    {
        if (m_old.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_old.c_str(), 1);
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::string m_old;
};
