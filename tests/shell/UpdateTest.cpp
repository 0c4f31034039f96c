// Software update: versions, the check reply, the download against a local server, the
// signature, unpacking and the setup wizard's start.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PropertyList.h"
#include "SavePanel.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestHttpServer.h"
#include "UpdateArchive.h"
#include "UpdateController.h"
#include "UpdateFunctions.h"
#include "UpdateSignature.h"
#include "WaitUntil.h"
#include "WebUpdate.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QCryptographicHash>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

namespace {

// Looks the expected message up by its key at run time, so the wording can change without touching
// the tests.
QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// --- archives made here

struct Entry {
    // Not explicit, so that brace lists inside a QList<Entry> convert to entries. The defaults
    // describe an empty regular file with mode 0644; directories, links and special files pass
    // their own type.
    Entry(QString n, mode_t t = AE_IFREG, QByteArray c = {}, mode_t p = 0644, QString l = {}, bool h = false)
        : name(std::move(n)), type(t), content(std::move(c)), perm(p), link(std::move(l)), hard(h)
    {
    }
    QString name;
    mode_t type;
    QByteArray content;
    mode_t perm;
    QString link; // symbolic or hard link target
    // Read only when link is set: true writes a hard link, false a symbolic one.
    bool hard;
};

// Writes the entries in list order and returns false if the file can't be opened or closed
// properly. Names go in exactly as given, so a test can build an archive with absolute paths or
// ".." in it.
bool writeArchive(const QString& path, UpdateArchive::Kind kind, const QList<Entry>& entries)
{
    archive* a = archive_write_new();
    if (kind == UpdateArchive::Kind::Zip) {
        archive_write_set_format_zip(a);
    } else {
        // The tar kinds share one format and differ only in the compression filter around it; a
        // plain tar gets no filter. Format and filter have to be chosen before the archive is
        // opened.
        archive_write_set_format_pax_restricted(a);
        if (kind == UpdateArchive::Kind::TarGzip)
            archive_write_add_filter_gzip(a);
        else if (kind == UpdateArchive::Kind::TarBzip2)
            archive_write_add_filter_bzip2(a);
    }
    if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        archive_write_free(a);
        return false;
    }
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.toUtf8().constData());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.link.isEmpty()) {
            if (e.hard)
                archive_entry_set_hardlink(entry, e.link.toUtf8().constData());
            else
                archive_entry_set_symlink(entry, e.link.toUtf8().constData());
        }
        // The size must match the data that follows. A hard link has the type of a regular file
        // but brings no content of its own, so the type alone can't decide; links, folders and
        // devices all get 0.
        archive_entry_set_size(entry, e.type == AE_IFREG && e.link.isEmpty() ? e.content.size() : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.content.isEmpty())
            archive_write_data(a, e.content.constData(), size_t(e.content.size()));
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor, so the result is known
    // only here. The object still has to be freed afterwards.
    const bool ok = archive_write_close(a) == ARCHIVE_OK;
    archive_write_free(a);
    return ok;
}

// The package around a fake wizard that writes marker when it runs.
QList<Entry> wizardPackage(const QString& marker, bool withWizard = true)
{
    QList<Entry> entries = {
        {"PelliumControlCenter/", AE_IFDIR, {}, 0755},
        {"PelliumControlCenter/ReadMe.txt", AE_IFREG, "The new version.\n"},
    };
    // What is left is a valid archive with a folder and a text file but nothing to start, the case
    // that ends with error 10.
    if (!withWizard)
        return entries;
    // CFBundleExecutable names the file under Contents/MacOS, so it has to match the script entry
    // below.
    const QByteArray plist = PropertyList::toXml(QVariantMap{{"CFBundleExecutable", "Firstrun"}, {"CFBundleVersion", "1.2.0"}});
    // The marker path is in single quotes, so spaces in it survive the shell. Mode 06755 is 0755
    // plus the set-user and set-group bits, which lets the unpacking test check that these two
    // don't reach the disk.
    entries += {
        {"PelliumControlCenter/Firstrun.app/Contents/Info.plist", AE_IFREG, plist},
        {"PelliumControlCenter/Firstrun.app/Contents/MacOS/Firstrun", AE_IFREG,
         "#!/bin/sh\necho ran > '" + marker.toUtf8() + "'\n", 06755},
    };
    return entries;
}

// Returns the signature in Base64, or an empty array if the key file can't be opened or parsed or
// the signing fails. An empty result is served like any other body, so the test that uses it then
// fails at the verification.
QByteArray sign(const QString& privateKeyPath, const QByteArray& message)
{
    QFile file(privateKeyPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    // The memory BIO reads from pem without copying it, so pem must live until the key is parsed.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named, as one-shot schemes such as Ed25519 require, and 64 bytes is the size of
    // such a signature. length goes in as the room available and comes out as the bytes written.
    unsigned char sig[64];
    size_t length = sizeof sig;
    // A key that didn't parse ends the chain before OpenSSL is asked to use it; the free calls
    // below accept null.
    const bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(message.constData()),
                          size_t(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? QByteArray(reinterpret_cast<const char*>(sig), int(length)).toBase64() : QByteArray();
}

// Signs a message made from the version, the size and the SHA-256 of the package, not the package
// itself. The same bytes offered as another version therefore need another signature. Naming a
// different key file gives a well-formed signature that the bundle's public key does not confirm.
QByteArray signature(const QByteArray& package, const QString& version, const char* key = "test-private.pem")
{
    const QByteArray hash = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    return sign(QStringLiteral(OMBREL_FIXTURES_DIR "/update/") + QString::fromLatin1(key),
                UpdateSignature::signedMessage(version, package.size(), hash));
}

// Builds the reply of the version check, with each header and each value on a line ended by CR LF.
// An empty file or a negative size leaves that section out: size -1 gives a reply with [Version]
// and [Filename] only, while 0 still writes a [Size] section.
QByteArray checkReply(const QByteArray& version, const QByteArray& file, qint64 size)
{
    QByteArray r = "[Version]\r\n" + version + "\r\n";
    if (!file.isEmpty())
        r += "[Filename]\r\n" + file + "\r\n";
    if (size >= 0)
        r += "[Size]\r\n" + QByteArray::number(size) + "\r\n";
    return r;
}

// A window side that records what it is asked and answers as told.
class FakeUI : public UpdateUI
{
public:
    QStringList messages;
    // Holds the label the window was opened with as well as the later ones, in order.
    QStringList labels;
    // Paths only: nothing is started, so the marker file stays absent in tests that use this
    // class.
    QStringList launched;
    bool installAnswer = true;
    // Empty stands for a cancelled save panel.
    std::optional<QString> savePath;
    // Lets a test act in the middle of a download.
    std::function<void()> onProgress;
    bool windowShown = false;
    bool cancelEnabled = false;

    void loadUpdateWindow(const QString& label) override
    {
        windowShown = true;
        labels.append(label);
    }
    void hideUpdateWindow() override { windowShown = false; }
    void doUpdateProgress(double, double maximum) override
    {
        // The hook waits for a positive maximum, so it does not run on progress reports without a
        // total.
        if (maximum > 0 && onProgress)
            onProgress();
    }
    void doUpdateProgressLabel(const QString& t) override { labels.append(t); }
    void setCancelEnabled(bool enabled) override { cancelEnabled = enabled; }
    void messageBox(const QString& t) override { messages.append(t); }
    bool askYesNo(const QString&) override { return installAnswer; }
    std::optional<QString> getSavePath(const QString&) override { return savePath; }
    // Reports success, so the controller goes on as if the wizard had started.
    bool launchApplication(const QString& executable) override
    {
        launched.append(executable);
        return true;
    }
};

// Gives each case a local server, a bundle of version 1.1.0 and a correctly signed offer of 1.2.0,
// so that an untouched check and download succeed. A test then changes one route, one file or one
// answer and looks at the error code, the messages and what is left on disk.
class UpdateTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        // A leftover of someone else's update in the temporary folder around this test's own.
        decoy = QDir::tempPath() + QStringLiteral("/ombrel-update-decoy");
        // Has to be made before TMPDIR changes. Its name fits the pattern that updateFolders()
        // looks for, so a clean-up that reached beyond the test's own folder would remove it, and
        // TearDown would notice.
        QDir().mkpath(decoy);
        // Every case has a temporary folder of its own: the update folders it looks for are its own.
        ASSERT_TRUE(QDir().mkpath(tempRoot.path() + QStringLiteral("/tmp")));
        // From here on QDir::tempPath() gives the test's own folder, both for the controller and
        // for updateFolders(); the assertion below makes sure of it.
        tempRoot.setEnv("TMPDIR", tempRoot.path() + QStringLiteral("/tmp"));
        ASSERT_TRUE(QDir::tempPath().startsWith(tempRoot.path()));
        Strings::clearCache();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        // The server must be listening before makeBundle() asks it for a URL to write into the
        // strings.
        ASSERT_TRUE(server.listen());
        makeBundle("1.1.0", QStringLiteral(OMBREL_FIXTURES_DIR "/update/test-public.pem"));
        marker = tempRoot.path() + QStringLiteral("/wizard-ran");
        package = makePackage(UpdateArchive::Kind::TarGzip, wizardPackage(marker));
        // Uses the package built just above, so its size, hash and signature belong to the same
        // bytes.
        offer(package, "1.2.0");
        savePath = tempRoot.path() + QStringLiteral("/kept/OmbrelUpdate.tgz");
        QDir().mkpath(tempRoot.path() + QStringLiteral("/kept"));
        ui.savePath = savePath;
    }
    void TearDown() override
    {
        EXPECT_TRUE(QFileInfo(decoy).isDir()) << "the decoy is someone else's";
        // rmdir removes only an empty folder, which is all the decoy ever is.
        QDir().rmdir(decoy);
        // The answer, the bundle path and the cached strings are shared by the whole process, so
        // they are reset for the next test.
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
        Strings::clearCache();
    }

    QString bundlePath() const { return tempRoot.path() + QStringLiteral("/OmbrelControlCenter.app"); }
    // The public key the bundle ships, put back.
    void restoreKey()
    {
        // QFile::copy does not overwrite, so whatever key is there has to go first.
        QFile::remove(bundlePath() + "/Contents/Resources/UpdateKey.pem");
        ASSERT_TRUE(QFile::copy(QStringLiteral(OMBREL_FIXTURES_DIR "/update/test-public.pem"),
                                bundlePath() + "/Contents/Resources/UpdateKey.pem"));
    }

    // A bundle of the given version whose strings point at the local server.
    void makeBundle(const char* version, const QString& publicKey)
    {
        const QString bundle = tempRoot.path() + QStringLiteral("/OmbrelControlCenter.app");
        QDir().mkpath(bundle + "/Contents/Resources");
        // This version is the one an offer is compared with: a bundle of 1.1.0 sees 1.2.0 as
        // newer, a bundle of 1.2.0 does not.
        ASSERT_TRUE(PropertyList::write(bundle + "/Contents/Info.plist",
                                        QVariantMap{{"CFBundleVersion", version}, {"CFBundleExecutable", "OmbrelControlCenter"}}));
        QFile shipped(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app/Contents/Resources/Localizable.strings"));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
        QByteArray strings = shipped.readAll();
        // Renames the shipped entry so that the line appended below is the only CONFIG_URL. All
        // other strings stay as shipped, and the messages the tests compare are the real ones.
        strings.replace("\"CONFIG_URL\" = ", "\"CONFIG_URL_SHIPPED\" = ");
        strings += "\n\"CONFIG_URL\" = \"" + server.url("/check/info.txt").toUtf8() + "\";\n";
        ASSERT_TRUE(writeTestFile(bundle + "/Contents/Resources/Localizable.strings", strings));
        for (const char* image : {"OK.ico", "Information.ico"})
            QFile::copy(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app/Contents/Resources/") + image,
                        bundle + "/Contents/Resources/" + image);
        // Needed when a test builds the bundle a second time in the same place, since the copy
        // would fail on the existing key.
        QFile::remove(bundle + "/Contents/Resources/UpdateKey.pem");
        ASSERT_TRUE(QFile::copy(publicKey, bundle + "/Contents/Resources/UpdateKey.pem"));
        // Switches over only once the files are written, then drops the strings cached from the
        // bundle before.
        Bundle::setMainPath(bundle);
        Strings::clearCache();
    }

    // Builds at one fixed path and hands back the bytes. The next call replaces the file, so
    // callers keep the bytes and not the path.
    QByteArray makePackage(UpdateArchive::Kind kind, const QList<Entry>& entries)
    {
        const QString path = tempRoot.path() + QStringLiteral("/built.pkg");
        QFile::remove(path);
        EXPECT_TRUE(writeArchive(path, kind, entries));
        return readTestFile(path);
    }

    // Offers bytes as version at file, signed by the test key unless told otherwise.
    void offer(const QByteArray& bytes, const QByteArray& version, const QByteArray& file = "update/OmbrelUpdate.tgz")
    {
        // Fills three routes that have to agree: the check reply with the size, the package, and
        // the signature at the package's path plus ".sig". Calling it again puts all three back,
        // so a test that wants one of them broken changes that route afterwards.
        server.setBody("/check/info.txt", checkReply(version, file, bytes.size()));
        server.setBody("/check/" + QString::fromLatin1(file), bytes);
        server.setBody("/check/" + QString::fromLatin1(file) + ".sig", signature(bytes, QString::fromLatin1(version)));
    }

    // Looks only in the test's own temporary folder, so the decoy isn't listed. An empty result
    // means that the controller left no work folder behind.
    static QStringList updateFolders()
    {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("ombrel-update-*")}, QDir::Dirs);
    }

    TestHttpServer server;
    FakeUI ui;
    QString decoy;
    QString marker;
    QString savePath;
    QByteArray package;
};

} // namespace

TEST(UpdateFunctionsTest, VersionsCompareAsTheirComponents)
{
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    // Numbers compare by value, so 1.2 comes before 1.10, and a letter suffix puts 1.0b1 before
    // 1.0. Equal values spelled differently are not equal: 1.00 sorts before 1.0. The last pair
    // has 21 digits, more than a 64-bit integer holds, and differs only in the final one.
    const Case cases[] = {
        {"1.2", "1.10", -1}, {"1.0", "1.0b1", 1},  {"1.0.1", "1.0", 1}, {"1.0", "1.0", 0},
        {"1.00", "1.0", -1}, {"1.0b2", "1.0b10", -1}, {"", "1", -1},    {"2", "10", -1},
        {"1.2.0", "1.1.0", 1}, {"123456789012345678901", "123456789012345678900", 1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(compareVersions(k.a, k.b), k.result) << k.a << " " << k.b;
        // Swapping the arguments must flip the sign, which also keeps 0 at 0.
        EXPECT_EQ(compareVersions(k.b, k.a), -k.result) << k.b << " " << k.a;
    }
}

TEST(UpdateFunctionsTest, SectionsURLsAndKeys)
{
    const auto section = [](const char* header, const char* data) {
        return UpdateController::getUpdateSection(QString::fromLatin1(header), QString::fromLatin1(data));
    };
    // The value is the line after the header, and the last of several equal headers wins, here
    // 1.3. A header with no line after it, a missing header and lines ended by LF alone all give
    // no value.
    EXPECT_EQ(section("[Version]", "[Version]\r\n1.2\r\n[Size]\r\n10\r\n"), QStringLiteral("1.2"));
    EXPECT_EQ(section("[Version]", "[Version]\r\n1.2\r\n[Version]\r\n1.3"), QStringLiteral("1.3"));
    EXPECT_EQ(section("[Size]", "[Version]\r\n1.2\r\n[Size]"), std::nullopt);
    EXPECT_EQ(section("[Version]", "[Version]\n1.2\n"), std::nullopt);
    EXPECT_EQ(section("[Size]", "[Version]\r\n1.2\r\n"), std::nullopt);

    // A relative name replaces the last component of the base, with or without a leading slash. A
    // full http or https address is taken as it is, whatever the case of its scheme, and an empty
    // name gives the base back. A base without any slash can't be joined.
    const QString base = QStringLiteral("https://h.example/check/info.txt");
    const auto join = [](const QString& b, const char* file) { return UpdateController::appendURL(b, QString::fromLatin1(file)); };
    EXPECT_EQ(join(base, "update/pkg.tgz"), QStringLiteral("https://h.example/check/update/pkg.tgz"));
    EXPECT_EQ(join(base, "/pkg.tgz"), QStringLiteral("https://h.example/check/pkg.tgz"));
    EXPECT_EQ(join(base, "HTTP://other.example/a.tgz"), QStringLiteral("HTTP://other.example/a.tgz"));
    EXPECT_EQ(join(base, "https://other.example/a.tgz"), QStringLiteral("https://other.example/a.tgz"));
    EXPECT_EQ(join(base, ""), base);
    EXPECT_EQ(join(QStringLiteral("nothing"), "a.tgz"), std::nullopt);

    EXPECT_EQ(lastURLComponent("https://h/a/b.tgz"), QStringLiteral("b.tgz"));
    EXPECT_EQ(lastURLComponent("https://h/a/"), QString());
    EXPECT_EQ(lastURLComponent("none"), std::nullopt);
    // The result names a file on disk, so it must not be empty or stand for a folder, even when
    // the address ends in a slash or in dots.
    for (const char* hostile : {"https://h/..", "https://h/.", "https://h/", "https://h/info.txt"})
        EXPECT_FALSE(QStringList({"", ".", ".."}).contains(updateFileName(hostile))) << hostile;
    EXPECT_EQ(updateFileName("https://h/check/info.txt"), QStringLiteral("info"));

    struct Key {
        const char* name;
        const char* key;
        UpdateArchive::Kind kind;
    };
    // With two or more dots the key is everything after the second-last one, so Update-1.2.dmg
    // gives "2.dmg". With one dot it is the extension including the dot, and with none a lone dot.
    // Keys that match no known ending map to Unknown, which can't be unpacked.
    const Key keys[] = {
        {"Update.tar.gz", "tar.gz", UpdateArchive::Kind::TarGzip}, {"Update.tgz", ".tgz", UpdateArchive::Kind::TarGzip},
        {"Update.tar.bz2", "tar.bz2", UpdateArchive::Kind::TarBzip2}, {"Update.tbz", ".tbz", UpdateArchive::Kind::TarBzip2},
        {"Update.tar", ".tar", UpdateArchive::Kind::Tar}, {"Update.zip", ".zip", UpdateArchive::Kind::Zip},
        {"Update.dmg", ".dmg", UpdateArchive::Kind::Unknown}, {"Update-1.2.dmg", "2.dmg", UpdateArchive::Kind::Unknown},
        {"Update", ".", UpdateArchive::Kind::Unknown},
    };
    for (const Key& k : keys) {
        EXPECT_EQ(archiveKey(k.name), QString::fromLatin1(k.key)) << k.name;
        EXPECT_EQ(UpdateArchive::kindForKey(archiveKey(k.name)), k.kind) << k.name;
    }
}

TEST_F(UpdateTest, ANewerVersionIsOfferedWithItsFileAndSize)
{
    UpdateController c(&ui);
    EXPECT_TRUE(c.checkUpdate());
    EXPECT_EQ(c.errorCode(), 0);
    EXPECT_EQ(c.updateURL(), server.url("/check/update/OmbrelUpdate.tgz"));
    EXPECT_EQ(c.fileSize(), double(package.size()));
    EXPECT_TRUE(ui.messages.isEmpty());
    // The check alone makes no work folder; that begins with the download.
    EXPECT_TRUE(updateFolders().isEmpty());

    // Not newer: silent.
    offer(package, "1.1.0");
    UpdateController same(&ui);
    EXPECT_FALSE(same.checkUpdate());
    // Code 1 with no message: being up to date is reported to the caller but not to the user.
    EXPECT_EQ(same.errorCode(), 1);
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(UpdateTest, CheckAndDownloadFailuresGiveTheirCodes)
{
    using Route = TestHttpServer::Route;
    struct Case {
        const char* what;
        bool check; // the failure is in the check, else in the download
        Route route;
        QList<int> codes;
    };
    Route noLength;
    noLength.body = package;
    noLength.length = Route::Length::None;
    Route wrong;
    wrong.body = package;
    wrong.length = Route::Length::Wrong;
    // Announces one byte less than the package, so the length contradicts the [Size] of the check
    // reply.
    wrong.wrongLength = package.size() - 1;
    Route missing;
    missing.status = 404;
    Route shortBody;
    shortBody.body = package;
    // Ends the body halfway through the package.
    shortBody.shortAfter = package.size() / 2;
    Route noSize;
    noSize.body = checkReply("1.2.0", "update/OmbrelUpdate.tgz", -1);
    Route tooLong;
    // One byte over the limit, the smallest reply that has to be refused.
    tooLong.body = QByteArray(UpdateController::kMaxCheckReplyBytes + 1, 'x');
    // Each case breaks a single route and names the code it must end with. A body that stops early
    // may end with either of two codes, which is why the codes are a list.
    const Case cases[] = {
        {"no [Size]", true, noSize, {8}},
        {"check 404", true, missing, {404}},
        {"check reply too long", true, tooLong, {4}},
        {"no length", false, noLength, {6}},
        {"wrong length", false, wrong, {7}},
        {"download 404", false, missing, {404}},
        {"short body", false, shortBody, {3, 5}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Puts back all three routes, so the route broken by the case before doesn't leak into
        // this one.
        offer(package, "1.2.0");
        server.setRoute(k.check ? "/check/info.txt" : "/check/update/OmbrelUpdate.tgz", k.route);
        ui.messages.clear();
        UpdateController c(&ui);
        const bool newer = c.checkUpdate();
        // A failed check has nothing to download; for the other cases the check has to succeed
        // first.
        if (!k.check) {
            ASSERT_TRUE(newer);
            EXPECT_FALSE(c.downloadUpdate());
        }
        EXPECT_TRUE(k.codes.contains(c.errorCode())) << c.errorCode();
        // Exactly one message for the whole attempt, with the same text for each of these codes.
        EXPECT_EQ(ui.messages, QStringList{text("MESSAGE_MESSAGE30")});
        EXPECT_TRUE(updateFolders().isEmpty());
        EXPECT_FALSE(QFile::exists(savePath));
        EXPECT_TRUE(ui.launched.isEmpty());
    }
}

TEST_F(UpdateTest, CancelDuringTheDownloadEndsQuietlyAndLeavesNothing)
{
    TestHttpServer::Route slow;
    // The padding makes the body large enough to still be under way when the cancel comes. It need
    // not be a valid archive, since the download never gets as far as unpacking.
    slow.body = package + QByteArray(64 * 1024, 'p');
    slow.dripMs = 5;
    // Must come before setRoute, because offer() installs a fast route at the same path.
    offer(slow.body, "1.2.0");
    server.setRoute("/check/update/OmbrelUpdate.tgz", slow);
    UpdateController c(&ui);
    ASSERT_TRUE(c.checkUpdate());
    bool sawFolder = false;
    ui.onProgress = [&] {
        // Waits until the work folder exists; otherwise the empty list at the end would say
        // nothing about cleaning up.
        sawFolder = !updateFolders().isEmpty();
        if (!sawFolder)
            return;
        // Queued on the event loop, so the cancel arrives as a click would and not from inside the
        // progress call.
        QTimer::singleShot(0, &c, [&c] { c.usercancel(); });
        // Cancels once only. The assignment destroys the lambda that is running, so it has to stay
        // the last statement that touches its captures.
        ui.onProgress = nullptr;
    };
    EXPECT_FALSE(c.downloadUpdate());
    EXPECT_EQ(c.errorCode(), 2);
    EXPECT_TRUE(sawFolder);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(updateFolders().isEmpty());
}

// A quit while the package downloads (the stack unwinds beneath it) cancels the download as the
// user's Cancel does, at once.
TEST_F(UpdateTest, AQuitCancelsTheDownload)
{
    TestHttpServer::Route slow;
    slow.body = package + QByteArray(64 * 1024, 'p');
    slow.dripMs = 50;
    offer(slow.body, "1.2.0");
    server.setRoute("/check/update/OmbrelUpdate.tgz", slow);
    UpdateController c(&ui);
    ASSERT_TRUE(c.checkUpdate());
    ui.onProgress = [&] {
        // Called straight from the progress hook, so the download is certainly under way when the
        // quit begins.
        MainThread::beginUnwind();
        ui.onProgress = nullptr;
    };
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(c.downloadUpdate());
    // Ends the unwind before any check, since the state belongs to the process and would otherwise
    // carry over into later tests.
    MainThread::endUnwind();
    EXPECT_LT(elapsed.elapsed(), 5000);
    // The same code as the user's own cancel, and no message either.
    EXPECT_EQ(c.errorCode(), 2);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(updateFolders().isEmpty());
}

TEST_F(UpdateTest, TheSignatureComesUnderTheWindowWithItsCancelAndADeadline)
{
    // A signature that trickles a byte every 100 ms: the window and its Cancel stay while it
    // comes, and the deadline ends it as a failed check.
    const QString sigPath = QStringLiteral("/check/update/OmbrelUpdate.tgz.sig");
    TestHttpServer::Route trickle;
    trickle.body = QByteArray(UpdateSignature::kMaxSignatureBytes, 'A');
    trickle.dripMs = 100;
    trickle.dripBytes = 1;
    server.setRoute(sigPath, trickle);
    bool shownWhileSigning = false;
    QTimer poll;
    // downloadUpdate() does not return until it is done, so a timer watches from the event loop
    // meanwhile. It counts only what it sees after the server got the request for the signature,
    // which shows that the window outlives the package's own download.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server.requests().contains(sigPath))
            shownWhileSigning = shownWhileSigning || (ui.windowShown && ui.cancelEnabled);
    });
    poll.start(5);
    UpdateController c(&ui);
    // Enough for about eight bytes at one per 100 ms, far short of a usable signature. Set before
    // the download starts.
    c.setSignatureDeadlineMs(800);
    ASSERT_TRUE(c.checkUpdate());
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(c.downloadUpdate());
    EXPECT_LT(clock.elapsed(), 20000);
    EXPECT_TRUE(shownWhileSigning);
    // Hidden again, though the signature never came completely.
    EXPECT_FALSE(ui.windowShown);
    EXPECT_EQ(c.errorCode(), 13);
    EXPECT_EQ(ui.messages, QStringList{text("MESSAGE_MESSAGE30")});
    EXPECT_TRUE(updateFolders().isEmpty());
    EXPECT_TRUE(ui.launched.isEmpty());

    // Cancel while the signature comes: quiet, and nothing left.
    ui.messages.clear();
    UpdateController cancelled(&ui);
    ASSERT_TRUE(cancelled.checkUpdate());
    // The same timer serves the second half and is still running, so its first handler has to be
    // taken off.
    QObject::disconnect(&poll, nullptr, nullptr, nullptr);
    // The first half already asked for the signature, so only a count above this one belongs to
    // the second controller.
    const qsizetype before = server.requests().count(sigPath);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server.requests().count(sigPath) > before && ui.cancelEnabled) {
            // Stops first, so that no further tick asks for a second cancel.
            poll.stop();
            cancelled.usercancel();
        }
    });
    EXPECT_FALSE(cancelled.downloadUpdate());
    EXPECT_EQ(cancelled.errorCode(), 2);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_FALSE(ui.windowShown);
    EXPECT_TRUE(updateFolders().isEmpty());
    EXPECT_FALSE(QFile::exists(savePath));
}

TEST_F(UpdateTest, NoToTheInstallQuestionKeepsTheVerifiedFile)
{
    ui.installAnswer = false;
    UpdateController c(&ui);
    ASSERT_TRUE(c.checkUpdate());
    // True means that the file was downloaded, verified and kept where the user chose.
    EXPECT_TRUE(c.downloadUpdate());
    EXPECT_EQ(c.errorCode(), 0);
    EXPECT_EQ(readTestFile(savePath), package);
    EXPECT_TRUE(ui.launched.isEmpty());
    EXPECT_TRUE(updateFolders().isEmpty());

    // Cancelling the save panel downloads nothing.
    ui.savePath = std::nullopt;
    // An unchanged number of requests shows that the server wasn't even contacted.
    const int requests = int(server.requests().size());
    EXPECT_FALSE(c.downloadUpdate());
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(UpdateTest, APackageWhoseSignatureFailsIsNeverUnpacked)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const QString sigPath = QStringLiteral("/check/update/OmbrelUpdate.tgz.sig");
    // Flips the lowest bit of the middle byte. The size stays the same, so only the hash can tell
    // the two packages apart.
    QByteArray changed = package;
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 1);
    // Each prepare runs after a good offer and a restored key, and spoils one thing. The cut-off
    // case keeps 40 of the 88 Base64 characters that 64 bytes take; the changed byte goes with a
    // signature made for the original package.
    const Case cases[] = {
        {"no signature",
         [&] {
             TestHttpServer::Route missing;
             missing.status = 404;
             server.setRoute(sigPath, missing);
         }},
        {"another key", [&] { server.setBody(sigPath, signature(package, "1.2.0", "other-private.pem")); }},
        {"another version", [&] { server.setBody(sigPath, signature(package, "1.0.0")); }},
        {"one byte changed",
         [&] {
             server.setBody("/check/update/OmbrelUpdate.tgz", changed);
             server.setBody(sigPath, signature(package, "1.2.0"));
         }},
        {"malformed", [&] { server.setBody(sigPath, "not base64 at all!"); }},
        {"an error page", [&] { server.setBody(sigPath, "<html><body><h1>Not Found</h1></body></html>\n"); }},
        {"cut off", [&] { server.setBody(sigPath, signature(package, "1.2.0").left(40)); }},
        {"no key",
         [&] {
             server.setBody(sigPath, signature(package, "1.2.0"));
             ASSERT_TRUE(QFile::remove(bundlePath() + "/Contents/Resources/UpdateKey.pem"));
         }},
        {"a key that is not one",
         [&] {
             server.setBody(sigPath, signature(package, "1.2.0"));
             ASSERT_TRUE(writeTestFile(bundlePath() + "/Contents/Resources/UpdateKey.pem", "<html>\n"));
         }},
    };
    // Only a well-formed signature that does not hold says the update is not genuine; one that
    // does not come or is no signature is a passing fault, and a missing key this install's.
    const auto messageOf = [](const char* what) {
        // Falls through to the last return for the three well-formed signatures: another key,
        // another version and one changed byte.
        const QString w = QString::fromLatin1(what);
        if (w == QLatin1String("no signature"))
            return text("MESSAGE_MESSAGE30");
        if (w == QLatin1String("malformed") || w == QLatin1String("an error page") || w == QLatin1String("cut off"))
            return text("MESSAGE_UPDATE_SIGNATURE_UNREADABLE");
        if (w == QLatin1String("no key") || w == QLatin1String("a key that is not one"))
            return text("MESSAGE_UPDATE_NO_KEY");
        return text("MESSAGE_UPDATE_NOT_GENUINE");
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        offer(package, "1.2.0");
        // The last two cases remove or overwrite the key, so it is put back each time.
        restoreKey();
        k.prepare();
        ui.messages.clear();
        UpdateController c(&ui);
        ASSERT_TRUE(c.checkUpdate());
        EXPECT_FALSE(c.downloadUpdate());
        // All the cases share this code, so only the message tells them apart.
        EXPECT_EQ(c.errorCode(), 13);
        EXPECT_EQ(ui.messages, QStringList{messageOf(k.what)});
        EXPECT_TRUE(updateFolders().isEmpty());
        EXPECT_TRUE(ui.launched.isEmpty());
        // The package does contain a wizard, so the absent marker shows that it never ran.
        EXPECT_FALSE(QFile::exists(marker));
    }
}

TEST_F(UpdateTest, ThePackageIsUnpackedAndItsWizardStarted)
{
    UpdateController c(&ui);
    ASSERT_TRUE(c.checkUpdate());
    // False with error 0 means that the package was handed to its wizard, while a file merely kept
    // returns true. A caller has to read the error code as well to know whether something went
    // wrong.
    EXPECT_FALSE(c.downloadUpdate());
    EXPECT_EQ(c.errorCode(), 0);
    ASSERT_EQ(ui.launched.size(), 1);
    const QString folder = QFileInfo(c.saveLocation()).absolutePath();
    EXPECT_EQ(ui.launched[0], folder + "/PelliumControlCenter/Firstrun.app/Contents/MacOS/Firstrun");
    // The archive itself is deleted once unpacked; its path still leads to the work folder.
    EXPECT_FALSE(QFile::exists(c.saveLocation()));
    EXPECT_TRUE(QFile::exists(folder + "/PelliumControlCenter/ReadMe.txt"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(ui.launched[0]).constData(), &st), 0);
    // The mask covers set-user, set-group and sticky, and the archive stored this file as 06755.
    EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id bits are dropped";
    ::stat(QFile::encodeName(folder).constData(), &st);
    // The work folder is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ui.messages.isEmpty());
    // A successful run leaves the folder for the wizard to use, so the test removes it.
    QDir(folder).removeRecursively();
}

TEST_F(UpdateTest, EveryArchiveKindIsReadAndAPackageWithoutTheWizardIsKept)
{
    struct Case {
        UpdateArchive::Kind kind;
        const char* file;
    };
    // Gzip is missing here because the fixture's default package already is one.
    const Case cases[] = {{UpdateArchive::Kind::Tar, "update/U.tar"}, {UpdateArchive::Kind::TarBzip2, "update/U.tbz"},
                          {UpdateArchive::Kind::Zip, "update/U.zip"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        const QByteArray bytes = makePackage(k.kind, wizardPackage(marker, false));
        offer(bytes, "1.2.0", k.file);
        ui.messages.clear();
        UpdateController c(&ui);
        ASSERT_TRUE(c.checkUpdate());
        EXPECT_FALSE(c.downloadUpdate());
        // The package verified and unpacked, but it holds no wizard. Unlike the other failures
        // this one keeps its folder, so the user still has the files.
        EXPECT_EQ(c.errorCode(), 10);
        EXPECT_EQ(ui.messages, QStringList{text("MESSAGE_MESSAGE30")});
        const QString folder = QFileInfo(c.saveLocation()).absolutePath();
        EXPECT_TRUE(QFile::exists(folder + "/PelliumControlCenter/ReadMe.txt"));
        QDir(folder).removeRecursively();
    }
}

TEST_F(UpdateTest, AHostileArchiveFailsWholeAndTouchesNothingBesideIt)
{
    // The good entries come first, so some files may already be on disk when the bad one is met;
    // the whole folder must go all the same.
    const QList<Entry> good = wizardPackage(marker);
    struct Case {
        const char* what;
        UpdateArchive::Kind kind;
        QList<Entry> entries;
    };
    // The loop includes the limit itself and so makes one entry more than allowed.
    QList<Entry> bomb;
    for (int i = 0; i <= UpdateArchive::kMaxEntries; ++i)
        bomb.append({QStringLiteral("f%1").arg(i), AE_IFREG, "x"});
    // Where an absolute entry would land: inside this test's own folder, never the machine's.
    const QString absolute = tempRoot.path() + QStringLiteral("/absolute-entry");
    // Each case adds one entry that must be refused, or has too many. From the work folder,
    // "PelliumControlCenter/../../sentinel/x" goes one level down and two up, and would land in
    // sentinel beside it.
    const Case cases[] = {
        {"symbolic link", UpdateArchive::Kind::TarGzip, good + QList<Entry>{{"PelliumControlCenter/l", AE_IFLNK, {}, 0777, "../../sentinel"}}},
        {"hard link", UpdateArchive::Kind::TarGzip, good + QList<Entry>{{"PelliumControlCenter/h", AE_IFREG, {}, 0644, "/etc/passwd", true}}},
        {"device", UpdateArchive::Kind::TarGzip, good + QList<Entry>{{"PelliumControlCenter/dev", AE_IFCHR}}},
        {"fifo", UpdateArchive::Kind::TarGzip, good + QList<Entry>{{"PelliumControlCenter/fifo", AE_IFIFO}}},
        {"absolute", UpdateArchive::Kind::TarGzip, good + QList<Entry>{{absolute, AE_IFREG, "x"}}},
        {"dot dot", UpdateArchive::Kind::TarGzip, good + QList<Entry>{{"PelliumControlCenter/../../sentinel/x", AE_IFREG, "x"}}},
        {"zip dot dot", UpdateArchive::Kind::Zip, good + QList<Entry>{{"../sentinel/x", AE_IFREG, "x"}}},
        {"too many entries", UpdateArchive::Kind::TarGzip, bomb},
    };
    // Never created here, so a file found in it could only have come out of an archive.
    const QString sentinel = QDir::tempPath() + "/sentinel";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const QByteArray bytes = makePackage(k.kind, k.entries);
        // The name decides how the archive is read, so the zip has to be offered under a zip name.
        offer(bytes, "1.2.0", k.kind == UpdateArchive::Kind::Zip ? "update/U.zip" : "update/U.tgz");
        ui.messages.clear();
        UpdateController c(&ui);
        ASSERT_TRUE(c.checkUpdate());
        EXPECT_FALSE(c.downloadUpdate());
        // Code 9 is the unpacking; the signature was good in each case, so the verification
        // doesn't stop these packages earlier.
        EXPECT_EQ(c.errorCode(), 9);
        EXPECT_EQ(ui.messages, QStringList{text("MESSAGE_MESSAGE30")});
        EXPECT_TRUE(updateFolders().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(sentinel + "/x"));
        EXPECT_FALSE(QFileInfo::exists(absolute));
        EXPECT_TRUE(ui.launched.isEmpty());
    }

    // Unpacked bytes are bounded too, and a disk image has no reader.
    const QString folder = tempRoot.path() + "/bounded";
    QDir().mkpath(folder);
    const QString archivePath = tempRoot.path() + "/big.tar";
    ASSERT_TRUE(writeArchive(archivePath, UpdateArchive::Kind::Tar, {{"big", AE_IFREG, QByteArray(4096, 'b')}}));
    std::atomic<bool> stop{false};
    QString error;
    // Calls the unpacker directly with small limits: the single entry of 4096 bytes exceeds 1000,
    // so it fails without a huge archive.
    EXPECT_FALSE(UpdateArchive::extract(archivePath, UpdateArchive::Kind::Tar, folder, stop, {}, &error, {10, 1000}));
    // The bytes are the good package and correctly signed; only the name gives the key "2.dmg",
    // for which there is no reader.
    offer(package, "1.2.0", "update/Update-1.2.dmg");
    UpdateController dmg(&ui);
    ASSERT_TRUE(dmg.checkUpdate());
    EXPECT_FALSE(dmg.downloadUpdate());
    EXPECT_EQ(dmg.errorCode(), 9);
}

// The whole way from the settings window's button: check, download, verification, unpacking and
// the wizard's start, with the desktop's own launch.
TEST_F(UpdateTest, FromTheSettingsWindowToTheRunningWizard)
{
    // Runs the real controller and its own update window instead of the fake one, so the answers
    // come from Alerts and SavePanel.
    Controller c;
    c.awakeFromNib();
    c.mainWindow()->show();
    SettingWindow* w = c.settings().settingWindow();
    c.settings().openSettingWindow(QString());
    ASSERT_TRUE(w->isVisible());
    w->selectTab(QStringLiteral("About"));

    // The screenshots: the update window during a slow download, then the pane after the check.
    QByteArray noise(96 * 1024, Qt::Uninitialized);
    // Random bytes hardly compress, so the archive stays near 96 KiB and the slow route lasts long
    // enough for a picture. The fixed seed gives the same bytes on each run.
    QRandomGenerator random(26);
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char(random.bounded(256));
    const QByteArray big = makePackage(UpdateArchive::Kind::TarGzip,
                                       wizardPackage(marker) + QList<Entry>{{"PelliumControlCenter/data.bin", AE_IFREG, noise}});
    offer(big, "1.2.0");
    TestHttpServer::Route slow;
    slow.body = big;
    slow.dripMs = 10;
    server.setRoute("/check/update/OmbrelUpdate.tgz", slow);
    const QString shots = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(shots);
    bool shot = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Looked up on each tick, because the update window need not exist when the timer starts.
        auto* window = w->findChild<WebUpdateWindow*>();
        // Takes one picture only, once the total is known and the bar has reached 8, so that it
        // shows real progress.
        if (shot || !window || !window->isVisible() || window->updateProgressBar->maximum() == 0
            || window->updateProgressBar->value() < 8)
            return;
        shot = window->grab().save(shots + "/update-downloading.png");
        w->grab().save(shots + "/settings-update-found.png");
    });
    poll.start();

    // The panel and the alerts must have their answers before the click, because the whole update
    // runs inside it.
    SavePanel::setNextAnswer(savePath);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn); // download it, install it
    // Returns only when check, download, verification and unpacking are over; the timer above
    // fires from the event loops that run meanwhile.
    QTest::mouseClick(w->SettingUpdateCheck, Qt::LeftButton);
    poll.stop();
    EXPECT_TRUE(shot);
    ASSERT_NE(c.settings().webUpdate(), nullptr);
    EXPECT_EQ(c.settings().webUpdate()->errorCode(), 0);
    EXPECT_EQ(w->SettingUpdateMessage->text(), text("CONFIG_UPDATE04"));
    EXPECT_TRUE(w->SettingUpdateDownload->isEnabled());
    // The wizard is a process of its own and may write its marker some time after the launch,
    // hence the wait of up to 20 seconds.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(marker); }, 20000));
    const QString folder = QFileInfo(c.settings().webUpdate()->saveLocation()).absolutePath();
    EXPECT_FALSE(QFile::exists(c.settings().webUpdate()->saveLocation()));
    EXPECT_TRUE(QFile::exists(folder + "/PelliumControlCenter/ReadMe.txt"));
    QDir(folder).removeRecursively();

    // Up to date: the other state.
    makeBundle("1.2.0", QStringLiteral(OMBREL_FIXTURES_DIR "/update/test-public.pem"));
    // The installed version now equals the one still on offer, so the check finds nothing newer
    // and the download button goes grey.
    QTest::mouseClick(w->SettingUpdateCheck, Qt::LeftButton);
    EXPECT_EQ(w->SettingUpdateMessage->text(), text("CONFIG_UPDATE03"));
    EXPECT_FALSE(w->SettingUpdateDownload->isEnabled());
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    c.applicationWillTerminate();
}

// The save panel for the update: in the user's downloads folder (else the home folder), offering
// the file's whole type.
TEST_F(UpdateTest, TheSavePanelOpensInDownloadsWithTheArchivesType)
{
    // Hides the fixture's fake of the same name; here the real panel is under test.
    WebUpdate ui(nullptr);
    // Without the folder first: once created for the second pass it would still be there.
    for (const bool downloads : {false, true}) {
        SCOPED_TRACE(downloads ? "with a downloads folder" : "without one");
        const QString folder = downloads ? tempRoot.home() + QStringLiteral("/Downloads") : tempRoot.home();
        if (downloads) {
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        QString shownFolder;
        QStringList filters;
        QString name;
        // getSavePath() blocks while its dialog is open, so the inspection is queued beforehand
        // and runs in the dialog's own event loop. Rejecting the dialog ends the wait and makes
        // the call return no path.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            shownFolder = dialog->directory().absolutePath();
            filters = dialog->nameFilters();
            name = dialog->selectedFiles().value(0);
            dialog->reject();
        });
        EXPECT_EQ(ui.getSavePath(QStringLiteral("OmbrelUpdate-1.2.0.tar.gz")), std::nullopt);
        EXPECT_EQ(shownFolder, QDir(folder).absolutePath());
        // The filter keeps both parts of the ending, where the last extension alone would give
        // "*.gz".
        EXPECT_EQ(filters, QStringList{QStringLiteral("*.tar.gz")});
        EXPECT_EQ(QFileInfo(name).fileName(), QStringLiteral("OmbrelUpdate-1.2.0.tar.gz"));
    }
}
