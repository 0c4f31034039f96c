// A job's error log: its reader, the codes and dates read from it, the path that leads to it on
// a share, and the order of the error list.
#include "PictureShareLog.h"
#include "TempRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace PictureShareLog;

// Feeds hand-written logs, paths and error entries to the PictureShareLog functions. The parser
// turns each LOG element into a map of texts, and codeOf, serviceOf, dateOf and the sorting
// interpret those texts afterwards, so the later tests can build such maps without any XML. The
// path tests follow the way to a log file: splitLogPath separates the share from the names inside
// it, and readLogFile then opens the file below the mount point of that share.
TEST(PictureShareLogParser, EntriesAttributesAndChildren)
{
    const QByteArray xml = "<?xml version=\"1.0\"?><LOGS>"
                           "<LOG code=\"0x11\" web=\"1\"><user>alice</user><path>DISK1/a.jpg</path><date>1700000000</date></LOG>"
                           "<other>ignored</other>"
                           "<LOG code=\"15\"><code>0</code><user>bob</user><empty/></LOG>"
                           "</LOGS>";
    QVariantList entries;
    ASSERT_TRUE(PictureShareLogParser().parseXMLData(xml, &entries));
    ASSERT_EQ(entries.size(), 2);
    const QVariantMap first = entries[0].toMap();
    EXPECT_EQ(first.value("user"), "alice");
    EXPECT_EQ(codeOf(first), 0x11u);
    EXPECT_EQ(serviceOf(first), 1);
    EXPECT_EQ(dateOf(first), 1700000000);
    // A child's text replaces the attribute; an element without text stores an empty value.
    EXPECT_EQ(codeOf(entries[1].toMap()), 0u);
    EXPECT_EQ(entries[1].toMap().value("empty"), "");

    // A fault keeps the entries before it; a DTD is refused outright.
    entries.clear();
    // The second entry breaks off at a mismatched end tag. The result is false, yet the finished
    // first entry stays, so callers can show part of a damaged log.
    EXPECT_FALSE(PictureShareLogParser().parseXMLData("<L><LOG code=\"11\"/><LOG code=\"12\"><user>x</LOG>", &entries));
    EXPECT_EQ(entries.size(), 1);
    entries.clear();
    EXPECT_FALSE(PictureShareLogParser().parseXMLData(
        "<!DOCTYPE L [<!ENTITY e \"x\">]><L><LOG code=\"11\"><user>&e;</user></LOG></L>", &entries));
    EXPECT_TRUE(entries.isEmpty());
}

TEST(PictureShareLogParser, CodesReadAsHexadecimal)
{
    // The prefix is optional and the digits are hexadecimal either way: "11" is 17, not eleven.
    // Surrounding blanks are ignored, and text that is not a number counts as 0, the code for no
    // error.
    const std::pair<const char*, uint32_t> cases[] = {{"11", 0x11}, {"0x11", 0x11}, {"0X15", 0x15}, {" 16 ", 0x16},
                                                      {"0", 0},     {"zz", 0},      {"", 0}};
    for (const auto& [text, code] : cases)
        EXPECT_EQ(codeOf({{"code", QString::fromLatin1(text)}}), code) << text;
    QVariantList entries = {QVariantMap{{"code", "15"}}, QVariantMap{{"code", "0"}}, QVariantMap{{"code", "x"}},
                            QVariantMap{{"code", "0x11"}}};
    // "0" goes, and so does "x", because it reads as 0. "15" and "0x11" remain in their order.
    removeEntriesWithoutError(&entries);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(codeOf(entries.last().toMap()), 0x11u);
}

TEST(PictureShareLogPath, SplitRefusesEscapes)
{
    QString share;
    QStringList inside;
    ASSERT_TRUE(splitLogPath(QStringLiteral("DISK1/logs/Trip.xml"), &share, &inside));
    EXPECT_EQ(share, "DISK1");
    EXPECT_EQ(inside, (QStringList{"logs", "Trip.xml"}));
    // Names are judged as they are written, not by where they lead. An empty name, "." or ".." is
    // refused at any place, and so is a share with no file behind it.
    for (const char* bad : {"", "/DISK1/a.xml", "DISK1", "DISK1/../etc/passwd", "DISK1/./a.xml", "DISK1//a.xml",
                            "DISK1/a/..", "../a.xml"})
        EXPECT_FALSE(splitLogPath(QLatin1String(bad), &share, &inside)) << bad;
}

TEST(PictureShareLogPath, FileMustStayInsideTheShare)
{
    TempRoot root;
    const QString mount = root.path() + QStringLiteral("/mnt/DISK1");
    ASSERT_TRUE(writeTestFile(mount + QStringLiteral("/logs/Trip.xml"), "<L/>"));
    ASSERT_TRUE(writeTestFile(root.path() + QStringLiteral("/secret.xml"), "<S/>"));
    // Two links that differ in their target alone: this one leads out of the mount point, the next
    // one stays inside. Reading has to follow a link before it decides, since both names look
    // harmless.
    ASSERT_TRUE(QFile::link(root.path() + QStringLiteral("/secret.xml"), mount + QStringLiteral("/logs/out.xml")));
    ASSERT_TRUE(QFile::link(mount + QStringLiteral("/logs/Trip.xml"), mount + QStringLiteral("/logs/in.xml")));
    ASSERT_TRUE(QDir().mkpath(mount + QStringLiteral("/logs/dir.xml")));

    QByteArray data;
    QString why;
    ASSERT_TRUE(readLogFile(mount, {"logs", "Trip.xml"}, &data, &why)) << why.toStdString();
    EXPECT_EQ(data, "<L/>");
    EXPECT_TRUE(readLogFile(mount, {"logs", "in.xml"}, &data, &why));
    EXPECT_FALSE(readLogFile(mount, {"logs", "out.xml"}, &data, &why));
    EXPECT_EQ(why, "the log file lies outside its share");
    EXPECT_FALSE(readLogFile(mount, {"logs", "missing.xml"}, &data, &why));
    EXPECT_FALSE(readLogFile(mount, {"logs", "dir.xml"}, &data, &why));
    EXPECT_FALSE(readLogFile(root.path() + QStringLiteral("/nowhere"), {"a.xml"}, &data, &why));

    QFile big(mount + QStringLiteral("/logs/big.xml"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte more than the limit. The size is set without writing data, and the file is closed
    // before it is read.
    ASSERT_TRUE(big.resize(kMaxLogFile + 1));
    big.close();
    EXPECT_FALSE(readLogFile(mount, {"logs", "big.xml"}, &data, &why));
}

TEST(PictureShareErrorList, SortsCodesAndDatesAsNumbers)
{
    QVariantList entries = {
        QVariantMap{{"code", "0x16"}, {"user", "bob"}, {"path", "D/b"}, {"date", "999"}},
        QVariantMap{{"code", "15"}, {"user", "Alice"}, {"path", "d/A"}, {"date", "1700000000"}},
        QVariantMap{{"code", "0x11"}, {"user", "carol"}, {"path", "D/c"}, {"date", "1000"}},
    };
    // Captures entries by reference, so each call shows the order left by the latest sort.
    auto column = [&](const char* key) {
        QStringList out;
        for (const QVariant& e : entries)
            out << e.toMap().value(QLatin1String(key)).toString();
        return out;
    };
    // As numbers the codes are 0x11, 0x15 and 0x16. Compared as text, "15" would come last, after
    // both codes with a prefix.
    sortEntries(&entries, columnIndex(QStringLiteral("PSError")), true);
    EXPECT_EQ(column("code"), (QStringList{"0x11", "15", "0x16"}));
    sortEntries(&entries, columnIndex(QStringLiteral("PSErrDate")), false);
    // Descending by value. As text, "999" would come first.
    EXPECT_EQ(column("date"), (QStringList{"1700000000", "1000", "999"}));
    sortEntries(&entries, columnIndex(QStringLiteral("PSErrUser")), true);
    EXPECT_EQ(column("user"), (QStringList{"Alice", "bob", "carol"}));
    // Case is ignored: d/A counts as less than D/b and so ends up last in descending order. By
    // character code the lower-case d would put it first.
    sortEntries(&entries, columnIndex(QStringLiteral("PSErrFolder")), false);
    EXPECT_EQ(column("path"), (QStringList{"D/c", "D/b", "d/A"}));
    EXPECT_EQ(columnIndex(QStringLiteral("Other")), -1);
    // An unknown column gives index -1, and with it two different entries compare as equal.
    EXPECT_EQ(compareEntries(entries[0].toMap(), entries[1].toMap(), -1), 0);
}
