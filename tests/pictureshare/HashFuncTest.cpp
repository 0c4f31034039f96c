// Digests and Base64 against the RFC vectors, and the Flickr signature.
#include "FlickrServiceAPI.h"
#include "HashFunc.h"

#include <gtest/gtest.h>

// Pins the digest, HMAC and Base64 helpers to published vectors, then checks the Flickr signature
// against a digest built with those same helpers, so the signature test proves something only
// while the MD5 test passes. Each digest goes through hexString before it is compared, which makes
// lower-case hex part of what is pinned. The tests share no state and can run in any order.
TEST(HashFunc, Md5Rfc1321Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, hex] : vectors) {
        // The text and byte overloads must agree. The vectors are plain ASCII, so they do not show
        // how other characters would be encoded.
        EXPECT_EQ(HashFunc::hexString(HashFunc::dataHashedWithMD5(QString::fromLatin1(text))), QLatin1String(hex));
        EXPECT_EQ(HashFunc::hexString(HashFunc::dataHashedWithMD5(QByteArray(text))), QLatin1String(hex));
    }
}

TEST(HashFunc, HmacSha1Rfc2202Cases)
{
    EXPECT_EQ(HashFunc::hexString(HashFunc::dataHashedWithHMacSha1(QStringLiteral("Hi There"),
                                                                   QString::fromLatin1(QByteArray(20, '\x0b')))),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(HashFunc::hexString(HashFunc::dataHashedWithHMacSha1(QByteArray("what do ya want for nothing?"),
                                                                   QStringLiteral("Jefe"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(HashFunc, Base64LinesAndVectors)
{
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [data, text] : vectors)
        EXPECT_EQ(HashFunc::base64String(QByteArray(data)), QLatin1String(text));

    // 48 bytes are 16 groups of three, so 64 characters: one full line, with no newline after it.
    const QString b48 = HashFunc::base64String(QByteArray(48, 'x'));
    EXPECT_EQ(b48.size(), 64);
    EXPECT_FALSE(b48.contains(QLatin1Char('\n')));
    // The 49th byte starts a second line: 64 characters, a newline, then one padded group of four.
    const QString b49 = HashFunc::base64String(QByteArray(49, 'x'));
    ASSERT_EQ(b49.size(), 64 + 1 + 4);
    EXPECT_EQ(b49[64], QLatin1Char('\n'));
    EXPECT_EQ(QByteArray::fromBase64(b49.toLatin1()), QByteArray(49, 'x'));
}

TEST(FlickrSignature, IsTheSameInAnyParameterOrder)
{
    const QString secret = QStringLiteral("0123456789abcdef");
    // The secret comes first, then each name run together with its value, sorted and without
    // separators.
    const QString expected =
        HashFunc::hexString(HashFunc::dataHashedWithMD5(secret + "api_keyK1methodflickr.auth.getFrob"));
    EXPECT_EQ(FlickrServiceAPI::getFlickrMD5Hash(secret, {"api_keyK1", "methodflickr.auth.getFrob"}), expected);
    EXPECT_EQ(FlickrServiceAPI::getFlickrMD5Hash(secret, {"methodflickr.auth.getFrob", "api_keyK1"}), expected);
    // Two empty strings would also compare equal, so the length shows that a digest was made.
    EXPECT_EQ(expected.size(), 32);
    // Sorted without regard to case.
    EXPECT_EQ(FlickrServiceAPI::getFlickrMD5Hash(secret, {"Zed1", "api2"}),
              HashFunc::hexString(HashFunc::dataHashedWithMD5(secret + "api2Zed1")));
}
