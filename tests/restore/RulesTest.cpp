/*
 * Checks ReclaimRules on hand-built sets, interfaces and paths, and ReclaimBkupController on its
 * date text, its routing of restore codes and its library lookup. The three helpers nest: disks go
 * into a version, versions into a set, and rowsForSets turns a list of sets into flat rows.
 * Injected interfaces, the default locale and the delegate are shared by the whole process, so the
 * tests that change them put them back at their end.
 */
#include "ReclaimBkupController.h"
#include "ReclaimRules.h"

#include "NetInterfaces.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <QDir>

#include <limits>

namespace {

QVariantMap disk(const char* label, qint64 size)
{
    return {{"Detail Disk Label", QString::fromLatin1(label)}, {"Detail Disk Size", size}};
}

// The versions go in oldest first, since the rows are expected from the last one. The volume name
// is the same for each set, which lets the row test compare it as a constant.
QVariantMap set(const char* mac, const QVariantList& versions)
{
    return {{"Mac ID", QString::fromLatin1(mac)}, {"Ver details", versions}, {"Volume Name", "/V/Stick"}};
}

QVariantMap version(const char* name, const QVariantList& disks)
{
    return {{"Detail VerName", QString::fromLatin1(name)}, {"Detail Disks Info", disks}};
}

TEST(ReclaimRules, SizeTexts)
{
    // A larger unit is used only above its own size, not at it: 1073741824 bytes still read "1024
    // MB", and one byte more reads "1 GB". The part below a whole unit is not shown, so 1025 gives
    // "1 KB". GB is the largest unit here: 5 * 2^40 bytes give "5120 GB".
    const struct { qint64 bytes; const char* text; } cases[] = {
        {1073741824LL + 1, "1 GB"}, {1073741824LL, "1024 MB"}, {1048577, "1 MB"},
        {1048576, "1024 KB"},       {1025, "1 KB"},            {1024, "1024 B"},
        {0, "0 B"},                 {5LL << 40, "5120 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReclaimRules::toByteFromatWith64bit(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

TEST(ReclaimRules, RemainingTime)
{
    // Seconds are rounded to the nearest minute, a half going up: 150 / 60 = 2.5 gives 3, and 89 /
    // 60 = 1.48 gives 1.
    EXPECT_EQ(ReclaimRules::remainMinutes(150), 3u);
    EXPECT_EQ(ReclaimRules::remainMinutes(89), 1u);
    EXPECT_EQ(ReclaimRules::remainMinutes(60), 1u);
    // Under a full minute there is no figure at all, although rounding 59 seconds would give 1.
    EXPECT_FALSE(ReclaimRules::remainMinutes(59));
}

TEST(ReclaimRules, RowsFromNewestVersionDropEmptyDisks)
{
    // Of the first set only "new" counts, and its "Empty" disk of size 0 is dropped, which leaves
    // Data and Home. A version without disks and a set without versions add no row and must not
    // fail.
    const QVariantList sets{
        set("00-11-22-33-44-55", {version("old", {disk("Old", 9)}),
                                  version("new", {disk("Data", 100), disk("Empty", 0), disk("Home", 7)})}),
        set("66-77-88-99-AA-BB", {version("only", {})}),
        set("00-00-00-00-00-01", {}),
    };
    const QVariantList rows = ReclaimRules::rowsForSets(sets);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()[ReclaimRules::kDisk].toMap()["Detail Disk Label"], "Data");
    EXPECT_EQ(rows[1].toMap()[ReclaimRules::kDisk].toMap()["Detail Disk Label"], "Home");
    EXPECT_EQ(rows[0].toMap()[ReclaimRules::kVersion].toMap()["Detail VerName"], "new");
    EXPECT_EQ(rows[0].toMap()[ReclaimRules::kVolume], "/V/Stick");
    EXPECT_EQ(rows[0].toMap()[ReclaimRules::kMacId], "00-11-22-33-44-55");
}

TEST(ReclaimRules, ThisComputersSetsByEveryNonLoopbackMac)
{
    // The loopback interface has an address of six zero bytes and tun0 has none; neither may yield
    // an id, so two of the four remain.
    NetInterface lo{"lo", 0x7f000001, 0xff000000, 0, QByteArray::fromHex("000000000000"), true, true, false};
    NetInterface eth{"enp3s0", 0x0a000002, 0xffffff00, 0, QByteArray::fromHex("001a2b3c4d5e"), true, false, true};
    NetInterface wifi{"wlan0", 0x0a000003, 0xffffff00, 0, QByteArray::fromHex("a0b1c2d3e4f5"), true, false, true};
    NetInterface tun{"tun0", 0x0a000004, 0xffffff00, 0, QByteArray(), true, false, false};
    NetInterfaces::inject({lo, eth, wifi, tun});
    EXPECT_EQ(ReclaimRules::thisMacIds(),
              (QStringList{"00-1A-2B-3C-4D-5E", "A0-B1-C2-D3-E4-F5"}));
    auto row = [](const char* mac) { return QVariant(QVariantMap{{ReclaimRules::kMacId, mac}}); };
    const QVariantList rows{row("00-1A-2B-3C-4D-5E"), row("99-99-99-99-99-99"), row("A0-B1-C2-D3-E4-F5"),
                            row("00-00-00-00-00-00")};
    // The matching rows keep their order. The all-zero row stays out because the loopback address
    // is not among the ids.
    const QVariantList mine = ReclaimRules::findMyBackupSet(rows, ReclaimRules::thisMacIds());
    ASSERT_EQ(mine.size(), 2);
    EXPECT_EQ(mine[1].toMap()[ReclaimRules::kMacId], "A0-B1-C2-D3-E4-F5");
    // Without a match the result is empty; it does not fall back to the other computers' rows.
    EXPECT_TRUE(ReclaimRules::findMyBackupSet({row("99-99-99-99-99-99")}, ReclaimRules::thisMacIds()).isEmpty());
    NetInterfaces::clearInjection();
}

TEST(ReclaimRules, PathsAndVolumes)
{
    // The leading slash counts as a component: "/", "Volumes", "Data", "Restored" less two leaves
    // "Data/Restored". A relative path has no such first component, so "Data/Users/joe" less two
    // is "joe".
    EXPECT_EQ(ReclaimRules::pathLessComponents("/Volumes/Data/Restored", 2), "Data/Restored");
    EXPECT_EQ(ReclaimRules::pathLessComponents("/Volumes", 2), "");
    EXPECT_EQ(ReclaimRules::pathLessComponents("Data/Users/joe", 2), "joe");
    // A file being restored, as the user knows it inside what comes back.
    EXPECT_EQ(ReclaimRules::pathInside("/t/Volumes/Target/Restored/Users/joe/a.txt", "/t/Volumes/Target/Restored/"),
              "Users/joe/a.txt");
    // A shared prefix is not enough: Restored2 begins with the folder's name but lies beside it,
    // so the result is empty.
    EXPECT_EQ(ReclaimRules::pathInside("/t/Volumes/Target/Restored2/a.txt", "/t/Volumes/Target/Restored"), "");
    EXPECT_EQ(ReclaimRules::ownVolume("/t/root/Volumes/Stick/Restore/Reclaim.app", "/t/root/Volumes"),
              "/t/root/Volumes/Stick");
    EXPECT_EQ(ReclaimRules::ownVolume("/Volumes/Stick/Reclaim.app", "/Volumes"), "/Volumes/Stick");
    // For a program outside the given volumes folder, a path under /media keeps the level between
    // it and the volume.
    EXPECT_EQ(ReclaimRules::ownVolume("/media/x/Stick/R/Reclaim.app", "/Volumes"), "/media/x/Stick");
}

TEST(ReclaimRules, FreeSpaceRefusal)
{
    const QString here = QDir::tempPath();
    EXPECT_TRUE(ReclaimRules::hasEnoughFreeSpace(here, 1));
    EXPECT_FALSE(ReclaimRules::hasEnoughFreeSpace(here, std::numeric_limits<int64_t>::max()));
    // Even one byte is refused for a folder that does not exist.
    EXPECT_FALSE(ReclaimRules::hasEnoughFreeSpace(here + "/missing/folder", 1));
}

TEST(ReclaimBinding, DateIsTheLocales)
{
    // A fixed locale makes the expected text independent of the machine's settings.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(ReclaimBkupController::dateToString({15, 7, 2008, 2}, {9, 5, 30, 0}), "15.07.08 09:05");
    // 31 February is no date, so the text is empty, with no time on its own.
    EXPECT_EQ(ReclaimBkupController::dateToString({31, 2, 2008, 2}, {9, 5, 30, 0}), "");
    QLocale::setDefault(QLocale::system());
}

// Where each restore code goes: only 9 finishes, progress needs a percentage and a file.
TEST(ReclaimBinding, CallbackRouting)
{
    struct Calls { QStringList log; } calls;
    auto d = std::make_shared<QNBkupDelegate>();
    d->restoreResponse = [&](const QVariant& v) {
        const QVariantMap m = v.toMap();
        calls.log << QString("progress %1 %2 %3").arg(m["Int Data"].toInt()).arg(m["String Data"].toString())
                         .arg(m["Long Long Data"].toLongLong());
    };
    d->restoreFinished = [&](const QVariant&) { calls.log << "finished"; };
    d->restoreFailed = [&](const QVariant& v) {
        const QVariantMap m = v.toMap();
        calls.log << QString("failed %1 %2").arg(m["Code"].toInt()).arg(m["Failed Items"].toLongLong());
    };
    ReclaimBkupController::setDelegate(d);
    // A null expect means that no delegate function may be called. Each case passes 90 as the last
    // argument: progress hands it on, a failure reports it as failed items for 118 only, and 104
    // and 1000 report 0.
    const struct { int code; int pct; const char* file; const char* expect; } cases[] = {
        {121, 40, "/V/Data/a", "progress 40 /V/Data/a 90"},
        {121, 0, "", nullptr},
        {121, 50, nullptr, nullptr},
        {9, 0, "", "finished"},
        {118, 0, "", "failed 118 90"}, // a partial restore counts what it left out
        {104, 0, "", "failed 104 0"},
        {1000, 0, "", "failed 1000 0"},
    };
    for (const auto& c : cases) {
        calls.log.clear();
        ReclaimBkupController::UiReclaimCallBackFunc(c.code, c.pct, c.file, 90);
        if (c.expect)
            EXPECT_EQ(calls.log, QStringList{QString::fromLatin1(c.expect)}) << c.code;
        else
            EXPECT_TRUE(calls.log.isEmpty()) << c.code;
    }
    // The delegate's functions refer to the local calls, so the controller must let go of it
    // before the test returns.
    ReclaimBkupController::setDelegate(nullptr);
    ReclaimBkupController::UiReclaimCallBackFunc(9, 0, "", 0); // no delegate: nothing
}

TEST(ReclaimBinding, LibraryComesFromTheBundleOnly)
{
    TempRoot root;
    const QString bundle = root.path() + "/Stick/Reclaim.app";
    ASSERT_TRUE(writeTestFile(bundle + "/Contents/MacOS/Reclaim", "x"));
    ASSERT_TRUE(writeTestFile(bundle + "/Contents/SDK/ZrLocalBackup.dylib", "x"));
    ASSERT_TRUE(writeTestFile(root.path() + "/elsewhere/Reclaim", "x"));
    // The link lies outside the bundle, so it must be resolved before the library's path is worked
    // out from it.
    QFile::link(bundle + "/Contents/MacOS/Reclaim", root.path() + "/link");
    EXPECT_EQ(ReclaimBkupController::libraryPathFor(bundle + "/Contents/MacOS/Reclaim"),
              bundle + "/Contents/SDK/ZrLocalBackup.dylib");
    // A link to the program still finds the library of the program's own bundle.
    EXPECT_EQ(ReclaimBkupController::libraryPathFor(root.path() + "/link"),
              bundle + "/Contents/SDK/ZrLocalBackup.dylib");
    EXPECT_EQ(ReclaimBkupController::libraryPathFor(root.path() + "/elsewhere/Reclaim"), "");
    // This has to hold first, so that the refusal below can come only from the added write
    // permission.
    EXPECT_TRUE(ReclaimBkupController::isTrustedBundleLibrary(bundle + "/Contents/SDK/ZrLocalBackup.dylib"));
    // A folder others may write makes the library untrusted, as does the file itself.
    QFile::setPermissions(bundle + "/Contents", QFile::permissions(bundle + "/Contents") | QFile::WriteOther);
    EXPECT_FALSE(ReclaimBkupController::isTrustedBundleLibrary(bundle + "/Contents/SDK/ZrLocalBackup.dylib"));
    EXPECT_EQ(ReclaimBkupController::init(bundle + "/Contents/MacOS/Reclaim"), nullptr);
}

} // namespace
