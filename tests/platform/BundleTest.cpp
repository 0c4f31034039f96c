/*
 * Builds small .app folders in a temporary root and checks what Bundle answers for a complete
 * Info.plist, for unusable ones and for a missing folder.
 */
#include "Bundle.h"
#include "PropertyList.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

TEST(BundleTest, ReadsInfoPlistAndResources)
{
    TempRoot root;
    const QString app = root.path() + "/Reclaim.app";
    ASSERT_TRUE(QDir().mkpath(app + "/Contents"));
    ASSERT_TRUE(PropertyList::write(app + "/Contents/Info.plist",
                                    QVariantMap{{QStringLiteral("CFBundleVersion"), QStringLiteral("1.2.3")},
                                                {QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.torvak.reclaim")},
                                                {QStringLiteral("CFBundleExecutable"), QStringLiteral("Reclaim")}}));
    ASSERT_TRUE(writeTestFile(app + "/Contents/Resources/icon.png", "png"));
    Bundle b(app);
    EXPECT_TRUE(b.isValid());
    EXPECT_EQ(b.version(), QStringLiteral("1.2.3"));
    EXPECT_EQ(b.identifier(), QStringLiteral("com.torvak.reclaim"));
    // No MacOS folder was made, so the path is put together from CFBundleExecutable without the
    // program having to exist.
    EXPECT_EQ(b.executablePath(), app + "/Contents/MacOS/Reclaim");
    EXPECT_EQ(b.pathForResource(QStringLiteral("icon"), QStringLiteral("png")), app + "/Contents/Resources/icon.png");
    EXPECT_TRUE(b.pathForResource(QStringLiteral("none"), QStringLiteral("png")).isEmpty());
    // Contents/Info.plist does exist, one level above Resources, so the empty answer shows that a
    // resource name cannot climb out of that folder.
    EXPECT_TRUE(b.pathForResource(QStringLiteral("../Info"), QStringLiteral("plist")).isEmpty());
    EXPECT_EQ(Bundle::bundlePathContaining(app + "/Contents/MacOS/Reclaim"), app);
    EXPECT_TRUE(Bundle::bundlePathContaining(root.path() + "/plain/program").isEmpty());
}

TEST(BundleTest, BadInfoPlistGivesEmptyAnswers)
{
    TempRoot root;
    const QString app = root.path() + "/Bad.app";
    // In turn: no plist at all, a root that is an array instead of a dictionary, and a dictionary
    // with an integer version and an executable name that would resolve to Bad.app/evil.
    const QList<QByteArray> infos = {
        "garbage",
        "<plist><array><string>1</string></array></plist>",
        "<plist><dict><key>CFBundleVersion</key><integer>3</integer>"
        "<key>CFBundleExecutable</key><string>../../evil</string></dict></plist>",
    };
    for (const QByteArray& info : infos) {
        ASSERT_TRUE(writeTestFile(app + "/Contents/Info.plist", info));
        Bundle b(app);
        EXPECT_TRUE(b.version().isEmpty());
        EXPECT_TRUE(b.identifier().isEmpty());
        // With no usable executable name, the folder's own name without its extension stands in:
        // Bad.app gives Bad.
        EXPECT_EQ(b.executablePath(), app + "/Contents/MacOS/Bad");
    }
    EXPECT_FALSE(Bundle(root.path() + "/Missing.app").isValid());
}
