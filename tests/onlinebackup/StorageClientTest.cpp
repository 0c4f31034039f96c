// The storage client: signing, the listing reader, and listings and downloads against the
// in-process stand-in, reached through the proxy setting as the real service would be by name.
#include "FakeClock.h"
#include "HashFunc.h"
#include "HostileStorageServer.h"
#include "Http.h"
#include "TestProcess.h"
#include "S3ResponseParser.h"
#include "StorageClientFixture.h"
#include "StorageServiceSim.h"
#include "OtherUsers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>

#include <clocale>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The HMAC of text under key as openssl computes it, in base64.
QString opensslHmac(const QByteArray& text, const QByteArray& key)
{
    QProcess p;
    // The shell reads the key from the variable K, which the child inherits when it starts, so K
    // must be set before this call. Passing it that way keeps the key's spaces and non-ASCII bytes
    // out of the command's quoting.
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("openssl dgst -sha1 -hmac \"$K\" -binary | base64")});
    Q_UNUSED(key);
    p.write(text);
    // openssl digests its input up to the end, so it gives no result until the write channel is
    // closed. The text goes in as raw bytes; an added newline would change the digest.
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return QString::fromLatin1(p.readAllStandardOutput().trimmed());
}

// K is set in this process for the length of the call and removed again, so a later digest cannot
// pick up an old key.
QString opensslHmacWithKey(const QByteArray& text, const QByteArray& key)
{
    qputenv("K", key);
    const QString out = opensslHmac(text, key);
    qunsetenv("K");
    return out;
}

TEST(StorageSigning, DigestsAndStringsToSignMatchOpenssl)
{
    // RFC 2202, case 2.
    EXPECT_EQ(HashFunc::base64String(HashFunc::dataHashedWithHMacSha1(QByteArray("what do ya want for nothing?"),
                                                                      QStringLiteral("Jefe"))),
              QStringLiteral("7/zfauXrL6LSdBbV8YTfnCWafHk="));

    // The base has no "key", which makes it a request on the bucket itself. Each case below works
    // on its own copy.
    const S3ServiceAPI::Params base{{QStringLiteral("akid"), QStringLiteral("AK")}, {QStringLiteral("sak"), QStringLiteral("secret")},
                                    {QStringLiteral("ut"), QStringLiteral("UT")},   {QStringLiteral("pt"), QStringLiteral("PT")},
                                    {QStringLiteral("bucket"), QStringLiteral("bkt")}};
    struct Case {
        const char* what;
        QString key; // null: no key
        QByteArray resource;
    };
    // The resource is the bucket between slashes, followed by the key percent-escaped as UTF-8
    // with its slashes kept: é is the bytes C3 A9 and becomes %C3%A9, while ? becomes %3F.
    const Case cases[] = {
        {"bucket only", QString(), "/bkt/"},
        {"bucket and key", QStringLiteral("J/a/b.txt/86400"), "/bkt/J/a/b.txt/86400"},
        {"space and UTF-8", QString::fromUtf8("J/my docs/caf\xc3\xa9.txt/1"), "/bkt/J/my%20docs/caf%C3%A9.txt/1"},
        {"delimiters", QStringLiteral("J/a?b#c;d&e+f=g/1"), "/bkt/J/a%3Fb%23c%3Bd%26e%2Bf%3Dg/1"},
    };
    for (const Case& c : cases) {
        S3ServiceAPI::Params p = base;
        // Null and empty differ here: only a null key leaves the parameter out.
        if (!c.key.isNull())
            p.insert(QStringLiteral("key"), c.key);
        const S3ServiceAPI::Headers h = S3ServiceAPI::getS3AuthHeaders("GET", p, 0);
        ASSERT_EQ(h.size(), 3) << c.what;
        EXPECT_EQ(h[0], qMakePair(QByteArray("x-amz-date"), QByteArray("Thu, 01 Jan 1970 00:00:00 GMT")));
        EXPECT_EQ(h[1], qMakePair(QByteArray("x-amz-security-token"), QByteArray("UT,PT")));
        // The three empty lines after GET are the places of Content-MD5, Content-Type and Date.
        // Date stays empty because the time is signed through x-amz-date, and time 0 gives the
        // epoch's date.
        const QByteArray toSign = "GET\n\n\n\nx-amz-date:Thu, 01 Jan 1970 00:00:00 GMT\nx-amz-security-token:UT,PT\n" + c.resource;
        // Only the first two headers go into the signed text. The third carries the signature made
        // from it, so it cannot be part of its own input.
        EXPECT_EQ(S3ServiceAPI::getS3StringToSign("GET", h.mid(0, 2), p), toSign) << c.what;
        EXPECT_EQ(h[2].second, "AWS AK:" + opensslHmacWithKey(toSign, "secret").toLatin1()) << c.what;
        // The URL's path is the same escaped text.
        if (!c.key.isNull()) {
            EXPECT_EQ("/bkt/" + S3ServiceAPI::escapedKey(c.key), c.resource) << c.what;
        }
    }
    // The issue's vector, as openssl gives it.
    EXPECT_EQ(S3ServiceAPI::getS3AuthHeaders("GET", base, 0)[2].second, QByteArray("AWS AK:z0DSTtf6Q4dIV9HnRu6gYPS1dg8="));
    // A key with a space and UTF-8 signs too.
    EXPECT_EQ(HashFunc::base64String(HashFunc::dataHashedWithHMacSha1(QByteArray("x"), QString::fromUtf8("k \xc3\xa9y"))),
              opensslHmacWithKey("x", "k \xc3\xa9y"));

    // With any one of the four credentials gone the result is no headers at all, not a partly
    // signed set.
    for (const char* missing : {"akid", "sak", "ut", "pt"}) {
        S3ServiceAPI::Params p = base;
        p.remove(QLatin1String(missing));
        EXPECT_TRUE(S3ServiceAPI::getS3AuthHeaders("GET", p, 0).isEmpty()) << missing;
    }

    // English whatever the locale asks for.
    const char* previous = setlocale(LC_TIME, nullptr);
    // Copied because a later setlocale call may overwrite the string its pointer refers to.
    const std::string saved = previous ? previous : "C";
    // Takes the first of these locales that is installed. With none of them the current locale
    // stays and the date check still holds, though it then proves less.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8"})
        if (setlocale(LC_TIME, name))
            break;
    // 33 days after Thursday 1 January is Tuesday 3 February, and 3661 seconds are one hour, one
    // minute and one second.
    EXPECT_EQ(S3ServiceAPI::amzDate(86400 * 33 + 3661), QByteArray("Tue, 03 Feb 1970 01:01:01 GMT"));
    setlocale(LC_TIME, saved.c_str());
}

TEST(StorageSigning, BucketNamesAndEscaping)
{
    // The last good name has 63 characters, the longest allowed; the last bad one has 64, and "ab"
    // is one short of the minimum of three.
    for (const char* good : {"bkt", "my-bucket.2", "a23456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(S3ServiceAPI::isValidBucketName(QLatin1String(good))) << good;
    // The bucket becomes the front of the host name, so a slash, @, # or colon in it could move
    // the request to another host or port.
    for (const char* bad : {"", "ab", "Bkt", "evil.example/", "x@evil.example#", "a b", "bkt:80",
                            "a234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(S3ServiceAPI::isValidBucketName(QLatin1String(bad))) << bad;
    // Unlike escapedKey, which leaves slashes alone for the URL's path, this escapes them too,
    // along with the characters that would split a query.
    EXPECT_EQ(S3ServiceAPI::escapedValue(QStringLiteral("J/a&b#c+d=e?f")), QByteArray("J%2Fa%26b%23c%2Bd%3De%3Ff"));
}

TEST(StorageParser, ListingReplies)
{
    struct Case {
        const char* what;
        QByteArray xml;
        bool ok;
        bool more;
        QStringList keys;
        QString code;
    };
    const QByteArray c1 = "<Contents><Key>J/a/1</Key><Size>5</Size></Contents>";
    // A bad entry costs only itself: the stray key, the size of -1 and the key of 2000 characters
    // are dropped and J/a/1 is still listed. Broken XML or an entity declaration fails the reply
    // as a whole, with no error code, while an error document fails with the code it names.
    const Case cases[] = {
        {"truncated True", "<ListBucketResult><IsTruncated>True</IsTruncated>" + c1 + "</ListBucketResult>", true, true, {"J/a/1"}, {}},
        {"false", "<ListBucketResult><IsTruncated>false</IsTruncated>" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
        {"absent", "<ListBucketResult>" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
        {"namespace", "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
        {"Error", "<Error><Code>AccessDenied</Code></Error>", false, false, {}, QStringLiteral("AccessDenied")},
        {"ErrorResponse", "<ErrorResponse><Error><Code>X</Code></Error></ErrorResponse>", false, false, {}, QStringLiteral("X")},
        {"Code outside an error", "<ListBucketResult><Code>Y</Code>" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
        {"Key outside Contents", "<ListBucketResult><Key>stray</Key>" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
        {"size not decimal", "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents>" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
        {"malformed", "<ListBucketResult><Contents><Key>k", false, false, {}, {}},
        {"entity", "<!DOCTYPE r [<!ENTITY e \"x\">]><ListBucketResult><Contents><Key>&e;</Key><Size>1</Size></Contents></ListBucketResult>", false, false, {}, {}},
        {"key too long", "<ListBucketResult><Contents><Key>" + QByteArray(2000, 'k') + "</Key><Size>1</Size></Contents>" + c1 + "</ListBucketResult>", true, false, {"J/a/1"}, {}},
    };
    for (const Case& c : cases) {
        QList<QVariantMap> list;
        // Starts as the opposite of the expected value, and code starts as "stale", so an output
        // the parser leaves untouched shows up as a failure.
        bool more = !c.more;
        QString code = QStringLiteral("stale");
        EXPECT_EQ(S3ResponseParser().parseObjectList(c.xml, &list, &more, &code), c.ok) << c.what;
        // After a failed parse the value of more is left open; the key list and the code are
        // checked either way.
        if (c.ok) {
            EXPECT_EQ(more, c.more) << c.what;
        }
        QStringList keys;
        for (const QVariantMap& m : list)
            keys << m.value(QStringLiteral("Key")).toString();
        EXPECT_EQ(keys, c.keys) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
}

// Joins the client to an in-process server. The client asks for hosts under storage.test, and the
// proxy setting carries those requests to the loopback port, so the name need not resolve. Replies
// and delegate calls arrive through the event loop, which is why the helpers start a request and
// then wait.
class StorageClient : public TempRootTest
{
protected:
    void SetUp() override
    {
        QString error;
        // Port 0 lets the system pick a free one, so sim.port() can be put into the proxy address
        // only after listen has succeeded.
        ASSERT_TRUE(sim.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0, &error)) << error.toStdString();
        sim.setLogSink([this](const QString& line) { simLog << line; });
        sim.addAccount({kAccessKey, kSecretKey, kUserToken});
        sim.addBucket(QStringLiteral("bkt"));
        tempRoot.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(sim.port()));
        // Emptied so that an exemption in the caller's environment cannot send requests past the
        // proxy.
        tempRoot.setEnv("no_proxy", QString());
        api.setDelegate(&del);
        dest = tempRoot.path() + QStringLiteral("/dest");
        QDir().mkpath(dest);
    }
    // Runs after each test of this fixture, failed ones too, and looks for the credentials in both
    // the captured log and the server's own lines.
    void TearDown() override { expectNoSecrets(log.lines() + simLog); }

    // Returns each object as "key size", for example "J/z/4 3". The local objects list is filled
    // while the event loop runs, so it has to live until the delegate hears that the listing
    // ended.
    QStringList list(const QString& prefix, QString* error = nullptr)
    {
        del.reset();
        QList<QVariantMap> objects;
        api.listBucket(&objects, QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, prefix);
        EXPECT_TRUE(waitFor([this] { return del.listEnded; }));
        if (error)
            *error = del.listError;
        QStringList keys;
        for (const QVariantMap& m : objects)
            keys << m.value(QStringLiteral("Key")).toString() + QLatin1Char(' ') + m.value(QStringLiteral("Size")).toString();
        return keys;
    }
    // Downloads key; the delegate's end error.
    QString get(const QString& key, const QString& restorePath = QString(), const QString& destination = QString())
    {
        // Sets ends back to 0, without which the wait below would pass on the previous download.
        // It leaves existing and onResponse alone, so an answer chosen before the call still
        // holds.
        del.reset();
        QVariantMap request{{QStringLiteral("Restore Key Name"), key}};
        if (!restorePath.isEmpty())
            request.insert(QStringLiteral("Restore Path"), restorePath);
        api.getObject(request, QStringLiteral("J"), QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken,
                      destination.isNull() ? dest : destination);
        EXPECT_TRUE(waitFor([this] { return del.ends > 0; }));
        return del.endError;
    }

    LogCapture log;
    QStringList simLog;
    StorageServiceSim sim{kEndpoint, kProductToken};
    // Declared before api and so destroyed after it: the client's delegate outlives the client.
    RecordingDelegate del;
    S3ServiceAPI api{standInSettings()};
    QString dest;
};

TEST_F(StorageClient, ListingPagesWithMarkersAndLoopGuards)
{
    // Five matching objects at two a page make pages of 2, 2 and 1, hence the three requests
    // expected below.
    sim.setPageSize(2);
    const QStringList keys = {QStringLiteral("J/a b/x.txt/1"), QString::fromUtf8("J/caf\xc3\xa9/y/2"),
                              QStringLiteral("J/q&r=s#t/3"), QStringLiteral("J/z/4"), QStringLiteral("J/z/5")};
    for (const QString& k : keys)
        sim.putObject(QStringLiteral("bkt"), k, QByteArray(3, 'x'));
    // Lies outside the prefix J/, so it must not turn up in the listing.
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("K/other/1"), "y");
    QString error = QStringLiteral("unset");
    QStringList expected;
    QStringList sorted = keys;
    // Ordered by UTF-8 bytes, the order in which the service lists keys; QString's own comparison
    // goes by UTF-16 units and can differ.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    for (const QString& k : sorted)
        expected << k + QStringLiteral(" 3");
    EXPECT_EQ(list(QStringLiteral("J/"), &error), expected);
    EXPECT_TRUE(error.isEmpty());
    const QList<StorageServiceSim::Request> requests = sim.requests();
    ASSERT_EQ(requests.size(), 3);
    QStringList markers;
    for (const auto& r : requests) {
        markers << r.query.value(QStringLiteral("marker"));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.hasMaxKeys);
        // The parameter is sent but carries no value, which leaves the page size to the server.
        EXPECT_TRUE(r.query.value(QStringLiteral("max-keys")).isEmpty());
        EXPECT_EQ(r.query.value(QStringLiteral("prefix")), QStringLiteral("J/"));
        EXPECT_EQ(r.bodyBytes, 0);
        EXPECT_EQ(r.host, QByteArray("bkt.storage.test"));
        EXPECT_TRUE(r.target.startsWith("http://bkt.storage.test/?")) << r.target.constData();
    }
    // Each marker is the last key of the page before: none for the first request, then the second
    // and the fourth key.
    EXPECT_EQ(markers, (QStringList{QString(), sorted[1], sorted[3]}));

    struct Case {
        const char* what;
        StorageServiceSim::Fault fault;
        int from;
        int objects;
        int requests;
        bool error;
    };
    // The first number is the page the fault starts at. "Always truncated" needs four requests:
    // three bring all five objects, and the fourth brings nothing new, which ends the listing
    // without an error. An empty page marked truncated ends it after a single request in the same
    // way.
    const Case cases[] = {
        {"error page after a good one", StorageServiceSim::Fault::ErrorPage, 2, 2, 2, true},
        {"empty truncated first page", StorageServiceSim::Fault::EmptyTruncated, 1, 0, 1, false},
        {"always truncated", StorageServiceSim::Fault::AlwaysTruncated, 1, 5, 4, false},
        {"bad XML", StorageServiceSim::Fault::BadXml, 1, 0, 1, true},
        {"a DTD", StorageServiceSim::Fault::Dtd, 1, 0, 1, true},
    };
    for (const Case& c : cases) {
        sim.clearRequests();
        sim.setListFault(c.fault, c.from);
        EXPECT_EQ(list(QStringLiteral("J/"), &error).size(), c.objects) << c.what;
        EXPECT_EQ(sim.requests().size(), c.requests) << c.what;
        EXPECT_EQ(!error.isEmpty(), c.error) << c.what;
    }
}

TEST_F(StorageClient, ListingRefusalsAndTransportErrors)
{
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/a/1"), "x");
    QString error;
    // A wrong secret: the stand-in refuses the signature.
    del.reset();
    QList<QVariantMap> objects;
    api.listBucket(&objects, QStringLiteral("bkt"), kAccessKey, QStringLiteral("wrong"), kUserToken, QStringLiteral("J/"));
    ASSERT_TRUE(waitFor([this] { return del.listEnded; }));
    EXPECT_TRUE(del.listError.contains(QLatin1String("SignatureDoesNotMatch"))) << del.listError.toStdString();
    EXPECT_TRUE(objects.isEmpty());

    // A bucket that would choose another host: nothing is sent.
    sim.clearRequests();
    // listEnded is still true from the refused listing; without the reset the wait would return at
    // once and the checks would read the old error.
    del.reset();
    api.listBucket(&objects, QStringLiteral("evil.example/"), kAccessKey, kSecretKey, kUserToken, QStringLiteral("J/"));
    ASSERT_TRUE(waitFor([this] { return del.listEnded; }));
    EXPECT_FALSE(del.listError.isEmpty());
    EXPECT_TRUE(sim.requests().isEmpty());

    // No settings: an error, nothing sent.
    S3ServiceAPI unset{OnlineStorageSettings()};
    RecordingDelegate d2;
    unset.setDelegate(&d2);
    unset.listBucket(&objects, QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, QStringLiteral("J/"));
    ASSERT_TRUE(waitFor([&d2] { return d2.listEnded; }));
    EXPECT_FALSE(d2.listError.isEmpty());
    EXPECT_TRUE(sim.requests().isEmpty());

    // Connection refused at the proxy.
    QTcpServer closed;
    // Listening and then closing yields a port number that was free a moment ago, so a connection
    // to it should be refused straight away instead of timing out.
    ASSERT_TRUE(closed.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    // The same client has already used the working proxy, so this passes only if the setting is
    // read again for a new request.
    tempRoot.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(deadPort));
    EXPECT_TRUE(list(QStringLiteral("J/"), &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(StorageClient, DownloadsLandWholeOrNotAtAll)
{
    const QByteArray big = StorageServiceSim::patternBody(1024 * 1024);
    // The key is the job's prefix, the path and a last segment. The local file takes only the
    // middle part, so this one lands at "my docs/café.bin" under dest.
    sim.putObject(QStringLiteral("bkt"), QString::fromUtf8("J/my docs/caf\xc3\xa9.bin/86400"), big);
    EXPECT_EQ(get(QString::fromUtf8("J/my docs/caf\xc3\xa9.bin/86400")), QString());
    EXPECT_TRUE(readAll(dest + QString::fromUtf8("/my docs/caf\xc3\xa9.bin")) == big);
    // Stops here when there are too few events, since first() needs a list that is not empty. The
    // recorder folds a run of data reports into one entry, so a download in many pieces still
    // gives exactly response, data, end.
    ASSERT_GE(del.events.size(), 3);
    EXPECT_EQ(del.events.first(), QStringLiteral("response 1048576"));
    EXPECT_EQ(del.events.mid(1), (QStringList{QStringLiteral("data"), QStringLiteral("end")}));
    EXPECT_EQ(del.received, double(big.size()));

    // No length announced: a clean end counts.
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/n/nolen.txt/1"), "no length here");
    // Without a length there is nothing to compare the received bytes with, so the clean end of
    // the answer is what marks the file as whole.
    sim.setObjectFault(QStringLiteral("J/n/nolen.txt/1"), StorageServiceSim::Fault::NoLength);
    EXPECT_EQ(get(QStringLiteral("J/n/nolen.txt/1")), QString());
    EXPECT_EQ(readAll(dest + QStringLiteral("/n/nolen.txt")), QByteArray("no length here"));

    // "Restore Path" is honoured.
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/p/q.txt/2"), "elsewhere");
    // The restore path is the complete place of the file, name included; nothing is cut from it as
    // the last segment is from a key.
    EXPECT_EQ(get(QStringLiteral("J/p/q.txt/2"), dest + QStringLiteral("/drop/q.txt")), QString());
    EXPECT_EQ(readAll(dest + QStringLiteral("/drop/q.txt")), QByteArray("elsewhere"));

    // Failures keep an existing file as it was and remove only the folders they made.
    struct Case {
        const char* what;
        StorageServiceSim::Fault fault;
        const char* key;
        bool existing; // a file of that name is there before
    };
    const Case cases[] = {
        {"403", StorageServiceSim::Fault::Status403, "J/old/f.txt/1", true},
        {"404", StorageServiceSim::Fault::Status404, "J/old/g.txt/1", true},
        {"500", StorageServiceSim::Fault::Status500, "J/new1/deeper/h.txt/1", false},
        {"401 challenge", StorageServiceSim::Fault::Unauthorized, "J/new2/i.txt/1", false},
        {"short body", StorageServiceSim::Fault::ShortBody, "J/old/j.txt/1", true},
        {"short body, new folders", StorageServiceSim::Fault::ShortBody, "J/old/new3/k.txt/1", false},
    };
    // Makes the folder "old" exist beforehand. In the last case the client must then remove new3,
    // which it made, but leave old and its files.
    ASSERT_TRUE(writeFile(dest + QStringLiteral("/old/keep.txt"), "keep"));
    for (const Case& c : cases) {
        const QString key = QLatin1String(c.key);
        sim.putObject(QStringLiteral("bkt"), key, StorageServiceSim::patternBody(100000));
        sim.setObjectFault(key, c.fault);
        // Cuts the prefix and the last segment as the client does: "J/old/f.txt/1" becomes
        // "old/f.txt".
        const QString local = dest + QLatin1Char('/') + key.mid(2).section(QLatin1Char('/'), 0, -2);
        if (c.existing) {
            ASSERT_TRUE(writeFile(local, "precious"));
        }
        // Taken after the old file is planted. treeOf lists hidden names too, so a temporary file
        // left behind would show as a difference.
        const QStringList before = treeOf(dest);
        EXPECT_FALSE(get(key).isEmpty()) << c.what;
        EXPECT_EQ(treeOf(dest), before) << c.what;
        if (c.existing) {
            EXPECT_EQ(readAll(local), QByteArray("precious")) << c.what;
        }
    }

    // Keys that would write outside the destination, or that are not this job's: nothing is sent.
    sim.clearRequests();
    const QStringList before = treeOf(dest);
    // Besides the dot segments and the empty one, "J/x" has no segment left over after the path,
    // and "JJ/x/1" begins with the job's letter but not with "J/", so comparing without the slash
    // would let it through.
    for (const char* key : {"J/../x/1", "J/a/../../x/1", "J//x/1", "J/./x/1", "K/x/1", "J/x", "JJ/x/1"})
        EXPECT_FALSE(get(QLatin1String(key)).isEmpty()) << key;
    // This path begins with the destination as text and still leads out of it, so comparing
    // prefixes alone is not enough.
    EXPECT_FALSE(get(QStringLiteral("J/p/q.txt/2"), dest + QStringLiteral("/../escape.txt")).isEmpty());
    EXPECT_FALSE(get(QStringLiteral("J/p/q.txt/2"), tempRoot.path() + QStringLiteral("/escape.txt")).isEmpty());
    EXPECT_TRUE(sim.requests().isEmpty());
    EXPECT_EQ(treeOf(dest), before);

    // A folder of the path that is a link out of the destination is not followed.
    QDir().mkpath(tempRoot.path() + QStringLiteral("/outside"));
    ASSERT_TRUE(QFile::link(tempRoot.path() + QStringLiteral("/outside"), dest + QStringLiteral("/link")));
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/link/x.txt/1"), "x");
    // Checking the key's text cannot catch this one: "link/x.txt" looks like a plain path below
    // dest, and only the folder on disk shows that it leads elsewhere.
    EXPECT_FALSE(get(QStringLiteral("J/link/x.txt/1")).isEmpty());
    EXPECT_TRUE(treeOf(tempRoot.path() + QStringLiteral("/outside")).isEmpty());

}

// A file already at a download's place is replaced only when the person says so; keeping both
// puts the download beside it, under a name nothing holds, even one taken while it ran.
TEST_F(StorageClient, AFileAlreadyThereIsReplacedOnlyWhenAsked)
{
    using E = S3ServiceDelegate::ExistingFile;
    struct Case {
        const char* what;
        E answer;
        QStringList before;   // files at the place and beside it
        QString landsAt;      // where the download ends up ("" none)
        bool failed;
    };
    // The number goes before the extension and starts at 2, moving on while names are taken: with
    // r.txt and "r (2).txt" present the download becomes "r (3).txt". Skipping counts as a failed
    // download, so it ends with an error text.
    const Case cases[] = {
        {"nothing there: not asked", E::Skip, {}, "r.txt", false},
        {"replace", E::Replace, {"r.txt"}, "r.txt", false},
        {"keep both", E::KeepBoth, {"r.txt"}, "r (2).txt", false},
        {"keep both, the next name taken too", E::KeepBoth, {"r.txt", "r (2).txt"}, "r (3).txt", false},
        {"skip", E::Skip, {"r.txt"}, "", true},
    };
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/c/r.txt/1"), "from the online backup");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = dest + QStringLiteral("/c");
        // Clears what the previous case left, so that a file exists at the place only when the
        // case lists it.
        QDir(folder).removeRecursively();
        for (const QString& f : c.before)
            ASSERT_TRUE(writeFile(folder + QLatin1Char('/') + f, "precious"));
        const QStringList before = treeOf(dest);
        del.existing = c.answer;
        EXPECT_EQ(get(QStringLiteral("J/c/r.txt/1")).isEmpty(), !c.failed) << del.endError.toStdString();
        // One question at most, and about the place first wanted; the numbered names tried
        // afterwards are not asked about.
        EXPECT_EQ(del.asked, c.before.isEmpty() ? QStringList() : QStringList{folder + QStringLiteral("/r.txt")});
        for (const QString& f : c.before) {
            // Every planted file except the one being replaced must keep its contents.
            if (f != c.landsAt) {
                EXPECT_EQ(readAll(folder + QLatin1Char('/') + f), QByteArray("precious")) << f.toStdString();
            }
        }
        if (c.landsAt.isEmpty()) {
            EXPECT_EQ(treeOf(dest), before);
        } else {
            EXPECT_EQ(readAll(folder + QLatin1Char('/') + c.landsAt), QByteArray("from the online backup"));
        }
    }

    // A file that comes at the place while the download runs is never replaced.
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/late/x.txt/1"), StorageServiceSim::patternBody(300000));
    del.reset();
    del.existing = E::KeepBoth;
    bool planted = false;
    // Runs once the answer's head is in but before the body, so the place was free when the client
    // looked and is taken when the download finishes.
    del.onResponse = [&] { planted = writeFile(dest + QStringLiteral("/late/x.txt"), "came meanwhile"); };
    api.getObject({{QStringLiteral("Restore Key Name"), QStringLiteral("J/late/x.txt/1")}}, QStringLiteral("J"),
                  QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, dest);
    ASSERT_TRUE(waitFor([&] { return del.ends > 0; }));
    // The callback refers to the local planted, so it is dropped before that variable goes out of
    // scope.
    del.onResponse = nullptr;
    EXPECT_TRUE(planted);
    EXPECT_EQ(del.endError, QString());
    // No question came, since nothing was there at the start; the late file is met by choosing the
    // next free name.
    EXPECT_TRUE(del.asked.isEmpty());
    EXPECT_EQ(readAll(dest + QStringLiteral("/late/x.txt")), QByteArray("came meanwhile"));
    EXPECT_EQ(readAll(dest + QStringLiteral("/late/x (2).txt")), StorageServiceSim::patternBody(300000));
}

// The settings say where the account's keys go: read only when nobody but root or this user
// can have written them, as the photo-service settings are.
TEST(OnlineStorageSettingsFile, ReadOnlyWhenNobodyButRootOrThisUserCanHaveWrittenIt)
{
    TempRoot root;
    LogCapture log;
    const QString path = OnlineStorageSettings::filePath();
    EXPECT_FALSE(OnlineStorageSettings::load().isUsable());
    EXPECT_TRUE(log.lines().isEmpty()); // no file: not set up, quietly

    OnlineStorageSettings mine = standInSettings();
    ASSERT_TRUE(mine.save());
    EXPECT_EQ(OnlineStorageSettings::load().productToken, kProductToken);
    ::chmod(QFile::encodeName(path).constData(), 0644); // others may read it, not write it
    EXPECT_EQ(OnlineStorageSettings::load().productToken, kProductToken);

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* why;
    };
    // Mode 0620 gives the group write access and 0602 gives it to everybody else; either bit alone
    // must be enough for a refusal. In the link case the target is the user's own file, and the
    // link itself is what gets refused.
    const Case cases[] = {
        {"writable by its group", [&] { ::chmod(QFile::encodeName(path).constData(), 0620); }, "writable by others"},
        {"writable by all", [&] { ::chmod(QFile::encodeName(path).constData(), 0602); }, "writable by others"},
        {"another user's", [&] { EXPECT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0); },
         "owned by another user"},
        {"a link to a file of one's own",
         [&] {
             QFile::rename(path, path + ".real");
             QFile::link(path + ".real", path);
         },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        if (std::string(c.what) == "another user's" && !canActAsOtherUsers())
            continue; // only the machine's root can give a file away
        // Saved anew for each case, because the end of the loop removes the file that the case
        // before had altered.
        ASSERT_TRUE(mine.save()) << c.what;
        c.make();
        // Cleared after the file is altered, so the single line expected below can come only from
        // load().
        log.clear();
        const OnlineStorageSettings loaded = OnlineStorageSettings::load();
        EXPECT_FALSE(loaded.isUsable()) << c.what;
        EXPECT_EQ(loaded.productToken, QString()) << c.what;
        ASSERT_EQ(log.lines().size(), 1) << c.what;
        EXPECT_TRUE(log.lines().first().contains(QLatin1String(c.why))) << log.lines().first().toStdString();
        EXPECT_FALSE(log.lines().first().contains(kProductToken)) << c.what;
        // In the link case this removes the link and not its target, so the target is removed on
        // its own.
        QFile::remove(path);
        QFile::remove(path + ".real");
    }
}

// Started by the case below as an unprivileged user, for whom the folder named in the
// environment cannot be written: the download ends with an error and sends nothing.
TEST(StorageClientAsUser, UnwritableDestination)
{
    const QString dest = qEnvironmentVariable("OMBREL_TEST_UNWRITABLE_DEST");
    if (dest.isEmpty())
        GTEST_SKIP() << "run by StorageClient.AnUnwritableDestinationSendsNothing";
    // Root passes permission checks on folders, so under root the download could succeed and the
    // test would prove nothing.
    ASSERT_NE(::geteuid(), 0u);
    S3ServiceAPI api{standInSettings()};
    RecordingDelegate del;
    api.setDelegate(&del);
    api.getObject({{QStringLiteral("Restore Key Name"), QStringLiteral("J/p/q.txt/2")}}, QStringLiteral("J"),
                  QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, dest);
    ASSERT_TRUE(waitFor([&] { return del.ends > 0; }));
    EXPECT_FALSE(del.endError.isEmpty());
    EXPECT_TRUE(treeOf(dest).isEmpty());
}

TEST_F(StorageClient, AnUnwritableDestinationSendsNothing)
{
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/p/q.txt/2"), "elsewhere");
    // Beside the program's other temporary files, where another user can reach it.
    QTemporaryDir outer(QDir::tempPath() + QStringLiteral("/unwritable-XXXXXX"));
    ASSERT_TRUE(outer.isValid());
    const QString ro = outer.path() + QStringLiteral("/ro");
    const QString childTmp = outer.path() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(ro) && QDir().mkpath(childTmp));
    ::chmod(QFile::encodeName(outer.path()).constData(), 0755);
    ::chmod(QFile::encodeName(ro).constData(), 0555);
    ::chmod(QFile::encodeName(childTmp).constData(), 01777);
    sim.clearRequests();
    // An ordinary user can check this directly. Root needs a child process under another user id,
    // and where that cannot be had the test is skipped.
    if (::geteuid() != 0) {
        EXPECT_FALSE(get(QStringLiteral("J/p/q.txt/2"), QString(), ro).isEmpty());
    } else if (QString why; !canActAsOtherUsers(&why)) {
        GTEST_SKIP() << "root writes anywhere, and " << why.toStdString();
    } else {
        // Root writes anywhere: the check runs as nobody, in a copy of this program.
        TestProcess child;
        child.setEnv(QStringLiteral("OMBREL_TEST_UNWRITABLE_DEST"), ro);
        child.setEnv(QStringLiteral("TMPDIR"), childTmp);
        child.setEnv(QStringLiteral("HOME"), childTmp);
        // The child gets this test's server as its proxy, so any request it sends appears in
        // sim.requests() and fails the check at the end.
        child.setEnv(QStringLiteral("http_proxy"), QStringLiteral("http://127.0.0.1:%1").arg(sim.port()));
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        ASSERT_FALSE(setpriv.isEmpty()) << "setpriv (util-linux) runs this case as another user";
        // Dropping the extra groups matters as much as the two ids, since a group kept from root
        // could still grant access. The "--" ends setpriv's own options, so the filter reaches
        // this program.
        ASSERT_TRUE(child.start(setpriv,
                                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                 QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                 QCoreApplication::applicationFilePath(),
                                 QStringLiteral("--gtest_filter=StorageClientAsUser.UnwritableDestination")}));
        EXPECT_EQ(child.waitForExit(60000), 0) << child.output().constData();
        // Exit code 0 is not enough: gtest also gives it when the test was skipped or the filter
        // matched nothing. The line counting one passed test shows that the case ran.
        EXPECT_TRUE(child.output().contains("[  PASSED  ] 1 test")) << child.output().constData();
    }
    EXPECT_TRUE(sim.requests().isEmpty());
    EXPECT_TRUE(treeOf(ro).isEmpty());
    ::chmod(QFile::encodeName(ro).constData(), 0700);
}

// A listing against a service that misbehaves: every way ends, in words, in bounded time.
class HostileListing : public TempRootTest
{
protected:
    // Puts a fresh server in place of the last one and starts a listing without waiting for it, so
    // the test decides when to wait or cancel. The delegate and the object list are cleared first
    // because one test may call this several times.
    void start(HostileStorageServer::Chooser chooser, S3ServiceAPI::Limits limits)
    {
        server = std::make_unique<HostileStorageServer>(std::move(chooser));
        ASSERT_TRUE(server->listen());
        tempRoot.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(server->port()));
        tempRoot.setEnv("no_proxy", QString());
        api.setLimits(limits);
        api.setDelegate(&del);
        del.reset();
        objects.clear();
        api.listBucket(&objects, QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, QStringLiteral("J/"));
    }
    // The time limits are far longer than the tests' own waits of 10 seconds. A case shortens the
    // one it is about, so if that limit did not work the wait would fail before another could end
    // the listing.
    static S3ServiceAPI::Limits quick()
    {
        S3ServiceAPI::Limits l;
        l.silenceMs = 30000;
        l.pageDeadlineMs = 30000;
        l.pagePauseMs = 0;
        return l;
    }

    LogCapture log;
    RecordingDelegate del;
    S3ServiceAPI api{standInSettings()};
    std::unique_ptr<HostileStorageServer> server;
    QList<QVariantMap> objects;
};

TEST_F(HostileListing, ErrorStatusesStallsAndTricklesEndInWords)
{
    using A = HostileStorageServer::Answer;
    struct Case {
        const char* what;
        A answer;
        S3ServiceAPI::Limits limits;
        QString error; // a part of the error
    };
    S3ServiceAPI::Limits silence = quick();
    silence.silenceMs = 300;
    S3ServiceAPI::Limits deadline = quick();
    deadline.pageDeadlineMs = 600;
    // As the labels show, the third value set to -1 means no head is sent, and the fourth paces
    // the body: -1 is silence, 100 a byte every 100 ms. Such a trickle keeps breaking the silence,
    // so only the deadline for the whole page can end it.
    const Case cases[] = {
        // A body that reads as a listing does not make an error status good.
        {"500 with a listing", A{500, HostileStorageServer::listingPage(0, 3, false), 0, 0}, quick(),
         QStringLiteral("HTTP 500")},
        {"301 with a listing", A{301, HostileStorageServer::listingPage(0, 3, false), 0, 0}, quick(),
         QStringLiteral("HTTP 301")},
        {"a head, then silence", A{200, {}, 0, -1}, silence, QStringLiteral("the server stopped answering")},
        {"no head at all", A{200, {}, -1, 0}, silence, QStringLiteral("the server stopped answering")},
        {"a byte every 100 ms", A{200, {}, 0, 100}, deadline, Http::deadlineText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start([&c](int) { return c.answer; }, c.limits);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(waitFor([this] { return del.listEnded; }, 10000));
        EXPECT_TRUE(del.listError.contains(c.error)) << del.listError.toStdString();
        EXPECT_TRUE(objects.isEmpty());
        EXPECT_FALSE(api.isBusy());
        EXPECT_LT(clock.elapsed(), 8000);
    }
    expectNoSecrets(log.lines());
}

TEST_F(HostileListing, EndlessPagesArePacedAndBounded)
{
    // Always one more page with a new key: paced, and cut at the object limit with an error.
    S3ServiceAPI::Limits limits = quick();
    limits.pagePauseMs = 100;
    limits.maxObjects = 1000000;
    start([](int i) { return HostileStorageServer::Answer{200, HostileStorageServer::listingPage(i, 1, true), 0, 0}; },
          limits);
    QElapsedTimer clock;
    // Timing begins once the first request is in, which leaves out the connection's set-up and
    // counts just the pauses between requests one and eight.
    ASSERT_TRUE(waitFor([this] { return server->requests() >= 1; }, 10000));
    clock.start();
    ASSERT_TRUE(waitFor([this] { return server->requests() >= 8; }, 10000));
    // Seven pauses of 100 ms at least (a coarse timer may fire a little early).
    EXPECT_GE(clock.elapsed(), 600);
    // Holds during a pause as well, when no request may be under way; the cancel has to stop the
    // next page too.
    EXPECT_TRUE(api.isListing());
    api.cancelListing();
    EXPECT_FALSE(api.isBusy());
    EXPECT_FALSE(del.listEnded); // a cancel reports nothing

    limits.pagePauseMs = 0;
    // Pages of three against a limit of seven: two pages give six objects, and the third gives one
    // more before the cut, hence three requests and seven objects.
    limits.maxObjects = 7;
    start([](int i) { return HostileStorageServer::Answer{200, HostileStorageServer::listingPage(3 * i, 3, true), 0, 0}; },
          limits);
    ASSERT_TRUE(waitFor([this] { return del.listEnded; }, 10000));
    EXPECT_TRUE(del.listError.contains(QLatin1String("incomplete"))) << del.listError.toStdString();
    EXPECT_EQ(objects.size(), 7);
    EXPECT_EQ(server->requests(), 3);

    // Exactly at the limit with nothing more to come: complete.
    limits.maxObjects = 6;
    // Only page 0 says that more follows, so the listing ends by itself at 3 + 3 = 6 objects.
    // Reaching the limit is not an error; having more than it allows is.
    start([](int i) { return HostileStorageServer::Answer{200, HostileStorageServer::listingPage(3 * i, 3, i == 0), 0, 0}; },
          limits);
    ASSERT_TRUE(waitFor([this] { return del.listEnded; }, 10000));
    EXPECT_TRUE(del.listError.isEmpty()) << del.listError.toStdString();
    EXPECT_EQ(objects.size(), 6);
}

TEST_F(HostileListing, ACancelledListingLeavesItsListAlone)
{
    // The answer comes after the cancel and after the list is gone; a new listing still runs.
    auto list = std::make_unique<QList<QVariantMap>>();
    // Set up by hand because start() would fill the member list, while this test needs one it can
    // destroy. Request 0 is held back for 300 ms and later ones are answered at once.
    server = std::make_unique<HostileStorageServer>([](int i) {
        return HostileStorageServer::Answer{200, HostileStorageServer::listingPage(10 * i, 2, false), i == 0 ? 300 : 0, 0};
    });
    ASSERT_TRUE(server->listen());
    tempRoot.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(server->port()));
    tempRoot.setEnv("no_proxy", QString());
    api.setDelegate(&del);
    api.listBucket(list.get(), QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, QStringLiteral("J/"));
    // Waits until the request has arrived, so that the cancel meets a listing under way and not
    // one still unsent.
    ASSERT_TRUE(waitFor([this] { return server->requests() == 1; }));
    api.cancelListing();
    // From here the pointer given to listBucket is dangling, so the client must have let go of it
    // in cancelListing.
    list.reset();
    EXPECT_FALSE(api.isBusy());
    // The connection is closed: the late answer has nowhere to go.
    ASSERT_TRUE(waitFor([this] { return server->openConnections() == 0; }));
    EXPECT_FALSE(del.listEnded);

    api.listBucket(&objects, QStringLiteral("bkt"), kAccessKey, kSecretKey, kUserToken, QStringLiteral("J/"));
    ASSERT_TRUE(waitFor([this] { return del.listEnded; }));
    EXPECT_TRUE(del.listError.isEmpty()) << del.listError.toStdString();
    EXPECT_EQ(objects.size(), 2);
}

// A cancelled listing closes its connection at once, also while the answer is still coming: the
// server is not held until the program ends.
TEST_F(HostileListing, ACancelledListingClosesItsConnection)
{
    for (const int trickleMs : {-1, 50}) {
        SCOPED_TRACE(trickleMs);
        start([trickleMs](int) { return HostileStorageServer::Answer{200, {}, 0, trickleMs}; }, quick());
        // Once the head is out the cancel falls inside the body: with -1 nothing more comes, with
        // 50 bytes keep arriving.
        ASSERT_TRUE(waitFor([this] { return server->heads() == 1; }));
        EXPECT_EQ(server->openConnections(), 1);
        api.cancelListing();
        EXPECT_TRUE(waitFor([this] { return server->openConnections() == 0; }, 5000));
        EXPECT_FALSE(del.listEnded);
    }
}

TEST_F(StorageClient, CancelLeavesNoPartialFile)
{
    const QString key = QStringLiteral("J/c/stall.bin/1");
    sim.putObject(QStringLiteral("bkt"), key, StorageServiceSim::patternBody(200000));
    // The server stops after 50000 of the 200000 bytes, which leaves the download half done for as
    // long as the test needs.
    sim.setObjectFault(key, StorageServiceSim::Fault::Stall, 50000);
    ASSERT_TRUE(writeFile(dest + QStringLiteral("/c/stall.bin"), "earlier"));
    del.reset();
    api.getObject({{QStringLiteral("Restore Key Name"), key}}, QStringLiteral("J"), QStringLiteral("bkt"), kAccessKey,
                  kSecretKey, kUserToken, dest);
    // Waits for data to arrive, so there is a partial download for the cancel to clean up.
    ASSERT_TRUE(waitFor([this] { return del.received >= 50000; }));
    EXPECT_TRUE(api.isBusy());
    api.cancelGetObject();
    EXPECT_FALSE(api.isBusy());
    sim.releaseStalls();
    // Hidden files are listed as well, so a partial file under any name in dest would be seen. The
    // earlier file keeps its contents because the cancelled download never took its place.
    EXPECT_EQ(treeOf(dest), (QStringList{QStringLiteral("c/"), QStringLiteral("c/stall.bin")}));
    EXPECT_EQ(readAll(dest + QStringLiteral("/c/stall.bin")), QByteArray("earlier"));
    // Like a cancelled listing, a cancelled download sends no end report, so a caller must not
    // wait for one.
    EXPECT_EQ(del.ends, 0);

    // Cancelling after the end does nothing.
    sim.putObject(QStringLiteral("bkt"), QStringLiteral("J/c/done.txt/1"), "done");
    EXPECT_EQ(get(QStringLiteral("J/c/done.txt/1")), QString());
    // The finished file no longer belongs to a running download, so this call must not remove it
    // as a partial one.
    api.cancelGetObject();
    EXPECT_EQ(readAll(dest + QStringLiteral("/c/done.txt")), QByteArray("done"));
}

} // namespace
