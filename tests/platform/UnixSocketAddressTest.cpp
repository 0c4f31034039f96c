/*
 * Checks the conversion of a path into a sockaddr_un: a path that fits comes back unchanged with
 * the AF_UNIX family, and one that is empty or too long is refused with an error.
 */
#include "UnixSocketAddress.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(UnixSocketAddressTest, TakesPathsThatFitAndRefusesTheRest)
{
    struct Case {
        QString path;
        bool fits;
    };
    // The slash counts too: with kMaxPath - 1 letters the path is exactly kMaxPath bytes and still
    // fits, and one more letter tips it over.
    const Case cases[] = {
        {QStringLiteral("/tmp/ombrel-abc/control.sock"), true},
        {QStringLiteral("/") + QString(int(UnixSocketAddress::kMaxPath) - 1, QLatin1Char('a')), true},
        {QStringLiteral("/") + QString(int(UnixSocketAddress::kMaxPath), QLatin1Char('a')), false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        sockaddr_un address;
        QString error;
        EXPECT_EQ(UnixSocketAddress::make(c.path, &address, &error), c.fits) << c.path.toStdString();
        if (c.fits) {
            EXPECT_EQ(address.sun_family, AF_UNIX);
            EXPECT_EQ(QString::fromLocal8Bit(address.sun_path), c.path);
        } else {
            EXPECT_FALSE(error.isEmpty());
        }
    }
    // The error names the path and both lengths.
    const QString tooLong = QStringLiteral("/") + QString(200, QLatin1Char('b'));
    sockaddr_un address;
    QString error;
    ASSERT_FALSE(UnixSocketAddress::make(tooLong, &address, &error));
    EXPECT_TRUE(error.contains(tooLong)) << error.toStdString();
    // One slash and 200 letters make 201 bytes. On Linux sun_path has 108 bytes, which leaves 107
    // beside the terminating zero.
    EXPECT_TRUE(error.contains(QStringLiteral("201 bytes"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("at most 107"))) << error.toStdString();
}
