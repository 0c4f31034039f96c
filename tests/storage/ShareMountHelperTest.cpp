// The root helper that mounts SMB shares for a user, run with a recording stand-in for mount.cifs:
// directly, through the storage layer's user path, and as pkexec starts it (root, PKEXEC_UID set)
// in private mount, pid and network namespaces, chrooted into a tree of the test's own.
#include "CatalogueTestUtil.h"
#include "MountInfo.h"
#include "OS_ShareMounter.h"
#include "SanitizerReports.h"
#include "ShareMountHelper.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QXmlStreamReader>

#include <cerrno>
#include <functional>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <algorithm>
#include <unistd.h>

using namespace cattest;

namespace {

// Records its arguments, its mount point's mode and owner, and the credential it was given.
const char* const kStandIn = "#!/bin/sh\n"
                             "rec=\"$0.record\"\n"
                             "printf '%s\\n' \"$@\" >> \"$rec\"\n"
                             "stat -c '%a %u' \"$2\" >> \"$rec\"\n"
                             "cred=$(printf '%s' \"$4\" | sed -e 's/^credentials=//' -e 's/,.*//')\n"
                             "stat -c '%a %u' \"$cred\" >> \"$rec\"\n"
                             "cat \"$cred\" >> \"$rec\"\n"
                             "exit $(cat \"$0.exit\" 2>/dev/null || echo 0)\n";

// What the stand-in records for one mount made by a process of uid mounter.
std::string recorded(const std::string& source, const std::string& at, const std::string& options,
                     const std::string& credential, const char* word, unsigned mounter = ::geteuid())
{
    const std::string owner = std::to_string(mounter);
    return source + "\n" + at + "\n-o\ncredentials=" + credential + ",iocharset=utf8," + options +
           "\n700 " + owner + "\n600 " + owner + "\nusername=" + word + "\npassword=" + word + "\n";
}

std::string ownerOptions(unsigned uid, unsigned gid, bool readOnly)
{
    return "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid) +
           ",file_mode=0600,dir_mode=0700,nosuid,nodev" + (readOnly ? ",ro" : "");
}

class ShareMountHelperTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        tempRoot.setEnv("OMBREL_PRIVILEGES", QStringLiteral("direct"));
        tempRoot.setEnv("OMBREL_SHARE_MOUNT_HELPER", QStringLiteral(SHARE_MOUNT_HELPER));
        tempRoot.setEnv("OMBREL_SHARE_FOLDERS", QString());
        standIn = root + "/mount-cifs";
        writeFile(standIn, kStandIn);
        ::chmod(standIn.c_str(), 0755);
        tempRoot.setEnv("OMBREL_MOUNT_CIFS", QString::fromStdString(standIn));
        // The simulated appliances' network: 127.0.0.0/8, this machine at 127.0.0.9.
        tempRoot.setEnv("OMBREL_INTERFACES", QStringLiteral("t0,127.0.0.9,255.0.0.0,127.255.255.255"));
    }
    void TearDown() override { sharemount::testUseHelper(false); }

    std::string record()
    {
        const std::string text = readFile(standIn + ".record");
        ::unlink((standIn + ".record").c_str());
        return text;
    }

    // Started directly the helper acts for this process's user; a user's backup mount only reads.
    std::string mine(const std::string& pin, bool backup = false)
    {
        return ownerOptions(::getuid(), ::getgid(), backup && ::getuid() != 0) + ",ip=" + pin;
    }

    std::string standIn;
};

} // namespace

TEST_F(ShareMountHelperTest, MountsForTheCallerWithTheCredentialOnlyInItsFile)
{
    using sharemount::CredentialKind;
    const std::string appliance = sharemount::credentialPath(CredentialKind::Appliance);
    const std::string backup = sharemount::credentialPath(CredentialKind::Backup);
    ASSERT_EQ(OS_InitDB(), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://localhost/Photos/Local Backup"), 0);
    std::string out;
    // An appliance's share goes to the address it answered from, with the appliance credential.
    ASSERT_EQ(sharehelper::run({"appliance", "Hub-One", "Photos", "127.0.0.2"}, out), 0);
    EXPECT_EQ(out, volumes + "/Photos");
    EXPECT_EQ(record(), recorded("//127.0.0.2/Photos", volumes + "/Photos", mine("127.0.0.2"),
                                 appliance, "ombr"));
    // The backup share has its own credential and goes to the address the helper resolved; a
    // taken name gets the next free one.
    ASSERT_EQ(sharehelper::run({"backup", "localhost", "Photos"}, out), 0);
    EXPECT_EQ(out, volumes + "/Photos-1");
    EXPECT_EQ(record(), recorded("//localhost/Photos", volumes + "/Photos-1",
                                 mine("127.0.0.1", true), backup, "guest"));

    // A failed mount leaves no folder behind.
    writeFile(standIn + ".exit", "32");
    EXPECT_EQ(sharehelper::run({"appliance", "hub", "Backup", "127.0.0.2"}, out), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(exists(volumes + "/Backup"));
    ::unlink((standIn + ".exit").c_str());
    record();

    // Arguments that could change what is mounted, where, or for whom are refused before
    // anything runs; so is unmounting what is no mounted share.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"other", "hub", "Backup"},
        {"mount", "appliance", "hub", "Backup", "127.0.0.2"},
        {"appliance", "..", "Backup", "127.0.0.2"},
        {"appliance", "hub", "a,b", "127.0.0.2"},
        {"appliance", "hub", "-o", "127.0.0.2"},
        {"appliance", "hub/x", "Backup", "127.0.0.2"},
        {"appliance", "hub", "Backup", "nas.example"},
        {"appliance", "hub"},
        {"appliance", "hub", "Backup", "127.0.0.2", "more"},
        {"appliance", "hub", "Pho\xfftos", "127.0.0.2"},
        {"appliance", "hub", "Pho\xc0\xaftos", "127.0.0.2"},
        {"unmount", "../Photos"},
        {"unmount", "Photos"},
        {"unmount", "Photos", "x"},
        {"umount", "Photos"},
    };
    for (const auto& args : refused) {
        EXPECT_EQ(sharehelper::run(args, out), -1) << ::testing::PrintToString(args);
        EXPECT_EQ(errno, EINVAL) << ::testing::PrintToString(args);
    }
    // Addresses off this machine's networks, this machine's own, the network's own and
    // broadcast addresses, backup shares other than the destination, and the destination's share
    // with the appliance credential (by name or by address) are not permitted.
    const std::vector<std::vector<std::string>> notPermitted = {
        {"appliance", "hub", "Backup", "10.66.66.66"},
        {"appliance", "no-such-host.invalid", "Backup"},
        {"appliance", "hub", "Backup", "127.0.0.9"},
        {"appliance", "hub", "Backup", "127.0.0.0"},
        {"appliance", "hub", "Backup", "127.255.255.255"},
        {"appliance", "localhost", "Photos"},
        {"appliance", "hub", "PHOTOS", "127.0.0.1"},
        {"backup", "localhost", "Other"},
        {"backup", "127.0.0.2", "Photos"},
        {"backup", "localhost", "Photos", "127.0.0.9"},
    };
    for (const auto& args : notPermitted) {
        EXPECT_EQ(sharehelper::run(args, out), -1) << ::testing::PrintToString(args);
        EXPECT_EQ(errno, EPERM) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(exists(standIn + ".record"));
    EXPECT_TRUE(exists(volumes + "/Photos"));
    // Without a list of networks the machine's own count, the loopback interface never.
    tempRoot.setEnv("OMBREL_INTERFACES", QString());
    EXPECT_EQ(sharehelper::run({"appliance", "hub", "Other", "127.0.0.2"}, out), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(exists(standIn + ".record"));

    // A helper that others could change is not run.
    tempRoot.setEnv("OMBREL_SHARE_MOUNT_HELPER", QString::fromStdString(standIn));
    ::chmod(standIn.c_str(), 0775);
    EXPECT_EQ(sharehelper::run({"backup", "localhost", "Photos"}, out), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ShareMountHelperTest, StorageLayerMountsThroughTheHelperAsAUser)
{
    sharemount::testUseHelper(true);
    ASSERT_EQ(OS_InitDB(), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://localhost/Backup"), 0);
    std::string path;
    ASSERT_EQ(sharemount::mountShareAt("Hub-One", "127.0.0.3", "Media", path), 0);
    EXPECT_EQ(path, volumes + "/Media");
    EXPECT_EQ(record(), recorded("//127.0.0.3/Media", volumes + "/Media", mine("127.0.0.3"),
                                 sharemount::credentialPath(sharemount::CredentialKind::Appliance),
                                 "ombr"));
    ASSERT_EQ(sharemount::mountShare("localhost", "Backup", path), 0);
    EXPECT_EQ(path, volumes + "/Backup");
    EXPECT_EQ(record(), recorded("//localhost/Backup", volumes + "/Backup", mine("127.0.0.1", true),
                                 sharemount::credentialPath(sharemount::CredentialKind::Backup),
                                 "guest"));
    // A backup share named with "%" and "#": the destination escapes only "%", decoded once.
    for (const auto& [url, share] : {std::pair{"smb://localhost/pct%2541/Macs", "pct%41"},
                                     std::pair{"smb://localhost/bak#1", "bak#1"}}) {
        ASSERT_EQ(OS_SetDestinationPath(url), 0);
        ASSERT_EQ(sharemount::mountShare("localhost", share, path), 0) << url;
        EXPECT_EQ(path, volumes + "/" + share);
        EXPECT_EQ(record(), recorded(std::string("//localhost/") + share, volumes + "/" + share,
                                     mine("127.0.0.1", true),
                                     sharemount::credentialPath(sharemount::CredentialKind::Backup), "guest"));
    }
    // Without a usable helper a user cannot mount.
    tempRoot.setEnv("OMBREL_SHARE_MOUNT_HELPER", QString::fromStdString(root + "/missing"));
    EXPECT_EQ(sharemount::mountShare("localhost", "Backup", path), -1);
    EXPECT_FALSE(exists(volumes + "/Backup-1"));
}

std::vector<std::string> g_unmounted;

// When a share becomes the destination, root takes back the mounts of it that write and are not
// its own, whatever name or address they reached it by, and names those it cannot.
TEST_F(ShareMountHelperTest, MountsThatWriteToTheNewDestinationAreTakenBack)
{
    ASSERT_EQ(OS_InitDB(), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://OMBREL-BOX/Backup/Local Backup"), 0);
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-BOX/Backup", "10.9.0.2"), 0);
    const std::vector<std::string> table = {
        "100 1 0:50 / /V/by-name rw - cifs //OMBREL-BOX/Backup rw,uid=1000,forceuid,addr=10.9.0.2",
        "101 1 0:51 / /V/by-address rw - cifs //10.9.0.2/BACKUP rw,uid=1001,addr=10.9.0.2",
        "102 1 0:52 / /V/other-name rw - smb3 //nas/backup rw,cruid=0,uid=1000,addr=10.9.0.2",
        "103 1 0:53 / /V/read-only ro - cifs //OMBREL-BOX/Backup ro,uid=1000,addr=10.9.0.2",
        "104 1 0:54 / /V/read-only-fs rw - cifs //OMBREL-BOX/Backup ro,uid=1000,addr=10.9.0.2",
        "105 1 0:55 / /V/roots rw - cifs //OMBREL-BOX/Backup rw,uid=0,addr=10.9.0.2",
        "106 1 0:56 / /V/other-share rw - cifs //OMBREL-BOX/Media rw,uid=1000,addr=10.9.0.2",
        "107 1 0:57 / /V/other-host rw - cifs //elsewhere/Backup rw,uid=1000,addr=10.66.66.66",
        "108 1 0:58 / /V/not-smb rw - tmpfs //OMBREL-BOX/Backup rw,uid=1000",
        "109 1 0:59 / /V/busy rw - cifs //OMBREL-BOX/Backup rw,uid=1000,addr=10.9.0.2",
    };
    g_unmounted.clear();
    std::string why;
    const int taken = sharemount::takeBackDestinationMountsIn(
        table,
        [](const char* at) {
            if (std::string(at) == "/V/busy") {
                errno = EBUSY;
                return -1;
            }
            g_unmounted.push_back(at);
            return 0;
        },
        why);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(g_unmounted, (std::vector<std::string>{"/V/by-name", "/V/by-address", "/V/other-name"}));
    EXPECT_NE(why.find("/V/busy (//OMBREL-BOX/Backup) writes to the backup share and could not be taken back: "),
              std::string::npos)
        << why;
    EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << why;
}

TEST_F(ShareMountHelperTest, RootsOwnMountsFollowTheHelpersRules)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's own mounts are made as root";
    const std::string backup = sharemount::credentialPath(sharemount::CredentialKind::Backup);
    ASSERT_EQ(OS_InitDB(), 0);
    std::string path;
    // A member of the control group may set the destination: one off this machine's networks
    // never gets the backup credential from root.
    for (const char* host : {"10.66.66.66", "127.0.0.9", "127.255.255.255"}) {
        ASSERT_EQ(OS_SetDestinationPath((std::string("smb://") + host + "/Share/Local Backup").c_str()), 0);
        EXPECT_EQ(sharemount::mountShare(host, "Share", path), -1) << host;
        EXPECT_EQ(errno, EPERM) << host;
    }
    // Nor does a share other than the destination; the destination's share never gets the
    // appliance credential.
    ASSERT_EQ(OS_SetDestinationPath("smb://127.0.0.2/Share/Local Backup"), 0);
    EXPECT_EQ(sharemount::mountShare("127.0.0.2", "Other", path), -1);
    EXPECT_EQ(sharemount::mountShareAt("hub", "127.0.0.2", "SHARE", path), -1);
    EXPECT_EQ(record(), "");
    EXPECT_TRUE(QDir(QString::fromStdString(volumes)).isEmpty());
    // The destination on this machine's network: pinned to its address, read-write for root.
    // The daemon's mount point takes a name no user can foresee: every name a user's mount
    // would take ("Share", "Share-1" ... "Share-99") may be taken already.
    sharemount::setDaemonMountNames(true);
    struct Reset {
        ~Reset() { sharemount::setDaemonMountNames(false); }
    } reset;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(::mkdir((volumes + "/Share" + (i ? "-" + std::to_string(i) : std::string())).c_str(), 0755), 0);
    ASSERT_EQ(sharemount::mountShare("127.0.0.2", "Share", path), 0);
    ASSERT_EQ(path.size(), volumes.size() + std::string("/Share-").size() + 8) << path;
    EXPECT_EQ(path.compare(0, volumes.size() + 7, volumes + "/Share-"), 0) << path;
    EXPECT_EQ(path.find_first_not_of("0123456789abcdef", volumes.size() + 7), std::string::npos) << path;
    EXPECT_EQ(record(), recorded("//127.0.0.2/Share", path,
                                 ownerOptions(0, 0, false) + ",ip=127.0.0.2", backup, "guest"));
}

namespace {

// The helper as pkexec starts it: as root with PKEXEC_UID naming the caller, the caller's
// environment still in place (the helper must ignore it). Each run gets fresh mount, pid and
// network namespaces (lo, and one end of a pair of virtual links with 10.9.0.1/24: this machine's
// one network, the loopback one never counting) and is chrooted
// into the test root, whose /usr/sbin holds the recording stand-in for mount.cifs and whose /etc
// names the users and hosts. The run's /proc/1/mountinfo, the helper's own, is a fixed table in
// which /Volumes/Theirs is bob's SMB mount and /Volumes/Mine alice's (a real tmpfs there).
class PrivilegedHelperTest : public CatalogueTest
{
protected:
    static constexpr unsigned kAlice = 1000;
    static constexpr unsigned kBob = 1001;

    void SetUp() override
    {
        // A user runs it as root of a user namespace of its own.
        if (::geteuid() != 0)
            namespaces << "--user" << "--map-root-user";
        if (QProcess::execute(QStringLiteral("unshare"), QStringList(namespaces) << "--" << "true") != 0)
            GTEST_SKIP() << "unshare " << namespaces.join(' ').toStdString() << " is not possible here";
        // chroot and ip live in the system folders, which a user's PATH may leave out; the run
        // adds them.
        const QStringList path = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)
                                 << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin");
        for (const char* tool : {"chroot", "ip", "mount"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool), path).isEmpty())
                GTEST_SKIP() << tool << " is not installed (looked in " << path.join(':').toStdString() << ")";
        }
        CatalogueTest::SetUp();
        // Host programs and libraries, read-only; our own /usr/sbin, /etc and /dev/null.
        for (const char* d : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
            const std::string host = std::string("/") + d;
            struct stat st;
            if (::lstat(host.c_str(), &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode)) {
                char target[256] = {};
                ASSERT_GT(::readlink(host.c_str(), target, sizeof target - 1), 0);
                ASSERT_EQ(::symlink(target, (root + host).c_str()), 0);
            } else if (std::string(d) != "sbin") {
                binds.push_back(host);
            }
        }
        for (const char* d : {"bin", "lib", "lib32", "lib64", "libx32", "libexec"}) {
            if (QFileInfo(QStringLiteral("/usr/") + d).isDir())
                binds.push_back(std::string("/usr/") + d);
        }
        for (const std::string& d : binds)
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + d)));
        for (const char* d : {"/usr/sbin", "/proc", "/dev", "/etc", "/Volumes/Theirs", "/Volumes/Mine",
                              "/evil/Volumes", "/Library/Preferences/Torvak"})
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + d)));
        writeFile(root + "/dev/null", "");
        writeFile(root + "/usr/sbin/mount.cifs", kStandIn);
        ::chmod((root + "/usr/sbin/mount.cifs").c_str(), 0755);
        writeFile(root + "/evil/mount.cifs", "#!/bin/sh\ntouch /evil/ran\n");
        ::chmod((root + "/evil/mount.cifs").c_str(), 0755);
        writeFile(root + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n"
                                        "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                        "bob:x:1001:1001::/home/bob:/bin/sh\n");
        writeFile(root + "/etc/group", "root:x:0:\nalice:x:1000:\nbob:x:1001:\n");
        writeFile(root + "/etc/hosts", "127.0.0.1 localhost\n10.9.0.2 hub\n10.9.0.2 hub-addr\n"
                                       "10.9.0.255 hub-broadcast\n10.66.66.66 evil.example.com\n");
        writeFile(root + "/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
        writeFile(root + "/etc/ld.so.cache", readFile("/etc/ld.so.cache"));
        writeFile(root + "/mountinfo.fixed",
                  "1 0 0:40 / / rw - ext4 /dev/root rw\n"
                  "100 1 0:50 / /Volumes/Theirs rw - cifs //hub/Theirs rw,uid=1001,forceuid,gid=1001\n"
                  "101 1 0:51 / /Volumes/Mine rw - cifs //hub/Mine rw,uid=1000,forceuid,gid=1000\n"
                  "102 1 0:52 / /Volumes/Shots rw - cifs //hub/Shots rw,uid=1000,forceuid,gid=1000\n");
        // A link in the volumes folder.
        ASSERT_EQ(::symlink("/etc", (volumes + "/Shots").c_str()), 0);
        QFile::remove(QString::fromStdString(root + "/helper"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(SHARE_MOUNT_HELPER), QString::fromStdString(root + "/helper")));
        ::chmod((root + "/helper").c_str(), 0755);
        // A sanitizer build's helper reads its suppressions file from inside the chroot.
        for (const char* var : {"TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const std::string options = std::getenv(var) ? std::getenv(var) : "";
            const size_t at = options.find("suppressions=");
            if (at == std::string::npos)
                continue;
            const size_t from = at + std::strlen("suppressions=");
            const std::string file = options.substr(from, options.find_first_of(" :", from) - from);
            ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(root + file)).path()));
            writeFile(root + file, readFile(file));
        }
        // ... and writes its reports there too; run() hands them on to the test's own folder.
        reports = SanitizerReports::folder().toStdString();
        if (!reports.empty()) {
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + reports)));
            ::chmod((root + reports).c_str(), 01777);
        }
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetDestinationPath("smb://hub/Backup/Local Backup"), 0);

        runner = tempRoot.path().toStdString() + "/run-helper.sh";
        writeFile(runner, "set -e\n"
                          "export PATH=\"${PATH:+$PATH:}/usr/sbin:/sbin\"\n"
                          "R=$1; mine=$2; shift 2\n"
                          "for d in $BINDS; do mount --bind -o ro \"$d\" \"$R$d\"; done\n"
                          "mount --bind /dev/null \"$R/dev/null\"\n"
                          "mount -t proc proc \"$R/proc\"\n"
                          "if [ \"$FIXED\" != 0 ]; then mount --bind \"$R/mountinfo.fixed\" \"$R/proc/1/mountinfo\"; fi\n"
                          "if [ \"$mine\" = 1 ]; then mount -t tmpfs tmpfs \"$R/Volumes/Mine\"; fi\n"
                          "ip link set lo up\n"
                          "ip link add v0 type veth peer name v1\n"
                          "ip addr add 10.9.0.1/24 dev v0\n"
                          "ip link set v0 up\n"
                          "ip link set v1 up\n"
                          "unset BINDS\n"
                          "if [ -z \"$AFTER\" ]; then exec chroot \"$R\" /helper \"$@\"; fi\n"
                          // Checks that need the helper's mounts run in its namespace.
                          "set +e\n"
                          "out=$(chroot \"$R\" /helper \"$@\"); s=$?\n"
                          "printf '%s\\n' \"$out\"\n"
                          "VIEW=\"$R$out\" INNER=\"$out\" sh -c \"$AFTER\" after \"$R\" > \"$R/after.out\" 2>&1\n"
                          "exit $s\n");
    }

    struct Result {
        int status;
        std::string out;
    };

    // after: shell commands run once the helper is done, in its namespace, with the test root as
    // $1 and the path it printed as $INNER (and, outside the chroot, as $VIEW); what they print
    // is afterOutput().
    // The helper then reads the namespace's real mount table.
    Result run(unsigned caller, const std::vector<std::string>& args, bool mineMounted = false,
               const std::string& after = std::string())
    {
        QStringList argv = QStringList(namespaces)
                           << "--" << "sh" << QString::fromStdString(runner) << QString::fromStdString(root)
                           << (mineMounted ? "1" : "0");
        for (const std::string& a : args)
            argv << QString::fromStdString(a);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString bindList;
        for (const std::string& d : binds)
            bindList += QString::fromStdString(d) + ' ';
        env.insert("BINDS", bindList);
        env.insert("PKEXEC_UID", QString::number(caller));
        env.insert("FIXED", after.empty() ? "1" : "0");
        env.insert("AFTER", QString::fromStdString(after));
        // What a caller could try: another root, another mount program, another helper mode.
        env.insert("OMBREL_ROOT", "/evil");
        env.insert("OMBREL_MOUNT_CIFS", "/evil/mount.cifs");
        env.insert("OMBREL_SHARE_FOLDERS", "/evil");
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("unshare"), argv);
        EXPECT_TRUE(p.waitForFinished(60000));
        if (!reports.empty()) {
            const QString inside = QString::fromStdString(root + reports);
            for (const QString& name : QDir(inside).entryList({QStringLiteral("report.*")}, QDir::Files))
                QFile::rename(inside + '/' + name, QString::fromStdString(reports) + '/' + name);
        }
        const std::string err = p.readAllStandardError().toStdString();
        const std::string afterFile = root + "/after.out";
        m_afterOutput = readFile(afterFile);
        ::unlink(afterFile.c_str());
        if (p.exitStatus() != QProcess::NormalExit)
            ADD_FAILURE() << "helper run ended by a signal: " << err;
        else if (p.exitCode() != 0 && p.exitCode() != sharehelper::kExitRefused &&
            p.exitCode() != sharehelper::kExitNotYours)
            ADD_FAILURE() << "helper run failed: " << err;
        return {p.exitCode(), p.readAllStandardOutput().toStdString()};
    }

    std::string record()
    {
        const std::string path = root + "/usr/sbin/mount.cifs.record";
        const std::string text = readFile(path);
        ::unlink(path.c_str());
        return text;
    }

    const std::string& afterOutput() const { return m_afterOutput; }

    QStringList namespaces{"--mount", "--pid", "--net", "--fork"};
    std::string m_afterOutput;
    std::vector<std::string> binds;
    std::string runner;
    std::string reports;
};

} // namespace

TEST_F(PrivilegedHelperTest, MountsOnlyWhatTheCallerMayWithTheModesOfTheOwner)
{
    const std::string appliance = "/Library/Preferences/Torvak/ApplianceShareCredential";
    const std::string backup = "/Library/Preferences/Torvak/BackupShareCredential";
    struct Good {
        unsigned caller;
        std::vector<std::string> args;
        std::string path;
        std::string record;
    };
    const Good good[] = {
        // An appliance's share, at the address it answered from, for alice alone.
        {kAlice, {"appliance", "Hub-One", "Photos", "10.9.0.2"}, "/Volumes/Photos",
         recorded("//10.9.0.2/Photos", "/Volumes/Photos",
                  ownerOptions(kAlice, kAlice, false) + ",ip=10.9.0.2", appliance, "ombr", 0)},
        // By name: the helper resolves it and pins the mount to that address.
        {kBob, {"appliance", "hub", "Media"}, "/Volumes/Media",
         recorded("//hub/Media", "/Volumes/Media", ownerOptions(kBob, kBob, false) + ",ip=10.9.0.2",
                  appliance, "ombr", 0)},
        // A share named like a link in the volumes folder gets another name; the link stays.
        {kAlice, {"appliance", "hub", "Shots", "10.9.0.2"}, "/Volumes/Shots-1",
         recorded("//10.9.0.2/Shots", "/Volumes/Shots-1",
                  ownerOptions(kAlice, kAlice, false) + ",ip=10.9.0.2", appliance, "ombr", 0)},
        // The backup destination: read-only for a user, read-write for root.
        {kAlice, {"backup", "hub", "Backup"}, "/Volumes/Backup",
         recorded("//hub/Backup", "/Volumes/Backup", ownerOptions(kAlice, kAlice, true) + ",ip=10.9.0.2",
                  backup, "guest", 0)},
        // Share names with "%" and "#", as SMB allows them, taken as they stand.
        {kAlice, {"appliance", "hub", "Ph%6ftos", "10.9.0.2"}, "/Volumes/Ph%6ftos",
         recorded("//10.9.0.2/Ph%6ftos", "/Volumes/Ph%6ftos",
                  ownerOptions(kAlice, kAlice, false) + ",ip=10.9.0.2", appliance, "ombr", 0)},
        {kAlice, {"appliance", "hub", "bak#1", "10.9.0.2"}, "/Volumes/bak#1",
         recorded("//10.9.0.2/bak#1", "/Volumes/bak#1",
                  ownerOptions(kAlice, kAlice, false) + ",ip=10.9.0.2", appliance, "ombr", 0)},
    };
    for (const Good& g : good) {
        const Result r = run(g.caller, g.args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(g.args);
        EXPECT_EQ(r.out, g.path + "\n") << ::testing::PrintToString(g.args);
        EXPECT_EQ(record(), g.record) << ::testing::PrintToString(g.args);
    }
    EXPECT_EQ(QFileInfo(QString::fromStdString(volumes + "/Shots")).symLinkTarget(), "/etc");

    // Root's own mount of the backup share: read-write, at a name no user can take first, even
    // with every name a user's mount would get ("backup", "backup-1" ... "backup-99") taken.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(::mkdir((volumes + "/backup" + (i ? "-" + std::to_string(i) : std::string())).c_str(), 0755), 0);
    const auto rootsOwn = [&](const std::vector<std::string>& args, const std::string& source,
                              const std::string& pin) {
        const Result r = run(0, args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        const std::string at = r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
        const std::string prefix = "/Volumes/" + args[2] + "-";
        EXPECT_EQ(at.size(), prefix.size() + 8) << at;
        EXPECT_EQ(at.compare(0, prefix.size(), prefix), 0) << at;
        EXPECT_EQ(at.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << at;
        EXPECT_EQ(record(), recorded(source, at, ownerOptions(0, 0, false) + ",ip=" + pin, backup, "guest", 0));
    };
    rootsOwn({"backup", "HUB", "backup", "10.9.0.2"}, "//10.9.0.2/backup", "10.9.0.2");
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(::rmdir((volumes + "/backup" + (i ? "-" + std::to_string(i) : std::string())).c_str()), 0);

    // A destination named by a name this machine cannot resolve (the appliance's own): mounted
    // at the address kept with it, for root and, read-only, for a user; never without one.
    ASSERT_EQ(OS_SetDestinationPath("smb://OMBREL-BOX/backup/Local Backup"), 0);
    EXPECT_EQ(run(0, {"backup", "OMBREL-BOX", "backup"}).status, sharehelper::kExitNotYours);
    EXPECT_EQ(record(), "");
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-BOX/backup/Local Backup", "10.9.0.2"), 0);
    rootsOwn({"backup", "ombrel-box", "BACKUP"}, "//ombrel-box/BACKUP", "10.9.0.2");
    {
        const Result r = run(kAlice, {"backup", "OMBREL-BOX", "backup"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(record(), recorded("//OMBREL-BOX/backup", r.out.substr(0, r.out.size() - 1),
                                     ownerOptions(kAlice, kAlice, true) + ",ip=10.9.0.2", backup, "guest", 0));
    }
    // That address's backup share never gets the appliance credential, under any name.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"appliance", "OMBREL-BOX", "backup", "10.9.0.2"},
          {"appliance", "10.9.0.2", "BACKUP", "10.9.0.2"},
          {"appliance", "hub", "Backup"},
          {"appliance", "another-name", "backup", "10.9.0.2"}})
        EXPECT_EQ(run(kAlice, args).status, sharehelper::kExitNotYours) << ::testing::PrintToString(args);
    // The kept address too goes only to this machine's networks, and only for its own share.
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-BOX/backup/Local Backup", "10.66.66.66"), 0);
    EXPECT_EQ(run(0, {"backup", "OMBREL-BOX", "backup"}).status, sharehelper::kExitNotYours);
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-BOX/backup/Local Backup", "10.9.0.2"), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://OMBREL-BOX/Other/Local Backup"), 0);
    EXPECT_EQ(run(0, {"backup", "OMBREL-BOX", "Other"}).status, sharehelper::kExitNotYours);
    EXPECT_EQ(record(), "");
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-BOX/backup", ""), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://hub/Backup/Local Backup"), 0);

    struct Bad {
        unsigned caller;
        std::vector<std::string> args;
        int status;
    };
    const int refused = sharehelper::kExitRefused;
    const int notYours = sharehelper::kExitNotYours;
    const Bad bad[] = {
        // The credentials go nowhere but to this machine's network, the backup one only to the
        // recorded destination.
        {kAlice, {"backup", "anyname", "Backup", "10.66.66.66"}, notYours},
        {kAlice, {"backup", "hub", "Backup", "10.66.66.66"}, notYours},
        {kAlice, {"backup", "hub", "Backup", "10.9.0.3"}, notYours},
        {kAlice, {"backup", "evil.example.com", "Backup"}, notYours},
        {kAlice, {"backup", "hub", "Other"}, notYours},
        {kAlice, {"appliance", "evil.example.com", "C$"}, notYours},
        {kAlice, {"appliance", "hub", "Photos", "10.66.66.66"}, notYours},
        {kAlice, {"appliance", "nowhere", "Photos"}, notYours},
        // Loopback, this machine's own address, the network's own and broadcast addresses.
        {kAlice, {"appliance", "hub", "Photos", "127.0.0.1"}, notYours},
        {kAlice, {"appliance", "localhost", "Photos"}, notYours},
        {kAlice, {"appliance", "hub", "Photos", "10.9.0.1"}, notYours},
        {kAlice, {"appliance", "hub", "Photos", "10.9.0.0"}, notYours},
        {kAlice, {"appliance", "hub", "Photos", "10.9.0.255"}, notYours},
        {kAlice, {"appliance", "hub-broadcast", "Photos"}, notYours},
        // The backup destination never gets the appliance credential: by its name, by its
        // address, or by another name of that address, in any case.
        {kAlice, {"appliance", "hub", "Backup"}, notYours},
        {kAlice, {"appliance", "HUB", "backup", "10.9.0.2"}, notYours},
        {kAlice, {"appliance", "10.9.0.2", "Backup", "10.9.0.2"}, notYours},
        {kAlice, {"appliance", "hub-addr", "BACKUP"}, notYours},
        {0, {"appliance", "hub", "Backup"}, notYours},
        // Names SMB does not allow.
        {kAlice, {"appliance", "hub@evil.example.com", "Photos"}, refused},
        {kAlice, {"appliance", "hub:139", "Photos"}, refused},
        {kAlice, {"appliance", "hub", "a/b", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "a\\b", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "h%75b", "Photos", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "a:b", "10.9.0.2"}, refused},
        {kAlice, {"appliance", " hub", "Photos"}, refused},
        {kAlice, {"appliance", "hub", "Photos ", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "Photos\xc2\xa0", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "Pho\ttos", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "Pho\xe2\x80\x8btos", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "Pho\xe2\x80\xaetos", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "-o", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "a,uid=0", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "..", "Photos", "10.9.0.2"}, refused},
        {kAlice, {"appliance", "hub", "Photos", "10.9.0.2.1"}, refused},
        {kAlice, {"mount", "backup", "hub", "Backup"}, refused},
        // Unmounting: only the caller's own SMB mounts, by their folder in the volumes folder.
        {kAlice, {"unmount", "Theirs"}, notYours},
        {kAlice, {"unmount", "Shots"}, refused},
        {kAlice, {"unmount", "../proc"}, refused},
        {kAlice, {"unmount", "Photos"}, refused},
    };
    for (const Bad& b : bad) {
        const Result r = run(b.caller, b.args);
        EXPECT_EQ(r.status, b.status) << ::testing::PrintToString(b.args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(b.args);
    }
    EXPECT_EQ(record(), "");
    EXPECT_TRUE(exists(volumes + "/Theirs"));
    // Alice's own mount goes, with its folder.
    EXPECT_EQ(run(kAlice, {"unmount", "Mine"}, true).status, 0);
    EXPECT_FALSE(exists(volumes + "/Mine"));

    // Nothing of the caller's environment was used.
    EXPECT_FALSE(exists(root + "/evil/ran"));
    EXPECT_TRUE(QDir(QString::fromStdString(root + "/evil/Volumes")).isEmpty());

    // The backup share in another case is the same share to its server, in any script.
    ASSERT_EQ(OS_SetDestinationPath("smb://hub/Sauvegard\xc3\xa9/Local Backup"), 0);
    for (const char* share : {"SAUVEGARD\xc3\x89", "sauvegard\xc3\xa9", "SauvegarD\xc3\xa9"}) {
        EXPECT_EQ(run(kAlice, {"appliance", "hub", share, "10.9.0.2"}).status, notYours) << share;
        EXPECT_EQ(run(kAlice, {"appliance", "10.9.0.2", share, "10.9.0.2"}).status, notYours)
            << share;
    }
    EXPECT_EQ(record(), "");
    ASSERT_EQ(OS_SetDestinationPath("smb://hub/Backup/Local Backup"), 0);

    // A catalogue that others could change names no destination; a volumes folder that is a
    // link, or that others may write, takes no mount point.
    ::chmod(file(OS_LAST_STATUS_FILE).c_str(), 0666);
    EXPECT_EQ(run(kAlice, {"backup", "hub", "Backup"}).status, notYours);
    ::chmod(file(OS_LAST_STATUS_FILE).c_str(), 0664);
    ::chmod(volumes.c_str(), 0777);
    EXPECT_EQ(run(kAlice, {"appliance", "hub", "Photos", "10.9.0.2"}).status, notYours);
    ::chmod(volumes.c_str(), 0755);
    ASSERT_EQ(::rename(volumes.c_str(), (root + "/elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", volumes.c_str()), 0);
    EXPECT_EQ(run(kAlice, {"appliance", "hub", "Photos", "10.9.0.2"}).status, notYours);
    EXPECT_EQ(record(), "");
}

// A set on a folder of this computer is root's alone: the helper's "backup" word gives the
// caller a read-only view of this machine's set, and nothing else of the disk.
TEST_F(PrivilegedHelperTest, ShowsTheLocalSetReadOnlyToTheCallerAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the view is read as two other users, which takes root";
    const QStringList path = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)
                             << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv"), path).isEmpty())
        GTEST_SKIP() << "setpriv is not installed";
    const std::string mac = "00-11-22-33-44-55";
    const std::string disk = root + "/Disks/Ext";
    const std::string set = disk + "/Local Backup/" + mac;
    for (const std::string& d : {set + "/v1/home/alice", set + "/v1/home/bob",
                                 disk + "/Local Backup/AA-BB-CC-DD-EE-FF/v1", disk + "/Other"})
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(d)));
    writeFile(set + "/" + OS_VERSION_LIST_FILE, "versions\n");
    ::chmod((set + "/" + OS_VERSION_LIST_FILE).c_str(), 0644);
    writeFile(set + "/v1/home/alice/notes.txt", "alice's notes\n");
    writeFile(set + "/v1/home/bob/secret.txt", "bob's secret\n");
    writeFile(disk + "/Other/file", "not the set's\n");
    for (const auto& [item, owner] : std::vector<std::pair<std::string, unsigned>>{
             {set + "/v1/home/alice", kAlice}, {set + "/v1/home/alice/notes.txt", kAlice},
             {set + "/v1/home/bob", kBob}, {set + "/v1/home/bob/secret.txt", kBob}}) {
        ASSERT_EQ(::chown(item.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(item.c_str(), QFileInfo(QString::fromStdString(item)).isDir() ? 0700 : 0600), 0);
    }
    ASSERT_EQ(::chmod(set.c_str(), 0700), 0);
    // A link in the set leads nowhere through the view.
    ASSERT_EQ(::symlink("/etc", (set + "/escape").c_str()), 0);
    ASSERT_EQ(OS_SetMacAddressToDB(mac.c_str()), 0);
    ASSERT_EQ(OS_SetDestinationPath("file://localhost/Disks/Ext"), 0);

    const std::string checks =
        // Users reach the view as they would, inside the chroot.
        "as() { u=$1; shift; chroot \"$R\" setpriv --reuid=$u --regid=$u --clear-groups \"$@\"; }\n"
        "R=$1; S=\"$INNER/Local Backup/" + mac + "\"\n"
        "echo \"mode $(stat -c '%a %u' \"$VIEW\")\"\n"
        "grep -q \" - tmpfs ombrel-backup-view .*uid=1000\" /proc/self/mountinfo && echo tmpfs\n"
        "echo \"top $(as 1000 ls -A \"$INNER\" | tr '\\n' '|')\"\n"
        "echo \"sets $(as 1000 ls -A \"$INNER/Local Backup\" | tr '\\n' '|')\"\n"
        "echo \"set $(as 1000 ls -A \"$S\" | tr '\\n' '|')\"\n"
        "echo \"list $(as 1000 cat \"$S/.VersionList.mac\")\"\n"
        "echo \"mine $(as 1000 cat \"$S/v1/home/alice/notes.txt\")\"\n"
        "as 1000 cat \"$S/v1/home/bob/secret.txt\" >/dev/null 2>&1 || echo \"theirs denied\"\n"
        "as 1000 sh -c 'echo x >> \"$1\"' - \"$S/v1/home/alice/notes.txt\" 2>&1 | grep -q 'Read-only' && echo \"write refused\"\n"
        "sh -c ': > \"$1\"' - \"$R$S/v1/new\" 2>&1 | grep -q 'Read-only' && echo \"root's write refused\"\n"
        "sh -c ': > \"$1\"' - \"$VIEW/new\" 2>&1 | grep -q 'Read-only' && echo \"top write refused\"\n"
        "as 1001 ls \"$INNER\" >/dev/null 2>&1 || echo \"bob kept out\"\n"
        // A view whose making was cut short (still writable: the helper killed as it binds the
        // set's second entry, or, without strace, one made so by hand) goes when the next is
        // made.
        "cut() { awk '/ - tmpfs ombrel-backup-view / && $6 ~ /^rw/' /proc/self/mountinfo | wc -l; }\n"
        "if command -v strace >/dev/null; then\n"
        "  (PKEXEC_UID=1000 strace -f -qq -o /dev/null -e inject=move_mount:signal=SIGKILL:when=2 chroot \"$1\" /helper backup; :) >/dev/null 2>&1\n"
        "else\n"
        "  mkdir \"$1/Volumes/Ext-cut\" && mount -t tmpfs -o uid=1000,gid=1000,mode=0700 ombrel-backup-view \"$1/Volumes/Ext-cut\"\n"
        "fi\n"
        "echo \"cut views $(cut)\"\n"
        "second=$(PKEXEC_UID=1000 chroot \"$1\" /helper backup); echo \"second view $?\"\n"
        "echo \"cut views $(cut)\"\n"
        "PKEXEC_UID=1000 chroot \"$1\" /helper unmount \"${second##*/}\"; echo \"second unmount $?\"\n"
        "PKEXEC_UID=1001 chroot \"$1\" /helper unmount \"${VIEW##*/}\"; echo \"bob's unmount $?\"\n"
        "PKEXEC_UID=1000 chroot \"$1\" /helper unmount \"${VIEW##*/}\"; echo \"alice's unmount $?\"\n"
        "[ -e \"$VIEW\" ] || echo \"view gone\"\n"
        "echo \"views left $(grep -c ombrel-backup-view /proc/self/mountinfo)\"\n";
    const Result r = run(kAlice, {"backup"}, false, checks);
    EXPECT_EQ(r.status, 0) << afterOutput();
    const std::string prefix = "/Volumes/Ext-";
    EXPECT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
    EXPECT_EQ(r.out.size(), prefix.size() + 9) << r.out;
    EXPECT_EQ(afterOutput(), "mode 700 1000\n"
                             "tmpfs\n"
                             "top Local Backup|\n"
                             "sets " + mac + "|\n"
                             "set .VersionList.mac|v1|\n"
                             "list versions\n"
                             "mine alice's notes\n"
                             "theirs denied\n"
                             "write refused\n"
                             "root's write refused\n"
                             "top write refused\n"
                             "bob kept out\n"
                             "cut views 1\n"
                             "second view 0\n"
                             "cut views 0\n"
                             "second unmount 0\n"
                             "bob's unmount 77\n"
                             "alice's unmount 0\n"
                             "view gone\n"
                             "views left 0\n");
    // The helper left nothing of its own on the disk, and no folder in the volumes folder.
    EXPECT_FALSE(exists(set + "/new"));
    EXPECT_TRUE(QDir(QString::fromStdString(volumes)).entryList({QStringLiteral("Ext-*")}, QDir::Dirs).isEmpty());

    // Refused: a link planted at the set's place or on the way, a folder on the way that a user
    // may change, a destination that is no folder of this computer, a caller's extra words.
    struct Bad {
        std::string what;
        std::function<void()> make, undo;
        std::vector<std::string> args;
        int status;
    };
    const std::string moved = disk + "/Local Backup/moved";
    const Bad bad[] = {
        {"link at the set's place",
         [&] { ::rename(set.c_str(), moved.c_str()); ::symlink("moved", set.c_str()); },
         [&] { ::unlink(set.c_str()); ::rename(moved.c_str(), set.c_str()); }, {"backup"},
         sharehelper::kExitNotYours},
        {"link on the way",
         [&] { ::rename(disk.c_str(), (root + "/Disks/Real").c_str()); ::symlink("Real", disk.c_str()); },
         [&] { ::unlink(disk.c_str()); ::rename((root + "/Disks/Real").c_str(), disk.c_str()); }, {"backup"},
         sharehelper::kExitNotYours},
        {"folder others may change", [&] { ::chmod(disk.c_str(), 0777); },
         [&] { ::chmod(disk.c_str(), 0755); }, {"backup"}, sharehelper::kExitNotYours},
        {"folder of a user", [&] { ::chown((disk + "/Local Backup").c_str(), kAlice, kAlice); },
         [&] { ::chown((disk + "/Local Backup").c_str(), 0, 0); }, {"backup"}, sharehelper::kExitNotYours},
        {"a share as destination", [&] { OS_SetDestinationPath("smb://hub/Backup"); },
         [&] { OS_SetDestinationPath("file://localhost/Disks/Ext"); }, {"backup"}, sharehelper::kExitNotYours},
        {"no set of this machine", [&] { OS_SetMacAddressToDB("AA-AA-AA-AA-AA-AA"); },
         [&] { OS_SetMacAddressToDB(mac.c_str()); }, {"backup"}, sharehelper::kExitNotYours},
        {"a path of the caller's", [] {}, [] {}, {"backup", "/Disks/Ext"}, sharehelper::kExitRefused},
    };
    for (const Bad& b : bad) {
        b.make();
        const Result refused = run(kAlice, b.args);
        b.undo();
        EXPECT_EQ(refused.status, b.status) << b.what;
        EXPECT_EQ(refused.out, "") << b.what;
    }
    EXPECT_TRUE(QDir(QString::fromStdString(volumes)).entryList({QStringLiteral("Ext-*")}, QDir::Dirs).isEmpty());
    // Back as it was, the set is shown again.
    EXPECT_EQ(run(kAlice, {"backup"}).status, 0);
}

TEST(ShareMountPolicyTest, TheBackupShareNeedsAnAdministratorAndNoSessionGetsMoreThanItsOwn)
{
    QFile f(QStringLiteral(SHARE_MOUNT_POLICY));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // action id -> argv1, allow_any, allow_inactive, allow_active
    std::map<std::string, std::vector<std::string>> actions;
    QXmlStreamReader xml(&f);
    std::string id, key;
    while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        if (name == "action") {
            id = xml.attributes().value("id").toString().toStdString();
            actions[id] = {"", "", "", ""};
        } else if (name == "annotate" && xml.attributes().value("key") == QLatin1String("org.freedesktop.policykit.exec.argv1")) {
            actions[id][0] = xml.readElementText().toStdString();
        } else if (name == "allow_any" || name == "allow_inactive" || name == "allow_active") {
            const int at = name == "allow_any" ? 1 : name == "allow_inactive" ? 2 : 3;
            actions[id][at] = xml.readElementText().toStdString();
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    using V = std::vector<std::string>;
    EXPECT_EQ(actions["com.torvak.ombrel.share-mount"], (V{"appliance", "auth_admin", "auth_admin", "yes"}));
    EXPECT_EQ(actions["com.torvak.ombrel.share-mount.backup"],
              (V{"backup", "auth_admin", "auth_admin", "auth_admin"}));
    EXPECT_EQ(actions["com.torvak.ombrel.share-unmount"], (V{"unmount", "auth_admin", "yes", "yes"}));
    EXPECT_EQ(actions.size(), 3u);
}

TEST(ShareMountOwnerTest, OnlyTheUsersOwnMountsAreTheirs)
{
    const struct {
        const char* options;
        unsigned uid;
        bool mine;
    } cases[] = {
        {"rw,vers=3.0,cache=strict,username=ombr,uid=1000,forceuid,gid=1000", 1000, true},
        {"rw,vers=3.0,uid=1000,gid=1000", 1001, false},
        {"rw,uid=10000,gid=10000", 1000, false},
        {"rw,gid=1000", 1000, false},
        {"uid=1000", 1000, true},
        {"", 1000, false},
        {"rw,uid=1000", 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mountinfo::belongsTo(c.options, c.uid), c.mine) << c.options << " " << c.uid;
}

TEST(ShareMountOwnerTest, OnlyAShareOfOnesOwnIsTakenForOnesOwn)
{
    TempRoot tempRoot;
    const std::string dir = QDir(tempRoot.path()).canonicalPath().toStdString();
    const unsigned me = ::geteuid();
    const std::string mine = "rw,uid=" + std::to_string(me) + ",forceuid,gid=0";
    struct Case {
        const char* what;
        mode_t mode;
        std::string options, superOptions, fsType;
        bool own;
    };
    const Case cases[] = {
        {"made for me, only I may enter", 0700, "rw,nosuid,nodev", mine, "cifs", true},
        {"made for another user", 0700, "rw", "rw,uid=" + std::to_string(me + 4242) + ",forceuid", "cifs", false},
        {"no owner named", 0700, "rw", "rw,vers=3.0", "smb3", false},
        {"a mount point others may enter", 0755, "rw", mine, "cifs", false},
        {"read-only", 0700, "ro,nosuid", mine, "cifs", me != 0},
        {"read-only by its file system", 0700, "rw", "ro," + mine, "cifs", me != 0},
        {"not a share", 0700, "rw", mine, "tmpfs", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string entry = dir + "/entry" + std::to_string(n++);
        ASSERT_EQ(::mkdir(entry.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0);
        const std::vector<mountinfo::Mount> mounts = {{"/", "ext4", "/dev/sda1", "rw"},
                                                      {entry, c.fsType, "//hub/Backup", c.superOptions, c.options}};
        EXPECT_EQ(mountinfo::isOwnShare(entry, mounts, me), c.own) << c.what;
        // Not mounted at all.
        EXPECT_FALSE(mountinfo::isOwnShare(entry, {}, me)) << c.what;
    }
    // A folder-share link is this user's when this user made it.
    const std::string shares = dir + "/shares";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(shares + "/hub/Backup")));
    tempRoot.setEnv("OMBREL_SHARE_FOLDERS", QString::fromStdString(shares));
    ASSERT_EQ(::symlink((shares + "/hub/Backup").c_str(), (dir + "/Backup").c_str()), 0);
    EXPECT_TRUE(mountinfo::isOwnShare(dir + "/Backup", {}, me));
    EXPECT_FALSE(mountinfo::isOwnShare(dir + "/Backup", {}, me + 4242));
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "/Elsewhere").c_str()), 0);
    EXPECT_FALSE(mountinfo::isOwnShare(dir + "/Elsewhere", {}, me));
}
