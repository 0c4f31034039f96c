// The share-folder outline: appliance rows, their mounted shares and the shares' folders. (The
// bundle's images come from the program's global environment.)
#include "MountTable.h"
#include "QNCells.h"
#include "QNCommonWidgets.h"
#include "QNLimitedFSDataSource.h"
#include "SystemPaths.h"
#include "TempRoot.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

QVariantMap entry(const QString& address, const std::optional<QString>& host, const std::optional<QStringList>& dirs)
{
    QVariantMap e{{"relativePath", address}};
    if (host)
        e.insert("alternatePath", *host);
    if (dirs)
        e.insert("dummyDirs", *dirs);
    return e;
}

QStringList childNames(QNLimitedFSDataSource& m, const QModelIndex& parent)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(parent); ++r)
        out << m.data(m.index(r, 0, parent), Qt::DisplayRole).toString();
    out.sort();
    return out;
}

QModelIndex childNamed(QNLimitedFSDataSource& m, const QModelIndex& parent, const QString& name)
{
    for (int r = 0; r < m.rowCount(parent); ++r)
        if (m.data(m.index(r, 0, parent), Qt::DisplayRole).toString() == name)
            return m.index(r, 0, parent);
    return {};
}

class OutlineTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        volumes = tempRoot.resolve("/Volumes");
        mounts = tempRoot.path() + "/mnt";
        // Photos of "box" is mounted as "Photos-1" (a link to its mount point, as the volumes
        // root keeps them); "MUSIC" of 192.168.2.10 as "Music" (a mount right there); a share of
        // another appliance as "Films".
        for (const char* d : {"/photos/Trips/2024", "/photos/Family", "/photos/.cache", "/films"})
            ASSERT_TRUE(QDir().mkpath(mounts + d));
        ASSERT_TRUE(QDir().mkpath(volumes + "/Music/Live"));
        ASSERT_TRUE(writeTestFile(mounts + "/photos/notes.txt", "x"));
        ASSERT_TRUE(QFile::link(mounts + "/photos", volumes + "/Photos-1"));
        ASSERT_TRUE(QFile::link(mounts + "/films", volumes + "/Films"));
        ASSERT_TRUE(writeTestFile(volumes + "/.DS_Store", "x"));
        MountTable::inject({{QFileInfo(mounts + "/photos").canonicalFilePath(), "cifs", "//box/Photos"},
                            {QFileInfo(volumes + "/Music").canonicalFilePath(), "cifs", "//192.168.2.10/music"},
                            {QFileInfo(mounts + "/films").canonicalFilePath(), "cifs", "//other/Films"}});
        model.setRootItem({{"relativePath", volumes}, {"alternatePath", "/"}});
    }
    void TearDown() override { MountTable::clearInjection(); }

    QString volumes, mounts;
    QNLimitedFSDataSource model;
};

} // namespace

TEST_F(OutlineTest, ApplianceRowsTheirMountedSharesAndTheirFolders)
{
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setChildrenOfRoot({entry("192.168.2.10", "box", QStringList{"Photos", "MUSIC", "Videos"}),
                             entry("192.168.2.11", std::nullopt, QStringList{"films"}),
                             entry("192.168.2.12", "", std::nullopt)});
    ASSERT_EQ(model.rowCount(), 3);
    const QModelIndex box = model.index(0, 0);
    EXPECT_EQ(model.data(box, Qt::DisplayRole).toString(), "box");
    // Photos by host name, MUSIC by address and in another case; Videos is not mounted.
    ASSERT_EQ(model.rowCount(box), 2);
    FileSystemItem* photos = QNLimitedFSDataSource::itemOf(model.index(0, 0, box));
    EXPECT_EQ(photos->shownName(), "Photos");
    EXPECT_EQ(photos->fullPath(), volumes + "/./Photos-1");
    EXPECT_EQ(photos->fullPathWithAlternatePath(), "/box/Photos");
    EXPECT_EQ(QNLimitedFSDataSource::itemOf(model.index(1, 0, box))->fullPath(), volumes + "/./Music");
    EXPECT_EQ(model.data(model.index(1, 0, box), Qt::DisplayRole).toString(), "MUSIC");

    // Folders only, no dot names; the file system's order, a folder listed once.
    const QModelIndex photosIndex = model.index(0, 0, box);
    EXPECT_EQ(childNames(model, photosIndex), (QStringList{"Family", "Trips"}));
    ASSERT_TRUE(QDir().mkpath(mounts + "/photos/Later"));
    EXPECT_EQ(childNames(model, photosIndex), (QStringList{"Family", "Trips"}));

    // The share's host matches neither address nor name of the second entry: no share; no host
    // name shows ".".
    const QModelIndex unnamed = model.index(1, 0);
    EXPECT_EQ(model.data(unnamed, Qt::DisplayRole).toString(), ".");
    EXPECT_EQ(model.rowCount(unnamed), 0);
    EXPECT_EQ(QNLimitedFSDataSource::itemOf(unnamed)->fullPathWithAlternatePath(), "/.");

    // No share list: the folders of the volumes root, dot names left out.
    EXPECT_EQ(childNames(model, model.index(2, 0)), (QStringList{"Films", "Music", "Photos-1"}));

    // Past the children there is no child (not the node itself), and the nodes handed out stay
    // the same until the next entry list.
    EXPECT_FALSE(model.index(5, 0, box).isValid());
    EXPECT_FALSE(model.index(3, 0).isValid());
    EXPECT_EQ(model.index(0, 0).internalPointer(), box.internalPointer());
    EXPECT_EQ(model.parent(photosIndex), box);
    EXPECT_FALSE(model.parent(box).isValid());

    model.setChildrenOfRoot({});
    EXPECT_EQ(model.rowCount(), 0);
}

// A file manager's order: accents with their letter, case after letters, numbers by their value,
// whatever order the file system keeps.
TEST_F(OutlineTest, FoldersComeInAFileManagersOrder)
{
    const QStringList ordered{"alpha", "beta", "Beta", "dir 1", "dir 2", "Dir 3", "dir 10", "dir 0345", "dir 2714",
                              "École", "Écoles", "zeta"};
    QStringList shuffled = ordered;
    std::reverse(shuffled.begin(), shuffled.end());
    std::swap(shuffled[2], shuffled[6]);
    for (const QString& name : shuffled)
        ASSERT_TRUE(QDir().mkpath(mounts + "/photos/Trips/2024/" + name));
    model.setChildrenOfRoot({entry("192.168.2.10", "box", QStringList{"Photos"})});
    const QModelIndex photos = model.index(0, 0, model.index(0, 0));
    const QModelIndex year = childNamed(model, childNamed(model, photos, "Trips"), "2024");
    ASSERT_TRUE(year.isValid());
    QStringList shown;
    for (int r = 0; r < model.rowCount(year); ++r)
        shown << model.data(model.index(r, 0, year), Qt::DisplayRole).toString();
    EXPECT_EQ(shown, ordered);
    // The order is total: equal names apart from case keep one order.
    EXPECT_TRUE(FileSystemItem::namesInOrder("beta", "Beta"));
    EXPECT_FALSE(FileSystemItem::namesInOrder("Beta", "beta"));
    EXPECT_FALSE(FileSystemItem::namesInOrder("dir 9", "dir 9"));
}

TEST_F(OutlineTest, AShareThatCannotBeListedHasNoExpansionAndAnIconPerRow)
{
    model.setChildrenOfRoot({entry("192.168.2.10", "box", QStringList{"Photos"})});
    const QModelIndex box = model.index(0, 0);
    const QModelIndex photos = model.index(0, 0, box);
    EXPECT_TRUE(model.hasChildren(photos));
    EXPECT_TRUE(model.hasChildren(childNamed(model, photos, "Trips")));
    // Gone from the disk before its first listing: a leaf.
    const QModelIndex family = childNamed(model, photos, "Family");
    ASSERT_TRUE(family.isValid());
    ASSERT_TRUE(QDir(mounts + "/photos/Family").removeRecursively());
    EXPECT_FALSE(model.hasChildren(family));
    EXPECT_EQ(QNLimitedFSDataSource::itemOf(family)->numberOfChildren(), -1);
    // The appliance row has the bundle's image, 16 x 16.
    const QIcon icon = model.data(box, Qt::DecorationRole).value<QIcon>();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes().value(0), QSize(16, 16));
}

TEST_F(OutlineTest, SelectingByShownPathAndByVolumePath)
{
    model.setChildrenOfRoot({entry("192.168.2.11", "studio", QStringList{"Films"}),
                             entry("192.168.2.10", "box", QStringList{"Photos", "MUSIC"})});
    QTreeView outline;
    outline.setModel(&model);
    outline.setItemDelegate(new QNIconedCell(&outline));
    outline.header()->hide();
    outline.resize(320, 300);

    auto selected = [&] {
        const QModelIndexList rows = outline.selectionModel()->selectedRows();
        return rows.size() == 1 ? QNLimitedFSDataSource::itemOf(rows.first())->fullPathWithAlternatePath() : QString();
    };
    QNCommonWidgets::selectOutlineItem(&outline, "Photos/Trips/2024", "box");
    EXPECT_EQ(selected(), "/box/Photos/Trips/2024");
    // A piece that is not there selects nothing new.
    outline.clearSelection();
    QNCommonWidgets::selectOutlineItem(&outline, "Photos/Nowhere", "box");
    EXPECT_EQ(selected(), "");
    QNCommonWidgets::selectOutlineItem(&outline, "/Music/Live/", QString());
    EXPECT_EQ(selected(), "");
    QNCommonWidgets::selectOutlineItem(&outline, "/Music/Live/");
    EXPECT_EQ(selected(), "/box/MUSIC/Live");

    QNCommonWidgets::selectOutlineItem(&outline, "Photos/Trips", "box");
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    outline.show();
    EXPECT_TRUE(outline.grab().save(folder + "/share-folder-outline.png"));
}
