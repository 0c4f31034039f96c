// The folder picker's tree: which volume-root entries and folders it lists, lazy loading, and
// the check-mark rules, over a temporary volumes root and a stand-in for the volumes service.
#include "BM_Exclusions.h"
#include "FileSystem.h"
#include "FileSystemModel.h"
#include "Volumes.h"
#include "TempRoot.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Facts by mount point: the longest one holding a path's target answers.
struct FakeVolumes : FileSystemVolumes
{
    QMap<QString, VolumeFacts> mounts;
    void add(const QString& mountPoint, const QString& source, const QString& host = "localhost",
             bool removable = false)
    {
        const QString canonical = QFileInfo(mountPoint).canonicalFilePath();
        mounts[canonical] = VolumeFacts{true, canonical, source, host, removable};
    }
    VolumeFacts volumeOf(const QString& path) const override
    {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        VolumeFacts best;
        for (auto it = mounts.begin(); it != mounts.end(); ++it)
            if ((it.key() == "/" || canonical == it.key() || canonical.startsWith(it.key() + "/")) &&
                it.key().size() >= best.mountPoint.size())
                best = it.value();
        return best;
    }
};

class FolderTree : public TempRootTest
{
protected:
    void SetUp() override
    {
        volumes = tempRoot.resolve("/Volumes");
        data = tempRoot.path() + "/mnt/data";
        for (const QString& dir : {volumes, data + "/Documents/Letters", data + "/Documents/Taxes",
                                   data + "/Music", data + "/.cache/thumbs", data + "/Photos.app/Contents",
                                   volumes + "/Plain", volumes + "/Net/folder", volumes + "/Stick",
                                   volumes + "/Disk2/Work", volumes + "/Tmpfs", volumes + "/.Hidden"})
            ASSERT_TRUE(QDir().mkpath(dir)) << dir.toStdString();
        ASSERT_TRUE(writeTestFile(data + "/notes.txt", "n"));
        ASSERT_TRUE(writeTestFile(volumes + "/file.txt", "f"));
        ASSERT_TRUE(QFile::link("/", volumes + "/Macintosh HD"));
        ASSERT_TRUE(QFile::link(data, volumes + "/Data"));
        ASSERT_TRUE(QFile::link(data + "/Music", volumes + "/Other"));
        ASSERT_TRUE(QFile::link(data + "/Documents", data + "/Docs link"));
        fake.add("/", "/dev/sda1");
        fake.add(data, "/dev/sdb1");
        fake.add(volumes + "/Net", "//nas/share", "nas");
        fake.add(volumes + "/Stick", "/dev/sdc1", "localhost", true);
        fake.add(volumes + "/Disk2", "/dev/sdd1");
        fake.add(volumes + "/Tmpfs", "tmpfs");
        FileSystemVolumes::setShared(&fake);
    }
    void TearDown() override { FileSystemVolumes::setShared(nullptr); }

    static QStringList names(FileSystem* node)
    {
        QStringList out;
        for (const auto& child : node->children())
            out << child->filename();
        return out;
    }
    QModelIndex find(FileSystemModel& model, const QString& path)
    {
        QModelIndex parent;
        for (;;) {
            if (model.canFetchMore(parent))
                model.fetchMore(parent);
            QModelIndex next;
            for (int row = 0; row < model.rowCount(parent); ++row) {
                const QModelIndex i = model.index(row, 0, parent);
                const QString p = i.data(FileSystemModel::FilePathRole).toString();
                if (p == path)
                    return i;
                if (path.startsWith(p + "/"))
                    next = i;
            }
            if (!next.isValid())
                return {};
            parent = next;
        }
    }

    FakeVolumes fake;
    QString volumes, data;
};

TEST_F(FolderTree, SkipRulesOfTheVolumesRootAndOfAFolder)
{
    const struct {
        const char* name;
        bool skipped;
    } rootCases[] = {
        // What the backups walk, and only that, can be left out of them.
        {"Macintosh HD", false}, // the boot volume's link to "/"
        {"Data", false},         // a disk's link to where it is mounted
        {"Other", false},        // a link to a folder on a disk the backups read
        {"Disk2", true},         // a plain folder here, whatever a mount table says
        {"Plain", true},         // a folder of the boot volume
        {"Net", true},           // a network volume
        {"Stick", true},         // removable
        {"Tmpfs", true},         // not from a disk device
        {".Hidden", true},
        {"file.txt", true},
        {"missing", true},
    };
    for (const auto& c : rootCases) {
        EXPECT_EQ(FileSystem::isSkipFile(c.name, volumes, volumes), c.skipped) << c.name;
        // The daemon's walk takes exactly these.
        EXPECT_EQ(BM_Exclusions::isWalkableVolume((volumes + "/" + c.name).toStdString()), !c.skipped)
            << c.name;
    }

    auto root = FileSystem::newRootItem();
    EXPECT_EQ(names(root.get()), (QStringList{"Data", "Macintosh HD", "Other"}));
    // Inside a volume: folders only, no packages, links or dot names.
    EXPECT_EQ(names(root->childAtIndex(0)), (QStringList{"Documents", "Music"}));
}

TEST_F(FolderTree, MountTableAnswersForTheVolumes)
{
    FileSystemVolumes::setShared(nullptr);
    Volumes::injectMountTable({{"/", "ext4", "/dev/sda1"},
                        {QFileInfo(data).canonicalFilePath(), "ext4", "/dev/sdb1"},
                        {volumes + "/Net", "cifs", "//nas/share"}});
    auto root = FileSystem::newRootItem(); // forgets earlier mount tables
    const VolumeFacts facts = FileSystemVolumes::shared().volumeOf(volumes + "/Data/Music");
    EXPECT_TRUE(facts.known);
    EXPECT_EQ(facts.mountPoint, QFileInfo(data).canonicalFilePath());
    EXPECT_EQ(facts.mountSource, "/dev/sdb1");
    EXPECT_EQ(facts.urlHost, "localhost");
    EXPECT_EQ(FileSystemVolumes::shared().volumeOf(volumes + "/Net/folder").urlHost, "nas");
    EXPECT_EQ(names(root.get()), (QStringList{"Data", "Macintosh HD", "Other"}));
    Volumes::clearMountTableInjection();
}

TEST_F(FolderTree, ModelLoadsFoldersWhenAsked)
{
    FileSystemModel model;
    model.setExperience(true);
    ASSERT_TRUE(model.canFetchMore({}));
    model.fetchMore({});
    ASSERT_EQ(model.rowCount(), 3);
    const QModelIndex dataRow = model.index(0, 0);
    EXPECT_EQ(dataRow.data().toString(), "Data");
    FileSystem* dataNode = model.itemForIndex(dataRow);
    // Expandable from a scan that lists nothing.
    EXPECT_TRUE(model.hasChildren(dataRow));
    EXPECT_FALSE(dataNode->isChildrenLoaded());
    EXPECT_EQ(model.rowCount(dataRow), 0);
    model.fetchMore(dataRow);
    EXPECT_EQ(model.rowCount(dataRow), 2);
    const QModelIndex music = model.index(1, 0, dataRow);
    EXPECT_FALSE(model.hasChildren(music));
    EXPECT_EQ(model.parent(music), dataRow);
}

TEST_F(FolderTree, CheckRules)
{
    // The model tester walks every folder: keep it off the whole boot volume.
    ASSERT_TRUE(QFile::remove(volumes + "/Macintosh HD"));
    FileSystemModel model;
    model.setExperience(true);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QString docs = volumes + "/Data/Documents";
    const QModelIndex docsRow = find(model, docs + "/Letters").parent();
    ASSERT_TRUE(docsRow.isValid());

    // Checking a folder gives its path alone; its folders show checked.
    model.setItemStatus(docsRow, 1);
    EXPECT_EQ(model.getCheckedItem(), QStringList{docs});
    EXPECT_EQ(model.index(1, 0, docsRow).data(Qt::CheckStateRole).toInt(), Qt::Checked);

    // Unchecking one inside clears the checked folder, the other keeps its mark.
    model.setItemStatus(model.index(0, 0, docsRow), 0);
    EXPECT_EQ(docsRow.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(model.getCheckedItem(), QStringList{docs + "/Taxes"});

    // A mixed folder clicked (1 minus its status) becomes checked.
    model.itemForIndex(docsRow)->setStatus(-1);
    EXPECT_EQ(docsRow.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
    model.setItemStatus(docsRow, 1 - model.itemForIndex(docsRow)->status());
    EXPECT_EQ(model.itemForIndex(docsRow)->status(), 1);
    EXPECT_EQ(model.getCheckedItem(), QStringList{docs});

    // Unchecking the top clears every mark below, the setData way as well.
    EXPECT_TRUE(model.setData(docsRow, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_TRUE(model.getCheckedItem().isEmpty());
}

TEST_F(FolderTree, MarksRestoredInAnyOrderKeepingHiddenPaths)
{
    FileSystemModel model;
    model.setExperience(true);
    model.resetRootItem();
    const QString base = volumes + "/Data";
    // Reversed against the tree's order, with a deleted folder and one the tree does not show.
    model.setCheckedItem({base + "/Music", base + "/Gone", base + "/.cache/thumbs",
                          base + "/Documents/Taxes", base + "/Documents/Letters"});
    EXPECT_EQ(model.getCheckedItem(), (QStringList{base + "/Documents/Letters", base + "/Documents/Taxes",
                                                   base + "/Music", base + "/.cache/thumbs"}));
    const QModelIndex letters = find(model, base + "/Documents/Letters");
    EXPECT_EQ(letters.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(letters.parent().data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

    // A folder opened inside a confirmed one shows checked; a hidden path under a checked folder
    // is not listed twice.
    model.resetRootItem();
    model.setCheckedItem({base, base + "/.cache/thumbs"});
    EXPECT_EQ(find(model, base + "/Documents/Taxes").data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model.getCheckedItem(), QStringList{base});
}

} // namespace
