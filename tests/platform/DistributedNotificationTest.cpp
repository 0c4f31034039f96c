/*
 * Checks notification delivery within one process and between two. First a worker's post has to
 * reach the observer on the main thread; then a separate poster program sends a dictionary over
 * the session bus and each value is compared on arrival. The owner pointer is the key by which
 * removeObserver finds what addObserver registered.
 */
#include "DistributedNotificationCenter.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <thread>

TEST(NotificationCenterTest, DeliversOnMainThreadAndHonoursRemoval)
{
    NotificationCenter center;
    int owner = 0;
    std::atomic<int> hits{0};
    std::atomic<bool> onMain{true};
    center.addObserver(&owner, QStringLiteral("A"), [&](const Notification& n) {
        EXPECT_EQ(n.userInfo.value(QStringLiteral("k")).toInt(), 5);
        onMain = onMain && MainThread::isMainThread();
        ++hits;
    });
    center.post(QStringLiteral("A"), {}, {{QStringLiteral("k"), 5}});
    center.post(QStringLiteral("B"));
    // A post from the main thread has run its observer by the time it returns, and B does not
    // reach the observer of A, so no wait is needed.
    EXPECT_EQ(hits, 1);

    std::thread worker([&] { center.post(QStringLiteral("A"), {}, {{QStringLiteral("k"), 5}}); });
    // Waits before the join so that the main thread is free to run the worker's notification.
    EXPECT_TRUE(MainThread::wait([&] { return hits == 2; }, 5, 5000));
    worker.join();
    EXPECT_TRUE(onMain);

    center.removeObserver(&owner);
    center.post(QStringLiteral("A"));
    EXPECT_EQ(hits, 2);
}

TEST(DistributedNotificationTest, ArrivesFromAnotherProcessWithItsDictionary)
{
    auto& center = DistributedNotificationCenter::defaultCenter();
    if (!center.isConnected())
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    // A name of this test's own, so no other test on the same bus can disturb it.
    const QString name = QStringLiteral("OmbrelTestNote%1").arg(QCoreApplication::applicationPid());
    Notification got;
    bool received = false;
    int owner = 0;
    center.addObserver(&owner, name, [&](const Notification& n) {
        got = n;
        received = true;
    });
    TestProcess poster;
    ASSERT_TRUE(poster.start(QStringLiteral(DNC_POSTER), {name}));
    EXPECT_TRUE(MainThread::wait([&] { return received; }, 10, 10000)) << poster.output().constData();
    // Removed ahead of the ASSERT below, which may leave the test while the shared center still
    // holds a handler that refers to its locals.
    center.removeObserver(&owner);
    ASSERT_TRUE(received);
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.userInfo.value(QStringLiteral("Path")).toString(), QStringLiteral("/Volumes/Disk \u00e9"));
    EXPECT_EQ(got.userInfo.value(QStringLiteral("Count")).toInt(), 42);
    // The length is given because the data holds a zero byte, where a C string would end.
    EXPECT_EQ(got.userInfo.value(QStringLiteral("Bytes")).toByteArray(), QByteArray("\x01\x02\x00\x03", 4));
    const QVariantMap inner = got.userInfo.value(QStringLiteral("Inner")).toMap();
    EXPECT_EQ(inner.value(QStringLiteral("Vendor")).toInt(), 1452);
    EXPECT_TRUE(inner.value(QStringLiteral("Flag")).toBool());
    const QVariantList list = got.userInfo.value(QStringLiteral("List")).toList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toString(), QStringLiteral("a"));
    EXPECT_EQ(list[1].toInt(), 7);
    EXPECT_EQ(poster.waitForExit(), 0);
}
