#pragma once

#include <QByteArray>
#include <QString>

// The detached signature beside each update package: base64 of an Ed25519 signature over
// "Ombrel update\nversion V\nsize N\nsha256 H\n" (V the offered version, N the package's byte
// count, H its SHA-256 in lower-case hex), checked against the public key the program ships.
namespace UpdateSignature {

// The longest signature file read.
constexpr qsizetype kMaxSignatureBytes = 1024;

QByteArray signedMessage(const QString& version, qint64 size, const QByteArray& sha256Hex);
// SHA-256 of the file in lower-case hex; empty when it cannot be read.
QByteArray fileSha256Hex(const QString& path);
// True only when signatureBase64 is a valid signature of packagePath for version by the PEM
// public key at publicKeyPath. *why says what failed.
bool verify(const QString& publicKeyPath, const QString& version, const QString& packagePath,
            const QByteArray& signatureBase64, QString* why = nullptr);

} // namespace UpdateSignature
