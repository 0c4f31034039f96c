// The storage model: the "GET STORAGE_LIST" reply parser and the mark-and-sweep rebuild.
#include "LANBackupRules.h"
#include "QNNASInfo.h"
#include "QNStorageDataBase.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"

#include <QByteArray>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Reply bytes, written the way an appliance sends them.
struct Reply
{
    QByteArray b;
    // Only the low eight bits of v are kept, which is what lets u16 pass its low half without
    // masking.
    Reply& u8(int v) { b.append(char(v)); return *this; }
    // Numbers go high byte first: 0x1234 becomes 0x12, 0x34, and u32 builds on this, so 1000
    // becomes 00 00 03 e8.
    Reply& u16(int v) { return u8(v >> 8).u8(v); }
    Reply& u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xffff)); }
    Reply& str(const QByteArray& s) { b.append(s); b.append('\0'); return *this; }
    // Writes a disk's header only. The volumes count is a promise the caller keeps by chaining
    // that many volume() calls, and some cases below break it on purpose.
    Reply& disk(const char* port, const char* serial, int vid, int pid, int volumes)
    {
        return str(port).str(serial).u16(vid).u16(pid).u8(volumes);
    }
    // Two zero-terminated strings, then nine fixed bytes: total, used and status. The cut cases
    // below count back from this tail.
    Reply& volume(const QByteArray& label, const char* share, uint32_t total, uint32_t used,
                  int status)
    {
        return str(label).str(share).u32(total).u32(used).u8(status);
    }
};

// n sets both the last hardware address byte and the IP address, which is one higher: appliance 1
// answers at 127.0.0.2.
ServerObject appliance(int n, const char* host)
{
    ServerObject s;
    const uint8_t mac[6] = {0x00, 0x1b, 0x63, 0x00, 0x00, uint8_t(n)};
    s.setHardwareAddress(mac);
    s.setIPAddress(0x7f000000u | uint32_t(n + 1));
    s.setHostName(host);
    return s;
}

struct Request
{
    int command;
    QString ip, host, volume;
    bool operator==(const Request&) const = default;
};

// Stands in for the mount worker and keeps each request in call order without acting on it. In the
// expectations below, command 0 asks for a mount and 1 for an unmount.
struct RecordingQueue : QNMountRequestQueue
{
    void addRequestAsync(int command, const QString& ip, const QString& host,
                         const QString& volume) override
    {
        requests.push_back({command, ip, host, volume});
    }
    std::vector<Request> requests;
};

// Flattens the database to "host:share" strings in its own listing order, so a comparison checks
// order as well as content.
QStringList shares(const QNStorageDataBase& db)
{
    QStringList out;
    for (const auto& v : db.availableVolumes())
        out.append(v->serverHostName() + ":" + v->sharedPath());
    return out;
}

TEST(StorageParserTest, RepliesAreReadWithinTheirBytes)
{
    const Reply twoDisks = Reply()
                               .u8(2)
                               .disk("USB1", "SN1", 0x1234, 0x5678, 2)
                               .volume("Data", "share1", 1000, 400, 1)
                               .volume("Media", "share2", 2000, 100, 0)
                               .disk("USB2", "SN2", 1, 2, 1)
                               .volume("Back", "backup", 500, 0, 1);
    struct Case
    {
        const char* name;
        QByteArray reply;
        bool recorded;
        QStringList shares;
    };
    // The last volume record takes 21 bytes: "Back" and "backup" with their zeros are 12, the
    // numbers 9. Cutting 12 leaves "back" with no terminator; cutting 3 removes the status and
    // half of the used size. Either way the first disk, already complete, is kept.
    const Case cases[] = {
        {"no disk", Reply().u8(0).b, true, {}},
        {"two disks", twoDisks.b, true, {"nas1:share1", "nas1:share2", "nas1:backup"}},
        // The second disk's share name has no zero byte: that disk is dropped.
        {"cut string", twoDisks.b.left(twoDisks.b.size() - 12), true,
         {"nas1:share1", "nas1:share2"}},
        {"cut number", twoDisks.b.left(twoDisks.b.size() - 3), true,
         {"nas1:share1", "nas1:share2"}},
        {"count past the end",
         Reply().u8(3).disk("USB1", "SN1", 1, 1, 1).volume("A", "a", 1, 0, 1).b, true,
         {"nas1:a"}},
        {"no complete disk", Reply().u8(1).disk("USB1", "SN1", 1, 1, 2).volume("A", "a", 1, 0, 1).b,
         false, {}},
        {"empty", QByteArray(), false, {}},
        {"one identity twice",
         Reply().u8(2)
             .disk("USB1", "SN1", 7, 8, 1).volume("A", "a", 10, 0, 1)
             .disk("USB2", "SN1", 7, 8, 1).volume("B", "b", 10, 0, 1).b,
         true, {"nas1:a", "nas1:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QNStorageDataBase db;
        db.startBuildDataBase();
        // A copy of exactly the reply's bytes, so a read past it is caught under asan.
        std::vector<uint8_t> bytes(c.reply.begin(), c.reply.end());
        // The result tells an appliance without disks from an unreadable reply: a count of 0 is
        // recorded, while no bytes at all, or a first disk that breaks off, is not.
        EXPECT_EQ(db.addNasInfo(bytes.data(), bytes.size(), appliance(1, "nas1")), c.recorded);
        db.endBuildDataBase();
        EXPECT_EQ(shares(db), c.shares);
        if (c.recorded) {
            // One entry stands for the appliance, however many disks it reported, even none.
            ASSERT_EQ(db.numberOfStorage(), 1);
        } else {
            EXPECT_EQ(db.numberOfStorage(), 0);
        }
    }

    // The table above compares only names, so the whole reply is parsed again to check the fields
    // of its first disk and volume.
    QNStorageDataBase db;
    db.startBuildDataBase();
    db.addNasInfo(reinterpret_cast<const uint8_t*>(twoDisks.b.constData()), twoDisks.b.size(),
                  appliance(1, "nas1"));
    db.endBuildDataBase();
    const auto storage = db.storageAtIndex(0);
    ASSERT_EQ(storage->nasList().size(), 2);
    const auto disk = storage->nasList().at(0);
    EXPECT_EQ(disk->portName(), "USB1");
    EXPECT_EQ(disk->serialNo(), "SN1");
    EXPECT_EQ(disk->VID(), 0x1234u);
    EXPECT_EQ(disk->PID(), 0x5678u);
    const auto v = disk->volumes().at(0);
    EXPECT_EQ(v->label(), "Data");
    EXPECT_EQ(v->volumeSize(), 1000u);
    EXPECT_EQ(v->usedSize(), 400u);
    EXPECT_EQ(v->status(), 1);
    EXPECT_EQ(v->serverIpAddressString(), "127.0.0.2");

    // A label that is not UTF-8 shows as the default name.
    const QByteArray bad = Reply().u8(1).disk("USB1", "SN1", 1, 1, 1).volume("\xff\xfe", "s", 1, 0, 1).b;
    // The same database takes a second pass. Its disk has other vendor and product numbers than
    // the first pass's SN1, and the volume is read from the end of the list.
    db.startBuildDataBase();
    db.addNasInfo(reinterpret_cast<const uint8_t*>(bad.constData()), bad.size(), appliance(1, "nas1"));
    db.endBuildDataBase();
    const QString label = db.availableVolumes().constLast()->label();
    EXPECT_FALSE(label.isEmpty());
    // fromUtf8 turns invalid bytes into replacement characters. The label must not be that text
    // either, so a check for an empty label alone would not do.
    EXPECT_NE(label, QString::fromUtf8("\xff\xfe"));
}

class StorageSweepTest : public ::testing::Test
{
protected:
    // Port, vendor and product numbers are fixed, so two calls describe the same disk exactly when
    // their serials match.
    QByteArray oneShare(const char* serial, const char* share, int status = 1)
    {
        return Reply().u8(1).disk("USB1", serial, 1, 2, 1).volume("L", share, 100, 10, status).b;
    }
    // Runs one full rebuild. An appliance left out of replies counts as not having answered.
    // Requests are cleared first, so a test sees only those of its latest pass.
    void pass(const std::vector<std::pair<ServerObject, QByteArray>>& replies,
              const QNBackupVolumeMatch& running = {}, const QNBackupVolumeMatch& destination = {})
    {
        queue.requests.clear();
        db.startBuildDataBase();
        for (const auto& [server, reply] : replies)
            db.addNasInfo(reinterpret_cast<const uint8_t*>(reply.constData()), reply.size(), server);
        db.endBuildDataBase(running, destination);
    }

    RecordingQueue queue;
    // Holds a pointer to queue, so queue is declared first: it is built before the database and
    // destroyed after it.
    QNStorageDataBase db{&queue};
    ServerObject a = appliance(1, "nas1"), b = appliance(2, "nas2"), c = appliance(3, "nas3");
};

TEST_F(StorageSweepTest, AdjacentAppliancesGoInOnePass)
{
    pass({{a, oneShare("S1", "one")}, {b, oneShare("S2", "two")}, {c, oneShare("S3", "three", 0)}});
    EXPECT_EQ(shares(db), (QStringList{"nas1:one", "nas2:two", "nas3:three"}));
    // Only status-1 shares are mounted.
    EXPECT_EQ(queue.requests, (std::vector<Request>{{0, "127.0.0.2", "nas1", "one"},
                                                    {0, "127.0.0.3", "nas2", "two"}}));
    const auto kept = db.availableVolumes();

    // The first two of three neighbouring entries go in one sweep. A removal loop that stepped
    // past the entry after a removed one would leave nas2 behind.
    pass({{c, oneShare("S3", "three", 0)}});
    EXPECT_EQ(shares(db), (QStringList{"nas3:three"}));
    EXPECT_EQ(queue.requests, (std::vector<Request>{{1, "127.0.0.2", "nas1", "one"},
                                                    {1, "127.0.0.3", "nas2", "two"}}));
    // Readers holding the last pass's shares still have them whole.
    EXPECT_EQ(kept.size(), 3);
    EXPECT_EQ(kept.at(0)->sharedPath(), "one");
}

TEST_F(StorageSweepTest, DiskGoneRenamedShareAndNoDiskReply)
{
    pass({{a, Reply().u8(2)
                  .disk("USB1", "S1", 1, 2, 1).volume("L", "one", 1, 0, 1)
                  .disk("USB2", "S2", 1, 2, 1).volume("L", "two", 1, 0, 1).b}});
    // Serial, port and numbers match the first disk, so it is the same disk with another share
    // name, and the new share joins the old one.
    pass({{a, oneShare("S1", "renamed")}});
    // The old name stays until its disk goes; the other disk is swept.
    EXPECT_EQ(shares(db), (QStringList{"nas1:one", "nas1:renamed"}));
    EXPECT_EQ(queue.requests.front(), (Request{1, "127.0.0.2", "nas1", "two"}));

    // The appliance answered, so its entry stays while its disk is swept. The two requests are for
    // "one" and "renamed", the shares listed until now.
    pass({{a, Reply().u8(0).b}});
    EXPECT_EQ(db.numberOfStorage(), 1);
    EXPECT_TRUE(shares(db).isEmpty());
    EXPECT_EQ(queue.requests.size(), 2u);
}

TEST_F(StorageSweepTest, RunningBackupShareIsMarkedAndNeverUnmounted)
{
    const auto isDest = [](const QNVolumeInfo& v) { return v.sharedPath() == "dest"; };
    // The match is given as the running backup, not as the destination, so this covers the mark
    // and the protection from unmounting.
    pass({{a, Reply().u8(1).disk("USB1", "S1", 1, 2, 2)
                  .volume("L", "dest", 1, 0, 1).volume("L", "other", 1, 0, 1).b}},
         isDest);
    ASSERT_EQ(db.numberOfVolumes(), 2);
    EXPECT_TRUE(db.volumeAtIndex(0)->isBackupRunning());
    EXPECT_FALSE(db.volumeAtIndex(1)->isBackupRunning());

    // The appliance misses one reply: its entry goes, but not the running backup's mount.
    pass({}, isDest);
    // Both shares left the list, yet only "other" is unmounted.
    EXPECT_EQ(queue.requests, (std::vector<Request>{{1, "127.0.0.2", "nas1", "other"}}));
}

TEST_F(StorageSweepTest, TheDestinationShareIsNeverMountedForTheUser)
{
    // Chosen in the tab, or named by the catalogue ("smb://host/share/...", by host name or by
    // address, in any case).
    struct Case {
        const char* what;
        QString chosen, url;
    } cases[] = {
        {"chosen here", "dest", ""},
        {"named by the catalogue", "", "smb://nas1/dest/Local Backup"},
        {"named by address, another case", "", "smb://127.0.0.2/DEST"},
    };
    // The database is kept between cases, and the same mounts are expected each time: a known
    // share with status 1 is requested again on every pass.
    for (const Case& c : cases) {
        // Just one half can match in each case: with an empty url the rule gives false, and with
        // an empty chosen name no share here compares equal.
        const auto destination = [&c](const QNVolumeInfo& v) {
            return (v.sharedPath() == c.chosen && v.serverHostName() == "nas1") ||
                   LANBackupRules::isDestinationShare(c.url, v);
        };
        pass({{a, Reply().u8(1).disk("USB1", "S1", 1, 2, 2)
                      .volume("L", "dest", 1, 0, 1).volume("L", "other", 1, 0, 1).b},
              {b, oneShare("S2", "dest")}},
             {}, destination);
        // The other appliance's share of the same name is not the destination.
        EXPECT_EQ(queue.requests, (std::vector<Request>{{0, "127.0.0.2", "nas1", "other"},
                                                        {0, "127.0.0.3", "nas2", "dest"}}))
            << c.what;
    }
    const auto v = db.volumeAtIndex(0);
    ASSERT_TRUE(v);
    // Rejected in turn: no URL, a host without a share (twice), a scheme other than a network
    // share's, a name that merely begins with "dest", and another host.
    for (const char* url : {"", "smb://nas1", "smb://nas1/", "file://localhost/dest", "smb://nas1/dest2",
                            "smb://nas2/dest"})
        EXPECT_FALSE(LANBackupRules::isDestinationShare(url, *v)) << url;
    EXPECT_TRUE(LANBackupRules::isDestinationShare("CIFS://NAS1/dest", *v));
}

TEST_F(StorageSweepTest, AddressFollowsTheApplianceAndRootEntries)
{
    pass({{a, oneShare("S1", "one")}, {b, oneShare("S2", "off", 0)}});
    // A copy keeps the hardware address and host name, so only the IP address changes between the
    // passes.
    ServerObject moved = a;
    moved.setIPAddress(0x7f000009);
    pass({{moved, oneShare("S1", "one")}, {b, oneShare("S2", "off", 0)}});
    // The mount at the new address comes first, with no unmount for the old address ahead of it.
    EXPECT_EQ(queue.requests.front(), (Request{0, "127.0.0.9", "nas1", "one"}));

    const QVariantList all = db.availableVolumesByArray().toList();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].toMap(), (QVariantMap{{"relativePath", "127.0.0.9"},
                                           {"alternatePath", "nas1"},
                                           {"dummyDirs", QStringList{"one"}}}));
    // A share with status 0 is left out of the folder names, but its appliance still has an entry.
    EXPECT_EQ(all[1].toMap()["dummyDirs"].toStringList(), QStringList());
    // Appliance c never replied in this test, so the result is an invalid variant rather than an
    // empty list.
    EXPECT_FALSE(db.availableVolumesByArray(&c).isValid());
    EXPECT_EQ(db.availableVolumesByArray(&b).toList().size(), 1);

    ServerObject nameless = appliance(4, "");
    pass({{nameless, oneShare("S4", "x")}});
    EXPECT_FALSE(db.availableVolumesByArray(&nameless).toList()[0].toMap().contains("alternatePath"));
}

} // namespace

#include "SimState.h"

namespace {

// The simulated appliance's storage list, as the control center reads it.
TEST(StorageSimulatorTest, StateFileStorageReadsBackThroughTheParser)
{
    // 4660 and 22136 are 0x1234 and 0x5678. The "Back" volume has no status, and the checks below
    // expect it to read back as 1.
    const QByteArray json = R"({"appliances": [{"address": "127.0.0.2", "hostName": "nas1",
        "storage": [
          {"port": "USB1", "serial": "S1", "vid": 4660, "pid": 22136, "volumes": [
            {"label": "Data", "share": "data", "total": 4000000, "used": 1000, "status": 1},
            {"label": "Off", "share": "off", "total": 10, "used": 1, "status": 0}]},
          {"port": "USB2", "serial": "S2", "vid": 1, "pid": 2, "volumes": [
            {"label": "Back", "share": "backup", "total": 500, "used": 0}]}]}]})";
    SimConfig config;
    QString error;
    ASSERT_TRUE(SimConfig::parse(json, &config, &error)) << qPrintable(error);
    const QByteArray reply = simStorageListReply(config.appliances.at(0).storage);
    QNStorageDataBase db;
    db.startBuildDataBase();
    EXPECT_TRUE(db.addNasInfo(reinterpret_cast<const uint8_t*>(reply.constData()), reply.size(),
                              appliance(1, "nas1")));
    db.endBuildDataBase();
    EXPECT_EQ(shares(db), (QStringList{"nas1:data", "nas1:off", "nas1:backup"}));
    // 4000000 is 0x003d0900, so both 16-bit halves must survive the round trip.
    EXPECT_EQ(db.volumeAtIndex(0)->volumeSize(), 4000000u);
    EXPECT_EQ(db.volumeAtIndex(1)->status(), 0);
    EXPECT_EQ(db.volumeAtIndex(2)->status(), 1);
    EXPECT_EQ(db.storageAtIndex(0)->nasList().at(0)->VID(), 4660u);

    const QByteArray bad = R"({"appliances": [{"address": "127.0.0.2",
        "storage": [{"port": "USB1", "volumes": [{"share": "../x"}]}]}]})";
    EXPECT_FALSE(SimConfig::parse(bad, &config, &error));
}

} // namespace
