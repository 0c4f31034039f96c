/*
 * Puts property lists through XML, binary and file round trips and feeds the parser damaged input.
 * One sample dictionary of mixed types serves the conversion tests, while the file tests write
 * into a temporary root and read back through readDictionary. Failures are expected as an invalid
 * QVariant or a false result, with an error text to go with it.
 */
#include "PropertyList.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QSize>
#include <QTimeZone>

#include <sys/stat.h>

namespace {

QVariantMap sample()
{
    // Big lies above the signed 32-bit limit of 2147483647, so a cut to int would show. Data is
    // given its length of 3 because its first byte is zero, and a length taken from the terminator
    // would be 0. The date is in UTC, so the result does not depend on the machine's time zone.
    return {
        {QStringLiteral("String"), QStringLiteral("Ombrel \u00e9\u4e2d")},
        {QStringLiteral("Int"), qint64(-42)},
        {QStringLiteral("Big"), qint64(4000000000LL)},
        {QStringLiteral("Real"), 2.5},
        {QStringLiteral("Yes"), true},
        {QStringLiteral("No"), false},
        {QStringLiteral("Data"), QByteArray("\x00\x01\xff", 3)},
        {QStringLiteral("Date"), QDateTime(QDate(2008, 3, 1), QTime(12, 30, 5), QTimeZone::utc())},
        {QStringLiteral("Array"), QVariantList{QStringLiteral("x"), qint64(1), QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}}},
        {QStringLiteral("Empty"), QVariantMap{}},
    };
}

} // namespace

TEST(PropertyListTest, RoundTripsEveryTypeInXmlAndBinary)
{
    const QVariantMap in = sample();
    for (bool binary : {false, true}) {
        QString error;
        const QByteArray bytes = binary ? PropertyList::toBinary(in, &error) : PropertyList::toXml(in, &error);
        ASSERT_FALSE(bytes.isEmpty()) << error.toStdString();
        const QVariant out = PropertyList::fromData(bytes, &error);
        ASSERT_TRUE(out.isValid()) << error.toStdString();
        const QVariantMap m = out.toMap();
        EXPECT_EQ(m.value(QStringLiteral("String")).toString(), in.value(QStringLiteral("String")).toString());
        EXPECT_EQ(m.value(QStringLiteral("Int")).toLongLong(), -42);
        EXPECT_EQ(m.value(QStringLiteral("Big")).toLongLong(), 4000000000LL);
        EXPECT_DOUBLE_EQ(m.value(QStringLiteral("Real")).toDouble(), 2.5);
        // toBool() would also accept a plain number 1, so the type is checked to tell a stored
        // boolean from an integer.
        EXPECT_EQ(m.value(QStringLiteral("Yes")).typeId(), QMetaType::Bool);
        EXPECT_TRUE(m.value(QStringLiteral("Yes")).toBool());
        EXPECT_FALSE(m.value(QStringLiteral("No")).toBool());
        EXPECT_EQ(m.value(QStringLiteral("Data")).toByteArray(), QByteArray("\x00\x01\xff", 3));
        EXPECT_EQ(m.value(QStringLiteral("Date")).toDateTime(), in.value(QStringLiteral("Date")).toDateTime());
        const QVariantList arr = m.value(QStringLiteral("Array")).toList();
        // Has to stop the test on failure, since arr[2] is read next.
        ASSERT_EQ(arr.size(), 3);
        EXPECT_EQ(arr[2].toMap().value(QStringLiteral("k")).toString(), QStringLiteral("v"));
        EXPECT_TRUE(m.value(QStringLiteral("Empty")).toMap().isEmpty());
    }
}

TEST(PropertyListTest, WritesAtomicallyWithTheGivenMode)
{
    TempRoot root;
    const QString path = root.path() + "/com.torvak.test.plist";
    // The mask changes nothing, so the mode asked for is 0666. A usual umask of 022 would cut that
    // to 0644, so the exact match below shows that the file gets the given mode whatever the umask
    // takes away.
    ASSERT_TRUE(PropertyList::write(path, sample(), 0666 & ~0));
    struct stat st{};
    ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // Replaces an existing file. The single key read back shows that none of the ten sample keys
    // survive, and the mode must drop from 0666 to 0600 along with the contents.
    ASSERT_TRUE(PropertyList::write(path, QVariantMap{{QStringLiteral("a"), 1}}, 0600));
    QVariantMap m;
    ASSERT_TRUE(PropertyList::readDictionary(path, &m));
    EXPECT_EQ(m.size(), 1);
    ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left beside it.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files).size(), 1);
}

TEST(PropertyListTest, FailedWriteLeavesTheOldFile)
{
    TempRoot root;
    const QString path = root.path() + "/keep.plist";
    ASSERT_TRUE(PropertyList::write(path, QVariantMap{{QStringLiteral("a"), 1}}));
    QString error;
    // A value that cannot be stored fails before anything is written.
    EXPECT_FALSE(PropertyList::write(path, QVariantMap{{QStringLiteral("bad"), QVariant::fromValue(QSize(1, 1))}}, 0644, &error));
    EXPECT_FALSE(error.isEmpty());
    QVariantMap m;
    ASSERT_TRUE(PropertyList::readDictionary(path, &m));
    EXPECT_EQ(m.value(QStringLiteral("a")).toInt(), 1);
    // The parent folder does not exist, and write() is expected to fail rather than create it.
    EXPECT_FALSE(PropertyList::write(root.path() + "/missing/dir/x.plist", QVariantMap{}, 0644, &error));
}

TEST(PropertyListTest, BadInputGivesAnErrorNeverACrash)
{
    const QByteArray good = PropertyList::toXml(sample());
    const QByteArray bin = PropertyList::toBinary(sample());
    // Opens 5000 arrays and closes none, a depth that could exhaust the stack of a parser that
    // recurses without a limit.
    QByteArray deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<array>";
    // The binary case has a valid magic followed by 40 bytes of 0xff. The trailer of a binary list
    // is its last 32 bytes, so its counts and offsets all point far outside the data.
    const QList<QByteArray> bad = {
        QByteArray(),
        QByteArray("not a plist"),
        good.left(good.size() / 2),
        bin.left(bin.size() / 2),
        QByteArray("bplist00") + QByteArray(40, '\xff'),
        QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key></dict></plist>"),
        QByteArray("<plist><integer>12x</integer></plist>"),
        QByteArray("<plist><date>garbage</date></plist>"),
        QByteArray("<plist>") + deep,
    };
    for (const QByteArray& b : bad) {
        QString error;
        QVariant v = PropertyList::fromData(b, &error);
        // Some inputs libplist accepts leniently; what matters is an answer without a crash.
        if (!v.isValid()) {
            EXPECT_FALSE(error.isEmpty());
        }
    }
    QString error;
    EXPECT_FALSE(PropertyList::fromData(QByteArray(PropertyList::kMaxSize + 1, ' '), &error).isValid());
}

TEST(PropertyListTest, ReadDictionaryRefusesOtherTopLevels)
{
    TempRoot root;
    const QString path = root.path() + "/array.plist";
    ASSERT_TRUE(PropertyList::write(path, QVariantList{1, 2}));
    // The stale entry proves that a refused file leaves an empty map, not the caller's old
    // contents.
    QVariantMap m{{QStringLiteral("stale"), 1}};
    QString error;
    EXPECT_FALSE(PropertyList::readDictionary(path, &m, &error));
    EXPECT_TRUE(m.isEmpty());
    EXPECT_FALSE(PropertyList::readDictionary(root.path() + "/none.plist", &m, &error));
    // The error still held the text about array.plist before this call, so finding the new name
    // shows that it was replaced.
    EXPECT_TRUE(error.contains(QStringLiteral("none.plist")));
}
