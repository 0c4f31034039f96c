// End to end: both photo-service clients, configured by their settings file, against
// ombrel-photo-sim on 127.0.0.5.
#include "FlickrServiceAPI.h"
#include "Http.h"
#include "LogCapture.h"
#include "PicasaServiceAPI.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

namespace {

const QString kKey = QStringLiteral("0fabf4db4fc9e28984e52b5d08b5f9df");
const QString kSecret = QStringLiteral("5e810c1e9305a091");
const char* const kSecrets[] = {"0fabf4db4fc9e28984e52b5d08b5f9df", "5e810c1e9305a091", "T-123", "pw-alice-7",
                                "pw-carol-9", "AUTH-1", "AUTH-2", "CT-9"};

// start is called by each test instead of SetUp because the fault is a command-line argument and
// has to be chosen before the process runs.
class PhotoSim : public ::testing::Test
{
protected:
    // Starts the stand-in with a fault and writes the settings file that points at it.
    void start(const char* fault = "none")
    {
        logPath = root.path() + QStringLiteral("/photo.log");
        ASSERT_TRUE(sim.start(QStringLiteral(PHOTO_SIM),
                              {"--address", "127.0.0.5", "--api-key", kKey, "--secret", kSecret, "--fault",
                               QLatin1String(fault), "--log", logPath}));
        ASSERT_TRUE(sim.waitForOutput("ready on")) << sim.output().constData();
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("ready on (http://127\\.0\\.0\\.5:\\d+/)")).match(QString::fromUtf8(sim.output()));
        ASSERT_TRUE(m.hasMatch());
        const QString base = m.captured(1);
        PhotoServiceSettings s;
        s.apiKey = kKey;
        s.sharedSecret = kSecret;
        s.flickrApiBase = QUrl(base + "services/");
        s.accountLogin = QUrl(base + "accounts/ClientLogin");
        s.accountBase = QUrl(base + "accounts/");
        s.albumServiceBase = QUrl(base);
        ASSERT_TRUE(s.save());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(PhotoServiceSettings::filePath()).constData(), &st), 0);
        // The file holds the key and secret, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    void TearDown() override
    {
        // Stopped first, so that output and log file are complete when they are searched.
        sim.stop();
        const QByteArray simLog = sim.output() + readTestFile(logPath);
        for (const char* secret : kSecrets) {
            EXPECT_FALSE(simLog.contains(secret)) << secret;
            EXPECT_FALSE(log.contains(QLatin1String(secret))) << secret;
        }
    }

    LogCapture log;
    TempRoot root;
    TestProcess sim;
    QString logPath;
};

} // namespace

TEST_F(PhotoSim, FlickrSignInThroughTheBrowser)
{
    start();
    FlickrServiceAPI flickr; // from the settings file
    QList<QUrl> opened;
    flickr.setUrlOpener([&opened](const QUrl& url) {
        opened << url;
        HttpRequest r;
        r.url = url;
        // Fetching the page grants access, and only a 200 is reported as opened.
        return Http::request(r).status == 200;
    });
    ASSERT_TRUE(flickr.getFrob());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].path(), "/services/auth/");
    QString token;
    ASSERT_TRUE(flickr.getToken(&token));
    EXPECT_EQ(token, "T-123");
    // The stand-in writes its log file before it answers.
    EXPECT_TRUE(readTestFile(logPath).contains("GET /services/rest/ [frob,api_key,method,perms,api_sig]"));
}

TEST_F(PhotoSim, PicasaAnswersCaptchaAndAlbums)
{
    start();
    PicasaServiceAPI picasa;
    QVariantMap error;
    QVariantList albums;
    EXPECT_FALSE(picasa.confirmUserAccount("alice@example.com", "wrong", &albums, &error));
    EXPECT_EQ(error.value("Error"), "BadAuthentication");
    EXPECT_FALSE(picasa.confirmUserAccount("who@example.com", "x", &albums, &error));
    EXPECT_EQ(error.value("Error"), "No such user.");

    EXPECT_FALSE(picasa.confirmUserAccount("carol@example.com", "pw-carol-9", &albums, &error));
    EXPECT_EQ(error.value("Error"), "CaptchaRequired");
    EXPECT_TRUE(picasa.getCaptchaImage(error.value("CaptchaUrl").toString()).startsWith("\x89PNG"));
    // A wrong text is answered with another captcha demand, and the client can still retry with
    // the right one.
    EXPECT_FALSE(picasa.confirmUserAccount("carol@example.com", "pw-carol-9", "wrong text", &albums, &error));
    EXPECT_EQ(error.value("Error"), "CaptchaRequired");
    ASSERT_TRUE(picasa.confirmUserAccount("carol@example.com", "pw-carol-9", "shrubbery", &albums, &error));
    // carol signs in but has no albums, so YES with an empty list is a valid answer.
    EXPECT_TRUE(albums.isEmpty());

    // The same client changes accounts here, and the albums that follow are alice's.
    ASSERT_TRUE(picasa.confirmUserAccount("alice@example.com", "pw-alice-7", &albums, &error));
    EXPECT_EQ(albums.size(), 2);
    QVariantMap created{{"title", "Snow"}, {"gphoto:access", "public"}};
    EXPECT_TRUE(picasa.addAlbum(&created, "alice@example.com"));
    EXPECT_EQ(created.value("gphoto:id"), "6001");
    albums.clear();
    ASSERT_TRUE(picasa.getAlbumList(&albums, "alice@example.com", &error));
    // The two from before plus Snow, so the new album was really stored.
    EXPECT_EQ(albums.size(), 3);
}

TEST_F(PhotoSim, AStallAnswersNoWithinTheScaledTimeOut)
{
    start("stall");
    PicasaServiceAPI picasa;
    QVariantMap error;
    // Measured on the steady clock, which a change of the system time cannot disturb.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(picasa.loginServer("alice@example.com", "pw-alice-7", QString(), &error));
    EXPECT_EQ(error.value("Error"), "NetworkError");
    // A second stalled request, so the bound below covers two timeouts: 60 s scaled by 0.02 is 1.2
    // s each, about 2.4 s together.
    EXPECT_FALSE(FlickrServiceAPI().getFrob());
    // 60 s each under OMBREL_TIME_SCALE=0.02: well under 60 s for both.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}
