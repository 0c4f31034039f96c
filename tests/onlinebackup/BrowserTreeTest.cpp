// The online-file browser's tree, texts and restore runs against the in-process stand-in.
#include "S3BucketObjectItem.h"
#include "S3RestoreRun.h"
#include "StorageClientFixture.h"
#include "StorageServiceSim.h"
#include "TimeZoneScope.h"

namespace {

// Builds one listing line as the tree takes it, with the size as text.
QVariantMap line(const char* key, const char* size = "10")
{
    return {{QStringLiteral("Key"), QLatin1String(key)}, {QStringLiteral("Size"), QLatin1String(size)}};
}

QStringList dump(const S3BucketObjectItem* root)
{
    QStringList lines;
    S3BucketBrowserTree::debugDisplay(root, 0, &lines);
    return lines;
}

TEST(BrowserTree, KeysBecomeFoldersAndFiles)
{
    // Date texts depend on the time zone, so it is fixed for the 1970 check below.
    TimeZoneScope utc("UTC");
    S3BucketBrowserTree tree;
    // From J/a/b/c.txt/86400 the prefix J/ and the last part, the time, are taken off, which
    // leaves a/b/c.txt. Left out of the tree are paths with an empty, . or .. part, a key with
    // nothing but its last part, and keys under another prefix.
    tree.reloadDataList({line("J/a/b/c.txt/86400", "1022"), line("J/a/b/c.txt/90000", "2048"), line("J/a/d.txt/x1", "5"),
                         line("J/../evil/1"), line("J/a/./x/1"), line("J//y/1"), line("J/onlytime"), line("K/other/1"),
                         line("J/top.txt/12abc", "7")},
                        QStringLiteral("J/"));
    const S3BucketObjectItem* root = tree.rootItem();
    ASSERT_TRUE(root);
    EXPECT_EQ(dump(root), (QStringList{QStringLiteral("/"), QStringLiteral("  a"), QStringLiteral("    b"),
                                       QStringLiteral("      c.txt"), QStringLiteral("    d.txt"), QStringLiteral("  top.txt")}));
    const S3BucketObjectItem* a = root->directoryChildAtIndex(0);
    ASSERT_TRUE(a);
    // Folders are counted and indexed apart from files: the root also holds top.txt, and child()
    // of a lists b and then d.txt.
    EXPECT_EQ(root->numberOfDirectoryChild(), 1);
    EXPECT_EQ(a->numberOfDirectoryChild(), 1);
    const S3BucketObjectItem* c = a->directoryChildAtIndex(0)->child()[0].get();
    // Two versions, one row: the last listed gives size, date and key.
    EXPECT_EQ(c->keyName(), QStringLiteral("J/a/b/c.txt/90000"));
    EXPECT_EQ(c->fileSize(), 2048.f);
    EXPECT_EQ(c->fullPath(), QStringLiteral("/a/b/c.txt"));
    EXPECT_EQ(a->child()[1]->dateModified(), 0); // not digits
    // Leading digits are enough: 12abc reads as 12, while x1 above has none and gives 0.
    EXPECT_EQ(root->child()[1]->dateModified(), 12);

    S3BucketBrowserTree one;
    one.reloadDataList({line("J/a/b/c.txt/86400")}, QStringLiteral("J/"));
    const S3BucketObjectItem* c1 = one.rootItem()->child()[0]->child()[0]->child()[0].get();
    EXPECT_EQ(S3BucketBrowserTree::getDateTimeString(c1->dateModified()), QStringLiteral("1970-01-02 00:00"));

    // Keys of a folder and a drop of it.
    EXPECT_EQ(S3BucketBrowserTree::selectedObjectsKeyNames({a}),
              (QStringList{QStringLiteral("J/a/b/c.txt/90000"), QStringLiteral("J/a/d.txt/x1")}));
    QStringList keys, dsts;
    // The two lists pair up by index. Destinations start at the dropped folder itself, so
    // /a/b/c.txt lands at /D/b/c.txt, without a.
    S3BucketBrowserTree::namesOfPromisedFilesDroppedAtDestination({a->directoryChildAtIndex(0)}, QStringLiteral("/D"),
                                                                   &keys, &dsts);
    EXPECT_EQ(keys, QStringList{QStringLiteral("J/a/b/c.txt/90000")});
    EXPECT_EQ(dsts, QStringList{QStringLiteral("/D/b/c.txt")});

    // No lines: no tree.
    tree.reloadDataList({}, QStringLiteral("J/"));
    EXPECT_EQ(tree.rootItem(), nullptr);
}

TEST(BrowserTree, SizeTexts)
{
    // The step to the next unit comes at 1023, not 1024: 1023 / 1024 is 0.999 and shows as 1.0 KB.
    // Bytes are cut, not rounded, so 1022.9 stays 1022. GB is the largest unit, hence 5 * 1024 =
    // 5120.0 GB.
    const std::pair<double, const char*> cases[] = {
        {0, "0 bytes"},          {1022, "1022 bytes"},       {1022.9, "1022 bytes"},         {1023, "1.0 KB"},
        {1022.5 * 1024, "1022.5 KB"}, {1023.0 * 1024, "1.0 MB"}, {1023.0 * 1024 * 1024, "1.0 GB"},
        {5.0 * 1024 * 1024 * 1024 * 1024, "5120.0 GB"}};
    for (const auto& [size, text] : cases)
        EXPECT_EQ(S3BucketBrowserTree::stringFromFileSize(size), QLatin1String(text)) << size;
}

// Runs restores against a simulated storage service in this process. SetUp starts it, enters an
// account and a bucket, and offers it as the HTTP proxy, so that requests to the service's address
// reach it. Tests put objects in, start run and wait for its finished signal.
class BrowserRestore : public TempRootTest
{
protected:
    void SetUp() override
    {
        QString error;
        // Port 0 lets the system pick a free one, so the proxy address can be built only after
        // listen.
        ASSERT_TRUE(sim.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0, &error));
        sim.addAccount({kAccessKey, kSecretKey, kUserToken});
        sim.addBucket(QStringLiteral("bkt"));
        tempRoot.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(sim.port()));
        tempRoot.setEnv("no_proxy", QString());
        target = tempRoot.path() + QStringLiteral("/T");
        QDir().mkpath(target);
    }
    // Checked after each test, so failed and cancelled transfers are covered as well as good ones.
    void TearDown() override { expectNoSecrets(log.lines()); }

    QList<QVariantMap> requests(const QStringList& keys, const QStringList& dsts = {})
    {
        QList<QVariantMap> out;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            QVariantMap r{{QStringLiteral("Restore Key Name"), keys[i]}};
            // Without a Restore Path the run derives the place from the key: J/a/b/c.txt/86400
            // goes to a/b/c.txt under the target.
            if (i < dsts.size())
                r.insert(QStringLiteral("Restore Path"), dsts[i]);
            out << r;
        }
        return out;
    }

    LogCapture log;
    StorageServiceSim sim{kEndpoint, kProductToken};
    S3ServiceAPI api{standInSettings()};
    // Holds a pointer to api, so api must stay declared before it: members are destroyed in
    // reverse order.
    S3RestoreRun run{&api, {QStringLiteral("J"), QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken}};
    QString target;
};

TEST_F(BrowserRestore, FolderRestoredAndDroppedByteIdentical)
{
    const QByteArray body = StorageServiceSim::patternBody(300000);
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/a/b/c.txt/86400"), body);
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/a/b/d e.txt/86400"), "small");
    bool finished = false;
    QObject::connect(&run, &S3RestoreRun::finished, [&] { finished = true; });
    // Starts below any real value, so the first report counts as a move; repeated signals with an
    // unchanged value do not.
    double lastValue = -1;
    int moves = 0;
    QObject::connect(&run, &S3RestoreRun::progressChanged, [&] {
        if (run.value() != lastValue)
            ++moves;
        lastValue = run.value();
    });
    run.getObjects(requests({QStringLiteral("J/a/b/c.txt/86400"), QStringLiteral("J/a/b/d e.txt/86400")}), target);
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_TRUE(run.failures().isEmpty()) << run.failures().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(readAll(target + QStringLiteral("/a/b/c.txt")) == body);
    EXPECT_EQ(readAll(target + QStringLiteral("/a/b/d e.txt")), QByteArray("small"));
    EXPECT_GT(moves, 2); // the bar moves

    // b dropped into D: D/b/c.txt.
    const QString drop = tempRoot.path() + QStringLiteral("/D");
    QDir().mkpath(drop);
    // The connections from the first run are still in place, so only the flag is reset.
    finished = false;
    // The drop folder bounds the paths of a drop.
    run.getObjects(requests({QStringLiteral("J/a/b/c.txt/86400")}, {drop + QStringLiteral("/b/c.txt")}), drop);
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_TRUE(readAll(drop + QStringLiteral("/b/c.txt")) == body);
}

TEST_F(BrowserRestore, FailuresAreReportedAndCancelStopsTheRun)
{
    for (const char* key : {"J/f/1.bin/1", "J/f/2.bin/1", "J/f/3.bin/1"})
        sim.putObject(QStringLiteral("bkt"), QLatin1String(key), StorageServiceSim::patternBody(120000));
    sim.setObjectFault(QStringLiteral("J/f/1.bin/1"), StorageServiceSim::Fault::Status404);
    bool finished = false;
    QObject::connect(&run, &S3RestoreRun::finished, [&] { finished = true; });
    // One failed object does not end the run: 3.bin after it is still restored.
    run.getObjects(requests({QStringLiteral("J/f/1.bin/1"), QStringLiteral("J/f/3.bin/1")}), target);
    ASSERT_TRUE(waitFor([&] { return finished; }));
    ASSERT_EQ(run.failures().size(), 1);
    EXPECT_TRUE(run.failures()[0].startsWith(QStringLiteral("/f/1.bin: Server returned status code 404")));
    EXPECT_TRUE(readAll(target + QStringLiteral("/f/3.bin")) == StorageServiceSim::patternBody(120000));

    // Cancel in the second of three: the first whole, an existing file kept, the third never asked for.
    QFile::remove(target + QStringLiteral("/f/3.bin"));
    sim.setObjectFault(QStringLiteral("J/f/1.bin/1"), StorageServiceSim::Fault::None);
    sim.setObjectFault(QStringLiteral("J/f/2.bin/1"), StorageServiceSim::Fault::Stall, 40000);
    ASSERT_TRUE(writeFile(target + QStringLiteral("/f/2.bin"), "existing"));
    // The first run asked for 3.bin too, and its requests must not count in the last check.
    sim.clearRequests();
    finished = false;
    run.getObjects(requests({QStringLiteral("J/f/1.bin/1"), QStringLiteral("J/f/2.bin/1"), QStringLiteral("J/f/3.bin/1")}),
                   target);
    // keyIndex counts from 0, so 1 is 2.bin. The stall holds that transfer at 40000 of 120000
    // bytes, so the run cannot finish before cancel is called.
    ASSERT_TRUE(waitFor([&] { return run.keyIndex() == 1 && run.value() >= 40000; }));
    run.cancel();
    // Checked with no wait in between: cancel emits finished before it returns.
    EXPECT_TRUE(finished);
    EXPECT_TRUE(run.wasCancelled());
    sim.releaseStalls();
    EXPECT_TRUE(readAll(target + QStringLiteral("/f/1.bin")) == StorageServiceSim::patternBody(120000));
    EXPECT_EQ(readAll(target + QStringLiteral("/f/2.bin")), QByteArray("existing"));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral("/f/3.bin")));
    // Also shows that no partial file of the cancelled transfer is left beside the others.
    EXPECT_EQ(treeOf(target + QStringLiteral("/f")), (QStringList{QStringLiteral("1.bin"), QStringLiteral("2.bin")}));
    for (const auto& r : sim.requests())
        EXPECT_FALSE(r.path.contains("3.bin"));
}

} // namespace
