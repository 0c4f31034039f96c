// The photo-service clients against the in-process stand-in.
#include "FakeClock.h"
#include "FlickrServiceAPI.h"
#include "Http.h"
#include "LogCapture.h"
#include "PhotoServiceParsers.h"
#include "PhotoServiceSim.h"
#include "PicasaServiceAPI.h"
#include "TempRoot.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kKey = QStringLiteral("9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c");
const QString kSecret = QStringLiteral("a148faa8d76b100a");

class PhotoServices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        // Port 0 lets the system pick a free port, so the base address is known only after this
        // call and the settings have to be filled in below it.
        ASSERT_TRUE(sim.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0, &error)) << error.toStdString();
        sim.setLogSink([this](const QString& line) { simLog.append(line); });
        const QString base = sim.baseUrl();
        settings.apiKey = kKey;
        settings.sharedSecret = kSecret;
        settings.flickrApiBase = QUrl(base + QStringLiteral("services/"));
        settings.accountLogin = QUrl(base + QStringLiteral("accounts/ClientLogin"));
        settings.accountBase = QUrl(base + QStringLiteral("accounts/"));
        settings.albumServiceBase = QUrl(base);
    }

    // No secret of the fixtures reaches our log or the stand-in's.
    void TearDown() override
    {
        QStringList secrets = {kKey, kSecret, QLatin1String(PhotoServiceSim::kToken), QLatin1String(PhotoServiceSim::kCaptchaToken)};
        // Passwords and auth tokens come from the fixture accounts themselves, so an account added
        // there is checked here too.
        for (const PhotoServiceSim::Account& a : PhotoServiceSim::fixtureAccounts())
            secrets << a.password << a.auth;
        const QStringList lines = log.lines() + simLog;
        for (const QString& line : lines)
            for (const QString& secret : secrets)
                EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }

    QList<QPair<QString, QString>> query(const PhotoServiceSim::Request& r)
    {
        // Items keep the order they were sent in, and repeated names are kept, so tests can
        // compare the exact sequence. Values are percent-decoded.
        return QUrlQuery(QString::fromUtf8(r.query)).queryItems(QUrl::FullyDecoded);
    }
    QStringList names(const PhotoServiceSim::Request& r)
    {
        QStringList out;
        for (const auto& item : query(r))
            out << item.first;
        return out;
    }

    LogCapture log;
    QStringList simLog;
    PhotoServiceSim sim{kKey, kSecret};
    PhotoServiceSettings settings;
};

// Plays the browser: fetches the page the client asks to open.
struct RecordingBrowser {
    QList<QUrl> opened;
    // Stays 0 until a page has been fetched, so a test can tell a missing visit from a refused
    // one.
    int lastStatus = 0;
    bool operator()(const QUrl& url)
    {
        opened << url;
        HttpRequest r;
        r.url = url;
        // The visit matters, not just the record of it: fetching the page is what grants access to
        // the frob, and without it getToken is refused.
        lastStatus = Http::request(r).status;
        // Reports the page as opened whatever the status was, so tests check lastStatus
        // themselves.
        return true;
    }
};

} // namespace

TEST_F(PhotoServices, FlickrSignInFromFrobToToken)
{
    FlickrServiceAPI flickr(settings);
    // Shared, so the opener held by the client and the test body see the same record.
    auto browser = std::make_shared<RecordingBrowser>();
    flickr.setUrlOpener([browser](const QUrl& u) { return (*browser)(u); });

    QString token;
    EXPECT_FALSE(flickr.getToken(&token)); // no frob yet: nothing sent
    EXPECT_TRUE(sim.requests().isEmpty());

    ASSERT_TRUE(flickr.getFrob());
    EXPECT_EQ(flickr.frob(), "F1");
    ASSERT_EQ(browser->opened.size(), 1);
    EXPECT_EQ(browser->lastStatus, 200);
    // The frob is not passed in: the client uses the one it kept from getFrob, so the two calls
    // must be made on the same object and in this order.
    ASSERT_TRUE(flickr.getToken(&token));
    EXPECT_EQ(token, PhotoServiceSim::kToken);
    EXPECT_TRUE(log.contains(QStringLiteral("getToken success")));

    const QList<PhotoServiceSim::Request> reqs = sim.requests();
    // Three in all: the frob request, the page the browser fetched and the token request. The
    // earlier getToken without a frob added none.
    ASSERT_EQ(reqs.size(), 3);
    EXPECT_EQ(reqs[0].path, "/services/rest/");
    EXPECT_EQ(names(reqs[0]), (QStringList{"api_key", "method", "api_sig"}));
    EXPECT_EQ(reqs[1].path, "/services/auth/");
    EXPECT_EQ(names(reqs[1]), (QStringList{"api_key", "perms", "frob", "api_sig"}));
    // This is the order of sending, with api_sig last. It is not the sorted order used for
    // signing, where api_key would come before frob.
    EXPECT_EQ(names(reqs[2]), (QStringList{"frob", "api_key", "method", "perms", "api_sig"}));
}

TEST_F(PhotoServices, FlickrRefusals)
{
    // A failure reply that still carries a frob answers NO.
    sim.setFailWithFrob(true);
    FlickrServiceAPI flickr(settings);
    EXPECT_FALSE(flickr.getFrob());
    // A refused reply must not leave its frob behind, as a held frob is what lets getToken send a
    // request.
    EXPECT_TRUE(flickr.frob().isEmpty());
    // Switched off again so that the next refusal can only come from the wrong secret.
    sim.setFailWithFrob(false);

    // A wrong secret makes a signature the service refuses.
    PhotoServiceSettings wrong = settings;
    wrong.sharedSecret = QStringLiteral("ffffffffffffffff");
    EXPECT_FALSE(FlickrServiceAPI(wrong).getFrob());

    // Without a key, or with a plain-HTTP address off this machine, nothing is sent.
    sim.clearRequests();
    PhotoServiceSettings none = settings;
    none.apiKey.clear();
    EXPECT_FALSE(FlickrServiceAPI(none).getFrob());
    PhotoServiceSettings plain = settings;
    // The fixture's own address is plain HTTP as well, but on loopback, which is why the other
    // tests get through.
    plain.flickrApiBase = QUrl(QStringLiteral("http://photos.example/services/"));
    EXPECT_FALSE(FlickrServiceAPI(plain).getFrob());
    EXPECT_TRUE(sim.requests().isEmpty());

    // A token asked for before the user granted access is refused.
    FlickrServiceAPI notGranted(settings);
    ASSERT_TRUE(notGranted.getFrob()); // no browser: the page is never opened
    QString token;
    // Unlike a client that has no frob, this one holds a valid one. Only the grant is lacking.
    EXPECT_FALSE(notGranted.getToken(&token));
    EXPECT_TRUE(log.contains(QStringLiteral("getToken failed")));
}

TEST_F(PhotoServices, PicasaSignInAnswers)
{
    const PhotoServiceSim::Account alice = PhotoServiceSim::fixtureAccounts()[0];
    PicasaServiceAPI picasa(settings);
    QVariantMap error;
    EXPECT_FALSE(picasa.loginServer(alice.email, QStringLiteral("wrong"), QString(), &error));
    EXPECT_EQ(error.value("Error"), "BadAuthentication");
    EXPECT_FALSE(picasa.loginServer(QStringLiteral("nobody@example.com"), QStringLiteral("x"), QString(), &error));
    // An unknown address and a wrong password give different Error texts, so callers cannot treat
    // BadAuthentication as the only refusal.
    EXPECT_EQ(error.value("Error"), "No such user.");
    EXPECT_FALSE(picasa.hasAuthToken());

    // A captcha text without a held captcha token goes to the plain sign-in.
    sim.clearRequests();
    ASSERT_TRUE(picasa.loginServer(alice.email, alice.password, QStringLiteral("text"), &error));
    EXPECT_TRUE(picasa.hasAuthToken());
    // value(0) gives an empty request when nothing was sent, so the body checks below fail instead
    // of reading past the end of the list.
    const PhotoServiceSim::Request r = sim.requests().value(0);
    EXPECT_TRUE(r.query.isEmpty());
    // The address is percent-encoded, and the credentials travel in the body while the query stays
    // empty.
    EXPECT_TRUE(r.body.startsWith("Email=alice%40example.com&Passwd="));
    EXPECT_TRUE(r.body.endsWith("&source=Olbpqkncbh-Tuu-0&service=lh2&accountType=HOSTED_OR_GOOGLE"));

    QVariantList albums;
    ASSERT_TRUE(picasa.getAlbumList(&albums, alice.email, &error));
    ASSERT_EQ(albums.size(), 2); // the photo entry is not an album
    // The whole map is compared, so an extra key from the feed would fail here as well.
    EXPECT_EQ(albums[0].toMap(), (QVariantMap{{"title", "Trip"}, {"gphoto:id", "5001"}, {"gphoto:access", "public"}}));
    // An entry without an access value leaves the key out instead of storing an empty string.
    EXPECT_FALSE(albums[1].toMap().contains("gphoto:access"));
    EXPECT_EQ(sim.requests().last().header("Authorization"), "GoogleLogin auth=" + alice.auth.toUtf8());
    // The recorded path is still percent-encoded, so this also shows that the address was escaped
    // as a path segment.
    EXPECT_EQ(sim.requests().last().path, "/data/feed/api/user/alice%40example.com");

    // Another user's feed with this token is refused, with the body as the error.
    EXPECT_FALSE(picasa.getAlbumList(&albums, QStringLiteral("carol@example.com"), &error));
    EXPECT_EQ(error.value("Error"), "Token invalid");
}

TEST_F(PhotoServices, PicasaCaptchaRetryCarriesThePasswordInTheBodyOnly)
{
    const PhotoServiceSim::Account carol = PhotoServiceSim::fixtureAccounts()[1];
    PicasaServiceAPI picasa(settings);
    QVariantMap error;
    QVariantList albums;
    // This first attempt fails on purpose: the reply leaves a captcha token in the client, and the
    // retry below needs it. Both calls must therefore use the same object.
    EXPECT_FALSE(picasa.confirmUserAccount(carol.email, carol.password, &albums, &error));
    EXPECT_EQ(error.value("Error"), "CaptchaRequired");
    EXPECT_TRUE(picasa.hasCaptchaToken());
    const QByteArray image = picasa.getCaptchaImage(error.value("CaptchaUrl").toString());
    // The start of the PNG signature. The \x89 escape ends at P because P is not a hex digit.
    EXPECT_TRUE(image.startsWith("\x89PNG"));

    sim.clearRequests();
    EXPECT_TRUE(picasa.confirmUserAccount(carol.email, carol.password, QLatin1String(PhotoServiceSim::kCaptchaText),
                                          &albums, &error));
    // Only the first request is looked at, since a confirmed account goes on to fetch its albums.
    const PhotoServiceSim::Request retry = sim.requests().value(0);
    EXPECT_EQ(retry.path, "/accounts/ClientLogin");
    EXPECT_TRUE(retry.query.isEmpty());
    // The password is percent-encoded, and the held token CT-9 comes just before the captcha text.
    EXPECT_TRUE(retry.body.contains("&Passwd=" + QUrl::toPercentEncoding(carol.password) + "&logintoken=CT-9&logincaptcha="));
    // The captcha sign-in has its own field order and sends accountType=GOOGLE, where the plain
    // one ends with HOSTED_OR_GOOGLE.
    EXPECT_TRUE(retry.body.startsWith("accountType=GOOGLE&service=lh2&source=Olbpqkncbh-Tuu-0&Email="));
}

TEST_F(PhotoServices, AlbumCreation)
{
    const PhotoServiceSim::Account alice = PhotoServiceSim::fixtureAccounts()[0];
    PicasaServiceAPI picasa(settings);
    QVariantMap error;
    ASSERT_TRUE(picasa.loginServer(alice.email, alice.password, QString(), &error));

    sim.clearRequests();
    QVariantMap empty{{"title", ""}};
    // An empty title answers YES without sending anything, so the result alone does not mean that
    // an album exists. The gphoto:id key does.
    EXPECT_TRUE(picasa.addAlbum(&empty, alice.email));
    EXPECT_TRUE(sim.requests().isEmpty());

    // The ampersand and angle brackets have to be escaped in the Atom body and must come back
    // unchanged, which the title check below shows.
    QVariantMap album{{"title", "Beach & <Sun>"}, {"gphoto:access", "private"}};
    EXPECT_TRUE(picasa.addAlbum(&album, alice.email));
    // The id is written into the map that was passed in, next to the keys the caller set.
    EXPECT_EQ(album.value("gphoto:id"), "6001");
    EXPECT_EQ(album.value("title"), "Beach & <Sun>");
    EXPECT_EQ(album.value("gphoto:access"), "private");
    EXPECT_EQ(sim.requests().value(0).header("Content-type"), "application/atom+xml");

    QVariantList albums;
    ASSERT_TRUE(picasa.getAlbumList(&albums, alice.email, &error));
    // The two fixture albums and the new one. The untitled album added nothing.
    EXPECT_EQ(albums.size(), 3);

    // Refused creation: YES, but no id comes back.
    QVariantMap refused{{"title", "X"}, {"gphoto:access", "public"}};
    // The client is signed in as alice, so an album for carol is refused.
    EXPECT_TRUE(picasa.addAlbum(&refused, QStringLiteral("carol@example.com")));
    EXPECT_FALSE(refused.contains("gphoto:id"));
}

TEST_F(PhotoServices, FaultsAnswerNo)
{
    const PhotoServiceSim::Account alice = PhotoServiceSim::fixtureAccounts()[0];
    // Each fault is paired with the Error text it must give. An oversized feed counts as
    // NetworkError because it is stopped while being received, whereas broken XML and a DTD are
    // BadResponse because they arrive whole and fail in parsing.
    struct Case {
        PhotoServiceSim::Fault fault;
        const char* error;
    } cases[] = {
        {PhotoServiceSim::Fault::Drop, "NetworkError"},
        {PhotoServiceSim::Fault::BadXml, "BadResponse"},
        {PhotoServiceSim::Fault::HugeXml, "NetworkError"},
        {PhotoServiceSim::Fault::Dtd, "BadResponse"},
    };
    for (const Case& c : cases) {
        // A new client signs in before the fault is set, because the sign-in has to work for the
        // album request to be the one that fails.
        PicasaServiceAPI picasa(settings);
        QVariantMap error;
        ASSERT_TRUE(picasa.loginServer(alice.email, alice.password, QString(), &error));
        sim.setFault(c.fault);
        QVariantList albums;
        EXPECT_FALSE(picasa.getAlbumList(&albums, alice.email, &error)) << c.error;
        EXPECT_EQ(error.value("Error"), c.error);
        // A feed that fails partway must not hand over the albums read so far.
        EXPECT_TRUE(albums.isEmpty());
        EXPECT_FALSE(FlickrServiceAPI(settings).getFrob()) << c.error;
        // Without this reset the next round's sign-in would meet the fault.
        sim.setFault(PhotoServiceSim::Fault::None);
    }

    // An error status signs in nobody.
    sim.setFault(PhotoServiceSim::Fault::ServerError);
    PicasaServiceAPI picasa(settings);
    QVariantMap error;
    EXPECT_FALSE(picasa.loginServer(alice.email, alice.password, QString(), &error));
    EXPECT_FALSE(picasa.hasAuthToken());

    // A captcha on another host is never fetched.
    sim.setFault(PhotoServiceSim::Fault::ForeignCaptcha);
    const PhotoServiceSim::Account carol = PhotoServiceSim::fixtureAccounts()[1];
    // The refusal carries a CaptchaUrl on another host, which is what the next check hands to
    // getCaptchaImage.
    EXPECT_FALSE(picasa.loginServer(carol.email, carol.password, QString(), &error));
    sim.clearRequests();
    EXPECT_TRUE(picasa.getCaptchaImage(error.value("CaptchaUrl").toString()).isEmpty());
    for (const char* bad : {"//198.51.100.7/x.png", "/accounts/Captcha", "https://example.org/x"})
        EXPECT_TRUE(picasa.getCaptchaImage(QLatin1String(bad)).isEmpty()) << bad;
    EXPECT_TRUE(sim.requests().isEmpty());
}

TEST_F(PhotoServices, NoAnswerAtAllIsAFailure)
{
    const PhotoServiceSim::Account alice = PhotoServiceSim::fixtureAccounts()[0];
    PhotoServiceSettings closed = settings;
    // A port nothing listens on: the connection is refused.
    QTcpServer probe;
    // Listening and closing again gives a port number that was free a moment ago.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    closed.accountLogin = QUrl(QStringLiteral("http://127.0.0.1:%1/accounts/ClientLogin").arg(port));
    // Both endpoints move to the closed port, as sign-in and album list use different ones.
    closed.albumServiceBase = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    PicasaServiceAPI picasa(closed);
    QVariantMap error;
    QVariantList albums;
    EXPECT_FALSE(picasa.loginServer(alice.email, alice.password, QString(), &error));
    // Comparing the whole map shows that nothing but Error is set when no reply came.
    EXPECT_EQ(error, (QVariantMap{{"Error", "NetworkError"}}));
    EXPECT_FALSE(picasa.getAlbumList(&albums, alice.email, &error));
    EXPECT_EQ(error.value("Error"), "NetworkError");
}

TEST_F(PhotoServices, AStalledServiceTimesOut)
{
    FakeClock clock;
    // The clock is put in place before the client starts its request. The timer below fires during
    // loginServer, as events keep running while that call waits, and its 61000 ms step lands just
    // past the 60-second limit.
    FakeClock::Scope scope(clock);
    sim.setFault(PhotoServiceSim::Fault::Stall);
    // The 60 seconds pass on the fake clock once the request is under way.
    QTimer::singleShot(50, [&clock] { clock.advance(61000); });
    PicasaServiceAPI picasa(settings);
    QVariantMap error;
    const PhotoServiceSim::Account alice = PhotoServiceSim::fixtureAccounts()[0];
    EXPECT_FALSE(picasa.loginServer(alice.email, alice.password, QString(), &error));
    EXPECT_EQ(error.value("Error"), "NetworkError");
    // A timeout is final: the request is not sent a second time.
    EXPECT_EQ(sim.requests().size(), 1);
}

// Lines without an equals sign, with an empty name or with an empty value are dropped, and a
// repeated name keeps its last value, so SID ends as y. The split is at the first equals sign:
// Auth=a=b gives the value a=b. Empty text gives an empty map.
TEST(PhotoServiceReplies, LoginReplyLines)
{
    struct Case {
        const char* text;
        QVariantMap dict;
    } cases[] = {
        {"Error=CaptchaRequired\n", {{"Error", "CaptchaRequired"}}},
        {"no equals sign\n=value\nname=\nSID=x\r\nSID=y", {{"SID", "y"}}},
        {"Auth=a=b\n", {{"Auth", "a=b"}}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PicasaServiceAPI::dictionaryWithResponseString(QString::fromUtf8(c.text)), c.dict) << c.text;
}

TEST(PhotoServiceReplies, FlickrAndFeedParsers)
{
    QVariantMap dict;
    QString codes;
    FlickrGetAuthParser flickr;
    EXPECT_TRUE(flickr.parseXMLData("<rsp stat=\"ok\"><frob>F9</frob></rsp>", &dict, true, false, &codes));
    EXPECT_EQ(dict.value("frob"), "F9");
    dict.clear();
    // The stat attribute decides, not the presence of a frob. The code of the err element goes to
    // the last argument.
    EXPECT_FALSE(flickr.parseXMLData("<rsp stat=\"fail\"><err code=\"96\"/><frob>F9</frob></rsp>", &dict, true, false, &codes));
    EXPECT_EQ(codes, "96");
    // A document with a DTD is refused even though its stat is ok, so entities never supply a
    // value.
    EXPECT_FALSE(flickr.parseXMLData("<!DOCTYPE rsp [<!ENTITY x \"F\">]><rsp stat=\"ok\"><frob>&x;</frob></rsp>", &dict,
                                     true, false, &codes));
    // XML that ends early is a failure, although a frob element had already begun.
    EXPECT_FALSE(flickr.parseXMLData("<rsp stat=\"ok\"><frob>F", &dict, true, false, &codes));

    QVariantList albums;
    EXPECT_FALSE(PicasaGetAlbumsParser().parseXMLData("<feed><entry>", &albums));
}

// An answer over the cap fails, whether it declares its length or only ends the connection.
TEST(HttpCap, AnswerOverTheCapFails)
{
    for (const bool declared : {true, false}) {
        // With a cap of 1000 these are the last size allowed, the first one refused and one far
        // beyond it.
        for (const int size : {1000, 1001, 300000}) {
            QTcpServer server;
            ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
            QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
                QTcpSocket* s = server.nextPendingConnection();
                // The socket, size and flag are captured by value because this runs later, when
                // data arrives.
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, size, declared] {
                    // Replies only once the blank line that ends the request head has been read.
                    if (!s->readAll().contains("\r\n\r\n"))
                        return;
                    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
                    if (declared)
                        head += "Content-Length: " + QByteArray::number(size) + "\r\n";
                    s->write(head + "\r\n" + QByteArray(size, 'y'));
                    // Qt sends what is still buffered before it closes. When no length was
                    // declared, this close is the only mark of the end of the body.
                    s->disconnectFromHost();
                });
            });
            HttpRequest r;
            r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()));
            r.maxBody = 1000;
            const HttpResponse a = Http::request(r);
            if (size <= r.maxBody) {
                EXPECT_TRUE(a.answered()) << declared << ' ' << size << ' ' << a.error.toStdString();
                EXPECT_EQ(a.body.size(), size);
            } else {
                EXPECT_FALSE(a.answered()) << declared << ' ' << size;
                EXPECT_EQ(a.error, "the answer is too large") << declared << ' ' << size;
                // The part received before the cap was hit is not handed over.
                EXPECT_TRUE(a.body.isEmpty());
            }
        }
    }
}

TEST(PhotoServiceSettingsFile, ReadOnlyWhenNobodyButRootOrThisUserCanHaveWrittenIt)
{
    TempRoot root;
    LogCapture log;
    const QString path = PhotoServiceSettings::filePath();
    // A default-constructed object holds the built-in endpoints, so this is what a rejected file
    // must fall back to.
    const QUrl defaults = PhotoServiceSettings().albumServiceBase;
    EXPECT_EQ(PhotoServiceSettings::load().albumServiceBase, defaults);
    EXPECT_TRUE(log.lines().isEmpty()); // no file: the built-in endpoints, quietly

    PhotoServiceSettings mine;
    // Differs from the built-in address, so the loaded value shows whether the file was used.
    mine.albumServiceBase = QUrl(QStringLiteral("https://albums.example.test/"));
    mine.apiKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(mine.save());
    EXPECT_EQ(PhotoServiceSettings::load().albumServiceBase, mine.albumServiceBase);
    ::chmod(QFile::encodeName(path).constData(), 0644); // others may read it, not write it
    EXPECT_EQ(PhotoServiceSettings::load().albumServiceBase, mine.albumServiceBase);

    // make spoils a freshly saved file, and why is the text that the single log line must contain.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* why;
    };
    const Case cases[] = {
        {"writable by its group", [&] { ::chmod(QFile::encodeName(path).constData(), 0620); }, "writable by others"},
        {"writable by all", [&] { ::chmod(QFile::encodeName(path).constData(), 0602); }, "writable by others"},
        {"a link to a file of one's own",
         [&] {
             // The settings move aside and a link takes their place. Owner and content are still
             // fine, so the link alone is the reason for refusal. The expected text is the
             // system's message for ELOOP.
             QFile::rename(path, path + ".real");
             QFile::link(path + ".real", path);
         },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(mine.save()) << c.what;
        c.make();
        // Drops earlier lines so that exactly one can be expected from this load.
        log.clear();
        const PhotoServiceSettings loaded = PhotoServiceSettings::load();
        EXPECT_EQ(loaded.albumServiceBase, defaults) << c.what;
        // A rejected file gives nothing at all: its key is dropped along with its endpoints.
        EXPECT_EQ(loaded.apiKey, QString()) << c.what;
        ASSERT_EQ(log.lines().size(), 1) << c.what;
        EXPECT_TRUE(log.lines().first().contains(QLatin1String(c.why))) << log.lines().first().toStdString();
        EXPECT_TRUE(log.lines().first().contains(QStringLiteral("built-in endpoints"))) << c.what;
        EXPECT_FALSE(log.lines().first().contains(mine.apiKey)) << c.what;
        QFile::remove(path);
        // Present only after the link case; for the others this removes nothing.
        QFile::remove(path + ".real");
    }
}

TEST(PhotoServiceSettingsFile, AnotherUsersFileIsNotRead)
{
    TempRoot root;
    LogCapture log;
    const QString path = PhotoServiceSettings::filePath();
    const QUrl defaults = PhotoServiceSettings().albumServiceBase;
    PhotoServiceSettings mine;
    mine.albumServiceBase = QUrl(QStringLiteral("https://albums.example.test/"));
    mine.apiKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Saved as the current user first, so that ownership is all that changes before the load.
    // Where chown is not permitted, the test is skipped.
    ASSERT_TRUE(mine.save());
    // Only root (of a namespace that maps the other user) can give a file away.
    if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a file to another user here: " << std::strerror(errno);
    log.clear();
    const PhotoServiceSettings loaded = PhotoServiceSettings::load();
    EXPECT_EQ(loaded.albumServiceBase, defaults);
    // Endpoint and key both fall back, just as for a file with a wrong mode.
    EXPECT_EQ(loaded.apiKey, QString());
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().contains(QLatin1String("owned by another user"))) << log.lines().first().toStdString();
    EXPECT_TRUE(log.lines().first().contains(QStringLiteral("built-in endpoints")));
    EXPECT_FALSE(log.lines().first().contains(mine.apiKey));
}
