#pragma once

#include <QByteArray>
#include <QString>

// Digests and encodings on libcrypto, shared by the photo-service clients and the online
// storage client. Texts are digested as their UTF-8 bytes; keys are taken as UTF-8 too.
namespace HashFunc {

// 16-byte MD5 digest (RFC 1321).
QByteArray dataHashedWithMD5(const QByteArray& data);
QByteArray dataHashedWithMD5(const QString& text);
// 20-byte HMAC-SHA1 (RFC 2104) of data under key.
QByteArray dataHashedWithHMacSha1(const QByteArray& data, const QString& key);
QByteArray dataHashedWithHMacSha1(const QString& text, const QString& key);
// Base64 (standard alphabet, "=" padding) with a line break after every 64 characters and none
// at the end; empty data gives an empty text.
QString base64String(const QByteArray& data);
// Lower-case hexadecimal digits, two per byte.
QString hexString(const QByteArray& data);

} // namespace HashFunc
