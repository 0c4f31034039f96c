/*
 * Checks that the system folders follow the configured root and the desktop follows the home
 * folder.
 */
#include "SystemPaths.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

TEST(SystemPathsTest, EverythingLivesUnderTheRoot)
{
    TempRoot root;
    EXPECT_EQ(SystemPaths::root(), root.root());
    EXPECT_EQ(SystemPaths::configurationFolder(), root.root() + "/Library/Preferences/Torvak/OmbrelControlCenter");
    EXPECT_EQ(SystemPaths::volumesRoot(), root.root() + "/Volumes");
    EXPECT_EQ(SystemPaths::receiptsFolder(), root.root() + "/Library/Receipts");
    // The parent step is folded away, so /Library/../Volumes/x ends up as Volumes/x below the
    // root.
    EXPECT_EQ(SystemPaths::resolve(QStringLiteral("/Library/../Volumes/x")), root.root() + "/Volumes/x");
    EXPECT_EQ(SystemPaths::desktopFolder(), root.home() + "/Desktop");
    EXPECT_EQ(SystemPaths::homeFolder(), root.home());
}

TEST(SystemPathsTest, DefaultRootIsSlash)
{
    TempRoot root;
    // With no value the root is a plain slash, and joining must not double it: /Volumes, not
    // //Volumes.
    root.setEnv("OMBREL_ROOT", QString());
    EXPECT_EQ(SystemPaths::root(), QStringLiteral("/"));
    EXPECT_EQ(SystemPaths::volumesRoot(), QStringLiteral("/Volumes"));
    root.setEnv("XDG_DESKTOP_DIR", QString());
    EXPECT_EQ(SystemPaths::desktopFolder(), root.home() + "/Desktop");
}
