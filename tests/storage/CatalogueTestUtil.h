#pragma once

// Helpers of the catalogue, destination and copier tests: a temporary root with the catalogue
// pointed into it, a fixed time zone, and small file utilities.

#include "OSAL.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cattest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Sets TZ for its lifetime and restores it (with tzset) after.
class TzScope
{
public:
    explicit TzScope(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        set(tz);
    }
    ~TzScope()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void set(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

// Each test gets its own root with a volumes folder and the catalogue pointed into it, in UTC.
class CatalogueTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        root = tempRoot.root().toStdString();
        volumes = root + "/Volumes";
        ::mkdir(volumes.c_str(), 0755);
        ASSERT_EQ(OS_InitXMLPath(), 0);
        catalogue = aDBXMLFilePath_g;
        ASSERT_FALSE(catalogue.empty());
        ASSERT_EQ(catalogue.back(), '/');
    }

    std::string file(const char* name) const { return catalogue + name; }

    std::string root;
    std::string volumes;
    std::string catalogue;
    TzScope tz{"UTC"};
};

inline sDateofBackup date(int day, int month, int year)
{
    return sDateofBackup{day, month, year, -1};
}

inline sTimeofBackup timeOfDay(int hour, int minute, int second)
{
    return sTimeofBackup{hour, minute, second, 0};
}

// Releases a version array the way its callers must: volume chains, options, then the array.
inline void freeVersions(sGetVerDetails* versions, int count)
{
    for (int i = 0; versions && i < count; ++i) {
        for (stDiskInfo* d = versions[i].pDiskInfo; d;) {
            stDiskInfo* next = d->pNext;
            OS_FreeMemory(d);
            d = next;
        }
        versions[i].pDiskInfo = nullptr;
        OS_FreeMemory(versions[i].pOptions);
        versions[i].pOptions = nullptr;
    }
    OS_FreeMemory(versions);
}

} // namespace cattest
