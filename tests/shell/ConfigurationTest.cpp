/*
 * Checks how settings are created, read and written across two places: a shared folder for the
 * computer's settings and a private folder for the user's own. The fixture tests run in a
 * temporary root, and most call checkPlists() first, because the savers refuse to create files
 * that are missing. Stored data is then examined from two sides: through the loaders, which fill
 * in fallbacks, and directly through PropertyList or raw bytes, which show what is really on disk.
 * The last two tests touch no files and check plain functions on their arguments.
 */
#include "Configuration.h"
#include "OptionState.h"
#include "PropertyList.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <sys/stat.h>

namespace {

// Returns 0 when stat fails, so a missing file fails a comparison with an expected mode instead of
// stopping the test.
mode_t modeOf(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits. With 0777 the
    // expected 02775 of the shared folder would read as 0775.
    return st.st_mode & 07777;
}

// Reads the shared file alone, without the user's file and without the loaders' fallbacks, so
// tests can tell what is stored from what loadOptions() makes of it.
QVariantMap readConfiguration()
{
    QVariantMap m;
    PropertyList::readDictionary(Configuration::configurationFilePath(), &m);
    return m;
}

// Gathers the three outputs of one loadOptions() call so that a test can compare them together.
struct Loaded {
    OptionState state;
    QStringList broadcast;
    QString tab;
};

// Starts from a fresh OptionState each time. A field that loadOptions() leaves untouched therefore
// shows its initial value, not one from an earlier load.
Loaded load()
{
    Loaded l;
    Configuration::loadOptions(&l.state, &l.broadcast, &l.tab);
    return l;
}

// Sets three fields and leaves the rest at OptionState's own initial values. The 20 has no key in
// the default file, so it has to come from the loader's fallback.
OptionState defaultState()
{
    OptionState s;
    s.RefreshInterval = 5;
    s.StartUpApplication = 1;
    s.RequestUseAutoDisconnect = 20;
    return s;
}

class ConfigurationTest : public TempRootTest
{
protected:
    // The settings as they are stored: the user's own keys in their file, the rest in the shared one.
    void writeConfiguration(const QVariantMap& dict)
    {
        // Creates the folders and files before they are overwritten below. A failed ASSERT in this
        // helper leaves only the helper, not the test that called it.
        ASSERT_TRUE(Configuration::checkPlists());
        QVariantMap shared;
        QVariantMap mine;
        // The conditional yields a reference to one of the two maps, so each key lands in exactly
        // one file. "Preselected List ID" goes to the user's map, for example, and "Refresh
        // Interval" to the shared one.
        for (auto it = dict.cbegin(); it != dict.cend(); ++it)
            (Configuration::isUserKey(it.key()) ? mine : shared).insert(it.key(), it.value());
        // Both files receive whole dictionaries, even empty ones, so keys from an earlier call in
        // the same test do not linger and can count as absent.
        ASSERT_TRUE(PropertyList::write(Configuration::configurationFilePath(), shared));
        ASSERT_TRUE(PropertyList::write(Configuration::userConfigurationFilePath(), mine));
    }
};

} // namespace

TEST_F(ConfigurationTest, FirstStartCreatesTheFolderAndTheThreeFilesWithDefaults)
{
    // Guards the premise of a first start: if the folder already existed, the checks below would
    // not show that checkPlists() made it.
    ASSERT_FALSE(QFileInfo::exists(Configuration::cfgFileDirectoryPath()));
    ASSERT_TRUE(Configuration::checkPlists());

    EXPECT_EQ(Configuration::cfgFileDirectoryPath(),
              tempRoot.resolve(QStringLiteral("/Library/Preferences/Torvak/OmbrelControlCenter")));
    EXPECT_EQ(modeOf(tempRoot.resolve(QStringLiteral("/Library/Preferences/Torvak"))), 0755u);
    // The leading 2 is the setgid bit: files created in this folder take the folder's group, which
    // together with mode 0664 lets all members of that group write them.
    EXPECT_EQ(modeOf(Configuration::cfgFileDirectoryPath()), 02775u);
    for (const QString& f : {Configuration::configurationFilePath(), Configuration::devicesListFilePath()})
        EXPECT_EQ(modeOf(f), 0664u) << qPrintable(f);
    // The user's own settings are in their own folder, for them alone.
    EXPECT_EQ(Configuration::userFolderPath(), tempRoot.home() + QStringLiteral("/.config/OmbrelControlCenter"));
    for (const QString& f : {Configuration::userConfigurationFilePath(), Configuration::serversListFilePath()}) {
        EXPECT_TRUE(f.startsWith(Configuration::userFolderPath())) << qPrintable(f);
        EXPECT_EQ(modeOf(f), 0600u) << qPrintable(f);
    }

    // New list files hold an empty array, not an empty file, so they load as valid lists with no
    // entries.
    EXPECT_EQ(PropertyList::read(Configuration::serversListFilePath()), QVariant(QVariantList()));
    EXPECT_EQ(PropertyList::read(Configuration::devicesListFilePath()), QVariant(QVariantList()));

    const QVariantMap config = readConfiguration();
    // Numbers and switches are stored as strings. The shared file also carries defaults for keys
    // that belong to the user, such as the tab and the broadcast list.
    const QVariantMap expected{
        {"Plist Version", "v1.0"},
        {"Refresh Interval", "5"},
        {"Set Start Show Application", "0"},
        {"Set Start Up Application", "1"},
        {"Error Lost Message", "0"},
        {"Hide Disconnect Message", "0"},
        {"Use Broadcast Address", "0"},
        {"Broadcast List", QVariantMap()},
        {"Preselected List ID", "DeviceList"},
        {"Auto Connect Default Enable", "0"},
    };
    // Compares the whole map, so an extra key fails as surely as a missing or changed one.
    EXPECT_EQ(config, expected);

    const Loaded l = load();
    EXPECT_EQ(l.state, defaultState());
    EXPECT_TRUE(l.broadcast.isEmpty());
    EXPECT_EQ(l.tab, "DeviceList");
}

TEST_F(ConfigurationTest, OnlyMissingFilesAreCreatedAndExistingOnesKeepTheirBytes)
{
    ASSERT_TRUE(Configuration::checkPlists());
    // Both lists get content that differs from the defaults; otherwise a file that was wrongly
    // recreated would look the same as one left alone.
    ASSERT_TRUE(PropertyList::write(Configuration::serversListFilePath(), QVariantList{QVariantMap{{"Host Name", "box"}}}));
    ASSERT_TRUE(PropertyList::write(Configuration::devicesListFilePath(), QVariantList{QVariantMap{{"Name", "printer"}}}));
    const QByteArray servers = readTestFile(Configuration::serversListFilePath());
    const QByteArray devices = readTestFile(Configuration::devicesListFilePath());
    ASSERT_TRUE(QFile::remove(Configuration::configurationFilePath()));

    ASSERT_TRUE(Configuration::checkPlists());
    EXPECT_EQ(readTestFile(Configuration::serversListFilePath()), servers);
    EXPECT_EQ(readTestFile(Configuration::devicesListFilePath()), devices);
    // Ten is the number of keys in the default dictionary, so the removed file came back complete.
    EXPECT_EQ(readConfiguration().size(), 10);

    // A present configuration, even a changed one, is never rewritten.
    ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 9}}));
    const QByteArray config = readTestFile(Configuration::configurationFilePath());
    ASSERT_TRUE(Configuration::checkPlists());
    EXPECT_EQ(readTestFile(Configuration::configurationFilePath()), config);
}

TEST_F(ConfigurationTest, UnusableConfigurationGivesDefaultsAndIsLeftAlone)
{
    // The cases are an empty file, plain text, XML cut off in the middle, and two well-formed
    // property lists whose root is an array or a string instead of a dictionary.
    const QList<QByteArray> contents = {
        QByteArray(),
        QByteArray("not a property list at all"),
        QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Refresh"),
        PropertyList::toXml(QVariantList{1, 2}),
        PropertyList::toXml(QString("DeviceList")),
    };
    ASSERT_TRUE(Configuration::checkPlists());
    for (const QByteArray& bytes : contents) {
        ASSERT_TRUE(writeTestFile(Configuration::configurationFilePath(), bytes));
        const Loaded l = load();
        EXPECT_EQ(l.state, defaultState()) << bytes.constData();
        EXPECT_EQ(l.tab, "DeviceList");
        // Writers leave a file they cannot read as it is.
        EXPECT_FALSE(Configuration::updateConfiguration({{"Refresh Interval", 9}}));
        // Comparing bytes proves that neither the load nor the refused update touched the file, so
        // whatever it held can still be recovered by hand.
        EXPECT_EQ(readTestFile(Configuration::configurationFilePath()), bytes);
    }
    // A missing file must give the same defaults as an unreadable one.
    ASSERT_TRUE(QFile::remove(Configuration::configurationFilePath()));
    EXPECT_EQ(load().state, defaultState());
}

TEST_F(ConfigurationTest, ValuesAreReadByTheirIntegerValue)
{
    struct Case {
        QVariant value;
        int expected;
    };
    // Strings are read as leading blanks, an optional sign, then digits up to the first other
    // character: "  12 seconds" gives 12, "x5" gives 0. Fractions are cut, so 7.9 gives 7, and
    // values beyond int stop at its limits, so 1 << 40 gives INT_MAX.
    const Case cases[] = {
        {7, 7},           {QString("7"), 7},     {QString("  12 seconds"), 12}, {7.9, 7},
        {true, 1},        {false, 0},            {QString("-3"), -3},           {QString("+4"), 4},
        {QString("x5"), 0}, {QString(), 0},      {QVariant(), 0},               {QVariantMap(), 0},
        {QString("99999999999"), INT_MAX},       {QString("-99999999999"), INT_MIN},
        {qint64(1) << 40, INT_MAX},              {1e300, INT_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Configuration::intValue(c.value), c.expected) << qPrintable(c.value.toString());

    // The same settings are written twice with number and string forms swapped, and both loads
    // must agree, since a file may hold either form.
    writeConfiguration({{"Refresh Interval", 7}, {"Set Start Up Application", "0"}, {"Error Lost Message", 2},
                        {"Hide Disconnect Message", true}, {"Use Broadcast Address", "1"},
                        {"Automatically Disconnect Time", "45"}, {"Preselected List ID", "PictureShareList"}});
    Loaded numbers = load();
    writeConfiguration({{"Refresh Interval", "7"}, {"Set Start Up Application", 0}, {"Error Lost Message", "2"},
                        {"Hide Disconnect Message", "1"}, {"Use Broadcast Address", 1},
                        {"Automatically Disconnect Time", 45}, {"Preselected List ID", "PictureShareList"}});
    Loaded strings = load();
    EXPECT_EQ(numbers.state, strings.state);
    EXPECT_EQ(numbers.state.RefreshInterval, 7);
    EXPECT_EQ(numbers.state.StartUpApplication, 0);
    // The stored 2 comes out as 1: this switch is reduced to on or off, while the interval and the
    // disconnect time keep their number.
    EXPECT_EQ(numbers.state.DisplayErrorMessage, 1);
    EXPECT_EQ(numbers.state.DisplayWarningMessage, 1);
    EXPECT_EQ(numbers.state.UseBroadcastAddress, 1);
    EXPECT_EQ(numbers.state.RequestUseAutoDisconnect, 45);
    EXPECT_EQ(numbers.tab, "PictureShareList");
}

TEST_F(ConfigurationTest, AbsentKeysTakeTheirFallbacks)
{
    writeConfiguration({{"Refresh Interval", "5"}});
    // Not made by load(), because the state must hold a value before loading to show which fields
    // an absent key leaves alone.
    Loaded l;
    l.state.AutoConnectDefaultEnable = 1;
    Configuration::loadOptions(&l.state, &l.broadcast, &l.tab);
    // An absent auto-connect key keeps the caller's 1, whereas an absent disconnect time or tab is
    // overwritten with its fallback.
    EXPECT_EQ(l.state.AutoConnectDefaultEnable, 1);
    EXPECT_EQ(l.state.RequestUseAutoDisconnect, 20);
    EXPECT_EQ(l.tab, "DeviceList");

    writeConfiguration({{"Auto Connect Default Enable", "0"}});
    Configuration::loadOptions(&l.state, &l.broadcast, &l.tab);
    // The same object is reused and held 1 until now, so this 0 can only come from the file.
    EXPECT_EQ(l.state.AutoConnectDefaultEnable, 0);
}

TEST_F(ConfigurationTest, BroadcastListComesInKeyOrderAndSkipsGapsAndBadValues)
{
    struct Case {
        QVariantMap list;
        QStringList expected;
    };
    // The results match looking up keys "0" to count minus one. Keys 10, 2, 0 and 1 make four
    // entries, so "0" to "3" are tried: "3" is missing and "10" is not reached. With "0" and "2"
    // there are two entries, so "2" is not reached either.
    const Case cases[] = {
        {{{"1", "10.0.1.255"}, {"0", "192.168.2.255"}}, {"192.168.2.255", "10.0.1.255"}},
        {{{"10", "10.0.0.10"}, {"2", "10.0.0.2"}, {"0", "10.0.0.0"}, {"1", "10.0.0.1"}},
         {"10.0.0.0", "10.0.0.1", "10.0.0.2"}},
        // Gaps, wrong types and malformed addresses are skipped, never taken as empty entries.
        {{{"0", "10.0.0.255"}, {"2", "10.0.2.255"}}, {"10.0.0.255"}},
        {{{"0", 5}, {"1", "300.1.1.1"}, {"2", "10.0.0.255 "}, {"3", "10.0.3.255"}}, {"10.0.3.255"}},
    };
    for (const Case& c : cases) {
        writeConfiguration({{"Broadcast List", c.list}});
        EXPECT_EQ(load().broadcast, c.expected);
    }
}

TEST_F(ConfigurationTest, WritersChangeOnlyTheirOwnKeys)
{
    ASSERT_TRUE(Configuration::checkPlists());
    // "Current Backup Volume" is not among the default keys. It stands for a setting that saving
    // the tab knows nothing about and must preserve.
    ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 9}, {"Current Backup Volume", "vol"}}));
    QVariantMap before = readConfiguration();

    // The tab is the user's own: it goes to their file, and the shared one keeps its bytes.
    const QByteArray shared = readTestFile(Configuration::configurationFilePath());
    ASSERT_TRUE(Configuration::saveOptionsFile("LANBackupList"));
    EXPECT_EQ(readTestFile(Configuration::configurationFilePath()), shared);
    QVariantMap mine;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::userConfigurationFilePath(), &mine));
    EXPECT_EQ(mine.value("Preselected List ID"), "LANBackupList");
    EXPECT_EQ(load().tab, "LANBackupList");
    EXPECT_EQ(readConfiguration(), before);
    // The update above changed this file, and a rewrite must not narrow its mode, or other members
    // of the group could no longer save.
    EXPECT_EQ(modeOf(Configuration::configurationFilePath()), 0664u);

    // With the files gone nothing is written and nothing is created.
    ASSERT_TRUE(QFile::remove(Configuration::userConfigurationFilePath()));
    EXPECT_FALSE(Configuration::saveOptionsFile("DeviceList"));
    EXPECT_FALSE(QFileInfo::exists(Configuration::userConfigurationFilePath()));
    // Goes one step further than the removed file: with the whole folder gone, the savers must
    // fail without bringing it back. Only checkPlists() creates it.
    QDir(Configuration::userFolderPath()).removeRecursively();
    EXPECT_FALSE(Configuration::saveOptionsFile("DeviceList"));
    EXPECT_FALSE(Configuration::saveServersFile({}));
    EXPECT_FALSE(QFileInfo::exists(Configuration::userFolderPath()));
}

// A user outside the product's group cannot make the shared folder (here a file stands in its
// place, which stops root as well). Start-up says nothing, the user's own settings are kept in
// their own folder, and only a change to a setting of the computer's is reported, naming the
// shared file.
TEST_F(ConfigurationTest, AUserOutsideTheGroupKeepsTheirOwnSettings)
{
    // Makes only the parent folder, so that a plain file can take the place of the product's
    // folder.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(Configuration::cfgFileDirectoryPath()).path()));
    ASSERT_TRUE(writeTestFile(Configuration::cfgFileDirectoryPath(), "not a folder"));
    QStringList reported;
    Configuration::setSaveFailureHandler([&](const QString& path, const QString&) { reported.append(path); });

    // The result is false because the shared part failed, yet the user's files were still created:
    // the saves below succeed only when those exist.
    EXPECT_FALSE(Configuration::checkPlists());
    EXPECT_TRUE(reported.isEmpty());
    EXPECT_TRUE(Configuration::saveOptionsFile("LANBackupList"));
    // Both keys belong to the user, so this update needs no shared file and succeeds.
    EXPECT_TRUE(Configuration::updateConfiguration(
        {{"Use Broadcast Address", 1}, {"Broadcast List", QVariantMap{{"0", "127.255.255.255"}}}}));
    EXPECT_TRUE(Configuration::saveServersFile({QVariantMap{{"Host Name", "box"}}}));
    EXPECT_TRUE(reported.isEmpty());
    const Loaded l = load();
    EXPECT_EQ(l.tab, "LANBackupList");
    EXPECT_EQ(l.broadcast, QStringList{"127.255.255.255"});
    EXPECT_EQ(l.state.UseBroadcastAddress, 1);
    // With no shared file to read, the interval falls back to its default while the user's values
    // beside it are still honoured.
    EXPECT_EQ(l.state.RefreshInterval, 5);
    QVariantList servers;
    ASSERT_TRUE(Configuration::loadServersFile(&servers));
    EXPECT_EQ(servers.size(), 1);

    // The interval is a shared key, so this update has to reach the blocked folder. It fails and
    // calls the handler exactly once.
    EXPECT_FALSE(Configuration::updateConfiguration({{"Refresh Interval", 9}}));
    EXPECT_EQ(reported, QStringList{Configuration::configurationFilePath()});
    EXPECT_TRUE(Configuration::isSharedPath(reported.value(0)));
    EXPECT_FALSE(Configuration::isSharedPath(Configuration::serversListFilePath()));
    // The handler refers to the local list and is set on Configuration as a whole, so it has to be
    // removed before the list goes out of scope.
    Configuration::setSaveFailureHandler(nullptr);
}

// A user without files of their own yet starts from what the shared files hold.
TEST_F(ConfigurationTest, TheFirstStartOfAUserTakesTheSharedSettings)
{
    ASSERT_TRUE(Configuration::checkPlists());
    // Leaves the shared files in place and removes the user's, which is the state a second user of
    // the same computer starts in.
    QDir(Configuration::userFolderPath()).removeRecursively();
    // This is the shared server list, a different file from serversListFilePath(), which lies in
    // the user's folder.
    ASSERT_TRUE(PropertyList::write(Configuration::sharedServersListFilePath(), QVariantList{QVariantMap{{"Host Name", "box"}}}));
    QVariantMap shared = readConfiguration();
    shared.insert("Preselected List ID", "PictureShareList");
    shared.insert("Refresh Interval", "7");
    ASSERT_TRUE(PropertyList::write(Configuration::configurationFilePath(), shared));

    // This second call seeds the user's files from the shared ones, so the changed values have to
    // be written before it.
    ASSERT_TRUE(Configuration::checkPlists());
    const Loaded l = load();
    EXPECT_EQ(l.tab, "PictureShareList");
    EXPECT_EQ(l.state.RefreshInterval, 7);
    QVariantList servers;
    ASSERT_TRUE(Configuration::loadServersFile(&servers));
    EXPECT_EQ(servers, (QVariantList{QVariantMap{{"Host Name", "box"}}}));
    QVariantMap mine;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::userConfigurationFilePath(), &mine));
    // Only the user's keys are copied. A private copy of the interval could go stale once the
    // shared one changes.
    EXPECT_FALSE(mine.contains("Refresh Interval"));
}

TEST_F(ConfigurationTest, ServerListRoundTripsSavedDictionaries)
{
    ASSERT_TRUE(Configuration::checkPlists());
    // Covers binary data and a date as well as strings. The date is in whole seconds and UTC
    // because XML property lists store dates that way; fractions or another zone would not survive
    // the round trip.
    const QVariantMap server{
        {"IP Address", QByteArray::fromHex("0a02a8c0")},
        {"Mac Address", QByteArray::fromHex("001122334455")},
        {"Host Name", "box"},
        {"Machine Type", "Ombrel"},
        {"NIC Version", "1.2"},
        {"Is Enabled of Device Search", "0"},
        {"Seen", QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc())},
    };
    // Saves the same server twice: neither saving nor loading merges duplicates.
    ASSERT_TRUE(Configuration::saveServersFile({server, server}));
    QVariantList loaded;
    ASSERT_TRUE(Configuration::loadServersFile(&loaded));
    EXPECT_EQ(loaded, (QVariantList{server, server}));

    // Elements that are not dictionaries are dropped; a file that is not an array loads nothing.
    ASSERT_TRUE(PropertyList::write(Configuration::serversListFilePath(), QVariantList{"junk", server, 3}));
    ASSERT_TRUE(Configuration::loadServersFile(&loaded));
    // The list still held two servers from the earlier load, so a single entry shows that loading
    // replaces the contents instead of appending.
    EXPECT_EQ(loaded, QVariantList{server});
    ASSERT_TRUE(writeTestFile(Configuration::serversListFilePath(), "garbage"));
    EXPECT_FALSE(Configuration::loadServersFile(&loaded));
}

TEST(DefaultPropertiesTest, ConnectActionFollowsTheAutoConnectSetting)
{
    struct Case {
        bool autoConnect;
        const char* printer;
        const char* other;
    };
    // With auto-connect on, both device kinds get action "0"; with it off, printers get "2" and
    // other devices "1".
    for (const Case& c : {Case{true, "0", "0"}, Case{false, "2", "1"}}) {
        const QVariantMap props = Configuration::defaultPropertiesAttributes(c.autoConnect);
        // QMap returns its keys sorted, so the order compared here does not depend on the order of
        // insertion.
        ASSERT_EQ(props.keys(), (QStringList{"OtherDevice", "PrinterDevice"}));
        for (const auto& [key, action] : {std::pair{"PrinterDevice", c.printer}, std::pair{"OtherDevice", c.other}}) {
            const QVariantMap d = props.value(key).toMap();
            EXPECT_EQ(d, (QVariantMap{{"PSet Connect Action", action},
                                      {"PSet Lost Connect Action", "0"},
                                      {"PSet Use Application", "1"},
                                      {"PSet Use Application Quit", "1"}}))
                << key << " auto " << c.autoConnect;
        }
    }
}

TEST(OptionStateTest, RefreshIntervalOutsideThreeToSixtyCountsAsThree)
{
    // Values outside the range are not moved to the nearest limit: 61 gives 3, not 60, just as 2
    // and INT_MAX do. Both limits, 3 and 60, are themselves accepted.
    const std::pair<int, int> cases[] = {{5, 5}, {3, 3}, {60, 60}, {2, 3}, {61, 3}, {0, 3}, {-7, 3}, {INT_MAX, 3}};
    for (const auto& [stored, used] : cases) {
        OptionState s;
        s.RefreshInterval = stored;
        EXPECT_EQ(refreshIntervalSeconds(s), used) << stored;
    }
}
