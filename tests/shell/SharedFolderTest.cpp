// The configuration folder is also the backup catalogue folder: whichever of the control center,
// the backup daemon and the client library makes it first, it and every file in it end up with
// the one policy, and no later writer widens anything.
#include "Configuration.h"
#include "OSAL.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstring>
#include <functional>

#include <sys/stat.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The first steps of each program that touch the folder.
void controlCenter()
{
    ASSERT_TRUE(Configuration::checkPlists());
    ASSERT_TRUE(Configuration::saveOptionsFile(QStringLiteral("DeviceList")));
}

void backupDaemon()
{
    // The daemon's start-up: the catalogue folder, then the default catalogue.
    ASSERT_EQ(OS_InitXMLPath(), 0);
    ASSERT_EQ(OS_InitDB(), 0);
}

void library()
{
    // The client library's start-up, then the backup options it writes itself.
    ASSERT_EQ(OS_InitXMLPath(), 0);
    sUserBackupOptions options;
    std::memset(&options, 0, sizeof options);
    ASSERT_EQ(OS_SetCurrentBkupOptions(&options), 0);
}

} // namespace

TEST(SharedFolderTest, EveryProgramMakesTheFolderByTheOnePolicy)
{
    const struct {
        const char* first;
        std::function<void()> steps[3];
    } cases[] = {
        {"control center", {controlCenter, backupDaemon, library}},
        {"daemon", {backupDaemon, controlCenter, library}},
        {"library", {library, backupDaemon, controlCenter}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const mode_t old = ::umask(077);
        for (const auto& step : c.steps)
            step();
        ::umask(old);
        const QString folder = Configuration::cfgFileDirectoryPath();
        EXPECT_EQ(modeOf(folder), 02775u) << c.first;
        EXPECT_EQ(modeOf(QFileInfo(folder).path()), 0755u) << c.first;
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        EXPECT_GE(files.size(), 8) << c.first;
        // The catalogue's lock file is the group's alone: whoever can open it can hold it.
        for (const QString& f : files)
            EXPECT_EQ(modeOf(folder + QLatin1Char('/') + f),
                      f == QLatin1String(".Catalogue.lock") ? 0660u : 0664u)
                << c.first << " " << qPrintable(f);
    }
}
